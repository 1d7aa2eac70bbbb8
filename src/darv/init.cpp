// "darv init": the configuration file from flags or a few questions, the
// archive host's key trusted once its user has seen it, then the checks.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "clipboard/monitor.h"
#include "darv/setup.h"
#include "ssh/inspect.h"
#include "web/server.h"

namespace darv::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "Usage: darv init [--host HOST] [--user USER] [--port PORT] [--key PATH]\n"
    "                 [--base-path DIR] [--force] [--accept-host-key]\n";

// The archive root that an absent base_path stands for.
constexpr const char* kDefaultBase = "~/darv_archive";
// The keys ssh-keygen makes by default, most preferred first.
constexpr const char* kKeyNames[] = {"id_ed25519", "id_ecdsa", "id_rsa"};

struct Flags {
  std::optional<std::string> host, user, port, key, base_path;
  bool force = false;
  bool accept_host_key = false;

  bool anySetting() const { return host || user || port || key || base_path; }
};

std::optional<Flags> ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  struct Valued {
    const char* name;
    std::optional<std::string> Flags::*field;
  };
  const Valued valued[] = {{"--host", &Flags::host},
                           {"--user", &Flags::user},
                           {"--port", &Flags::port},
                           {"--key", &Flags::key},
                           {"--base-path", &Flags::base_path}};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--force") {
      f.force = true;
      continue;
    }
    if (a == "--accept-host-key") {
      f.accept_host_key = true;
      continue;
    }
    bool matched = false;
    for (const auto& v : valued) {
      const std::string name = v.name;
      if (a == name && i + 1 < args.size()) {
        f.*v.field = args[++i];
      } else if (a.starts_with(name + "=")) {
        f.*v.field = a.substr(name.size() + 1);
      } else {
        continue;
      }
      matched = true;
      break;
    }
    if (!matched) {
      std::fprintf(stderr, "darv init: unknown or incomplete option %s\n%s", a.c_str(), kUsage);
      return std::nullopt;
    }
  }
  return f;
}

// Reads one answer from the terminal; nullopt at the end of input.
std::optional<std::string> Ask(const std::string& question, const std::string& default_answer) {
  if (default_answer.empty()) {
    std::printf("%s: ", question.c_str());
  } else {
    std::printf("%s [%s]: ", question.c_str(), default_answer.c_str());
  }
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::printf("\n");
    return std::nullopt;
  }
  std::string answer(base::TrimSpace(line));
  return answer.empty() ? default_answer : answer;
}

std::string LoginName() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// The first of the usual key files that exists, as "~/.ssh/<name>"; the
// first name when none does.
std::string DefaultKey(const std::string& home) {
  for (const char* name : kKeyNames) {
    if (base::PathExists(fmt::format("{}/.ssh/{}", home, name)))
      return fmt::format("~/.ssh/{}", name);
  }
  return fmt::format("~/.ssh/{}", kKeyNames[0]);
}

struct Settings {
  std::string host, port, user, key, base_path;
};

// The settings from the flags and, on a terminal, the answers to questions
// about the rest; without a terminal, defaults for all but the host.
std::optional<Settings> Gather(const Flags& f, bool terminal, const std::string& home) {
  Settings s;
  auto take = [&](const std::optional<std::string>& flag, const std::string& question,
                  const std::string& default_answer, std::string& out) {
    if (flag) {
      out = *flag;
    } else if (!terminal) {
      out = default_answer;
    } else {
      auto a = Ask(question, default_answer);
      if (!a) return false;
      out = *a;
    }
    return true;
  };
  do {
    if (!take(f.host, "Archive host (your NAS's name or address)", "", s.host)) return std::nullopt;
  } while (terminal && !f.host && s.host.empty());
  if (s.host.empty()) {
    std::fprintf(stderr, "darv init: --host is needed when there is no terminal to ask\n%s",
                 kUsage);
    return std::nullopt;
  }
  if (!take(f.port, "SSH port", "22", s.port)) return std::nullopt;
  while (!isPortNumber(s.port)) {
    if (!terminal || f.port) {
      std::fprintf(stderr, "darv init: \"%s\" is not a port number (1 to 65535)\n", s.port.c_str());
      return std::nullopt;
    }
    auto a = Ask("SSH port (1 to 65535)", "22");
    if (!a) return std::nullopt;
    s.port = *a;
  }
  if (!take(f.user, "Login user on the host", LoginName(), s.user)) return std::nullopt;
  const std::string key = DefaultKey(home);
  if (!f.key && !base::PathExists(config::ExpandPath(key, home))) {
    std::printf(
        "There is no key in ~/.ssh yet. Make one for darv with\n"
        "  ssh-keygen -t ed25519 -N '' -f ~/.ssh/id_ed25519\n"
        "and let it log in to the host with ssh-copy-id -i ~/.ssh/id_ed25519.pub.\n");
  }
  if (!take(f.key, "Private key (without a passphrase)", key, s.key)) return std::nullopt;
  if (!take(f.base_path, "Archive folder on the host", kDefaultBase, s.base_path)) {
    return std::nullopt;
  }
  // The default stays out of the file: an absent base_path is resolved on
  // the host, while a "~" written there means this machine's home.
  if (s.base_path == kDefaultBase) s.base_path.clear();
  if (s.base_path.starts_with("~")) {
    std::printf("Note: a \"~\" in ssh.base_path stands for your home here (%s), not on the host.\n",
                home.c_str());
  }
  return s;
}

