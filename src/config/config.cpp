#include "config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <string_view>

#include "base/ascii.h"
#include "base/files.h"
#include "base/integer.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "secrets/secrets.h"

namespace darv::config {
namespace {

using base::OrderedJson;

// A decoding error names the field as "section.key" and the types involved.
base::Error TypeError(const OrderedJson& v, std::string_view field, std::string_view want) {
  std::string got = base::JsonTypeName(v);
  if (v.is_number() && want == "int64") got = "number " + base::EncodeJson(v);
  return base::Error(
      fmt::format("json: cannot unmarshal {} into config field {} of type {}", got, field, want));
}

using FieldSetter = std::function<base::Status(const OrderedJson&, const std::string& field)>;
struct Field {
  const char* key;
  FieldSetter set;
};

FieldSetter String(std::string& out) {
  return [&out](const OrderedJson& v, const std::string& field) -> base::Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return base::Fail(TypeError(v, field, "string"));
    out = v.get<std::string>();
    return {};
  };
}

FieldSetter Int(int64_t& out) {
  return [&out](const OrderedJson& v, const std::string& field) -> base::Status {
    if (v.is_null()) return {};
    // is_number_integer also holds for unsigned values, which may not fit.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
      return {};
    }
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Fail(TypeError(v, field, "int64"));
      }
      out = static_cast<int64_t>(u);
      return {};
    }
    return base::Fail(TypeError(v, field, "int64"));
  };
}

FieldSetter Bool(bool& out) {
  return [&out](const OrderedJson& v, const std::string& field) -> base::Status {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return base::Fail(TypeError(v, field, "bool"));
    out = v.get<bool>();
    return {};
  };
}

// A switch whose default is decided later: nullopt while absent or null.
FieldSetter OptionalBool(std::optional<bool>& out) {
  return [&out](const OrderedJson& v, const std::string& field) -> base::Status {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return base::Fail(TypeError(v, field, "bool"));
    out = v.get<bool>();
    return {};
  };
}

FieldSetter Strings(std::vector<std::string>& out) {
  return [&out](const OrderedJson& v, const std::string& field) -> base::Status {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return base::Fail(TypeError(v, field, "[]string"));
    std::vector<std::string> words;
    for (const auto& el : v) {
      if (el.is_null()) {
        words.emplace_back();
      } else if (el.is_string()) {
        words.push_back(el.get<std::string>());
      } else {
        return base::Fail(TypeError(el, field, "string"));
      }
    }
    out = std::move(words);
    return {};
  };
}

// Where DecodeObject notes the members that match no field.
using UnknownSink = std::vector<UnknownKey>*;

size_t EditDistance(std::string_view a, std::string_view b);

// The field a mistyped key most likely meant: the nearest by edits, when
// near enough for the key's length, or one that the key begins or ends
// (a unit left off); "" when none is.
std::string ClosestKey(std::string_view key, const std::vector<Field>& fields) {
  const size_t allowed = key.size() >= 8 ? 3 : key.size() >= 4 ? 2 : 1;
  std::string best;
  size_t best_d = allowed + 1;
  for (const auto& f : fields) {
    if (size_t d = EditDistance(key, f.key); d < best_d) {
      best = f.key;
      best_d = d;
    }
  }
  if (!best.empty() || key.size() < 4) return best;
  const std::string lower = base::AsciiLower(key);
  for (const auto& f : fields) {
    std::string_view name = f.key;
    if (name.starts_with(lower) || std::string_view(lower).starts_with(name)) return f.key;
  }
  return "";
}

// Matches the object's members to the fields, ignoring letter case; a later
// member wins over an earlier one for the same field. Members that match no
// field are noted in unknown (when given) and otherwise ignored.
base::Status DecodeObject(const OrderedJson& obj, std::string_view section,
                          const std::vector<Field>& fields, UnknownSink unknown) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (it.key() == f.key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (base::EqualFold(it.key(), f.key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) {
      if (unknown) {
        unknown->push_back({section.empty() ? it.key() : fmt::format("{}.{}", section, it.key()),
                            ClosestKey(it.key(), fields)});
      }
      continue;
    }
    std::string field = section.empty() ? match->key : fmt::format("{}.{}", section, match->key);
    if (auto s = match->set(it.value(), field); !s) return s;
  }
  return {};
}

