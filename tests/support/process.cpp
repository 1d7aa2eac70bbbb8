/*
 * Starts child processes, feeds and captures their streams, and makes sure they end within a time
 * limit. A Process forks and execs, hands standard input to a feeder thread, and learns of the
 * exit by polling waitpid in running(), which Wait and Stop build on. Run wraps that with
 * temporary files for the output, while RunOnTerminal and RunWithFileSizeLimit fork on their own
 * and keep their own deadlines. The remaining helpers probe ports, sockets and /proc, where a
 * process counts as ended once it is gone or a zombie.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace darv::testing {
namespace {

// Collects the variables in a map so that each name occurs once and extra wins over the inherited
// value.
std::vector<std::string> BuildEnv(const std::map<std::string, std::optional<std::string>>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so "A=b=c" becomes the name A with the value "b=c".
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// What execve takes: argv and envp pointing into strings held here.
struct ExecArgs {
  ExecArgs(std::vector<std::string> argv_strings,
           const std::map<std::string, std::optional<std::string>>& extra_env)
      : args(std::move(argv_strings)), env(BuildEnv(extra_env)) {
    // The pointers stay valid because args and env are not changed after this point.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // A copy's pointers would still lead into the strings of the original.
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
};

// In a child: the default signal handling back, then the program (a path,
// or a name looked up in PATH); exit status 127 when it cannot be run.
[[noreturn]] void Exec(ExecArgs& a) {
  ::signal(SIGPIPE, SIG_DFL);
  // A blocked-signal mask survives execve, so without this reset the program would inherit the one
  // of the forking thread, and a blocked SIGTERM would not reach it.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(a.argv[0], a.argv.data(), a.envp.data());
  ::execvpe(a.argv[0], a.argv.data(), a.envp.data());
  ::_exit(127);
}

// Folds both kinds of ending into one number as shells do: exit code 3 gives 3, death by SIGKILL
// (9) gives 137.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

Process::Process(ProcessOptions opts) {
  if (opts.argv.empty()) throw std::runtime_error("Process: empty argv");
  // Built before the fork, because a child forked from a threaded process must not allocate:
  // another thread may have held the allocator's lock at that moment.
  ExecArgs exec(opts.argv, opts.env);

  int in_pipe[2];
  // Close-on-exec keeps the pipe's write end out of the program, which would otherwise hold its
  // own input open and never see its end. The dup2 copies on 0, 1 and 2 do not carry the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int out_fd = ::open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int err_fd = ::open(opts.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("Process: cannot open output files");

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Parent and child both set the group, so it exists before either goes on, whichever runs
    // first; otherwise an early Signal could address a group that is not there yet.
    if (opts.new_process_group) ::setpgid(0, 0);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    Exec(exec);
  }
  if (opts.new_process_group) ::setpgid(pid, pid);
  pid_ = pid;
  group_ = opts.new_process_group;
  ::close(in_pipe[0]);
  ::close(out_fd);
  ::close(err_fd);
  if (!opts.stdin_data.empty()) {
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    // The thread owns the write end and its own copy of the data, and closing the descriptor is
    // what gives the child its end of input.
    feeder_ =
        std::jthread([fd = in_pipe[1], data = std::move(opts.stdin_data)](std::stop_token stop) {
          ::signal(SIGPIPE, SIG_IGN);
          size_t off = 0;
          while (off < data.size() && !stop.stop_requested()) {
            pollfd p{fd, POLLOUT, 0};
            // The short time-out brings the loop back to the stop request even when the child
            // never reads.
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::write(fd, data.data() + off, data.size() - off);
            // The pipe may take only part of the data or none; off moves by what was written and
            // the rest is tried again.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            off += static_cast<size_t>(n);
          }
          ::close(fd);
        });
  } else {
    ::close(in_pipe[1]);
  }
}

// The source is left with pid -1, so its destructor does not stop the child that moved here.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      status_(std::exchange(o.status_, {})),
      feeder_(std::move(o.feeder_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Ends the child held so far before its pid is overwritten and can no longer be reached.
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    status_ = std::exchange(o.status_, {});
    feeder_ = std::move(o.feeder_);
  }
  return *this;
}

void Process::stopFeeder() {
  if (!feeder_.joinable()) return;
  feeder_.request_stop();
  feeder_.join();
}

bool Process::running() {
  // A child can be reaped only once, so the status is kept and waitpid is not called again after
  // that.
  if (pid_ < 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = DecodeStatus(st);
    return false;
  }
  return r == 0;
}

void Process::Signal(int sig) {
  // Once the child is reaped the kernel may give its pid to another process, so nothing is sent.
  if (pid_ < 0 || status_) return;
  if (group_) {
    ::kill(-pid_, sig);
  } else {
    ::kill(pid_, sig);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // After Stop the pid is gone but the saved status can still be read here.
  if (pid_ < 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // running() stores the status as a side effect, and it is asked before the deadline, so a zero
  // timeout still notices a child that has already ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) {
    stopFeeder();
    return -1;
  }
  if (running()) {
    Signal(SIGTERM);
    if (!Wait(grace)) {
      Signal(SIGKILL);
      // SIGKILL cannot be caught, so this wait is there to reap the child and pick up its status,
      // 137.
      Wait(std::chrono::seconds(5));
    }
  }
  // Leftover members of the group (children that outlived the leader).
  if (group_) ::kill(-pid_, SIGKILL);
  stopFeeder();
  int st = status_.value_or(-1);
  // Makes a second Stop, such as the destructor's, return -1 without signalling anything.
  pid_ = -1;
  return st;
}

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::map<std::string, std::optional<std::string>>& env,
              const std::string& stdin_data) {
  char out_tmpl[] = "/tmp/darv-run-out-XXXXXX";
  char err_tmpl[] = "/tmp/darv-run-err-XXXXXX";
  int ofd = ::mkstemp(out_tmpl);
  int efd = ::mkstemp(err_tmpl);
  ::close(ofd);
  ::close(efd);
  RunResult r;
  {
    ProcessOptions opts;
    opts.argv = argv;
    opts.env = env;
    opts.stdout_path = out_tmpl;
    opts.stderr_path = err_tmpl;
    opts.stdin_data = stdin_data;
    Process p(std::move(opts));
    auto st = p.Wait(timeout);
    r.status = st ? *st : -1;
    // Ends a child that timed out, and the rest of its group, before the output files are read.
    p.Stop();
  }
  r.out = ReadFileOrEmpty(out_tmpl);
  r.err = ReadFileOrEmpty(err_tmpl);
  ::unlink(out_tmpl);
  ::unlink(err_tmpl);
  return r;
}

RunResult RunOnTerminal(const std::vector<std::string>& argv, const std::string& typed,
                        std::chrono::milliseconds timeout,
                        const std::map<std::string, std::optional<std::string>>& env) {
  if (argv.empty()) throw std::runtime_error("RunOnTerminal: empty argv");
  ExecArgs exec(argv, env);

  int master = -1;
  // forkpty makes the child a session leader with the terminal as its
  // controlling terminal and standard descriptors.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) Exec(exec);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // Typed ahead: the terminal keeps the lines until the program reads them.
  for (size_t off = 0; off < typed.size();) {
    ssize_t n = ::write(master, typed.data() + off, typed.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on every round, so a program that keeps printing cannot stretch the total time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the last holder of the terminal is gone
    r.out.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  pid_t done = 0;
  // The terminal can close before the program has exited, so the exit is polled for until the same
  // deadline.
  while ((done = ::waitpid(pid, &st, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On time-out the status stays -1. The child leads its own session and group, so the negative
  // pid reaches its group too.
  if (done == pid) {
    r.status = DecodeStatus(st);
  } else {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  ::close(master);
  return r;
}

std::optional<int> RunWithFileSizeLimit(off_t limit, const std::function<int()>& body,
                                        std::chrono::milliseconds timeout) {
  // Output still buffered at the fork would otherwise exist in both processes and be written
  // twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
    ::signal(SIGXFSZ, SIG_IGN);
    int code = body();
    // _exit skips the test's exit handlers and static destructors, and also the stdio flush, which
    // is therefore done by hand.
    std::fflush(nullptr);
    ::_exit(code);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return DecodeStatus(st);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so cond runs at least once even with a zero timeout.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads back which port it took.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool SocketAccepts(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path would leave no room for the closing zero, which comes from the
  // zeroed struct.
  if (path.size() >= sizeof addr.sun_path) return false;
  path.copy(addr.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string BuildDir() {
  const char* d = std::getenv("DARV_TEST_BIN_DIR");
  return d ? d : ".";
}

std::string SourceDir() {
  const char* d = std::getenv("DARV_SOURCE_DIR");
  return d ? d : ".";
}

std::string DarvBinary() { return BuildDir() + "/src/darv/darv"; }

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A missing file inserts nothing, which leaves the result empty.
  ss << in.rdbuf();
  return ss.str();
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  // "<pid> (<command>) <state> <ppid> ..."; the command may hold ") ".
  size_t paren = stat.rfind(')');
  // In "42 (sh) S 1 ..." the last ')' is at index 6, the state at 8 and the parent pid starts at
  // 10; the check makes sure that index exists.
  if (paren == std::string::npos || paren + 4 >= stat.size()) return std::nullopt;
  return ProcStat{stat[paren + 2],
                  static_cast<pid_t>(std::strtol(stat.c_str() + paren + 4, nullptr, 10))};
}

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = ReadProcStat(pid);
  // A zombie still answers signal 0, so its state has to be looked at as well.
  return stat && stat->state == 'Z';
}

std::vector<pid_t> ForksOfThisProgram() {
  std::vector<pid_t> out;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    // Names in /proc that are not numbers turn into 0 here and are skipped.
    if (pid <= 0 || pid == ::getpid()) continue;
    std::error_code ec2;
    // The error code overload keeps a process that vanishes or hides its link from throwing; the
    // path is then empty and does not match.
    if (std::filesystem::read_symlink(e.path() / "exe", ec2) == self && !ProcessGone(pid)) {
      out.push_back(pid);
    }
  }
  return out;
}

}  // namespace darv::testing