std::string ConfigText(const Settings& s) {
  base::OrderedJson ssh = {
      {"host", s.host}, {"port", s.port}, {"user", s.user}, {"key_path", s.key}};
  if (!s.base_path.empty()) ssh["base_path"] = s.base_path;
  base::OrderedJson doc;
  doc["ssh"] = std::move(ssh);
  return base::EncodeJson(doc, 2) + "\n";
}

// Writes config.json owner-only: a new file, or with replace the existing
// one through a temporary file.
base::Status WriteConfig(const config::StateDir& state, const std::string& text, bool replace) {
  if (auto st = base::MakeDirs(state.GetConfigDir(), 0700); !st) return st;
  if (replace) return base::WriteFileAtomic(state.ConfigPath(), text, 0600);
  auto fd = base::OpenFile(state.ConfigPath(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) return base::Fail(fd.error());
  return base::WriteAllFd(fd->get(), text);
}

// Shows a new host key and records it when the user says so (at the
// terminal), or when --accept-host-key says so for a run without one. A
// known key needs nothing; a changed or revoked one is never replaced here
// (the checks report it).
void OfferHostKey(Report& r, const config::StateDir& state, const config::Config& cfg,
                  bool terminal, bool accept) {
  const ssh::Config sc = ssh::ConfigFrom(cfg.SSH, state.KnownHostsPath());
  auto in = ssh::Inspection::Open(sc, 10s);
  if (!in.host_key()) return;
  const ssh::HostKey& key = *in.host_key();
  if (key.state != ssh::HostKeyState::kFirstUse && key.state != ssh::HostKeyState::kUnknown) {
    return;
  }
  std::printf(
      "The archive host %s:%s shows this key:\n"
      "    %s %s\n"
      "Compare it with the host's own (on the host: ssh-keygen -lf /etc/ssh/ssh_host_*_key.pub).\n",
      sc.Host.c_str(), sc.Port.c_str(), key.type.c_str(), key.fingerprint.c_str());
  bool trust = accept;
  if (!trust && terminal) {
    auto a = Ask("Trust this key? (yes/no)", "no");
    trust = a && (*a == "y" || *a == "yes");
  }
  if (!trust) {
    r.warn("Host key", "not trusted",
           terminal ? "run `darv init` again to trust it"
                    : "trust it with `darv init --accept-host-key` once you have compared it");
    return;
  }
  if (auto st = ssh::TrustHostKey(sc, key); !st) {
    r.fail("Host key", st.error().message(), "");
    return;
  }
  r.pass("Host key", fmt::format("{} trusted (in {})", key.fingerprint, sc.KnownHostsPath));
}

// What the daemon leaves out, as the configuration says: a new user's
// first copies are often short, and would seem lost.
void ShowFilters(const config::Config& cfg, const std::string& path) {
  const auto& c = cfg.Clipboard;
  const int64_t min = c.MinLength == 0 ? clipboard::Monitor::kDefaultMinLength : c.MinLength;
  const int64_t max = c.MaxLength == 0 ? clipboard::Monitor::kDefaultMaxLength : c.MaxLength;
  std::string words;
  for (const auto& w : c.ExcludeWords) {
    words += (words.empty() ? "" : ", ") + fmt::format("\"{}\"", base::EscapeControls(w));
  }
  std::printf(
      "\nWhat the daemon archives (the \"clipboard\" settings in %s):\n"
      "  min_length %lld: a text of fewer bytes is skipped (a Chinese character is 3 bytes)\n"
      "  max_length %lld: a text of more bytes is skipped\n"
      "  exclude_words %s: a text that contains one of them is skipped\n"
      "  Content a password manager marks as secret is never archived; images always are.\n"
      "  Each skipped text is named in the daemon's log with why, never with its content.\n",
      path.c_str(), static_cast<long long>(min), static_cast<long long>(max),
      words.empty() ? "(none)" : words.c_str());
}

}  // namespace

int initCommand(const std::vector<std::string>& args, const config::StateDir& state,
                const Environment& env) {
  auto flags = ParseFlags(args);
  if (!flags) return 2;
  if (env.home.empty()) {
    std::fprintf(stderr, "darv init: HOME is not set, so there is no ~/.darv to write to\n");
    return 1;
  }
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  const std::string& path = state.ConfigPath();
  Report r;
  if (base::PathExists(path) && !flags->force) {
    if (flags->anySetting()) {
      r.fail("Configuration", fmt::format("{} exists; it is left as it is", path),
             "`darv init --force` with your settings replaces it");
      return 1;
    }
    r.pass("Configuration", fmt::format("{} exists; it is left as it is", path));
  } else {
    auto settings = Gather(*flags, terminal, env.home);
    if (!settings) return terminal ? 1 : 2;
    if (auto st = WriteConfig(state, ConfigText(*settings), flags->force); !st) {
      r.fail("Configuration", st.error().message(), "");
      return 1;
    }
    r.pass("Configuration", fmt::format("wrote {}", path));
  }

  auto cfg = config::Load(state);
  if (cfg) ShowFilters(*cfg, path);
  if (cfg && !cfg->SSH.Host.empty() && !cfg->SSH.KeyPath.empty()) {
    OfferHostKey(r, state, *cfg, terminal, flags->accept_host_key);
  }
  std::printf("\nChecking the setup:\n");
  std::fflush(stdout);
  return runChecks(state, env, web::kDefaultAddr);
}

}  // namespace darv::app
