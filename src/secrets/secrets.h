// Secrets of well-known shapes in a text, found before the text is archived:
// private key blocks, tokens of cloud and forge services that begin with a
// fixed prefix, JSON Web Tokens, passwords in URLs and "password=" or
// "secret:" style assignments. Ordinary technical text (hashes, UUIDs,
// checksums, base64 data, URLs with ids) is meant to pass untouched.
//
// All patterns are compiled once per process into one RE2::Set that tells in
// one pass over the text which shapes occur; only those are then looked for
// one by one. Thread-safe: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace darv::secrets {

// What happens to a text that holds a secret (the setting filter.secrets).
enum class Mode {
  kRedact,  // "redact": each secret replaced by "[redacted: KIND]"
  kSkip,    // "skip": the text is not archived
  kOff,     // "off": no search
};

// "redact", "skip" or "off" (letter case ignored); nullopt for anything else.
std::optional<Mode> ParseMode(std::string_view s);
std::string_view ModeName(Mode m);

// One secret in a text: the bytes [begin, end) and what kind of secret it is
// ("private key", "AWS access key", "GitHub token", "password", ...).
struct Finding {
  size_t begin = 0;
  size_t end = 0;
  std::string_view kind;  // a static name
};

// The secrets of the text, in text order, none overlapping another.
std::vector<Finding> Find(std::string_view text);

// A text after the search.
struct Scan {
  std::string text;                     // redacted as asked (unchanged without findings)
  std::vector<std::string_view> kinds;  // kinds found, each once, in text order
  bool found() const { return !kinds.empty(); }
};

// Finds the secrets of text and replaces each by "[redacted: KIND]" (mode
// kRedact); kSkip only reports the kinds, kOff finds nothing.
Scan Check(std::string text, Mode mode);

// The kinds as one phrase for a log line: "GitHub token, password".
std::string KindList(const std::vector<std::string_view>& kinds);

}  // namespace darv::secrets
