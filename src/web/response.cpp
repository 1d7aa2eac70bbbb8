// The response builders of the web console.
#include "web/response.h"

#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace darv::web::detail {

// SHA-256 digests (hex) of the page's inline blocks, made at build time
// (embed_page.cmake).
const std::vector<std::string_view>& IndexScriptDigests();
const std::vector<std::string_view>& IndexStyleDigests();

namespace {

// "'sha256-<base64>'" sources for CSP from hex digests.
std::string HashSources(const std::vector<std::string_view>& hex_digests) {
  // Each source starts with a space, so the result can follow a directive name directly. No
  // digests give an empty string, and a directive without sources allows nothing.
  std::string out;
  for (std::string_view hex : hex_digests) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      // CSP wants base64 of the digest's raw bytes, not of its hex text: "ff" becomes the one byte
      // 255. std::stoi throws on a pair that doesn't start with a hex digit.
      bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    out += " 'sha256-" + base::Base64Encode(bytes) + "'";
  }
  return out;
}

}  // namespace

void SetCommonHeaders(Response& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
}

const std::string& PagePolicy() {
  // Built once, on the first call; later calls share the same string.
  static const std::string kPolicy =
      "default-src 'none'; script-src" + HashSources(IndexScriptDigests()) + "; style-src" +
      HashSources(IndexStyleDigests()) +
      "; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
  return kPolicy;
}

Response textResp(const Request& req, http::status status, std::string content_type,
                  std::string body) {
  Response res(status, req.version());
  res.set(http::field::content_type, content_type);
  SetCommonHeaders(res);
  // Depends on the version set by the constructor, which decides whether a Connection header is
  // needed.
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Derives Content-Length from the body, so it must come after the body is set.
  res.prepare_payload();
  return res;
}

Response jsonResp(const Request& req, std::string body_json) {
  // KeepJson counts on exactly this one extra byte when it cuts the JSON text out of the wire
  // form.
  body_json.push_back('\n');
  return textResp(req, http::status::ok, "application/json; charset=utf-8", std::move(body_json));
}

Response jsonError(const Request& req, std::string_view message, http::status status) {
  // Going through the encoder escapes quotes and control characters in message.
  base::OrderedJson obj;
  obj["error"] = std::string(message);
  return textResp(req, status, "application/json; charset=utf-8", base::EncodeJson(obj) + "\n");
}

Response NoStore(Response res) {
  res.set(http::field::cache_control, "no-store");
  return res;
}

}  // namespace darv::web::detail
