#include "secrets/secrets.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/ascii.h"
#include "base/re2_options.h"

namespace darv::secrets {
namespace {

// What may stand before and after a token: no letter, digit, "_", "-" or
// (before it) "+", so that a token's prefix inside a longer identifier or
// base64 run is no token. A "/" may lead (a token as a URL's user name:
// the prefixes with "_" or "-" cannot occur in standard base64), and so
// may "=" (TOKEN=ghp_...; base64 has it only as padding, at its end).
#define DARV_LEAD "(?:^|[^A-Za-z0-9_+-])"
#define DARV_TRAIL "(?:[^A-Za-z0-9_-]|$)"

// How a match of a rule is judged: the secret's bytes are the first capture
// group that took part (the whole match for a rule without groups).
enum class Check {
  kNone,        // every match is a secret
  kAssignment,  // "key = value": the value must look like one (see Assignment)
  kURLPassword  // "scheme://user:password@": the password must not be a placeholder
};

// A rule's trigger is a short pattern that every match of the rule holds
// (its fixed prefix, mostly): the set is made of triggers, so that its one
// pass over the text stays a small automaton (counted repetitions would
// multiply its states), and a rule's own pattern runs only on a text that
// holds its trigger.
struct Rule {
  std::string_view kind;
  const char* trigger;
  const char* pattern;
  Check check = Check::kNone;
};

// In order of precedence: where two findings overlap, the earlier rule's
// stands (a GitHub token in "GITHUB_TOKEN=ghp_..." is named as such, not as
// a generic secret).
constexpr Rule kRules[] = {
    {"private key", "-----BEGIN[A-Z0-9 ]* PRIVATE KEY",
     "(-----BEGIN[A-Z0-9 ]* PRIVATE KEY(?: BLOCK)?-----(?s:.*?)"
     "(?:-----END[A-Z0-9 ]* PRIVATE KEY(?: BLOCK)?-----|$))"},
    {"private key", "PuTTY-User-Key-File-",
     "(PuTTY-User-Key-File-[0-9]+:(?s:.*?)(?:Private-MAC: *[0-9a-fA-F]+|$))"},
    {"AWS access key", "AKIA|ASIA|ABIA|ACCA|A3T[A-Z0-9]",
     DARV_LEAD "((?:AKIA|ASIA|ABIA|ACCA|A3T[A-Z0-9])[A-Z0-9]{16})" DARV_TRAIL},
    {"GitHub token", "gh[pousr]_|github_pat_",
     DARV_LEAD
     "((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{60,})" DARV_TRAIL},
    {"GitLab token", "gl(?:pat|ptt|dt|rt|soat|cbt|ft|imt|oas)-",
     DARV_LEAD "(gl(?:pat|ptt|dt|rt|soat|cbt|ft|imt|oas)-[A-Za-z0-9_-]{20,})" DARV_TRAIL},
    {"Slack webhook", "hooks\\.slack\\.com/",
     "(https://hooks\\.slack\\.com/(?:services|workflows|triggers)/"
     "[A-Za-z0-9_/-]{20,})"},
    {"Slack token", "xox[abposre]-|xapp-",
     DARV_LEAD "(xox[abposre]-[A-Za-z0-9-]{10,}|xapp-[0-9]-[A-Za-z0-9-]{20,})" DARV_TRAIL},
    {"Stripe key", "[sr]k_(?:live|test)_|whsec_",
     DARV_LEAD "((?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}|whsec_[A-Za-z0-9]{24,})" DARV_TRAIL},
    {"Google API key", "AIza", DARV_LEAD "(AIza[0-9A-Za-z_-]{35})"},
    {"Google OAuth secret", "GOCSPX-|ya29\\.",
     DARV_LEAD "(GOCSPX-[A-Za-z0-9_-]{28}|ya29\\.[0-9A-Za-z_-]{20,})"},
    {"npm token", "npm_", DARV_LEAD "(npm_[A-Za-z0-9]{36})" DARV_TRAIL},
    {"PyPI token", "pypi-AgEIcHlwaS5vcmc",
     DARV_LEAD "(pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,})" DARV_TRAIL},
    {"OpenAI key", "T3BlbkFJ",
     DARV_LEAD
     "(sk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{16,}T3BlbkFJ[A-Za-z0-9_-]{16,})" DARV_TRAIL},
    {"Anthropic key", "sk-ant-", DARV_LEAD "(sk-ant-[a-z]+[0-9]{2}-[A-Za-z0-9_-]{80,})" DARV_TRAIL},
    {"Hugging Face token", "hf_", DARV_LEAD "(hf_[A-Za-z]{34})" DARV_TRAIL},
    {"SendGrid key", "SG\\.", DARV_LEAD "(SG\\.[A-Za-z0-9_-]{22}\\.[A-Za-z0-9_-]{43})" DARV_TRAIL},
    {"DigitalOcean token", "do[opr]_v1_", DARV_LEAD "(do[opr]_v1_[a-f0-9]{64})" DARV_TRAIL},
    {"Shopify token", "shp(?:at|ca|pa|ss)_",
     DARV_LEAD "(shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32})" DARV_TRAIL},
    {"Telegram bot token", "[0-9]:AA", "(?:^|[^0-9])([0-9]{8,10}:AA[A-Za-z0-9_-]{33})" DARV_TRAIL},
    {"JSON web token", "eyJ[A-Za-z0-9_-]*\\.eyJ",
     DARV_LEAD "(eyJ[A-Za-z0-9_-]{10,}\\.eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,})" DARV_TRAIL},
    {"authorization header", "(?i)authorization",
     "(?i)authorization[\"']?[ \t]*[:=][ \t]*[\"']?(?:bearer|basic|token)[ \t]+"
     "([A-Za-z0-9._~+/=-]{8,})"},
    {"password in URL", "://[^\\s/:@]+:[^\\s/@]+@",
     "[A-Za-z][A-Za-z0-9+.-]*://[^\\s/:@]+:([^\\s/@]+)@", Check::kURLPassword},
    // key = value, key: value, "key": "value", key => value. The key ends
    // with one of the words (db_password, AWS_SECRET_ACCESS_KEY, apiKey,
    // client-secret), so that max_tokens or password_hash are no keys.
    {"secret",
     "(?i)(?:pass|passwd|password|passphrase|passwort|pwd|secret|token|key|credentials?)"
     "[\"']?[ \t]*[:=]",
     "(?i)(?:^|[^a-z0-9_])((?:[a-z0-9]+[_.-]?)*?(?:password|passwd|passphrase|passwort|pwd|pass|"
     "secret|secret[_-]?key|token|api[_-]?key|access[_-]?key|private[_-]?key|auth[_-]?key|"
     "credentials?))"
     "[\"']?[ \t]*(?:=>|:=|=|:)[ \t]*"
     "(?:\"([^\"\\n]+)\"|'([^'\\n]+)'|([^\\s\"'`,;&<>]+))",
     Check::kAssignment},
};

#undef DARV_LEAD
#undef DARV_TRAIL

constexpr size_t kRuleCount = std::size(kRules);

RE2::Options Latin1() {
  RE2::Options o = base::ByteOptions();
  o.set_max_mem(32 << 20);
  return o;
}

// The compiled rules: one set that says which rules match, and each rule
// alone to find where.
struct Compiled {
  RE2::Set set{Latin1(), RE2::UNANCHORED};
  std::array<std::unique_ptr<RE2>, kRuleCount> each;
  bool ok = true;

