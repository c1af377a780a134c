/*
 * Runs QEMU as a child process and collects what it says while a test waits on it. Start()
 * prepares FIFOs and a socket, forks, and launches two threads: one reads serial and QMP and reaps
 * the child, the other feeds the trace through the parser into the kept windows. mutex_ guards the
 * serial text, QMP messages and exit status, and trace_mutex_ the parser, windows and counts. Most
 * waits sleep on changed_, which the first thread signals after each pass. Stop() ends QEMU, then
 * joins the threads, and only then closes the descriptors they read.
 */
#include "tests/real_firmware/qemu_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace s3wake::qemu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// For the QMP socket: send() with MSG_NOSIGNAL, so that a QEMU that has
// already gone is an error here and not a SIGPIPE that kills the test.
bool WriteAll(int fd, const std::string &text, bool socket = false) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = socket ? send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL)
                             : write(fd, text.data() + done, text.size() - done);
    // A write may take only part of the text, or be interrupted or find the buffer full; each of
    // these goes round again from `done`, so true means that every byte was handed over.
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

// Everything a non-blocking descriptor has now; false once its writer has
// closed it.
bool ReadAvailable(int fd, std::string *out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out->append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, while a negative result here is normally EAGAIN, meaning empty for now.
    // The FIFOs are held open read/write by this process, so they never report an end; the result
    // matters for the QMP socket.
    return n != 0;
  }
}

llvm::Error Fail(const std::string &message) {
  // The message goes in as an argument, not as the format, so a percent sign in QEMU's own words
  // is printed as it is.
  return llvm::createStringError(llvm::inconvertibleErrorCode(), "%s", message.c_str());
}

}  // namespace

// Seconds since the epoch, the same scale as the timestamps in QMP events, so the two can be
// subtracted. Deadlines use Clock instead.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Machine::Machine(MachineConfig config)
    : config_(std::move(config)),
      kept_(config_.KeepPorts),
      parser_([this](bus::BusAccess access) { return kept_.Add(std::move(access)); }) {
  const fs::path dir(config_.Dir);
  serial_log_ = (dir / "serial.log").string();
  serial_base_ = (dir / "serial").string();
  trace_fifo_ = (dir / "trace.fifo").string();
}

// A std::thread destroyed while joinable terminates the process, so the threads must be joined
// even when a test returns early.
Machine::~Machine() { Stop(); }

