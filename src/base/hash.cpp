#include "base/hash.h"

#include <gcrypt.h>

namespace darv::base {
namespace {

// libgcrypt wants its version check before the first call; libssh makes the
// same call and finishes the library's set-up when it starts.
void Ready() {
  static const bool ready = gcry_check_version(nullptr) != nullptr;
  (void)ready;
}

std::string Digest(int algo, std::string_view data) {
  Ready();
  std::string out(gcry_md_get_algo_dlen(algo), '\0');
  gcry_md_hash_buffer(algo, out.data(), data.data(), data.size());
  return out;
}

}  // namespace

std::string Md5Hex(std::string_view data) {
  const std::string digest = Digest(GCRY_MD_MD5, data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string Sha256(std::string_view data) { return Digest(GCRY_MD_SHA256, data); }

std::string HmacSha1(std::string_view key, std::string_view message) {
  Ready();
  gcry_mac_hd_t h = nullptr;
  if (gcry_mac_open(&h, GCRY_MAC_HMAC_SHA1, 0, nullptr) != 0) return "";
  std::string out(gcry_mac_get_algo_maclen(GCRY_MAC_HMAC_SHA1), '\0');
  size_t len = out.size();
  if (gcry_mac_setkey(h, key.data(), key.size()) != 0 ||
      gcry_mac_write(h, message.data(), message.size()) != 0 ||
      gcry_mac_read(h, out.data(), &len) != 0) {
    out.clear();
  }
  gcry_mac_close(h);
  out.resize(out.empty() ? 0 : len);
  return out;
}

}  // namespace darv::base
