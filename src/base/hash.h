#pragma once

#include <string>
#include <string_view>

namespace darv::base {

// MD5 (RFC 1321) of the bytes as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

}  // namespace darv::base
