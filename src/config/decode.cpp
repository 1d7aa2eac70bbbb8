// Decoding config.json: each section's keys matched to the record's fields
// without regard to letter case, type errors named by field, and the keys
// that no setting reads noted with the one they most likely meant.
#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>

#include "base/ascii.h"
#include "base/json.h"
#include "config/config.h"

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

}  // namespace darv::config