  Compiled() {
    for (size_t i = 0; i < kRuleCount; ++i) {
      each[i] = std::make_unique<RE2>(kRules[i].pattern, Latin1());
      ok = ok && each[i]->ok() && set.Add(kRules[i].trigger, nullptr) == static_cast<int>(i);
    }
    ok = ok && set.Compile();
  }
};

const Compiled& Patterns() {
  static const Compiled c;
  return c;
}

bool AllSame(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [&](char c) { return c == v.front(); });
}

bool HasDigit(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name as code writes it: letters, digits, "_", "$", "." and "-" only.
bool IdentifierLike(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '.' || c == '-';
  });
}

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Values that stand for a secret without being one: templates, variables,
// masks, documentation's placeholders and the names of types.
bool Placeholder(std::string_view value) {
  if (value.size() < 4 || AllSame(value)) return true;
  const char first = value.front();
  if (first == '$' || first == '%' || first == '{' || first == '<' || first == '*' ||
      first == '[' || first == '(' || first == '@' || first == '#' || first == '&' ||
      first == '\\') {
    return true;
  }
  const std::string lower = base::AsciiLower(value);
  static constexpr std::string_view kMarks[] = {
      "${",          "{{",      "}}",       "...",         "\xe2\x80\xa6", "<",      "your",
      "example",     "replace", "changeme", "dummy",       "xxxx",         "****",   "redacted",
      "placeholder", "secret",  "password", "process.env", "getenv",       "environ"};
  for (auto m : kMarks) {
    if (Contains(lower, m)) return true;
  }
  static constexpr std::string_view kWords[] = {
      "string",   "none",      "null",     "nil",    "true",    "false",   "undefined", "required",
      "optional", "bool",      "boolean",  "number", "object",  "text",    "empty",     "hidden",
      "unset",    "await",     "function", "this",   "self",    "new",     "char",      "bytes",
      "str",      "int",       "void",     "const",  "default", "invalid", "expired",   "missing",
      "masked",   "sensitive", "omitted",  "value",  "token",   "yes",     "input",     "field"};
  for (auto w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// An assignment's value is a secret unless it is a placeholder, or, written
// without quotes, code: a call, a member path (self.password, os.environ),
// a name that repeats the key (password = password, token: GITHUB_TOKEN),
// or, after a colon, a plain lower-case word (a type, or prose: "token:
// string", "Password: required").
bool AssignedSecret(std::string_view key, std::string_view sep_and_value, std::string_view value,
                    bool quoted) {
  if (Placeholder(value)) return false;
  if (quoted) return true;
  if (value.find_first_of("()[]{}") != std::string_view::npos) return false;
  const bool ident = IdentifierLike(value);
  if (ident && !HasDigit(value)) {
    if (Contains(value, ".")) return false;
    const std::string v = base::AsciiLower(value);
    const std::string k = base::AsciiLower(key);
    for (std::string_view w : {"pass", "pwd", "secret", "token", "key", "cred"}) {
      if (Contains(v, w) && Contains(k, w)) return false;
    }
    const bool colon = sep_and_value.find(':') != std::string_view::npos &&
                       sep_and_value.find('=') == std::string_view::npos;
    const bool lower_word =
        std::all_of(value.begin(), value.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (colon && lower_word) return false;
  }
  return true;
}

std::string_view AssignmentKind(std::string_view key) {
  const std::string k = base::AsciiLower(key);
  if (Contains(k, "pass") || Contains(k, "pwd")) return "password";
  if (Contains(k, "token")) return "token";
  if (Contains(k, "secret")) return "secret";
  if (Contains(k, "key")) return "key";
  return "secret";
}

// Every match of rule i in text, judged.
void FindRule(std::string_view text, size_t i, std::vector<Finding>& out,
              std::vector<size_t>& rank) {
  const RE2& re = *Patterns().each[i];
  const Rule& rule = kRules[i];
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> g(static_cast<size_t>(groups) + 1);
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, g.data(), groups + 1)) {
    const re2::StringPiece whole = g[0];
    // The secret: the last group that took part (the value of an assignment,
    // whose first group is its key), or the whole match.
    re2::StringPiece span = whole;
    for (int k = groups; k >= 1; --k) {
      if (g[k].data() != nullptr) {
        span = g[k];
        break;
      }
    }
    const size_t whole_end = static_cast<size_t>(whole.data() - text.data()) + whole.size();
    std::string_view kind = rule.kind;
    bool keep = !span.empty();
    if (keep && rule.check == Check::kAssignment) {
      std::string_view key(g[1].data(), g[1].size());
      const bool quoted = g[2].data() != nullptr || g[3].data() != nullptr;
      const char* key_end = g[1].data() + g[1].size();
      std::string_view between(key_end, static_cast<size_t>(span.data() - key_end));
      keep = AssignedSecret(key, between, std::string_view(span.data(), span.size()), quoted);
      kind = AssignmentKind(key);
    } else if (keep && rule.check == Check::kURLPassword) {
      keep = !Placeholder(std::string_view(span.data(), span.size()));
    }
    if (keep) {
      const size_t b = static_cast<size_t>(span.data() - text.data());
      out.push_back({b, b + span.size(), kind});
      rank.push_back(i);
    }
    // The next match starts after the secret's end, or a byte further when
    // the match was empty; a trailing boundary character may lead the next.
    const size_t next =
        keep ? static_cast<size_t>(span.data() - text.data()) + span.size() : whole_end;
    pos = next > pos ? next : pos + 1;
    if (rule.check == Check::kAssignment && !keep) {
      // A rejected value may hold the start of the next key ("a=b,c=d" is
      // cut at the comma anyway); go on after the key.
      pos = static_cast<size_t>(g[1].data() - text.data()) + g[1].size();
    }
  }
}

}  // namespace

