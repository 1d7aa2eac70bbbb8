// "darv check": the whole setup in one run, one line per check, with what
// to do under each problem. The checks read; the only thing they write is
// the base path's probe file on the archive host, removed again at once.
// Here: the command, the report's lines and marks, the configuration's
// check, and the order of the others (check_internal.h).
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "darv/check_internal.h"
#include "darv/setup.h"
#include "web/server.h"

namespace darv::app {
namespace {

// ---- configuration --------------------------------------------------------

// The loaded configuration when it can be used for the archive host; one
// line for the file, and one for each ssh setting that is missing or wrong.
std::optional<config::Config> CheckConfig(Report& r, const config::StateDir& state) {
  const std::string& path = state.ConfigPath();
  auto cfg = config::Load(state);
  if (!cfg) {
    std::string fix = cfg.error().message().starts_with("config file not found")
                          ? "write one with `darv init` (or see man darv, CONFIGURATION)"
                          : "correct the file (see man darv, CONFIGURATION), or write it anew "
                            "with `darv init --force`";
    r.fail("Configuration", cfg.error().message(), fix);
    return std::nullopt;
  }
  r.pass("Configuration", path);
  if (!cfg->UnknownKeys.empty()) {
    // Loading goes on without them; a mistyped setting would pass unseen.
    r.warn("Configuration",
           fmt::format("unknown key{} ignored: {}", cfg->UnknownKeys.size() == 1 ? "" : "s",
                       config::UnknownKeysText(cfg->UnknownKeys)),
           fmt::format("correct or remove {} in {} (see man darv, CONFIGURATION)",
                       cfg->UnknownKeys.size() == 1 ? "it" : "them", path));
  }
  const std::string fix_in = fmt::format("set it in {}, or run `darv init --force`", path);
  bool usable = true;
  auto need = [&](const std::string& value, const char* key) {
    if (!value.empty()) return;
    r.fail("Configuration", fmt::format("{} is not set", key), fix_in);
    usable = false;
  };
  need(cfg->SSH.Host, "ssh.host");
  need(cfg->SSH.User, "ssh.user");
  need(cfg->SSH.KeyPath, "ssh.key_path");
  if (!cfg->SSH.Port.empty() && !isPortNumber(cfg->SSH.Port)) {
    r.fail("Configuration",
           fmt::format("ssh.port \"{}\" is not a port number (1 to 65535)", cfg->SSH.Port), fix_in);
    usable = false;
  }
  if (!usable) return std::nullopt;
  return std::move(*cfg);
}

}  // namespace

bool isPortNumber(std::string_view port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && v >= 1 &&
         v <= 65535;
}

void Report::line(std::string_view mark, std::string_view what, std::string_view detail,
                  std::string_view fix) {
  std::string out = fmt::format("{} {}: {}\n", mark, what, detail);
  while (!fix.empty()) {
    size_t nl = fix.find('\n');
    out += fmt::format("    {}\n", fix.substr(0, nl));
    fix = nl == std::string_view::npos ? std::string_view() : fix.substr(nl + 1);
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void Report::pass(std::string_view what, std::string_view detail) { line("✓", what, detail, ""); }

void Report::warn(std::string_view what, std::string_view detail, std::string_view fix) {
  ++warnings_;
  line("!", what, detail, fix);
}

void Report::fail(std::string_view what, std::string_view detail, std::string_view fix) {
  ++failures_;
  line("✗", what, detail, fix);
}

void Report::skip(std::string_view what, std::string_view why) {
  line("-", what, fmt::format("not checked: {}", why), "");
}

int Report::finish() {
  std::string warned =
      warnings_ == 0 ? "" : fmt::format(" ({} warning{})", warnings_, warnings_ == 1 ? "" : "s");
  if (failures_ == 0) {
    std::printf("\nReady to archive%s.\n", warned.c_str());
  } else {
    std::printf("\nNot ready to archive: %d problem%s%s.\n", failures_, failures_ == 1 ? "" : "s",
                warned.c_str());
  }
  std::fflush(stdout);
  return failures_ == 0 ? 0 : 1;
}

int runChecks(const config::StateDir& state, const Environment& env, const std::string& web_addr) {
  Report r;
  auto cfg = CheckConfig(r, state);
  if (cfg) {
    CheckArchiveHost(r, state, *cfg);
  } else {
    for (const char* what :
         {"Key file", "Host", "Host key", "Login", "Base path", "Remote commands"}) {
      r.skip(what, "no usable configuration");
    }
  }
  CheckClipboard(r, cfg ? &*cfg : nullptr, env.session);
  CheckDaemon(r, state);
  CheckOutbox(r, state);
  CheckTextRecognition(r, cfg ? &*cfg : nullptr);
  CheckPrivacy(r, state, cfg ? &*cfg : nullptr, env.session);
  if (cfg) CheckServices(r, *cfg);
  CheckConsole(r, web_addr);
  return r.finish();
}

int checkCommand(const std::vector<std::string>& args, const config::StateDir& state,
                 const Environment& env) {
  std::string web_addr = web::kDefaultAddr;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--web" && i + 1 < args.size()) {
      web_addr = args[++i];
    } else if (args[i].starts_with("--web=")) {
      web_addr = args[i].substr(6);
    } else {
      std::fprintf(stderr, "Usage: darv check [--web ADDR]\n");
      return 2;
    }
  }
  return runChecks(state, env, web_addr);
}

}  // namespace darv::app
