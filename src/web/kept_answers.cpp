#include "web/kept_answers.h"

#include <sstream>

#include <boost/beast/http/write.hpp>

#include "web/response.h"

namespace darv::web::detail {
namespace {

// History answers kept per view: the page asks for three (one per type); a
// client that asks for ever other ones only makes the set start again.
constexpr size_t kMaxKeptHistoryAnswers = 8;

// A GET over HTTP/1.1 with keep-alive: the request that a kept wire form
// answers.
bool Plain(const Request& req) {
  return req.method() == http::verb::get && req.version() == 11 && req.keep_alive();
}

// The request whose answer a kept wire form is.
const Request& PlainRequest() {
  static const Request kPlain = [] {
    Request req(http::verb::get, "/", 11);
    req.keep_alive(true);
    return req;
  }();
  return kPlain;
}

// The bytes beast writes for res.
Wire WireForm(const Response& res) {
  std::ostringstream out;
  out << res;
  return std::make_shared<const std::string>(std::move(out).str());
}

}  // namespace

Response ApiJson(const Request& req, std::string json) {
  return NoStore(jsonResp(req, std::move(json)));
}

std::shared_ptr<const KeptAnswer> KeepJson(std::string json) {
  auto kept = std::make_shared<KeptAnswer>();
  const size_t size = json.size();
  kept->wire = WireForm(ApiJson(PlainRequest(), std::move(json)));
  // The wire form ends with the body, and the body with its line end.
  kept->json = std::string_view(*kept->wire).substr(kept->wire->size() - size - 1, size);
  return kept;
}

Answer Reply(const Request& req, const KeptAnswer& kept, bool wire_ok) {
  if (wire_ok && Plain(req)) return kept.wire;
  return ApiJson(req, std::string(kept.json));
}

std::shared_ptr<const KeptAnswer> HistoryAnswers::Find(
    const std::shared_ptr<const HistoryView>& view, size_t count, const std::string& type) {
  std::lock_guard lock(mu_);
  if (view != view_) return nullptr;
  auto it = kept_.find({count, type});
  return it == kept_.end() ? nullptr : it->second;
}

void HistoryAnswers::Keep(const std::shared_ptr<const HistoryView>& view, size_t count,
                          std::string type, std::shared_ptr<const KeptAnswer> answer) {
  std::lock_guard lock(mu_);
  if (view != view_ || kept_.size() >= kMaxKeptHistoryAnswers) kept_.clear();
  view_ = view;
  kept_[{count, std::move(type)}] = std::move(answer);
}

}  // namespace darv::web::detail