// On failure it returns false with *error set and leaves what it has already opened or started to
// Stop(), which copes with a half-started machine.
bool Machine::Start(std::string *error) {
  std::error_code ec;
  fs::create_directories(config_.Dir, ec);
  // A unix socket path must fit in 108 bytes: QMP's lives in /tmp.
  char socket_dir[] = "/tmp/s3wake-qemu-XXXXXX";
  if (mkdtemp(socket_dir) == nullptr) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  socket_dir_ = socket_dir;
  qmp_socket_ = socket_dir_ + "/qmp.sock";
  // Leftovers of an earlier run in the same directory go first: mkfifo fails on a path that
  // exists.
  for (const std::string &path : {serial_log_, serial_base_ + ".in", serial_base_ + ".out", trace_fifo_}) {
    fs::remove(path, ec);
  }
  const std::string vars = (fs::path(config_.Dir) / "vars.fd").string();
  // QEMU writes to the second flash unit, so it gets a fresh copy and the template stays unchanged
  // between runs.
  if (!fs::copy_file(config_.VarsTemplate, vars, fs::copy_options::overwrite_existing, ec)) {
    *error = "cannot copy " + config_.VarsTemplate + ": " + ec.message();
    return false;
  }
  // QEMU's pipe backend opens <base>.in and <base>.out read/write, so
  // neither side blocks on the other opening first. The trace FIFO is held
  // open read/write here for the same reason: QEMU's open of it never
  // waits, and its end is known from QEMU's exit, not from an end of file.
  for (const std::string &fifo : {serial_base_ + ".in", serial_base_ + ".out", trace_fifo_}) {
    if (mkfifo(fifo.c_str(), 0600) != 0) {
      *error = "mkfifo " + fifo + ": " + std::strerror(errno);
      return false;
    }
  }
  // Non-blocking, because the reader threads drain until nothing is left and must then get control
  // back. Close-on-exec, because QEMU opens the FIFOs by path and needs no inherited copies.
  serial_in_ = open((serial_base_ + ".in").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  serial_out_ = open((serial_base_ + ".out").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  trace_ = open(trace_fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (serial_in_ < 0 || serial_out_ < 0 || trace_ < 0) {
    *error = std::string("cannot open the serial and trace FIFOs: ") + std::strerror(errno);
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
      "-D", trace_fifo_,
      "-msg", "timestamp=on",  // each trace line carries the time it was made
      "-qmp", "unix:" + qmp_socket_ + ",server=on,wait=off",
      "-no-reboot",
  };
  if (!config_.Memory.empty()) args.insert(args.end(), {"-m", config_.Memory});
  if (config_.EnableS3) args.insert(args.end(), {"-global", "ICH9-LPC.disable_s3=0"});
  if (!config_.Kernel.empty()) args.insert(args.end(), {"-kernel", config_.Kernel});
  if (!config_.Initrd.empty()) args.insert(args.end(), {"-initrd", config_.Initrd});
  if (!config_.Append.empty()) args.insert(args.end(), {"-append", config_.Append});
  args.insert(args.end(), config_.ExtraArgs.begin(), config_.ExtraArgs.end());
  // These pointers lead into the strings of `args`, which must not change from here to the exec.
  // The array is built before the fork, so the child allocates nothing.
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string qemu_stderr = (fs::path(config_.Dir) / "qemu.stderr").string();
  const int out = open(qemu_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // A pipe closed on exec: it reads empty when QEMU started, or errno when not.
  int exec_status[2];
  if (out < 0 || null < 0 || pipe2(exec_status, O_CLOEXEC) != 0) {
    *error = "cannot open " + qemu_stderr + ": " + std::strerror(errno);
    return false;
  }
  // Taken before the fork. If the parent died before the child's prctl call, the death signal
  // would never come; the child sees that its parent has changed and leaves.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // QEMU gets SIGKILL when the thread that started it ends, even when the
    // test is killed at its timeout: a hung firmware never keeps a core busy.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(null, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execvp(argv[0], argv.data());
    // Saved at once, since the write may change errno. _exit skips the exit handlers and the stdio
    // buffers that the child copied from the test.
    const int e = errno;
    (void)!write(exec_status[1], &e, sizeof e);
    _exit(127);
  }
  close(out);
  close(null);
  // The parent's own write end has to go first, or the read below would never see the end of the
  // pipe. A successful exec closes the child's end and the read gives 0; a failed one delivers an
  // errno.
  close(exec_status[1]);
  int exec_errno = 0;
  const ssize_t got = pid_ > 0 ? read(exec_status[0], &exec_errno, sizeof exec_errno) : -1;
  close(exec_status[0]);
  if (pid_ < 0 || got > 0) {
    const int e = pid_ < 0 ? errno : exec_errno;
    // The child has failed to exec and is exiting, so this wait is short. Setting pid_ to -1 then
    // keeps Stop() from signalling or waiting for a process that is gone.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
    *error = "cannot start " + config_.Qemu + ": " + std::strerror(e);
    return false;
  }
  started_ = Clock::now();
  start_seconds_ = WallSeconds();
  exited_ = false;
  io_thread_ = std::thread([this] { ReadSerialAndQmp(); });
  // Opened before the trace thread exists, because that thread tests the pointer to decide whether
  // to keep other lines.
  if (!config_.OtherLinesLog.empty()) other_lines_ = std::fopen(config_.OtherLinesLog.c_str(), "w");
  trace_thread_ = std::thread([this] { ReadTrace(); });
  if (!ConnectQmp(started_ + 10s, error)) {
    *error += "; see " + qemu_stderr;
    return false;
  }
  return true;
}

bool Machine::ConnectQmp(Clock::time_point deadline, std::string *error) {
  // QEMU creates the socket some time after the exec, so early connects fail and are tried again
  // every 50 ms with a new socket, until the deadline or QEMU's exit.
  while (Clock::now() < deadline && Running()) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, qmp_socket_.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      // Set after connect, so that the connect itself completes normally; the I/O thread needs it
      // for reading.
      fcntl(fd, F_SETFL, O_NONBLOCK);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must be set before the first command: the I/O thread picks the descriptor up here, and
        // without it no reply would ever be read.
        qmp_ = fd;
      }
      // QEMU greets first; commands are taken once capabilities are settled.
      auto settled = Qmp("qmp_capabilities", deadline);
      if (settled) return true;
      *error = "QMP: " + llvm::toString(settled.takeError());
      return false;
    }
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(50ms);
  }
  *error = "QEMU's QMP socket never came up";
  return false;
}