template <class Section>
FieldSetter SectionSetter(Section& out, std::function<std::vector<Field>(Section&)> fields,
                          const char* key, UnknownSink unknown) {
  return [&out, fields, key, unknown](const OrderedJson& v, const std::string&) -> base::Status {
    if (v.is_null()) return {};
    if (!v.is_object()) return base::Fail(TypeError(v, key, "object"));
    return DecodeObject(v, key, fields(out), unknown);
  };
}

// Edits (insertions, deletions, substitutions, and swaps of two neighbours)
// between two short keys, letter case aside.
size_t EditDistance(std::string_view a, std::string_view b) {
  auto same = [](char x, char y) { return base::AsciiLower(x) == base::AsciiLower(y); };
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

StateDir::StateDir(std::string_view dir, std::string_view home)
    : home_(home),
      dir_(base::CleanPath(dir)),
      config_(base::JoinPath({dir_, "config.json"})),
      log_(base::JoinPath({dir_, "darv.log"})),
      pid_(base::JoinPath({dir_, "darv.pid"})),
      lock_(base::JoinPath({dir_, "darv.lock"})),
      // The monitor's file is named by plain concatenation, as it always was.
      status_(dir_ + "/status.json"),
      history_(base::JoinPath({dir_, "history.jsonl"})),
      known_hosts_(base::JoinPath({dir_, "known_hosts"})),
      outbox_(base::JoinPath({dir_, "outbox"})),
      index_(base::JoinPath({dir_, "index.db"})),
      ocr_queue_(base::JoinPath({dir_, "ocr_queue"})),
      thumbs_(base::JoinPath({dir_, "thumbs"})),
      web_token_(base::JoinPath({dir_, "web_token"})),
      pause_(base::JoinPath({dir_, "pause.json"})),
      forgotten_(base::JoinPath({dir_, "forgotten"})) {}

StateDir StateDir::ForHome(std::string_view home) {
  if (home.empty()) {
    StateDir s(".darv", "");
    s.known_hosts_.clear();
    return s;
  }
  return StateDir(base::JoinPath({home, ".darv"}), home);
}

StateDir StateDir::At(std::string_view dir) { return StateDir(dir, ""); }

std::string ExpandPath(const std::string& path, std::string_view home) {
  if (path.empty() || path.front() != '~' || home.empty()) return path;
  return base::JoinPath({home, std::string_view(path).substr(1)});
}

base::Result<Config> Decode(std::string_view text) {
  auto doc = base::ParseJson(text);
  std::vector<UnknownKey> unknown_keys;
  const UnknownSink unknown = &unknown_keys;
  if (!doc) return base::Fail(doc.error());
  Config cfg;
  if (doc->is_null()) return cfg;
  if (!doc->is_object()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into the configuration object",
                                  base::JsonTypeName(*doc)));
  }
  std::vector<Field> top = {
      {"ssh", SectionSetter<SSHConfig>(
                  cfg.SSH,
                  [](SSHConfig& s) {
                    return std::vector<Field>{
                        {"host", String(s.Host)},
                        {"port", String(s.Port)},
                        {"user", String(s.User)},
                        {"key_path", String(s.KeyPath)},
                        {"base_path", String(s.BasePath)},
                        {"filename_prefix_length", Int(s.FilenamePrefixLength)},
                        {"archive_mode", String(s.ArchiveMode)}};
                  },
                  "ssh", unknown)},
      {"clipboard", SectionSetter<ClipboardConfig>(
                        cfg.Clipboard,
                        [](ClipboardConfig& c) {
                          return std::vector<Field>{{"min_length", Int(c.MinLength)},
                                                    {"max_length", Int(c.MaxLength)},
                                                    {"poll_interval_ms", Int(c.PollInterval)},
                                                    {"exclude_words", Strings(c.ExcludeWords)},
                                                    {"backend", String(c.Backend)}};
                        },
                        "clipboard", unknown)},
      {"sync", SectionSetter<SyncConfig>(
                   cfg.Sync,
                   [](SyncConfig& s) {
                     return std::vector<Field>{{"enabled", Bool(s.Enabled)},
                                               {"max_retries", Int(s.MaxRetries)},
                                               {"retry_delay_ms", Int(s.RetryDelay)},
                                               {"outbox_max_mb", Int(s.OutboxMaxMB)}};
                   },
                   "sync", unknown)},
      {"relay", SectionSetter<RelayConfig>(
                    cfg.Relay,
                    [](RelayConfig& r) {
                      return std::vector<Field>{{"enabled", Bool(r.Enabled)},
                                                {"endpoint", String(r.Endpoint)},
                                                {"secret", String(r.Secret)},
                                                {"pull_interval_sec", Int(r.Interval)}};
                    },
                    "relay", unknown)},
      {"blog", SectionSetter<BlogConfig>(
                   cfg.Blog,
                   [](BlogConfig& b) {
                     return std::vector<Field>{{"enabled", Bool(b.Enabled)},
                                               {"api_url", String(b.APIURL)},
                                               {"tags", String(b.Tags)}};
                   },
                   "blog", unknown)},
      {"podcast", SectionSetter<PodcastConfig>(
                      cfg.Podcast,
                      [](PodcastConfig& p) {
                        return std::vector<Field>{{"enabled", Bool(p.Enabled)},
                                                  {"api_url", String(p.APIURL)},
                                                  {"app_id", String(p.AppID)}};
                      },
                      "podcast", unknown)},
      {"ima", SectionSetter<IMAConfig>(
                  cfg.IMA,
                  [](IMAConfig& m) {
                    return std::vector<Field>{{"enabled", Bool(m.Enabled)},
                                              {"api_url", String(m.APIURL)},
                                              {"client_id", String(m.ClientID)},
                                              {"api_key", String(m.APIKey)},
                                              {"folder_id", String(m.FolderID)}};
                  },
                  "ima", unknown)},
      {"web", SectionSetter<WebConfig>(
                  cfg.Web,
                  [](WebConfig& w) {
                    return std::vector<Field>{{"allowed_hosts", Strings(w.AllowedHosts)},
                                              {"require_token", Bool(w.RequireToken)}};
                  },
                  "web", unknown)},
      {"index", SectionSetter<IndexConfig>(
                    cfg.Index,
                    [](IndexConfig& i) {
                      return std::vector<Field>{{"ocr", OptionalBool(i.Ocr)},
                                                {"ocr_languages", Strings(i.OcrLanguages)},
                                                {"ocr_idle", Bool(i.OcrIdle)}};
                    },
                    "index", unknown)},
      {"filter", SectionSetter<FilterConfig>(
                     cfg.Filter,
                     [](FilterConfig& f) {
                       return std::vector<Field>{{"secrets", String(f.Secrets)},
                                                 {"exclude_apps", Strings(f.ExcludeApps)}};
                     },
                     "filter", unknown)},
  };
  if (auto s = DecodeObject(*doc, "", top, unknown); !s) return base::Fail(s.error());
  cfg.UnknownKeys = std::move(unknown_keys);
  return cfg;
}

