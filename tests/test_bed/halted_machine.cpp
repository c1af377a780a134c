#include "tests/test_bed/halted_machine.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace s3wake::qemu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kReplyBound = 5s;  // one answer from QEMU, which takes milliseconds

// fw_cfg DMA, for reading a whole file at once: the descriptor (big-endian
// control, length and address) sits at the firmware's first byte, where
// the 64 KiB image is mapped below 4 GiB (never executed); it reads the
// selected item into RAM at 1 MiB, zero-filled past the item's end.
constexpr std::uint32_t kFwCfgDmaDescriptorAddress = 0xFFFF0000;
constexpr std::uint32_t kFwCfgDmaBuffer = 0x00100000;
constexpr std::uint32_t kFwCfgDmaLength = 0x00020000;
constexpr std::uint8_t kFwCfgDmaDescriptor[16] = {
    0x00, 0x00, 0x00, 0x02,  // control: READ
    0x00, 0x02, 0x00, 0x00,  // length
    0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,  // address
};
static_assert(kFwCfgDmaDescriptor[5] == (kFwCfgDmaLength >> 16 & 0xFF) &&
              kFwCfgDmaDescriptor[13] == (kFwCfgDmaBuffer >> 16 & 0xFF), "the descriptor says what the constants say");

std::uint32_t ByteSwap(std::uint32_t v) {
  return (v >> 24) | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
}

// The monitor's access sizes: b 1 byte, h 2, w 4.
char SizeLetter(unsigned bytes) { return bytes == 1 ? 'b' : bytes == 2 ? 'h' : 'w'; }

std::string FileText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

HaltedMachine::HaltedMachine(std::string qemu, std::vector<std::string> extra)
    : qemu_(std::move(qemu)), extra_(std::move(extra)) {}

HaltedMachine::~HaltedMachine() {
  machine_.reset();  // ends QEMU
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool HaltedMachine::Start() {
  char dir[] = "/tmp/s3wake-halted-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return !(failed_ = true);
  }
  dir_ = dir;
  // The firmware: `hlt` at the reset vector and everywhere else, but for
  // the fw_cfg DMA descriptor at its start. The variable store is blank.
  std::string code(64 * 1024, '\xF4');
  code.replace(0, sizeof(kFwCfgDmaDescriptor), reinterpret_cast<const char *>(kFwCfgDmaDescriptor),
               sizeof(kFwCfgDmaDescriptor));
  MachineConfig c;
  c.Qemu = qemu_;
  c.Code = dir_ + "/hlt.fd";
  c.VarsTemplate = dir_ + "/blank-vars.fd";
  c.Dir = dir_;
  c.EnableS3 = true;
  // The boot tests' machine ends QEMU on a reset (-no-reboot); here a reset
  // is a reset, which the board's script counts.
  c.ExtraArgs = {"-action", "reboot=reset"};
  c.ExtraArgs.insert(c.ExtraArgs.end(), extra_.begin(), extra_.end());
  std::ofstream(c.Code, std::ios::binary) << code;
  std::ofstream(c.VarsTemplate, std::ios::binary) << std::string(64 * 1024, '\0');
  machine_ = std::make_unique<Machine>(c);
  std::string error;
  if (!machine_->Start(&error)) {
    ADD_FAILURE() << "QEMU did not start: " << error << " " << FileText(dir_ + "/qemu.stderr");
    return !(failed_ = true);
  }
  return true;
}

llvm::Expected<nlohmann::json> HaltedMachine::Qmp(const std::string &command, const nlohmann::json &arguments) {
  return machine_->Qmp(command, Clock::now() + kReplyBound, arguments);
}

bool HaltedMachine::WaitForEvent(const std::string &name) {
  const auto deadline = Clock::now() + kReplyBound;
  do {
    const std::vector<QmpEvent> events = machine_->Events();
    for (std::size_t i = events_waited_; i < events.size(); ++i) {
      if (events[i].Name == name) {
        events_waited_ = i + 1;
        return true;
      }
    }
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < deadline);
  return false;
}

std::string HaltedMachine::Status() {
  auto status = Qmp("query-status");
  if (!status) return llvm::toString(status.takeError());
  return status->value("status", "");
}

