/*
 * Runs a headless sway in a private runtime directory and finds the Wayland socket it opens there.
 * The constructor prepares the directory and config, handing the directory to an unprivileged user
 * when the test is root, and calls Start(). Start() launches the process, polls for a socket that
 * accepts connections, and stores the process and path only once both are good. The path outlives
 * Stop(), so a later Start() can check that the compositor came back in the same place.
 */
#include "support/sway.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace darv::testing {
namespace {

// The unprivileged user a root test runs sway as (nobody).
constexpr uid_t kSwayUser = 65534;

// The compositor's listening socket in dir: a name like wayland-1, not its
// lock file.
std::string FindSocket(const std::string& dir) {
  std::error_code ec;
  // Errors go to ec, so an unreadable directory gives "" and the caller simply polls again. The
  // connection check matters because a socket file can outlast the server that bound it.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("wayland-") && !name.ends_with(".lock") && e.is_socket(ec) &&
        SocketAccepts(e.path().string())) {
      return e.path().string();
    }
  }
  return "";
}

}  // namespace

Sway::Sway() {
  runtime_dir_ = dir_.file("runtime");
  if (::mkdir(runtime_dir_.c_str(), 0700) != 0) throw std::runtime_error("mkdir runtime dir");
  // Nothing but the clipboard is needed: no X server, no bars or wallpaper.
  dir_.Write("config", "xwayland disable\n");
  // mkdtemp left the outer folder at 0700. Without the chmod the sway user could not pass through
  // it to the config or the runtime directory.
  if (::geteuid() == 0) {
    if (::chown(runtime_dir_.c_str(), kSwayUser, kSwayUser) != 0 ||
        ::chmod(dir_.path().c_str(), 0755) != 0) {
      throw std::runtime_error("cannot hand the runtime dir to the sway user");
    }
  }
  Start();
}

Sway::~Sway() { Stop(); }

void Sway::Start() {
  using namespace std::chrono_literals;
  std::vector<std::string> argv;
  // setpriv changes the user and group, drops the extra groups and then execs sway, so the PID
  // held is that of sway itself.
  if (::geteuid() == 0) {
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kSwayUser),
            "--regid=" + std::to_string(kSwayUser), "--clear-groups"};
  }
  for (const char* a : {"/usr/bin/sway", "-c"}) argv.emplace_back(a);
  argv.push_back(dir_.file("config"));
  ProcessOptions opts{.argv = std::move(argv),
                      .env = {{"WLR_BACKENDS", "headless"},
                              {"WLR_LIBINPUT_NO_DEVICES", "1"},
                              {"WLR_RENDERER", "pixman"},
                              {"XDG_RUNTIME_DIR", runtime_dir_},
                              {"HOME", runtime_dir_},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              {"DISPLAY", std::nullopt},
                              {"SWAYSOCK", std::nullopt},
                              {"I3SOCK", std::nullopt}},
                      .stderr_path = dir_.file("sway.log")};
  // Kept local until startup has succeeded, so that a failed start leaves proc_ and socket_ as
  // they were.
  Process p(std::move(opts));
  std::string found;
  // Ends early if sway dies; found keeps the result of the last poll.
  bool up = WaitFor(
      [&] {
        found = FindSocket(runtime_dir_);
        return !found.empty() || !p.running();
      },
      10s);
  if (!up || !p.running()) {
    p.Stop();
    std::string log = ReadFileOrEmpty(dir_.file("sway.log"));
    // Keeps the end of the log, where the reason for the exit is likeliest: of 5000 bytes, the
    // last 2000.
    if (log.size() > 2000) log = log.substr(log.size() - 2000);
    throw std::runtime_error("sway did not start: " + log);
  }
  // Clients hold the old path, so a restart under another name, say wayland-2 after wayland-1,
  // counts as a failure. On the first start socket_ is empty and any name will do.
  if (!socket_.empty() && found != socket_) {
    throw std::runtime_error("sway came back on " + found + ", not " + socket_);
  }
  socket_ = found;
  proc_ = std::move(p);
}

void Sway::Stop() { proc_.Stop(); }

std::map<std::string, std::optional<std::string>> Sway::ClientEnv() const {
  return {
      {"WAYLAND_DISPLAY", socket_}, {"XDG_RUNTIME_DIR", runtime_dir_}, {"DISPLAY", std::nullopt}};
}

}  // namespace darv::testing