std::string UnknownKeysText(const std::vector<UnknownKey>& keys) {
  std::string out;
  for (const UnknownKey& k : keys) {
    if (!out.empty()) out += ", ";
    out += k.Key;
    if (!k.Closest.empty()) out += fmt::format(" (did you mean {}?)", k.Closest);
  }
  return out;
}

base::Result<std::optional<int64_t>> ReadPidFile(const std::string& path) {
  auto data = base::ReadWholeFile(path, 4096);
  if (!data) return base::Fail(data.error());
  return base::ParseInt(base::TrimSpace(*data));
}

std::string DaemonLockText(int64_t pid, std::string_view phase) {
  return fmt::format("{} {}\n", pid, phase);
}

std::optional<DaemonHold> ReadDaemonLock(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  if (::flock(fd->get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd->get(), LOCK_UN);
    return std::nullopt;  // nobody holds it
  }
  if (errno != EWOULDBLOCK) return std::nullopt;
  // The holder writes its line right after taking the lock, and rewrites it
  // in place: a read that meets it half-written is tried again.
  DaemonHold hold;
  for (int attempt = 0; attempt < 50; ++attempt) {
    char buf[128];
    ssize_t n = ::pread(fd->get(), buf, sizeof buf - 1, 0);
    std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (text.ends_with('\n')) {
      text.remove_suffix(1);
      size_t sp = text.find(' ');
      auto pid = base::ParseInt(text.substr(0, sp));
      if (pid && *pid > 0 && sp != std::string_view::npos) {
        hold.Pid = *pid;
        hold.Phase = std::string(text.substr(sp + 1));
        return hold;
      }
    }
    ::usleep(10 * 1000);
  }
  return hold;  // held, by a process that has not said which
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
