#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace darv::base {

// Standard base64 with padding (RFC 4648).
std::string Base64Encode(std::string_view data);
// nullopt when the text is not valid padded base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace darv::base
