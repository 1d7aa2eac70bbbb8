#include "publisher/derive.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/re2_options.h"
#include "base/utf8.h"

namespace darv::publisher {
namespace {

using base::ByteOptions;

const RE2& HeadingTitle() {
  static const RE2 re(R"((?m)^#\s+(.+)$)", ByteOptions());
  return re;
}

struct Step {
  const RE2* re;  // compiled once, never freed
  const char* rewrite;
};

// Applied in this order; each replaces every non-overlapping match.
const std::array<Step, 7>& StripSteps() {
  static const std::array<Step, 7> steps = {{
      {new RE2(R"((?m)^#{1,6}\s+)", ByteOptions()), ""},
      {new RE2(R"(\*{1,3}(.+?)\*{1,3})", ByteOptions()), "\\1"},
      {new RE2(R"(_{1,3}(.+?)_{1,3})", ByteOptions()), "\\1"},
      {new RE2(R"(!\[.*?\]\(.+?\))", ByteOptions()), ""},
      {new RE2(R"(\[(.+?)\]\(.+?\))", ByteOptions()), "\\1"},
      {new RE2(R"((?s)```.*?```)", ByteOptions()), ""},
      {new RE2(R"(`(.+?)`)", ByteOptions()), "\\1"},
  }};
  return steps;
}

std::string FormatNumber(const base::OrderedJson& v) {
  if (v.is_number_integer()) return v.dump();
  double d = v.get<double>();
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21)
    return fmt::format("{:.0f}", d);
  return fmt::format("{}", d);
}

}  // namespace

std::string extractTitle(std::string_view markdown, const base::Time& now) {
  re2::StringPiece group;
  if (RE2::PartialMatch(markdown, HeadingTitle(), &group)) {
    return std::string(base::TrimSpace(std::string_view(group.data(), group.size())));
  }
  return now.Format("%Y-%m-%d %H:%M:%S");
}

std::string stripMarkdown(std::string_view markdown) {
  std::string out(markdown);
  for (const Step& step : StripSteps()) RE2::GlobalReplace(&out, *step.re, step.rewrite);
  return std::string(base::TrimSpace(out));
}

std::string defaultTags(const base::Time& now) { return now.Format("%Y%m"); }

std::string FormatValue(const base::OrderedJson& v) {
  switch (v.type()) {
    case base::OrderedJson::value_t::null:
      return "<nil>";
    case base::OrderedJson::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case base::OrderedJson::value_t::number_integer:
    case base::OrderedJson::value_t::number_unsigned:
    case base::OrderedJson::value_t::number_float:
      return FormatNumber(v);
    case base::OrderedJson::value_t::string:
      return v.get<std::string>();
    case base::OrderedJson::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += FormatValue(v[i]);
      }
      return out + "]";
    }
    case base::OrderedJson::value_t::object: {
      std::vector<std::string> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      std::string out = "[";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ' ';
        out += keys[i] + ":" + FormatValue(v.at(keys[i]));
      }
      return out + "]";
    }
    default:
      return "";
  }
}

}  // namespace darv::publisher
