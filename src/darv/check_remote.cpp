// "darv check" on the archive host: the private key here, then over SSH the
// host, its key, the login, the base path (the one write: a probe file,
// removed again at once) and the commands the archive needs there.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "base/random.h"
#include "base/time.h"
#include "darv/check_internal.h"
#include "ssh/client.h"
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

// A small PNG: the signature and a few chunks' worth of bytes, NULs among
// them, as an image read back must come back byte for byte.
std::string TrialImage() {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 600; ++i) png += static_cast<char>((i * 37 + 11) & 0xFF);
  return png;
}

// The archive's operations, run for real in a hidden folder inside the base
// path through the daemon's own code: write and link a text, find it again
// as a duplicate, write an image, list the day folder as the console does,
// read both back as the console, restore and reindex do, and remove the
// folder. The first that fails is named with the host's own message.
// Within: the base path, or where it will be made when it does not exist
// yet, so that the check leaves nothing behind.
void CheckArchiveOperations(Report& r, const ssh::Config& sc, const ssh::Inspection& in,
                            const std::string& within, const std::string& trial_known_hosts) {
  constexpr std::string_view kWhat = "Archive operations";
  std::string rnd = base::NewUUIDv4();
  rnd.erase(std::remove(rnd.begin(), rnd.end(), '-'), rnd.end());
  ssh::Config tc = sc;
  const std::string folder =
      base::JoinPath({within, std::string(ssh::Client::kCheckFolderPrefix) + rnd.substr(0, 12)});
  tc.BasePath = folder;
  // A host key seen for the first time is trusted for this check alone.
  if (in.host_key()->state == ssh::HostKeyState::kFirstUse) {
    tc.KnownHostsPath = trial_known_hosts;
    if (auto st = ssh::TrustHostKey(tc, *in.host_key()); !st) {
      r.skip(kWhat, "the host key could not be noted for the check: " + st.error().message());
      return;
    }
  }
  ssh::Client client(tc);
  const std::string fix =
      "the archive host needs a POSIX /bin/sh and the tools listed under \"Archive host\" in "
      "the README (GNU coreutils, or BusyBox)";
  if (auto st = client.Connect(); !st) {
    r.fail(kWhat, "connect: " + st.error().message(), "check the lines above");
    return;
  }
  const base::Time ts = base::Time::Now();
  const std::string text = "darv check " + rnd;
  const std::string png = TrialImage();
  std::string failed;  // the first operation that failed, and why
  std::string text_path, image_path;
  auto step = [&](std::string_view name, const base::Status& st) {
    if (failed.empty() && !st) failed = fmt::format("{}: {}", name, st.error().message());
    return failed.empty();
  };
  auto check = [&](std::string_view name, bool ok, std::string_view why) {
    return step(name, ok ? base::Status() : base::Fail(std::string(why)));
  };
  [&] {
    auto written = client.SyncItem(text, ts);
    if (!step("write and link a text", written ? base::Status() : base::Fail(written.error())) ||
        !check("write and link a text", !written->empty(), "the host reported a duplicate"))
      return;
    text_path = *written;
    auto again = client.SyncItem(text, ts);
    if (!step("duplicate check", again ? base::Status() : base::Fail(again.error())) ||
        !check("duplicate check", again->empty(), "the same text was written twice"))
      return;
    auto image = client.SyncImage(png, ts);
    if (!step("write an image", image ? base::Status() : base::Fail(image.error())) ||
        !check("write an image", !image->empty(), "the host reported a duplicate"))
      return;
    image_path = *image;
    const std::string day = base::DirPath(text_path);
    auto listed = client.ListDirWithin(folder, day);
    if (!step("list", listed ? base::Status() : base::Fail(listed.error()))) return;
    for (const std::string& want : {text_path, image_path}) {
      const std::string name = base::BasePath(want);
      bool found = false;
      for (const auto& e : *listed) found = found || e.Name == name;
      if (!check("list", found, name + " missing from the listing")) return;
    }
    std::string back;
    ssh::FileSink sink{[](int64_t) { return true; },
                       [&](std::string_view b) {
                         back.append(b);
                         return true;
                       }};
    if (!step("read back", client.ReadFileWithin(folder, image_path, sink)) ||
        !check("read back", back == png,
               fmt::format("{} bytes came back for {} written", back.size(), png.size())))
      return;
    auto restored = client.ReadFile(image_path);
    if (!step("read for restore", restored ? base::Status() : base::Fail(restored.error())) ||
        !check("read for restore", *restored == png, "the bytes differ"))
      return;
    auto files = client.ListFiles(folder);
    if (!step("reindex listing", files ? base::Status() : base::Fail(files.error()))) return;
    std::vector<std::string> paths;
    for (const auto& f : *files) paths.push_back(f.Path);
    if (!check("reindex listing", paths.size() == 2,
               fmt::format("{} files listed, 2 expected", paths.size())))
      return;
    auto contents = client.ReadFiles(folder, paths);
    if (!step("reindex transfer", contents ? base::Status() : base::Fail(contents.error()))) return;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (!check("reindex transfer", (*contents)[i].has_value(), paths[i] + " did not come"))
        return;
    }
  }();
  auto removed = client.RemoveCheckFolder(folder);
  (void)client.Disconnect();
  if (!failed.empty()) {
    r.fail(kWhat, failed, fix);
  } else if (!removed) {
    r.fail(kWhat, "remove: " + removed.error().message(),
           fmt::format("remove the folder {} on the host", folder));
  } else {
    r.pass(kWhat, "write, link, duplicate check, list, read back, reindex and remove work");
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
    r.skip("Archive operations", "no login");
    return;
  }
  if (auto sh = in.RunsShell(); !sh) {
    // Every step below is a command on the host.
    r.skip("Base path", "no commands on the host");
    r.fail("Remote commands", sh.error().message(),
           fmt::format("let {} run commands over SSH on the host (an sshd_config "
                       "\"ForceCommand internal-sftp\" or a restricted login shell\nallows SFTP "
                       "alone), or archive to an account that may",
                       sc.User));
    r.skip("Archive operations", "no commands on the host");
    return;
  }
  std::string within;  // where the trial items go; empty: nowhere
  if (auto probe = in.ProbeBasePath(); !probe) {
    r.fail("Base path", fmt::format("{}: {}", sc.BasePath, probe.error().message()),
           fmt::format("set ssh.base_path to a folder that {} may write on the host", sc.User));
  } else if (probe->exists) {
    r.pass("Base path", fmt::format("{} is writable", sc.BasePath));
    within = sc.BasePath;
  } else {
    within = probe->folder;
    r.pass("Base path", fmt::format("{} can be created (in {}) with the first item", sc.BasePath,
                                    probe->folder));
  }
  if (auto missing = in.MissingCommands(); !missing) {
    r.fail("Remote commands", missing.error().message(), "");
  } else if (!missing->empty()) {
    std::string names;
    for (const auto& m : *missing) names += (names.empty() ? "" : " ") + m;
    r.fail("Remote commands", "not found on the host: " + names,
           "install them on the host (GNU coreutils, grep, findutils, tar; or BusyBox), or put "
           "them on /bin/sh's PATH");
  } else {
    r.pass("Remote commands", "all found");
  }
  if (within.empty()) {
    r.skip("Archive operations", "the base path cannot be used");
    return;
  }
  // A host key seen for the first time goes into a file of the check's own.
  char dir[] = "/tmp/darv-check-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    r.skip("Archive operations", "no temporary folder: " + base::ErrnoText(errno));
    return;
  }
  const std::string known = std::string(dir) + "/known_hosts";
  CheckArchiveOperations(r, sc, in, within, known);
  ::unlink(known.c_str());
  ::rmdir(dir);
}

}  // namespace darv::app
