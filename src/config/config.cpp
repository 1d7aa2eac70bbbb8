// Loading config.json from the state directory and completing it: "~"
// expanded, defaults filled in, unsound values replaced.
#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "secrets/secrets.h"

namespace darv::config {

std::string ExpandPath(const std::string& path, std::string_view home) {
  if (path.empty() || path.front() != '~' || home.empty()) return path;
  return base::JoinPath({home, std::string_view(path).substr(1)});
}
base::Result<Config> Load(const StateDir& state) {
  const std::string& path = state.ConfigPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Failf("config file not found: {}", path);
  }
  // A configuration is a few hundred bytes; refuse to load anything huge.
  constexpr size_t kMaxConfigBytes = 16 * 1024 * 1024;
  auto data = base::ReadWholeFile(path, kMaxConfigBytes + 1);
  if (!data) return base::FailWrap(data.error(), "failed to read config file");
  if (data->size() > kMaxConfigBytes) {
    return base::FailWrap(base::Error(fmt::format("read {}: file too large", path)),
                          "failed to read config file");
  }
  auto cfg = Decode(*data);
  if (!cfg) return base::FailWrap(cfg.error(), "failed to parse config file");
  cfg->SSH.KeyPath = ExpandPath(cfg->SSH.KeyPath, state.Home());
  cfg->SSH.BasePath = ExpandPath(cfg->SSH.BasePath, state.Home());
  if (cfg->Clipboard.Backend.empty()) cfg->Clipboard.Backend = "auto";
  if (cfg->Filter.Secrets.empty()) cfg->Filter.Secrets = "redact";
  if (cfg->Blog.APIURL.empty()) cfg->Blog.APIURL = kDefaultServiceURL;
  if (cfg->Podcast.APIURL.empty()) cfg->Podcast.APIURL = kDefaultServiceURL;
  if (cfg->Podcast.AppID.empty()) cfg->Podcast.AppID = kDefaultPodcastAppID;
  if (cfg->IMA.APIURL.empty()) cfg->IMA.APIURL = kDefaultIMAURL;
  return cfg;
}

void Sanitize(Config& cfg) {
  auto warn = [](const char* key, int64_t value, const char* becomes) {
    base::Logf("[WARN] Config: {} is {}; using {}", key, value, becomes);
  };
  if (cfg.Clipboard.PollInterval < 0) {
    warn("clipboard.poll_interval_ms", cfg.Clipboard.PollInterval, "the default of 500 ms");
    cfg.Clipboard.PollInterval = 0;
  }
  if (cfg.Sync.MaxRetries < 0) {
    warn("sync.max_retries", cfg.Sync.MaxRetries, "0 retries");
    cfg.Sync.MaxRetries = 0;
  }
  if (cfg.Sync.RetryDelay < 0) {
    warn("sync.retry_delay_ms", cfg.Sync.RetryDelay, "0 ms");
    cfg.Sync.RetryDelay = 0;
  }
  if (cfg.SSH.FilenamePrefixLength < 0) {
    warn("ssh.filename_prefix_length", cfg.SSH.FilenamePrefixLength, "the default of 20");
    cfg.SSH.FilenamePrefixLength = 0;
  }
  if (const std::string& m = cfg.SSH.ArchiveMode; !m.empty() && m != "private" && m != "shared") {
    base::Logf("[WARN] Config: ssh.archive_mode is \"{}\"; using \"private\" (owner-only)", m);
    cfg.SSH.ArchiveMode.clear();
  }
  if (cfg.Relay.Enabled && !cfg.Relay.Endpoint.empty() && cfg.Relay.Interval <= 0) {
    warn("relay.pull_interval_sec", cfg.Relay.Interval, "60 s");
    cfg.Relay.Interval = 60;
  }
  if (cfg.Filter.Secrets.empty()) {
    cfg.Filter.Secrets = "redact";
  } else if (!secrets::ParseMode(cfg.Filter.Secrets)) {
    base::Logf("[WARN] Config: filter.secrets is \"{}\"; using \"redact\"", cfg.Filter.Secrets);
    cfg.Filter.Secrets = "redact";
  }
  if (cfg.Sync.OutboxMaxMB < 0) {
    warn("sync.outbox_max_mb", cfg.Sync.OutboxMaxMB, "the default of 256 MB");
    cfg.Sync.OutboxMaxMB = 0;
  }
}

}  // namespace darv::config