void Machine::Reap() {
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r != pid_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A normal exit gives its code and a death by signal the negated signal number: exit code 3 is
  // stored as 3, SIGKILL as -9.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  exit_seconds_ = WallSeconds();
  exited_ = true;
}

void Machine::ReadSerialAndQmp() {
  bool qmp_open = true;
  for (;;) {
    const bool last = finish_;  // one more pass after Stop() asks, for what is left
    int qmp;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // With no socket yet, or after its end, this is -1, an entry that poll ignores.
      qmp = qmp_open ? qmp_ : -1;
    }
    pollfd fds[2] = {{serial_out_, POLLIN, 0}, {qmp, POLLIN, 0}};
    // The timeout also sets how soon an exit or a new QMP socket is noticed when no bytes arrive.
    if (!last) poll(fds, 2, 50);
    // Reaped before reading: what QEMU wrote before it exited is all there.
    if (!exited_ && pid_ > 0) Reap();
    std::string serial, qmp_bytes;
    ReadAvailable(serial_out_, &serial);
    if (qmp >= 0 && !ReadAvailable(qmp, &qmp_bytes)) qmp_open = false;
    // One stamp for the whole pass: a serial line carries the time it was read here, and lines
    // completed in the same pass share it.
    const double now = WallSeconds();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      serial_ += serial;
      // Only finished lines are taken; the rest waits for its newline. With "ab\r\ncd" the newline
      // is at 3, the line kept is "ab", and line_start_ moves to 4, where "cd" stays until more
      // arrives.
      for (std::size_t nl; (nl = serial_.find('\n', line_start_)) != std::string::npos; line_start_ = nl + 1) {
        std::string text = serial_.substr(line_start_, nl - line_start_);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        lines_.push_back({now, std::move(text)});
      }
      qmp_partial_ += qmp_bytes;
      for (std::size_t nl; (nl = qmp_partial_.find('\n')) != std::string::npos;) {
        TakeQmpLine(qmp_partial_.substr(0, nl));
        qmp_partial_.erase(0, nl + 1);
      }
    }
    changed_.notify_all();
    if (last) return;
  }
}

// Called with mutex_ held, as it adds to the shared lists. A line that isn't JSON parses to a
// discarded value, which is no object, and is dropped.
void Machine::TakeQmpLine(const std::string &line) {
  const nlohmann::json message = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return;
  if (message.contains("event")) {
    const nlohmann::json &stamp = message.value("timestamp", nlohmann::json::object());
    QmpEvent event;
    event.Name = message["event"].get<std::string>();
    // QMP splits the time in two: 100 seconds and 250000 microseconds become 100.25.
    event.Seconds = stamp.value("seconds", 0.0) + stamp.value("microseconds", 0.0) / 1e6;
    event.Data = message.value("data", nlohmann::json::object());
    events_.push_back(std::move(event));
  } else if (message.contains("id")) {
    replies_.push_back(message);
  }  // else the greeting
}

