/*
 * Builds and runs a throw-away sshd for tests. The constructor settles the account, the optional
 * chroot, the folder of program links and the password file copy first, because the config text is
 * put together from their paths, and then calls Start(). Start() reads only stored members, so a
 * later Start() after Stop() reuses the same port, keys and config. Stop() kills the connection
 * processes before the listener, and the destructor removes the chroot once nothing runs in it.
 */
#include "support/sshd.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace darv::testing {
namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Writes the private key to path and the public one to path.pub; an empty passphrase leaves the
// private key unencrypted.
void Keygen(const std::string& path, const std::string& passphrase, const std::string& comment) {
  auto r = Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", comment, "-f", path},
               std::chrono::seconds(20));
  if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
}

// Parent PID of every process, read from /proc.
std::map<pid_t, pid_t> ParentMap() {
  std::map<pid_t, pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries that are not wholly a number, such as "self" or "meminfo", are no processes.
    if (pid <= 0 || *end != '\0') continue;
    // A process can exit between the listing and this read; it is then left out of the map.
    if (auto stat = ReadProcStat(static_cast<pid_t>(pid)))
      out[static_cast<pid_t>(pid)] = stat->ppid;
  }
  closedir(d);
  return out;
}

}  // namespace

// Needs user_ to be set, and replaces home_ and remote_home_, so it must run before the config is
// written.
void Sshd::MakeChroot() {
  // sshd wants every folder on the way to the chroot root-owned and
  // writable by nobody else, which rules out /tmp.
  mkdir("/run/darv-tests", 0755);
  char root[] = "/run/darv-tests/chroot-XXXXXX";
  if (mkdtemp(root) == nullptr) throw std::runtime_error("cannot make a chroot folder in /run");
  chroot_ = root;
  // mkdtemp makes the folder with mode 0700, which would keep a session of another user out of its
  // own root.
  chmod(root, 0755);
  for (const char* d : {"/bin", "/dev", "/home", "/tmp", "/etc"}) {
    mkdir((chroot_ + d).c_str(), 0755);
  }
  // The umask can strip bits from mkdir's mode, so the world-writable and sticky bits are set
  // separately.
  chmod((chroot_ + "/tmp").c_str(), 01777);
  auto copy = Run({"cp", "/bin/busybox", chroot_ + "/bin/busybox"}, std::chrono::seconds(20));
  if (copy.status != 0) throw std::runtime_error("cannot copy busybox: " + copy.err);
  auto list = Run({"/bin/busybox", "--list"}, std::chrono::seconds(20));
  // Takes one applet name per line; a last line without a newline ends at the end of the output.
  for (size_t at = 0; at < list.out.size();) {
    size_t nl = list.out.find('\n', at);
    if (nl == std::string::npos) nl = list.out.size();
    std::string applet = list.out.substr(at, nl - at);
    at = nl + 1;
    if (applet.empty() || applet == "busybox") continue;
    // The link target is relative, so it resolves to /bin/busybox inside the chroot too. BusyBox
    // picks the applet by the name it is called with.
    if (symlink("busybox", (chroot_ + "/bin/" + applet).c_str()) != 0) {
      throw std::runtime_error("cannot link applet " + applet);
    }
  }
  if (mknod((chroot_ + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    throw std::runtime_error("cannot make /dev/null in the chroot");
  }
  chmod((chroot_ + "/dev/null").c_str(), 0666);
  std::ofstream(chroot_ + "/etc/passwd")
      << user_ << ":x:" << getuid() << ":" << getgid() << "::/home:/bin/sh\n";
  // One folder under two names: this machine sees /run/darv-tests/chroot-XXXXXX/home, a session
  // sees /home.
  home_ = chroot_ + "/home";
  remote_home_ = "/home";
}

Sshd::Sshd(const SshdOptions& o) {
  const passwd* pw = getpwuid(getuid());
  if (pw == nullptr) throw std::runtime_error("no passwd entry for this user");
  user_ = pw->pw_name;
  home_ = dir_.file("home");
  remote_home_ = home_;
  mkdir(home_.c_str(), 0755);
  login_shell_ = o.login_shell;
  if (o.busybox_chroot) {
    MakeChroot();
    login_shell_ = "/bin/sh";  // BusyBox's, inside the chroot
  }
  std::string tools;
  if (!o.without.empty()) {
    tools = dir_.file("tools");
    mkdir(tools.c_str(), 0755);
    // Links every entry of /usr/bin except the unwanted names: with without = {"rsync"}, tools
    // holds all but rsync. The folder becomes the sessions' PATH in SetEnv below.
    for (const auto& e : std::filesystem::directory_iterator("/usr/bin")) {
      const std::string name = e.path().filename().string();
      if (std::find(o.without.begin(), o.without.end(), name) != o.without.end()) continue;
      symlink(e.path().c_str(), (tools + "/" + name).c_str());
    }
  }
  if (!login_shell_.empty()) {
    // The password file as it is, but for this account's shell.
    std::string users = ReadFileOrEmpty("/etc/passwd"), copy;
    for (size_t at = 0; at < users.size();) {
      size_t nl = users.find('\n', at);
      if (nl == std::string::npos) nl = users.size();
      std::string line = users.substr(at, nl - at);
      at = nl + 1;
      // The colon is part of the match, so that user "bob" does not also match "bobby:x:...". Only
      // the text after the last colon changes: "bob:x:1:1::/home/bob:/bin/bash" with /bin/sh
      // becomes "bob:x:1:1::/home/bob:/bin/sh".
      if (line.rfind(user_ + ":", 0) == 0)
        line = line.substr(0, line.rfind(':') + 1) + login_shell_;
      copy += line + "\n";
    }
    // A non-empty passwd_copy_ is what makes Start() choose the mount namespace.
    passwd_copy_ = dir_.file("passwd");
    dir_.Write("passwd", copy, 0644);
  }
  Keygen(dir_.file("host_key"), "", "darv-test-host");
  key_path_ = dir_.file("user_key");
  Keygen(key_path_, "", "darv-test-user");
  host_pub_ = Trimmed(ReadFileOrEmpty(dir_.file("host_key.pub")));
  host_pub_ = host_pub_.substr(0, host_pub_.rfind(' '));  // drop the comment
  // The only key the server accepts; those from MakeUserKey() are never added here.
  dir_.Write("authorized_keys", ReadFileOrEmpty(key_path_ + ".pub"), 0600);
  // sshd insists on its privilege separation directory.
  mkdir("/run/sshd", 0755);
  // Picked once and written into the config, so that a restart listens where the clients already
  // look.
  port_ = FreePort();
  config_path_ = dir_.file("sshd_config");
  // StrictModes is off because sshd would otherwise check the owner and modes of the folders
  // around authorized_keys, which lie below the world-writable /tmp. extra_config comes last: sshd
  // generally keeps the first value it reads for a keyword, so these lines add settings rather
  // than replace the ones above.
  std::string cfg = "Port " + std::to_string(port_) + "\n" +
                    "ListenAddress 127.0.0.1\n"
                    "HostKey " +
                    dir_.file("host_key") + "\n" + "AuthorizedKeysFile " +
                    dir_.file("authorized_keys") + "\n" + "SetEnv " +
                    (o.set_env.empty() ? "HOME=" + remote_home_ : o.set_env) +
                    (tools.empty() ? "" : " PATH=" + tools) + "\n" +
                    "PidFile none\n"
                    "UsePAM no\n"
                    "StrictModes no\n"
                    "PermitRootLogin yes\n"
                    "PubkeyAuthentication yes\n"
                    "PasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\n"
                    "PrintMotd no\n"
                    "PrintLastLog no\n"
                    "UseDNS no\n"
                    "MaxStartups 100:30:200\n"
                    "LogLevel ERROR\n" +
                    (chroot_.empty() ? "" : "ChrootDirectory " + chroot_ + "\n") + o.extra_config;
  dir_.Write("sshd_config", cfg, 0600);
  Start();
}

Sshd::~Sshd() {
  // The processes must be gone before their root folder is deleted; dir_ is a member and goes only
  // after this body.
  Stop();
  if (!chroot_.empty()) Run({"rm", "-rf", "--", chroot_}, std::chrono::seconds(30));
}

void Sshd::Start() {
  ProcessOptions o;
  // -D keeps sshd in the foreground, so that it stays the process started here, and -e sends its
  // log to stderr, which goes to sshd.log.
  o.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", config_path_};
  // unshare and the shell both exec the next program, so the PID in server_ ends up being sshd's
  // own. The two paths reach the shell as $0 and $1 and need no quoting inside the script.
  if (!passwd_copy_.empty()) {
    // A private mount namespace: the copy of the password file is seen by
    // this server alone, and goes with it.
    o.argv = {"unshare",
              "--mount",
              "--propagation",
              "private",
              "--",
              "/bin/sh",
              "-c",
              "mount --bind \"$0\" /etc/passwd && exec /usr/sbin/sshd -D -e -f \"$1\"",
              passwd_copy_,
              config_path_};
  }
  o.stderr_path = dir_.file("sshd.log");
  server_ = Process(o);
  // The wait also ends when sshd exits, so a bad config fails at once instead of after ten
  // seconds.
  bool up =
      WaitFor([&] { return PortOpen(port_) || !server_.running(); }, std::chrono::seconds(10));
  if (!up || !server_.running()) {
    throw std::runtime_error("sshd did not start: " + ReadFileOrEmpty(dir_.file("sshd.log")));
  }
}

void Sshd::KillConnectionProcesses() {
  if (server_.pid() <= 0) return;
  // Each connection runs in processes of its own session below the
  // listener: find them all before the listener goes.
  auto parents = ParentMap();
  // Walks the process tree breadth first, with found as both queue and result. With listener 100,
  // its child 200 and that one's child 300, found grows to {100, 200, 300}. The loop goes by index
  // because push_back may move the elements.
  std::vector<pid_t> found{server_.pid()};
  for (size_t i = 0; i < found.size(); ++i) {
    for (auto [pid, ppid] : parents) {
      if (ppid == found[i]) found.push_back(pid);
    }
  }
  // Starts at 1 to spare the listener, which Stop() ends through server_.
  for (size_t i = 1; i < found.size(); ++i) kill(found[i], SIGKILL);
}

void Sshd::Stop() {
  if (!server_.running()) return;
  // This has to come first: once the listener is gone its children get a new parent, and the walk
  // from its PID no longer finds them.
  KillConnectionProcesses();
  server_.Stop();
}

ssh::Config Sshd::ClientConfig(const std::string& known_hosts, const std::string& base_path) const {
  ssh::Config c;
  c.Host = "127.0.0.1";
  c.Port = std::to_string(port_);
  c.User = user_;
  c.KeyPath = key_path_;
  c.BasePath = base_path;
  c.KnownHostsPath = known_hosts;
  return c;
}

std::string Sshd::MakeUserKey(const std::string& name, const std::string& passphrase) const {
  // The name should be new in dir(), as ssh-keygen asks before it overwrites a key.
  std::string path = dir_.file(name);
  Keygen(path, passphrase, "darv-test-other");
  return path;
}

}  // namespace darv::testing
