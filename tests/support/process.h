// Child processes for tests: started with an explicit argv and environment,
// output captured to files, always stopped by PID (SIGTERM, then SIGKILL
// after a bounded wait) when the handle dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace darv::testing {

struct ProcessOptions {
  std::vector<std::string> argv;
  // Variables set on top of the test's own environment; a value of
  // std::nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
  std::string stdin_data;  // written to the child's standard input, then closed
  std::string cwd;
  bool new_process_group = true;  // so that Stop() reaches its children too
};

class Process {
 public:
  Process() = default;
  explicit Process(ProcessOptions opts);  // starts it; throws on failure
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process() { Stop(); }

  pid_t pid() const { return pid_; }
  bool running();
  // Sends sig to the process (its group when it has one of its own).
  void Signal(int sig);
  // Waits for the exit; the exit status (128+signal when killed), or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, up to `grace` to exit, then SIGKILL; returns the exit status.
  // The feeder of its standard input ends too.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  void stopFeeder();

  pid_t pid_ = -1;
  bool group_ = false;
  std::optional<int> status_;
  // Writes stdin_data to the child, so that a child that reads slowly cannot
  // block the test; ends when all is written, the child closes its input,
  // or Stop asks it to (it never waits on the pipe for longer than 50 ms).
  std::jthread feeder_;
};

// Runs a command to its end (bounded) and returns its exit status and standard output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult Run(const std::vector<std::string>& argv,
              std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const std::map<std::string, std::optional<std::string>>& env = {},
              const std::string& stdin_data = "");

// Runs a command on a pseudo-terminal of its own, as at a terminal: its
// standard input, output and error are the terminal, and `typed` is typed
// ahead (lines end in "\n"). The result's `out` is everything the terminal
// showed: the program's output and error, and the echo of what was typed.
// Bounded by timeout, after which the process group is killed by PID.
RunResult RunOnTerminal(const std::vector<std::string>& argv, const std::string& typed,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30),
                        const std::map<std::string, std::optional<std::string>>& env = {});

// Runs body in a forked child of the test whose files may not grow past
// limit bytes (RLIMIT_FSIZE, the fault a full disk gives a writer) and which
// ignores SIGXFSZ, as darv does, so that such a write fails with EFBIG
// instead of ending the process. Returns body's result as the child's exit
// status, or nullopt when the child did not end within timeout (it is then
// killed by its PID). The child must not rely on the test's other threads.
std::optional<int> RunWithFileSizeLimit(
    off_t limit, const std::function<int()>& body,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls cond every 20 ms until it holds or timeout passes; returns whether it held.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Whether something accepts connections on 127.0.0.1:port.
bool PortOpen(int port);
// Whether a server accepts connections on the Unix socket at path (one
// that a killed server left behind refuses them).
bool SocketAccepts(const std::string& path);

// The directory holding the built binaries (the build tree), and the source tree.
std::string BuildDir();
std::string SourceDir();
// Path of the built darv binary.
std::string DarvBinary();

// Reads a whole file ("" when missing).
std::string ReadFileOrEmpty(const std::string& path);

// What /proc/<pid>/stat says of a process; nullopt when there is no such
// process (or it went while being read).
struct ProcStat {
  char state;  // 'R', 'S', 'Z' (a zombie) ...
  pid_t ppid;
};
std::optional<ProcStat> ReadProcStat(pid_t pid);
// Whether the process has ended: gone, or a zombie (an orphan may linger as
// one until whoever adopted it reaps it).
bool ProcessGone(pid_t pid);
// The live processes, other than this one, that run this program's binary:
// the forks a test leaves behind.
std::vector<pid_t> ForksOfThisProgram();

}  // namespace darv::testing
