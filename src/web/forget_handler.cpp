// The console's forget button: a POST of {"id": ID} or {"path": PATH} that
// forgets one archived item with every trace of it, answered with
// {"report": what was removed} (or {"error": what was not}). Only the console's own page can send
// it: besides the gate every request passes (access.h: no other site's page, the token where one is
// required), its body must be JSON, which no other site's form can send and no other site's script
// can send without the console's leave.
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"
#include "web/handlers.h"
#include "web/response.h"

namespace darv::web::detail {
namespace {

// A history id or a path in the archive is far shorter.
constexpr size_t kMaxNamed = 4096;

bool JsonBody(const Request& req) {
  std::string_view type = SV(req[http::field::content_type]);
  type = base::TrimSpace(type.substr(0, type.find(';')));
  return base::AsciiLower(type) == "application/json";
}

bool OneLine(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The item as "darv forget" takes it, from {"id": history entry's id} or
// {"path": a file's path in the archive, below its base, as the archive
// routes take it}; "" when the body names none.
std::string NamedItem(const base::OrderedJson& doc) {
  if (!doc.is_object()) return "";
  auto id = doc.find("id");
  auto path = doc.find("path");
  if (id != doc.end() && path == doc.end() && id->is_string()) {
    std::string named = id->get<std::string>();
    // An id has no slash (the command would take it for a path) and is no
    // option.
    if (named.empty() || named.size() > kMaxNamed || named.front() == '-' ||
        named.find('/') != std::string::npos || !OneLine(named)) {
      return "";
    }
    return named;
  }
  if (path != doc.end() && id == doc.end() && path->is_string()) {
    std::string_view p = path->get_ref<const std::string&>();
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p.empty() || p.size() > kMaxNamed || !OneLine(p)) return "";
    // Relative to the archive's base, and a path for the command whether or
    // not it has a folder.
    return "./" + std::string(p);
  }
  return "";
}

}  // namespace

Response Handlers::handleForget(const Request& req) {
  if (req.method() != http::verb::post) {
    Response res = jsonError(req, "只接受 POST", http::status::method_not_allowed);
    res.set(http::field::allow, "POST");
    return res;
  }
  if (!JsonBody(req)) {
    return jsonError(req, "请求体须为 JSON (Content-Type: application/json)",
                     http::status::unsupported_media_type);
  }
  auto doc = base::ParseJson(req.body());
  const std::string named = doc ? NamedItem(*doc) : "";
  if (named.empty()) {
    return jsonError(req,
                     R"(须以 {"id": 历史条目的 id} 或 {"path": 归档中的路径} 指明要删除的条目)",
                     http::status::bad_request);
  }
  if (!forget_) return jsonError(req, "此控制台不能删除条目", http::status::not_implemented);
  base::Result<std::string> done = [&] {
    std::lock_guard lock(forgetMu_);
    return forget_(named);
  }();
  if (!done) return jsonError(req, done.error().message(), http::status::internal_server_error);
  base::OrderedJson out = base::OrderedJson::object();
  out["report"] = *done;
  return jsonResp(req, base::EncodeJson(out));
}

}  // namespace darv::web::detail
