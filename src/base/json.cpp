#include "base/json.h"

#include <cmath>

#include "base/utf8.h"

namespace darv::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// One character of a JSON string as the writer puts it: consumed bytes of
// the input, and either an escape (escape_len > 0) or those bytes as they are.
struct JsonPiece {
  size_t consumed;
  char escape[6];
  size_t escape_len;
};

JsonPiece unicodeEscape(size_t consumed, char32_t code) {
  JsonPiece p{consumed, {'\\', 'u'}, 6};
  for (int k = 0; k < 4; ++k) p.escape[2 + k] = kHex[(code >> (12 - 4 * k)) & 0xF];
  return p;
}

JsonPiece shortEscape(char c) { return JsonPiece{1, {'\\', c}, 2}; }

// The single place that decides how the writer escapes: quotes and
// backslashes, control characters, the HTML characters < > &, invalid bytes
// (as U+FFFD, one escape per byte) and U+2028/U+2029.
JsonPiece nextPiece(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    switch (c) {
      case '"':
        return shortEscape('"');
      case '\\':
        return shortEscape('\\');
      case '\n':
        return shortEscape('n');
      case '\r':
        return shortEscape('r');
      case '\t':
        return shortEscape('t');
      case '<':
      case '>':
      case '&':
        return unicodeEscape(1, c);
      default:
        if (c < 0x20) return unicodeEscape(1, c);
        return JsonPiece{1, {}, 0};
    }
  }
  Rune r = DecodeRune(s, i);
  auto width = static_cast<size_t>(r.width);
  if (r.value == kReplacementChar && r.width == 1) return unicodeEscape(1, kReplacementChar);
  if (r.value == 0x2028 || r.value == 0x2029) return unicodeEscape(width, r.value);
  return JsonPiece{width, {}, 0};
}

template <class J>
void Encode(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      out += "null";
      break;
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::detail::value_t::number_float: {
      double d = v.template get<double>();
      if (!std::isfinite(d)) {
        out += "null";
      } else if (d == std::floor(d) && std::fabs(d) < 1e21) {
        out += fmt::format("{:.0f}", d);
      } else {
        out += fmt::format("{}", d);
      }
      break;
    }
    case nlohmann::detail::value_t::string:
      AppendJsonString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::detail::value_t::binary:
      out += "null";
      break;
    case nlohmann::detail::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& el : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        Encode(out, el, indent, depth + 1);
      }
      if (!first) newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::detail::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        AppendJsonString(out, it.key());
        out.push_back(':');
        if (indent >= 0) out.push_back(' ');
        Encode(out, it.value(), indent, depth + 1);
      }
      if (!first) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    JsonPiece p = nextPiece(s, i);
    if (p.escape_len == 0) {
      out.append(s.substr(i, p.consumed));
    } else {
      out.append(p.escape, p.escape_len);
    }
    i += p.consumed;
  }
  out.push_back('"');
}

size_t JsonStringPrefix(std::string_view s, size_t budget) {
  size_t used = 0;
  size_t i = 0;
  while (i < s.size()) {
    JsonPiece p = nextPiece(s, i);
    size_t width = p.escape_len == 0 ? p.consumed : p.escape_len;
    if (used + width > budget) break;
    used += width;
    i += p.consumed;
  }
  return i;
}

std::string QuoteJson(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string EncodeJson(const Json& v, int indent) {
  std::string out;
  Encode(out, v, indent, 0);
  return out;
}

std::string EncodeJson(const OrderedJson& v, int indent) {
  std::string out;
  Encode(out, v, indent, 0);
  return out;
}

Result<OrderedJson> ParseJson(std::string_view text) {
  std::string clean;
  if (!ValidUTF8(text)) {
    clean = SanitizeUTF8(text);
    text = clean;
  }
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg.front() == '[') {
      size_t close = msg.find("] ");
      if (close != std::string::npos) msg = msg.substr(close + 2);
    }
    return Fail(msg);
  }
}

std::string JsonTypeName(const OrderedJson& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace darv::base
