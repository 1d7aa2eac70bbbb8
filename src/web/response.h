// The answers every endpoint builds on. Each keeps the request's HTTP
// version and keep-alive, and announces its length. Internal to the web
// package.
#pragma once

#include <string>
#include <string_view>

#include "web/server.h"

namespace darv::web::detail {

Response textResp(const Request& req, http::status status, std::string content_type,
                  std::string body);
// 200 with a JSON text (one line end appended).
Response jsonResp(const Request& req, std::string body_json);
// {"error": message} with the given status.
Response jsonError(const Request& req, std::string_view message, http::status status);

}  // namespace darv::web::detail
