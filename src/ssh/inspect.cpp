/*
 * Takes one SSH connect apart into key file, reach, host key and login, then tries out on the host
 * what an archive needs. Open does the connecting: its verifier runs inside the handshake, records
 * the host key and decides whether a login follows, and the status fields left behind tell which
 * step failed. The later checks each send a small shell script through run, under a time limit,
 * and work from its outcome. They need the connection that Open stores after a login.
 */
#include "ssh/inspect.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "base/random.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "base/wait.h"
#include "ssh/connection.h"
#include "ssh/internal.h"
#include "ssh/known_hosts.h"

namespace darv::ssh {
namespace {

// kFirstUse and kUncheckable have no counterpart here: they describe the file as a whole, and Open
// sets them itself.
HostKeyState StateOf(KnownHosts::Match m) {
  switch (m) {
    case KnownHosts::Match::kKnown:
      return HostKeyState::kKnown;
    case KnownHosts::Match::kMismatch:
      return HostKeyState::kChanged;
    case KnownHosts::Match::kRevoked:
      return HostKeyState::kRevoked;
    case KnownHosts::Match::kUnknown:
      break;
  }
  return HostKeyState::kUnknown;
}

// A remote path as one shell word whose leading "~" the remote shell
// expands, as the archive's own commands resolve it.
std::string RemotePathWord(const std::string& path) {
  if (path == "~") return "~";
  // The tilde stays outside the quotes, since a quoted one is not expanded: "~/my dir" becomes
  // ~/'my dir'. A "~name" path is quoted whole and stays literal.
  if (path.starts_with("~/")) return "~/" + shellEscape(path.substr(2));
  if (path.starts_with("-")) return shellEscape("./" + path);
  return shellEscape(path);
}

}  // namespace

base::Result<std::string> PrivateKeyType(const std::string& path) {
  auto key = loadPrivateKey(path);
  if (!key) return base::Fail(key.error());
  const char* name = ssh_key_type_to_char(ssh_key_type(key->get()));
  // libssh returns null for a type it has no name for, and a std::string must not be built from
  // null.
  return std::string(name != nullptr ? name : "unknown");
}

base::Status TrustHostKey(const Config& cfg, const HostKey& key) {
  if (cfg.KnownHostsPath.empty()) return base::Fail("no state directory for known_hosts");
  // Opening known_hosts can create the file but not its folder, so the folder comes first.
  if (auto st = base::MakeDirs(base::DirPath(cfg.KnownHostsPath), 0700); !st) return st;
  // The address is spelled as Open's lookup spells it, so the new line is found again. key.state
  // is not consulted.
  return AppendKnownHost(cfg.KnownHostsPath, KnownHostsAddress(cfg.Host, cfg.Port), key.type,
                         key.blob64);
}

Inspection::~Inspection() {
  // A moved-from object has a null conn_, so the connection is closed by the object that ended up
  // with it.
  if (conn_) (void)conn_->Close();
}

Inspection::Inspection(Inspection&&) noexcept = default;
Inspection& Inspection::operator=(Inspection&&) noexcept = default;

Inspection Inspection::Open(const Config& cfg, std::chrono::milliseconds timeout) {
  Inspection in;
  in.config_ = cfg;
  in.timeout_ = timeout;
  auto key = loadPrivateKey(cfg.KeyPath);
  if (!key) in.key_file_ = base::Fail(key.error());

  // Read before dialling; an unusable file still lets the host show its key.
  std::optional<KnownHosts> known;
  bool first_use = false;
  if (cfg.KnownHostsPath.empty()) {
    in.known_hosts_ = base::Fail("no state directory for known_hosts");
  } else if (auto text = base::ReadWholeFile(cfg.KnownHostsPath); text) {
    auto kh = KnownHosts::Parse(*text, cfg.KnownHostsPath);
    if (kh) {
      known = std::move(*kh);
    } else {
      in.known_hosts_ = base::Fail(kh.error());
    }
  } else if (text.error().sys_errno() == ENOENT) {
    // Only a missing file counts as first use. An existing but empty one parses to no entries and
    // gives kUnknown; other read errors make the key uncheckable.
    first_use = true;
  } else {
    in.known_hosts_ = base::Fail(text.error());
  }

  const std::string address = KnownHostsAddress(cfg.Host, cfg.Port);
  // Set when the verifier ends the handshake before the login on purpose.
  std::optional<base::Error> stopped;
  auto verify = [&](const std::string& type, const std::string& blob64) -> base::Status {
    HostKey hk{type, blob64, Fingerprint(blob64), HostKeyState::kFirstUse};
    if (!in.known_hosts_) {
      hk.state = HostKeyState::kUncheckable;
    } else if (!first_use) {
      // known is set whenever this runs: a failed read or parse left its error in known_hosts_,
      // and a missing file set first_use.
      hk.state = StateOf(known->Lookup(address, type, blob64));
    }
    // Stored before any refusal, so that a refused key can still be shown and the code after the
    // dial can tell that the host was reached.
    in.host_key_ = hk;
    if (hk.state == HostKeyState::kUncheckable || hk.state == HostKeyState::kChanged ||
        hk.state == HostKeyState::kRevoked) {
      stopped = base::Error("host key not trusted");
    } else if (!key) {
      stopped = base::Error("no usable private key");
    }
    if (stopped) return base::Fail(*stopped);
    return {};
  };
  // Without a usable key of its own the handshake still runs up to the host
  // key; the verifier ends it there.
  ssh_key auth_key = key ? key->get() : nullptr;
  DialParams params{cfg.Host, cfg.Port, cfg.User, timeout};
  auto conn = Connection::Open(params, auth_key, verify);
  if (!in.host_key_) {
    in.reach_ = base::Fail(conn ? base::Error("no host key") : conn.error());
    return in;
  }
  // login_ stays nullopt, because the handshake was ended by the verifier's own refusal and not by
  // a failed login.
  if (stopped) return in;
  if (!conn) {
    in.login_ = base::Fail(conn.error());
    return in;
  }
  in.login_ = base::Status();
  in.conn_ = std::move(*conn);
  return in;
}

base::Result<std::string> Inspection::run(const std::string& cmd) {
  if (!conn_) return base::Fail("not logged in");
  base::TaskGroup watchdog;
  std::shared_ptr<Connection> conn = conn_;
  const auto bound = timeout_;
  watchdog.Spawn("inspection time limit", [conn, bound](std::stop_token stop) {
    if (base::SleepFor(stop, bound)) (void)conn->Close();
  });
  // The watchdog's close ends the command first; the command's own bound
  // only backs it up.
  // Under /bin/sh and framed, as the archive's own commands run.
  auto r = runFramed(*conn_, cmd, bound * 2, {});
  // Ends the watchdog's wait, so that a command that answered in time leaves the connection open
  // for the next check.
  watchdog.RequestStop();
  if (!r) {
    // A closed connection is read as the time limit having struck; later checks cannot use it
    // either. The limit is shown in whole seconds, 15000 ms as 15.
    if (conn_->closed()) return base::Failf("no answer within {} s", timeout_.count() / 1000);
    return base::Fail(withHostStderr(r.error()));
  }
  return std::move(r->out);
}

base::Status Inspection::RunsShell() {
  if (auto out = run(":"); !out) return base::Fail(out.error());
  return {};
}

base::Result<BasePathProbe> Inspection::ProbeBasePath() {
  std::string name = base::NewUUIDv4();
  name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
  // Walks up to the nearest path that exists ("/" and "." always do). The
  // answer: "ok", "new", "notdir" or "nowrite" on the first line, the folder
  // on the second, and after a "nowrite" the shell's message.
  const std::string script = fmt::format(
      "b={}; p=\"$b\"\n"
      "while [ ! -e \"$p\" ] && [ ! -h \"$p\" ]; do p=$(dirname -- \"$p\"); done\n"
      "[ -d \"$p\" ] || {{ printf 'notdir\\n%s\\n' \"$p\"; exit 0; }}\n"
      "f=\"$p/.darv-check-{}\"\n"
      "if e=$( (set -C; : > \"$f\") 2>&1 ); then\n"
      "  rm -f -- \"$f\"; [ \"$p\" = \"$b\" ] && s=ok || s=new\n"
      "  printf '%s\\n%s\\n' \"$s\" \"$p\"\n"
      "else\n"
      "  printf 'nowrite\\n%s\\n%s\\n' \"$p\" \"$e\"\n"
      "fi\n",
      RemotePathWord(config_.BasePath), name.substr(0, 16));
  // With only /srv present, a base path /srv/a/b walks up to /srv and answers "new". The -h test
  // stops the walk at a dangling link, which then fails -d and gives "notdir". Under set -C the
  // redirection refuses to overwrite an existing file, and the subshell keeps that option and a
  // failed redirection from affecting the rest of the script.
  auto out = run(script);
  if (!out) return base::Fail(out.error());
  std::vector<std::string_view> lines;
  for (std::string_view rest = *out; !rest.empty();) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (lines.size() < 2) return base::Failf("unexpected answer: {}", base::TrimSpace(*out));
  const std::string folder(lines[1]);
  if (lines[0] == "ok" || lines[0] == "new") return BasePathProbe{folder, lines[0] == "ok"};
  if (lines[0] == "notdir") return base::Failf("{} is not a folder", folder);
  if (lines[0] == "nowrite") {
    // The shell's message ends in the system's reason ("...: Permission denied").
    std::string_view why = lines.size() > 2 ? base::TrimSpace(lines[2]) : "";
    // Cuts at the last ": ", so "sh: cannot create /srv/x: Permission denied" leaves "Permission
    // denied".
    if (size_t colon = why.rfind(": "); colon != std::string_view::npos) {
      why = why.substr(colon + 2);
    }
    return base::Failf("cannot write in {}: {}", folder, why);
  }
  return base::Failf("unexpected answer: {}", lines[0]);
}

base::Result<std::vector<std::string>> Inspection::MissingCommands() {
  std::string script = "for c in";
  for (const char* c : kArchiveCommands) script += std::string(" ") + c;
  // The closing ":" makes the script end with status 0, so missing programs are told by the output
  // alone; no output means none are missing.
  script += "; do command -v \"$c\" >/dev/null 2>&1 || echo \"$c\"; done; :";
  auto out = run(script);
  if (!out) return base::Fail(out.error());
  std::vector<std::string> missing;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view word = base::TrimSpace(rest.substr(0, nl));
    if (!word.empty()) missing.emplace_back(word);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return missing;
}

}  // namespace darv::ssh