// Chunks end anywhere, so an unfinished line is carried over in other_partial_. Given
// "foo\nmemory_reg" and then "ion_ops_read x\nbar\n", it writes foo and bar only. The middle line
// still advances other_line_, so bar's number is foo's plus two and each number remains a position
// in the full trace.
void Machine::KeepOtherLines(llvm::StringRef bytes) {
  for (;;) {
    const std::size_t end = bytes.find('\n');
    if (end == llvm::StringRef::npos) {
      other_partial_ += bytes.str();
      return;
    }
    other_partial_ += bytes.take_front(end).str();
    bytes = bytes.drop_front(end + 1);
    if (other_partial_.find("memory_region_ops_") == std::string::npos) {
      std::fprintf(other_lines_, "%llu\t%s\n", static_cast<unsigned long long>(other_line_), other_partial_.c_str());
    }
    other_partial_.clear();
    ++other_line_;
  }
}

void Machine::ReadTrace() {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    pollfd p{trace_, POLLIN, 0};
    poll(&p, 1, 50);
    // Read outside the lock, so that a thread asking for windows or counts waits only while a
    // chunk is being parsed.
    const ssize_t n = read(trace_, buffer.data(), buffer.size());
    if (n > 0) {
      std::lock_guard<std::mutex> lock(trace_mutex_);
      counts_.Bytes += static_cast<std::uint64_t>(n);
      // After an error the rest is drained unread, so that QEMU never blocks.
      if (trace_error_.empty()) {
        if (llvm::Error e = parser_.Feed(llvm::StringRef(buffer.data(), static_cast<std::size_t>(n)))) {
          trace_error_ = llvm::toString(std::move(e));
        }
        if (other_lines_ != nullptr) KeepOtherLines(llvm::StringRef(buffer.data(), static_cast<std::size_t>(n)));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Empty now; QEMU gone and Stop() called: nothing more will come.
    if (finish_ && exited_) break;
  }
  std::lock_guard<std::mutex> lock(trace_mutex_);
  if (trace_error_.empty()) {
    // The parser finishes first, as it may still hand over an access, and only then are the kept
    // windows closed. An earlier error skips both and stays the one reported.
    llvm::Error e = parser_.Finish();
    if (!e) e = kept_.Finish();
    if (e) trace_error_ = llvm::toString(std::move(e));
  }
  counts_.Lines = parser_.Lines();
  counts_.PortAccesses = parser_.PortAccesses();
}

std::size_t Machine::WaitForSerial(const std::string &text, Clock::time_point deadline, std::size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const std::size_t at = serial_.find(text, std::min(from, serial_.size()));
    // The offset just past the match, which can be passed as `from` to look for the next one: six
    // characters found at 100 give 106. The text is searched before the deadline is tested, so
    // output already there counts even when time is up.
    if (at != std::string::npos) return at + text.size();
    if (Clock::now() >= deadline || exited_) return std::string::npos;
    changed_.wait_until(lock, deadline);
  }
}

std::optional<std::size_t> Machine::WaitForSerialLine(const std::function<bool(const std::string &)> &match,
                                                      Clock::time_point deadline, std::size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The index survives each wait, so no line is tested twice. `match` runs with mutex_ held and
  // must not call back into methods that lock it. The result is the matching line itself; a later
  // search should start one past it.
  for (std::size_t i = from;;) {
    for (; i < lines_.size(); ++i) {
      if (match(lines_[i].Text)) return i;
    }
    if (Clock::now() >= deadline || exited_) return std::nullopt;
    changed_.wait_until(lock, deadline);
  }
}

std::string Machine::SerialOutput() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serial_;
}

std::vector<SerialLine> Machine::SerialLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool Machine::TypeOnSerial(const std::string &text) { return serial_in_ >= 0 && WriteAll(serial_in_, text); }

bool Machine::Send(const nlohmann::json &message) {
  int qmp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the descriptor is fetched under the lock. Writing outside it lets the I/O thread go on
    // reading while QEMU is slow to take the command.
    qmp = qmp_;
  }
  return qmp >= 0 && WriteAll(qmp, message.dump() + "\n", /*socket=*/true);
}

