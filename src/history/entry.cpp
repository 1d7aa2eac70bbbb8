// One line of the history file: an entry as JSON, and the cut that keeps a
// long content's line within kMaxLineBytes.
#include <charconv>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"
#include "history/store.h"

namespace darv::history {
namespace {

constexpr std::string_view kCutOpen = "\n\n[cut: ";
constexpr std::string_view kCutClose = " bytes; the full text is in the archive]";

std::string cutNote(size_t kept, size_t total) {
  return fmt::format("{}{} of {}{}", kCutOpen, kept, total, kCutClose);
}

// A count written by cutNote: decimal digits only.
std::optional<size_t> parseCount(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ContentCut> FindCut(std::string_view content) {
  if (!content.ends_with(kCutClose)) return std::nullopt;
  size_t open = content.rfind(kCutOpen);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view numbers = content.substr(open + kCutOpen.size());
  numbers.remove_suffix(kCutClose.size());
  size_t of = numbers.find(" of ");
  if (of == std::string_view::npos) return std::nullopt;
  auto kept = parseCount(numbers.substr(0, of));
  auto total = parseCount(numbers.substr(of + 4));
  if (!kept || !total) return std::nullopt;
  ContentCut cut{*kept, *total};
  // The note states where it stands: anything else is a text of its own.
  if (cut.kept != open || cut.kept >= cut.total) return std::nullopt;
  return cut;
}

std::string EncodeEntry(const Entry& e) {
  std::string out;
  out.reserve(e.Content.size() + e.NASPath.size() + 128);
  out += "{\"id\":";
  base::AppendJsonString(out, e.ID);
  out += ",\"content\":";
  base::AppendJsonString(out, e.Content);
  out += ",\"type\":";
  base::AppendJsonString(out, e.Type);
  out += ",\"timestamp\":";
  base::AppendJsonString(out, base::FormatRFC3339Nano(e.Timestamp));
  out += ",\"nas_path\":";
  base::AppendJsonString(out, e.NASPath);
  out += '}';
  return out;
}

base::Result<Entry> DecodeEntry(std::string_view line) {
  auto doc = base::ParseJson(line);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("history line is not an object");
  Entry e;
  bool have_time = false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const auto& v = it.value();
    std::string* field = nullptr;
    // Member names match without regard to letter case, as the decoder of
    // every other JSON file of the program does.
    const std::string key = base::AsciiLower(it.key());
    if (key == "id")
      field = &e.ID;
    else if (key == "content")
      field = &e.Content;
    else if (key == "type")
      field = &e.Type;
    else if (key == "nas_path")
      field = &e.NASPath;
    if (field != nullptr) {
      if (v.is_null()) continue;
      if (!v.is_string()) return base::Failf("history member {} is not a string", key);
      *field = v.get<std::string>();
    } else if (key == "timestamp") {
      if (v.is_null()) continue;
      if (!v.is_string()) return base::Fail("history timestamp is not a string");
      auto t = base::ParseRFC3339(v.get_ref<const std::string&>());
      if (!t) return base::Fail(t.error());
      e.Timestamp = *t;
      have_time = true;
    }
  }
  if (!have_time) e.Timestamp = base::Time{0, 0};
  return e;
}

base::Result<std::string> EncodeLine(Entry e) {
  std::string line = EncodeEntry(e);
  if (line.size() < kMaxLineBytes) return line + '\n';
  // Invalid bytes take six bytes each as escapes, three as the U+FFFD that
  // readers see in their place: written as U+FFFD the line may fit, and a
  // cut is then counted in the bytes that readers see.
  if (!base::ValidUTF8(e.Content)) {
    e.Content = base::SanitizeUTF8(e.Content);
    line = EncodeEntry(e);
    if (line.size() < kMaxLineBytes) return line + '\n';
  }
  std::string content = std::move(e.Content);
  size_t total = content.size();
  if (auto cut = FindCut(content)) {  // cut before, and grown since (a foreign line)
    content.resize(cut->kept);
    total = cut->total;
  }
  e.Content.clear();
  // The note is measured with the widest number it can carry.
  const size_t fixed = EncodeEntry(e).size() + base::QuoteJson(cutNote(total, total)).size() - 2;
  if (fixed + 1 > kMaxLineBytes) return base::Fail("history entry too long for one line");
  const size_t kept = base::JsonStringPrefix(content, kMaxLineBytes - 1 - fixed);
  content.resize(kept);
  e.Content = std::move(content) + cutNote(kept, total);
  return EncodeEntry(e) + '\n';
}

}  // namespace darv::history
