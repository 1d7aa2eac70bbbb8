#pragma once

#include <string>
#include <string_view>

namespace darv::base {

// MD5 (RFC 1321) of the bytes as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

// SHA-256 of the bytes: the 32 raw bytes of the digest.
std::string Sha256(std::string_view data);

// HMAC-SHA1 (RFC 2104) of the message under the key: the 20 raw bytes.
std::string HmacSha1(std::string_view key, std::string_view message);

}  // namespace darv::base
