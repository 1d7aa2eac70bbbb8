// "darv check" on the archive host: the private key here, then over SSH the
// host, its key, the login, the base path (the one write: a probe file,
// removed again at once) and the commands the archive needs there.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "darv/check_internal.h"
#include "ssh/inspect.h"

namespace darv::app {
namespace {

using namespace std::chrono_literals;

// Each SSH step, as long as the daemon's connect may take.
constexpr auto kSSHTimeout = 10s;

// The private key on this machine: present, readable, usable without a
// passphrase, private to its owner. True when the daemon can use it.
bool CheckKeyFile(Report& r, const ssh::Config& sc) {
  const std::string& path = sc.KeyPath;
  const std::string make_key = fmt::format(
      "make a key for darv: ssh-keygen -t ed25519 -N '' -f {0}\n"
      "and let it log in: ssh-copy-id -i {0}.pub -p {1} {2}@{3}",
      path, sc.Port, sc.User, sc.Host);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    r.fail("Key file", fmt::format("{}: {}", path, base::ErrnoText(err)),
           err == ENOENT ? make_key : "check ssh.key_path");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    r.fail("Key file", fmt::format("{} is not a file", path), "check ssh.key_path");
    return false;
  }
  auto type = ssh::PrivateKeyType(path);
  if (!type) {
    const std::string& why = type.error().message();
    std::string fix = why.find("passphrase protected") != std::string::npos
                          ? fmt::format(
                                "darv cannot ask for a passphrase: remove it with "
                                "`ssh-keygen -p -N '' -f {}`, or {}",
                                path, make_key)
                      : type.error().sys_errno() != 0 ? "make the file readable for your user"
                                                      : "ssh.key_path must name a private key "
                                                        "(not the .pub file); or " +
                                                            make_key;
    r.fail("Key file", fmt::format("{}: {}", path, why), fix);
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    r.warn("Key file", fmt::format("{} ({}) can be read by other users", path, *type),
           fmt::format("chmod 600 {}", path));
  } else {
    r.pass("Key file", fmt::format("{} ({}, owner-only)", path, *type));
  }
  return true;
}

void ReportHostKey(Report& r, const ssh::Config& sc, const ssh::Inspection& in) {
  const ssh::HostKey& key = *in.host_key();
  const std::string shown = key.type + " " + key.fingerprint;
  const std::string compare =
      "compare it with the host's own: ssh-keygen -lf /etc/ssh/ssh_host_*_key.pub (on the host)";
  switch (key.state) {
    case ssh::HostKeyState::kKnown:
      r.pass("Host key", shown + " (known)");
      break;
    case ssh::HostKeyState::kFirstUse:
      r.warn("Host key", fmt::format("{} is new; not trusted yet", shown),
             compare + ";\nthe daemon trusts it on its first connect, `darv init` asks first");
      break;
    case ssh::HostKeyState::kUnknown:
      r.fail("Host key",
             fmt::format("{} is new, and {} lists no key for this host", shown, sc.KnownHostsPath),
             compare + ";\nthen trust it with `darv init`");
      break;
    case ssh::HostKeyState::kChanged:
      r.fail(
          "Host key",
          fmt::format("CHANGED: the host shows {}, {} lists another key", shown, sc.KnownHostsPath),
          "someone may be intercepting the connection. If the host's key was changed on "
          "purpose\n(a reinstall), remove its line from " +
              sc.KnownHostsPath + " and run `darv init`");
      break;
    case ssh::HostKeyState::kRevoked:
      r.fail("Host key", fmt::format("{} is marked @revoked in {}", shown, sc.KnownHostsPath),
             "the host must get a new key before darv connects to it");
      break;
    case ssh::HostKeyState::kUncheckable:
      r.fail(
          "Host key", in.known_hosts().error().message(),
          fmt::format("repair {0}, or remove it to trust the host's key anew", sc.KnownHostsPath));
      break;
  }
}

}  // namespace

void CheckArchiveHost(Report& r, const config::StateDir& state, const config::Config& cfg) {
  const ssh::Config sc = ssh::ConfigFrom(cfg.SSH, state.KnownHostsPath());
  const bool key_ok = CheckKeyFile(r, sc);
  const std::string where = sc.Host + ":" + sc.Port;

  auto in = ssh::Inspection::Open(sc, kSSHTimeout);
  if (!in.reach()) {
    r.fail("Host", fmt::format("{}: {}", where, in.reach().error().message()),
           fmt::format("check ssh.host and ssh.port, and that the host is on and runs its SSH "
                       "server:\nssh -p {} {}@{}",
                       sc.Port, sc.User, sc.Host));
    r.skip("Host key", "the host was not reached");
  } else {
    r.pass("Host", where + " answers");
    ReportHostKey(r, sc, in);
  }

  if (!in.login()) {
    r.skip("Login", !in.reach() ? "the host was not reached"
                    : !key_ok   ? "no usable private key"
                                : "the host key is not trusted");
  } else if (!*in.login()) {
    r.fail("Login", fmt::format("{}@{}: {}", sc.User, sc.Host, in.login()->error().message()),
           fmt::format("check ssh.user, and that the host lets the key in:\n"
                       "ssh-copy-id -i {}.pub -p {} {}@{}",
                       sc.KeyPath, sc.Port, sc.User, sc.Host));
  } else {
    r.pass("Login", fmt::format("{}@{} with {}", sc.User, sc.Host, sc.KeyPath));
  }

  if (!in.logged_in()) {
    r.skip("Base path", "no login");
    r.skip("Remote commands", "no login");
    return;
  }
  if (auto probe = in.ProbeBasePath(); !probe) {
    r.fail("Base path", fmt::format("{}: {}", sc.BasePath, probe.error().message()),
           fmt::format("set ssh.base_path to a folder that {} may write on the host", sc.User));
  } else if (probe->exists) {
    r.pass("Base path", fmt::format("{} is writable", sc.BasePath));
  } else {
    r.pass("Base path", fmt::format("{} can be created (in {}) with the first item", sc.BasePath,
                                    probe->folder));
  }
  if (auto missing = in.MissingCommands(); !missing) {
    r.fail("Remote commands", missing.error().message(), "");
  } else if (!missing->empty()) {
    std::string names;
    for (const auto& m : *missing) names += (names.empty() ? "" : " ") + m;
    r.fail("Remote commands", "not found on the host: " + names,
           "install them on the host (coreutils, grep), or put them on the login shell's PATH");
  } else {
    r.pass("Remote commands", "all found");
  }
}

}  // namespace darv::app
