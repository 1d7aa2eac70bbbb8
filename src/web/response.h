// The answers every endpoint builds on. Each keeps the request's HTTP
// version and keep-alive, announces its length and carries the headers
// every answer carries (SetCommonHeaders). Internal to the web package.
#pragma once

#include <string>
#include <string_view>

#include "web/server.h"

namespace darv::web::detail {

// "X-Content-Type-Options: nosniff" and "Referrer-Policy: no-referrer".
void SetCommonHeaders(Response& res);
// The policy of files served from the archive: whatever they hold (HTML,
// SVG, script) never runs with the console's origin.
inline constexpr const char* kArchiveFilePolicy = "sandbox";
// The page's policy: its own inline script and style sheet (by digest),
// images and requests to the console itself, and no framing.
const std::string& PagePolicy();

Response textResp(const Request& req, http::status status, std::string content_type,
                  std::string body);
// 200 with a JSON text (one line end appended).
Response jsonResp(const Request& req, std::string body_json);
// {"error": message} with the given status.
Response jsonError(const Request& req, std::string_view message, http::status status);
// res marked Cache-Control: no-store. API answers are not kept by browsers
// or proxies.
Response NoStore(Response res);

}  // namespace darv::web::detail