std::optional<Mode> ParseMode(std::string_view s) {
  const std::string lower = base::AsciiLower(s);
  if (lower == "redact") return Mode::kRedact;
  if (lower == "skip") return Mode::kSkip;
  if (lower == "off") return Mode::kOff;
  return std::nullopt;
}

std::string_view ModeName(Mode m) {
  switch (m) {
    case Mode::kRedact:
      return "redact";
    case Mode::kSkip:
      return "skip";
    case Mode::kOff:
      return "off";
  }
  return "redact";
}

std::vector<Finding> Find(std::string_view text) {
  const Compiled& c = Patterns();
  std::vector<int> hit;
  if (c.ok) {
    if (!c.set.Match(text, &hit)) return {};
  } else {
    // Not expected (the patterns are fixed): every rule alone then.
    for (size_t i = 0; i < kRuleCount; ++i) hit.push_back(static_cast<int>(i));
  }
  std::sort(hit.begin(), hit.end());
  std::vector<Finding> all;
  std::vector<size_t> rank;
  for (int i : hit) {
    if (c.each[static_cast<size_t>(i)]->ok()) FindRule(text, static_cast<size_t>(i), all, rank);
  }
  // Earlier rules first; a finding that overlaps one already taken goes.
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return rank[a] != rank[b] ? rank[a] < rank[b] : all[a].begin < all[b].begin;
  });
  std::vector<Finding> taken;
  for (size_t i : order) {
    const Finding& f = all[i];
    bool overlaps = std::any_of(taken.begin(), taken.end(), [&](const Finding& t) {
      return f.begin < t.end && t.begin < f.end;
    });
    if (!overlaps) taken.push_back(f);
  }
  std::sort(taken.begin(), taken.end(),
            [](const Finding& a, const Finding& b) { return a.begin < b.begin; });
  return taken;
}

Scan Check(std::string text, Mode mode) {
  Scan scan;
  if (mode == Mode::kOff) {
    scan.text = std::move(text);
    return scan;
  }
  auto found = Find(text);
  for (const auto& f : found) {
    if (std::find(scan.kinds.begin(), scan.kinds.end(), f.kind) == scan.kinds.end()) {
      scan.kinds.push_back(f.kind);
    }
  }
  if (found.empty() || mode == Mode::kSkip) {
    scan.text = std::move(text);
    return scan;
  }
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& f : found) {
    out.append(text, at, f.begin - at);
    out.append("[redacted: ");
    out.append(f.kind);
    out.push_back(']');
    at = f.end;
  }
  out.append(text, at, std::string::npos);
  scan.text = std::move(out);
  return scan;
}

std::string KindList(const std::vector<std::string_view>& kinds) {
  std::string out;
  for (auto k : kinds) {
    if (!out.empty()) out.append(", ");
    out.append(k);
  }
  return out;
}

}  // namespace darv::secrets
