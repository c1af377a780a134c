#include "tests/real_firmware/qemu_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace s3wake::qemu {
namespace {

namespace fs = std::filesystem;

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
}

// For the monitor socket: send() with MSG_NOSIGNAL, so that a QEMU that has
// already gone is an error here and not a SIGPIPE that kills the test.
bool WriteAll(int fd, const std::string &text, bool socket = false) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = socket ? send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL)
                             : write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Machine::Machine(MachineConfig config) : config_(std::move(config)) {
  const fs::path dir(config_.Dir);
  serial_log_ = (dir / "serial.log").string();
  trace_log_ = (dir / "trace.log").string();
  debug_log_ = (dir / "debugcon.log").string();
  serial_base_ = (dir / "serial").string();
}

Machine::~Machine() { Stop(); }

bool Machine::Start(std::string *error) {
  std::error_code ec;
  fs::create_directories(config_.Dir, ec);
  // A unix socket path must fit in 108 bytes: the monitor's lives in /tmp.
  char socket_dir[] = "/tmp/s3wake-qemu-XXXXXX";
  if (mkdtemp(socket_dir) == nullptr) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  socket_dir_ = socket_dir;
  monitor_socket_ = socket_dir_ + "/monitor.sock";
  for (const std::string &path : {serial_log_, trace_log_, debug_log_, serial_base_ + ".in",
                                  serial_base_ + ".out"}) {
    fs::remove(path, ec);
  }
  const std::string vars = (fs::path(config_.Dir) / "vars.fd").string();
  if (!fs::copy_file(config_.VarsTemplate, vars, fs::copy_options::overwrite_existing, ec)) {
    *error = "cannot copy " + config_.VarsTemplate + ": " + ec.message();
    return false;
  }
  // QEMU's pipe backend opens <base>.in and <base>.out read/write, so
  // neither side blocks on the other opening first.
  for (const char *suffix : {".in", ".out"}) {
    if (mkfifo((serial_base_ + suffix).c_str(), 0600) != 0) {
      *error = "mkfifo " + serial_base_ + suffix + ": " + std::strerror(errno);
      return false;
    }
  }
  serial_in_ = open((serial_base_ + ".in").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  serial_out_ = open((serial_base_ + ".out").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (serial_in_ < 0 || serial_out_ < 0) {
    *error = std::string("cannot open the serial pipes: ") + std::strerror(errno);
    return false;
  }

  std::vector<std::string> args = {
      config_.Qemu,
      "-machine", "q35,smm=on,accel=tcg",
      "-global", "driver=cfi.pflash01,property=secure,value=on",
      "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + config_.Code,
      "-drive", "if=pflash,format=raw,unit=1,file=" + vars,
      "-display", "none",
      "-chardev", "pipe,id=serial0,path=" + serial_base_ + ",logfile=" + serial_log_,
      "-serial", "chardev:serial0",
      "-nic", "none",
      // QEMU's ACPI PCI hotplug would claim 0xCC0-0xCD7: off, 0xCD6/0xCD7 float.
      "-global", "ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off",
      "-trace", "memory_region_ops_read",
      "-trace", "memory_region_ops_write",
      "-D", trace_log_,
      "-msg", "timestamp=on",  // each trace line carries the time it was made
      // OVMF's debug port, should this build print there.
      "-debugcon", "file:" + debug_log_,
      "-global", "isa-debugcon.iobase=0x402",
      "-monitor", "unix:" + monitor_socket_ + ",server=on,wait=off",
      "-no-reboot",
  };
  if (config_.EnableS3) {
    args.push_back("-global");
    args.push_back("ICH9-LPC.disable_s3=0");
  }
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string qemu_stderr = (fs::path(config_.Dir) / "qemu.stderr").string();
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, qemu_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int rc = posix_spawnp(&pid_, config_.Qemu.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    *error = "cannot start " + config_.Qemu + ": " + std::strerror(rc);
    return false;
  }
  started_ = Clock::now();
  if (!ConnectMonitor(started_ + std::chrono::seconds(10))) {
    *error = "QEMU's monitor socket never came up; see " + qemu_stderr;
    return false;
  }
  return true;
}

bool Machine::ConnectMonitor(Clock::time_point deadline) {
  while (Clock::now() < deadline && Running()) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, monitor_socket_.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      fcntl(fd, F_SETFL, O_NONBLOCK);
      monitor_ = fd;
      return true;
    }
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void Machine::Drain() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(serial_out_, buffer, sizeof buffer);
    if (n <= 0) return;
    serial_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::size_t Machine::WaitForSerial(const std::string &text, Clock::time_point deadline, std::size_t from) {
  for (;;) {
    Drain();
    const std::size_t at = serial_.find(text, std::min(from, serial_.size()));
    if (at != std::string::npos) return at + text.size();
    if (Clock::now() >= deadline || !Running()) return std::string::npos;
    pollfd p{serial_out_, POLLIN, 0};
    poll(&p, 1, MillisecondsUntil(deadline));
  }
}

std::string Machine::SerialOutput() const { return serial_; }

bool Machine::TypeOnSerial(const std::string &text) { return serial_in_ >= 0 && WriteAll(serial_in_, text); }

std::string Machine::Monitor(const std::string &command, Clock::time_point deadline) {
  if (monitor_ < 0) return "";
  // Whatever the monitor said before (its banner, an earlier prompt).
  char buffer[4096];
  while (read(monitor_, buffer, sizeof buffer) > 0) {
  }
  if (!WriteAll(monitor_, command + "\n", /*socket=*/true)) return "";
  std::string out;
  // The reply ends with the next "(qemu) " prompt after the echoed command.
  while (Clock::now() < deadline) {
    Drain();
    pollfd p{monitor_, POLLIN, 0};
    poll(&p, 1, MillisecondsUntil(deadline));
    const ssize_t n = read(monitor_, buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    if (n == 0) break;  // QEMU closed it: quit
    const std::size_t echo = out.find(command);
    if (echo != std::string::npos && out.find("(qemu) ", echo) != std::string::npos) return out;
  }
  return out;
}

bool Machine::WaitUntilSuspended(Clock::time_point deadline) {
  while (Clock::now() < deadline && Running()) {
    if (Monitor("info status", deadline).find("suspended") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool Machine::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Machine::Stop() {
  if (Running()) {
    // quit lets QEMU flush the trace log; a QEMU that does not answer is killed.
    if (monitor_ >= 0) WriteAll(monitor_, "quit\n", /*socket=*/true);
    const auto grace = Clock::now() + std::chrono::seconds(10);
    while (Running() && Clock::now() < grace) {
      Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (Running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (serial_out_ >= 0) Drain();
  for (int *fd : {&serial_in_, &serial_out_, &monitor_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (!socket_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(socket_dir_, ec);
    socket_dir_.clear();
  }
}

double Machine::SecondsSinceStart() const {
  return std::chrono::duration<double>(Clock::now() - started_).count();
}

}  // namespace s3wake::qemu
