#include "tests/test_bed/halted_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char **environ;

namespace s3wake::qemu {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReplyBound = 5s;  // one answer from QEMU, which takes milliseconds

int Connect(const std::string &path, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

bool SendAll(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// fw_cfg DMA, for reading a whole file at once: the descriptor (big-endian
// control, length and address) sits at the firmware's first byte, where
// the 64 KiB image is mapped below 4 GiB; it reads the selected item into
// RAM at 1 MiB, zero-filled past the item's end.
constexpr std::uint32_t kFwCfgDmaDescriptorAddress = 0xFFFF0000;
constexpr std::uint32_t kFwCfgDmaBuffer = 0x00100000;
constexpr std::uint32_t kFwCfgDmaLength = 0x00020000;
constexpr std::uint8_t kFwCfgDmaDescriptor[16] = {
    0x00, 0x00, 0x00, 0x02,  // control: READ
    0x00, 0x02, 0x00, 0x00,  // length
    0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,  // address
};
static_assert(kFwCfgDmaDescriptor[6] == (kFwCfgDmaLength >> 8 & 0xFF) &&
              kFwCfgDmaDescriptor[13] == (kFwCfgDmaBuffer >> 16 & 0xFF), "descriptor as the constants say");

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

HaltedMachine::~HaltedMachine() { Stop(); }

bool HaltedMachine::Start() {
  // A unix socket path must fit in 108 bytes: the socket lives in /tmp.
  char dir[] = "/tmp/s3wake-halted-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return !(failed_ = true);
  }
  dir_ = dir;
  // The firmware: `hlt` at the reset vector and everywhere else, but for
  // the fw_cfg DMA descriptor at its start (never executed).
  std::string image(64 * 1024, '\xF4');
  image.replace(0, sizeof(kFwCfgDmaDescriptor),
                reinterpret_cast<const char *>(kFwCfgDmaDescriptor), sizeof(kFwCfgDmaDescriptor));
  const std::string bios = dir_ + "/hlt.bin";
  std::ofstream(bios, std::ios::binary) << image;
  const std::string qmp_socket = dir_ + "/qmp.sock";
  std::vector<std::string> args = {qemu_, "-machine", "q35,accel=tcg", "-nodefaults", "-display", "none",
                                   "-bios", bios, "-qmp", "unix:" + qmp_socket + ",server=on,wait=off"};
  args.insert(args.end(), extra_.begin(), extra_.end());
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string stderr_log = dir_ + "/qemu.stderr";
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawn(&pid_, qemu_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << qemu_ << ": " << std::strerror(rc);
    return !(failed_ = true);
  }
  qmp_ = Connect(qmp_socket, Clock::now() + 10s);
  // QMP greets, then wants capabilities negotiated before any command.
  if (qmp_ < 0 || Line().empty() || !Qmp("qmp_capabilities").Ok) {
    ADD_FAILURE() << "QEMU did not start QMP within 10 s: " << FileText(stderr_log);
    return !(failed_ = true);
  }
  return true;
}

std::string HaltedMachine::Line() {
  const auto deadline = Clock::now() + kReplyBound;
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{qmp_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char chunk[4096];
    const ssize_t n = read(qmp_, chunk, sizeof(chunk));
    if (n <= 0) return "";
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

HaltedMachine::QmpReply HaltedMachine::Qmp(const std::string &command, const nlohmann::json &arguments) {
  if (qmp_ < 0) return {false, "not connected"};
  nlohmann::json request = {{"execute", command}};
  if (!arguments.empty()) request["arguments"] = arguments;
  if (!SendAll(qmp_, request.dump() + "\n")) return {false, "QMP socket closed"};
  for (;;) {  // events may come before the answer
    const std::string line = Line();
    if (line.empty()) return {false, "no answer to " + command};
    const auto reply = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (reply.contains("return")) return {true, reply["return"]};
    if (reply.contains("error")) return {false, reply["error"]};
    if (reply.contains("event")) events_.push_back(reply["event"].get<std::string>());
  }
}

bool HaltedMachine::WaitForEvent(const std::string &name) {
  for (;;) {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == name) {
        events_.erase(events_.begin(), events_.begin() + static_cast<long>(i) + 1);
        return true;
      }
    }
    events_.clear();
    const std::string line = Line();
    if (line.empty()) return false;
    const auto message = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (message.contains("event")) events_.push_back(message["event"].get<std::string>());
  }
}

std::string HaltedMachine::Status() {
  const QmpReply r = Qmp("query-status");
  return r.Ok ? r.Value.value("status", "") : r.Value.dump();
}

std::string HaltedMachine::Hmp(const std::string &command_line) {
  if (failed_) return "";
  const QmpReply reply = Qmp("human-monitor-command", {{"command-line", command_line}});
  if (!reply.Ok || !reply.Value.is_string()) {
    failed_ = true;
    ADD_FAILURE() << "'" << command_line << "' answered " << reply.Value.dump();
    return "";
  }
  return reply.Value.get<std::string>();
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
  const QmpReply saved = Qmp("pmemsave", {{"val", kFwCfgDmaBuffer}, {"size", size}, {"filename", file}});
  if (!saved.Ok) {
    ADD_FAILURE() << "pmemsave: " << saved.Value.dump();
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

void HaltedMachine::Stop() {
  if (pid_ > 0) {
    if (qmp_ >= 0) SendAll(qmp_, "{\"execute\":\"quit\"}\n");
    int status = 0;
    const auto deadline = Clock::now() + 5s;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }
  if (qmp_ >= 0) close(qmp_);
  qmp_ = -1;
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace s3wake::qemu
