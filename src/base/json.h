// JSON in the program's own formats. Records are written with members in
// declaration order (nlohmann::ordered_json), maps with members in ascending
// key order (nlohmann::json). Strings are escaped the way web-safe encoders
// do it: invalid UTF-8 bytes become \ufffd, control characters and the HTML
// characters < > & are escaped, U+2028 and U+2029 too.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace darv::base {

using Json = nlohmann::json;                 // object members in ascending key order
using OrderedJson = nlohmann::ordered_json;  // object members in insertion order

void AppendJsonString(std::string& out, std::string_view s);
std::string QuoteJson(std::string_view s);
// The byte length of the longest head of s, ending at a character boundary,
// whose form inside AppendJsonString's quotes takes at most budget bytes.
size_t JsonStringPrefix(std::string_view s, size_t budget);

// Compact when indent < 0, otherwise pretty with that many spaces a level.
// No line end is added.
std::string EncodeJson(const Json& v, int indent = -1);
std::string EncodeJson(const OrderedJson& v, int indent = -1);

// Parses one JSON text; invalid UTF-8 inside it reads as U+FFFD. The error
// is the parser's message.
[[nodiscard]] Result<OrderedJson> ParseJson(std::string_view text);

// The name of a value's JSON type as decoders report it: "string",
// "number", "bool", "array", "object" or "null".
std::string JsonTypeName(const OrderedJson& v);

}  // namespace darv::base