llvm::Expected<nlohmann::json> Machine::Qmp(const std::string &command, Clock::time_point deadline,
                                            const nlohmann::json &arguments) {
  int id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each command has its own id, so an answer that arrives after its caller gave up stays in the
    // list and is never mistaken for a later one.
    id = next_id_++;
  }
  nlohmann::json message = {{"execute", command}, {"id", id}};
  if (!arguments.empty()) message["arguments"] = arguments;
  if (!Send(message)) return Fail(command + ": QMP is not connected");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto reply = std::find_if(replies_.begin(), replies_.end(),
                                    [&](const nlohmann::json &r) { return r.value("id", -1) == id; });
    if (reply != replies_.end()) {
      // Copied before the erase, which ends the life of the element it came from.
      const nlohmann::json answer = *reply;
      replies_.erase(reply);
      if (answer.contains("return")) return answer["return"];
      return Fail(command + ": " + answer.value("error", nlohmann::json::object()).value("desc", answer.dump()));
    }
    if (exited_) return Fail(command + ": QEMU exited");
    if (Clock::now() >= deadline) return Fail(command + ": no answer by the deadline");
    // Waiting releases mutex_, which the I/O thread needs to add the reply.
    changed_.wait_until(lock, deadline);
  }
}

std::vector<QmpEvent> Machine::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool Machine::WaitUntilSuspended(Clock::time_point deadline) {
  while (Clock::now() < deadline && Running()) {
    auto status = Qmp("query-status", deadline);
    if (status && status->value("status", "") == "suspended") return true;
    // An llvm::Expected that holds an error must have it consumed, or builds with checks abort. A
    // failed query simply leads to another try.
    if (!status) llvm::consumeError(status.takeError());
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Polls, because the trace thread doesn't signal changed_. The windows are counted before the exit
// check, so enough of them still gives true after QEMU has gone.
bool Machine::WaitForWindows(std::size_t count, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(trace_mutex_);
      if (kept_.Windows().size() >= count) return true;
    }
    if (!Running()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool Machine::WaitForExit(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return exited_.load(); });
}

std::optional<int> Machine::ExitStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exit_status_;
}

TraceCounts Machine::Counts() const {
  std::lock_guard<std::mutex> lock(trace_mutex_);
  TraceCounts c = counts_;
  // The line and port totals in counts_ are stored only when the trace thread ends, so a call
  // during the run takes them from the parser.
  c.Lines = parser_.Lines();
  c.PortAccesses = parser_.PortAccesses();
  return c;
}

// May be called again, or after a failed Start(): each step first checks that there is something
// to end, and closed descriptors become -1.
void Machine::Stop() {
  if (pid_ > 0 && Running()) {
    stopped_ = true;
    // quit lets QEMU flush its trace; a QEMU that does not answer is killed.
    Send({{"execute", "quit"}});
    if (!WaitForExit(Clock::now() + 10s)) {
      kill(pid_, SIGKILL);
      WaitForExit(Clock::now() + 10s);
    }
  }
  if (pid_ > 0 && Running()) {  // the I/O thread never reaped it
    // This wait blocks, unlike Reap(), so the child is gone before exited_ is set.
    waitpid(pid_, nullptr, 0);
    exited_ = true;
  }
  // Set only once QEMU has exited, so the final pass of each thread collects everything it wrote.
  finish_ = true;
  if (io_thread_.joinable()) io_thread_.join();
  if (trace_thread_.joinable()) trace_thread_.join();
  if (other_lines_ != nullptr) {
    std::fclose(other_lines_);
    other_lines_ = nullptr;
  }
  // After the joins, since a thread still polling could otherwise read from a descriptor number
  // that has been reused.
  for (int *fd : {&serial_in_, &serial_out_, &qmp_, &trace_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  std::error_code ec;
  if (!socket_dir_.empty()) {
    fs::remove_all(socket_dir_, ec);
    socket_dir_.clear();
  }
  // The FIFOs go, while the serial log and QEMU's stderr stay in the directory to be read after a
  // failure.
  for (const std::string &fifo : {serial_base_ + ".in", serial_base_ + ".out", trace_fifo_}) fs::remove(fifo, ec);
}

double Machine::SecondsSinceStart() const {
  return std::chrono::duration<double>(Clock::now() - started_).count();
}

}  // namespace s3wake::qemu
