// The response builders of the web console.
#include "web/response.h"

#include "base/json.h"

namespace darv::web::detail {

Response textResp(const Request& req, http::status status, std::string content_type,
                  std::string body) {
  Response res(status, req.version());
  res.set(http::field::content_type, content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response jsonResp(const Request& req, std::string body_json) {
  body_json.push_back('\n');
  return textResp(req, http::status::ok, "application/json; charset=utf-8", std::move(body_json));
}

Response jsonError(const Request& req, std::string_view message, http::status status) {
  base::OrderedJson obj;
  obj["error"] = std::string(message);
  return textResp(req, status, "application/json; charset=utf-8", base::EncodeJson(obj) + "\n");
}

}  // namespace darv::web::detail