std::string HaltedMachine::Hmp(const std::string &command_line) {
  if (failed_) return "";
  auto reply = Qmp("human-monitor-command", {{"command-line", command_line}});
  if (!reply || !reply->is_string()) {
    failed_ = true;
    ADD_FAILURE() << "'" << command_line << "' answered "
                  << (reply ? reply->dump() : llvm::toString(reply.takeError()));
    return "";
  }
  return reply->get<std::string>();
}

std::uint32_t HaltedMachine::In(unsigned bytes, std::uint16_t port) {
  const std::string command = fmt::format("i /{} {:#x}", SizeLetter(bytes), port);
  const std::string reply = Hmp(command);
  if (failed_) return 0xFFFFFFFFu;
  const std::size_t value = reply.find("= 0x");  // "portb[0x0605] = 0x0c"
  if (value == std::string::npos) {
    failed_ = true;
    ADD_FAILURE() << "'" << command << "' answered '" << reply << "'";
    return 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(std::stoul(reply.substr(value + 4), nullptr, 16));
}

void HaltedMachine::Out(unsigned bytes, std::uint16_t port, std::uint32_t value) {
  const std::string command = fmt::format("o /{} {:#x} {:#x}", SizeLetter(bytes), port, value);
  const std::string reply = Hmp(command);
  if (!failed_ && !reply.empty()) {  // the monitor prints nothing for a write that worked
    failed_ = true;
    ADD_FAILURE() << "'" << command << "' answered '" << reply << "'";
  }
}

void HaltedMachine::SetPmBase(std::uint16_t base) {
  // 0:1f.0 config dwords 0x40 (PMBASE; bit 0 reads 1) and 0x44 (ACPI_CNTL, bit 7 ACPI_EN).
  Out(4, 0xCF8, 0x8000F840);
  Out(4, 0xCFC, base | 1u);
  Out(4, 0xCF8, 0x8000F844);
  Out(1, 0xCFC, 0x80);
}

std::vector<std::uint8_t> HaltedMachine::FwCfgItem(std::uint16_t key, std::uint32_t size) {
  constexpr std::uint16_t kSelector = 0x510, kDmaAddressHigh = 0x514, kDmaAddressLow = 0x518;
  if (size > kFwCfgDmaLength) {
    ADD_FAILURE() << "fw_cfg item 0x" << std::hex << key << " has " << std::dec << size << " bytes, more than the DMA reads";
    return {};
  }
  Out(2, kSelector, key);
  // The address register is big-endian; writing its low half starts the transfer.
  Out(4, kDmaAddressHigh, 0);
  Out(4, kDmaAddressLow, ByteSwap(kFwCfgDmaDescriptorAddress));
  const std::string file = dir_ + "/fw_cfg.bin";
  auto saved = Qmp("pmemsave", {{"val", kFwCfgDmaBuffer}, {"size", size}, {"filename", file}});
  if (!saved) {
    ADD_FAILURE() << llvm::toString(saved.takeError());
    return {};
  }
  const std::string bytes = FileText(file);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> HaltedMachine::FwCfgFile(const std::string &name) {
  constexpr std::uint16_t kDirectory = 0x19;
  // A big-endian count, then per file its size, selector, two reserved
  // bytes and a 56-byte name.
  const std::vector<std::uint8_t> directory = FwCfgItem(kDirectory, kFwCfgDmaLength);
  auto be = [&](std::size_t at, unsigned bytes) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v = v << 8 | directory.at(at + i);
    return v;
  };
  const std::uint32_t count = directory.size() >= 4 ? be(0, 4) : 0;
  for (std::uint32_t i = 0; i < count && 4 + 64 * (i + 1) <= directory.size(); ++i) {
    const std::size_t entry = 4 + 64 * std::size_t{i};
    const char *file = reinterpret_cast<const char *>(&directory[entry + 8]);
    if (std::string(file, strnlen(file, 56)) == name) {
      return FwCfgItem(static_cast<std::uint16_t>(be(entry + 4, 2)), be(entry, 4));
    }
  }
  ADD_FAILURE() << "fw_cfg has no file " << name;
  return {};
}

}  // namespace s3wake::qemu
