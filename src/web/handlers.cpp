// The console's routes and their handlers, but for the archive host's
// (archive_handlers.cpp), the kept status and history (status_history.cpp)
// and forgetting an item (forget_handler.cpp).
#include "web/handlers.h"

#include <fcntl.h>

#include <algorithm>

#include "base/files.h"
#include "base/integer.h"
#include "base/json.h"
#include "base/path.h"
#include "history/store.h"
#include "index/index.h"
#include "web/log_reader.h"
#include "web/response.h"

namespace darv::web::detail {
namespace {

// A search answers at most this many hits at a time (the page asks for
// more with offset).
constexpr int64_t kMaxSearchHits = 100;
constexpr size_t kSnippetChars = 120;

}  // namespace

Route RouteOf(std::string_view path) {
  static const std::pair<std::string_view, Route> kRoutes[] = {
      {"/api/logs", Route::kLogs},
      {"/api/logs/stream", Route::kLogStream},
      {"/api/archive/list", Route::kArchiveList},
      {"/api/archive/file", Route::kArchiveFile},
      {"/api/archive/download", Route::kArchiveDownload},
      {"/api/history", Route::kHistory},
      {"/api/status", Route::kStatus},
      {"/api/search", Route::kSearch},
      {"/api/archive/thumb", Route::kArchiveThumb},
      {"/api/forget", Route::kForget},
  };
  for (const auto& [p, r] : kRoutes) {
    if (path == p) return r;
  }
  return Route::kIndex;
}

Handlers::Handlers(const config::Config& cfg, config::StateDir state,
                   std::unique_ptr<ArchiveSource> archive)
    : cfg_(cfg),
      state_(std::move(state)),
      archive_(std::move(archive)),
      archiveBase_(cfg.SSH.BasePath.empty() ? config::kDefaultBasePath : cfg.SSH.BasePath) {}

namespace {

// Gathers a streamed answer into one response, for Handle.
class CollectingWriter : public BodyWriter {
 public:
  explicit CollectingWriter(const Request& req) : head_only_(req.method() == http::verb::head) {}
  bool Head(Response head) override {
    res_ = std::move(head);
    return !head_only_;
  }
  bool Body(std::string_view bytes) override {
    res_.body().append(bytes);
    return true;
  }
  Response take() { return std::move(res_); }

 private:
  const bool head_only_;
  Response res_;
};

Response AsResponse(Answer answer) { return std::get<Response>(std::move(answer)); }

}  // namespace

std::optional<Answer> Handlers::Quick(const Request& req, const Target& t, Route route,
                                      bool wire_ok) {
  switch (route) {
    case Route::kIndex:
      return serveIndex(req, t);
    case Route::kStatus:
      return handleStatus(req, wire_ok);
    case Route::kHistory:
      if (auto view = history_.GetIfKept(state_.HistoryPath())) {
        return handleHistory(req, t, *view, wire_ok);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Response Handlers::Handle(const Request& req) {
  Target t = SplitTarget(SV(req.target()));
  return Handle(req, t, RouteOf(t.path));
}

Response Handlers::Handle(const Request& req, const Target& t, Route route) {
  switch (route) {
    case Route::kIndex:
      return serveIndex(req, t);
    case Route::kLogs:
      return NoStore(handleLogs(req, t));
    case Route::kLogStream:
      return NoStore(jsonError(req, "不支持 SSE", http::status::internal_server_error));
    case Route::kArchiveList:
      return NoStore(handleArchiveList(req, t));
    case Route::kArchiveFile:
    case Route::kArchiveDownload: {
      CollectingWriter out(req);
      if (auto res = ServeArchiveFile(req, t, route, out)) return std::move(*res);
      return out.take();
    }
    case Route::kHistory:
      return AsResponse(handleHistory(req, t, history_.Get(state_.HistoryPath()), false));
    case Route::kStatus:
      return AsResponse(handleStatus(req, false));
    case Route::kSearch:
      return NoStore(handleSearch(req, t));
    case Route::kArchiveThumb:
      return handleArchiveThumb(req, t);
    case Route::kForget:
      return NoStore(handleForget(req));
  }
  return serveIndex(req, t);
}

Response Handlers::serveIndex(const Request& req, const Target& t) {
  if (t.path != "/") {
    return textResp(req, http::status::not_found, "text/plain; charset=utf-8",
                    "404 page not found\n");
  }
  Response res =
      textResp(req, http::status::ok, "text/html; charset=utf-8", std::string(IndexHTML()));
  res.set("Content-Security-Policy", PagePolicy());
  return res;
}

Response Handlers::handleLogs(const Request& req, const Target& t) {
  std::string level = QueryValue(t.query, "level").value_or("");
  int64_t limit = 200;
  if (auto v = QueryValue(t.query, "limit")) {
    if (auto n = base::ParseInt(*v); n && *n >= 1) limit = *n;
  }
  auto fd = base::OpenFile(state_.LogPath(), O_RDONLY | O_CLOEXEC);
  if (!fd) return jsonError(req, "无法读取日志文件", http::status::internal_server_error);
  auto lines = ReadLogTail(fd->get(), level, limit, kMaxLogLine);
  if (!lines) return jsonError(req, "无法读取日志文件", http::status::internal_server_error);
  base::Json arr = base::Json::array();
  for (const std::string& line : *lines) arr.push_back(parseLogLine(line));
  return jsonResp(req, base::EncodeJson(arr));
}

// The archive's files that hold the words of "q", from the local search
// index (what "darv reindex" and the daemon keep current), newest first:
// {"hits": [{"path", "time", "type", "snippet"}...], "total": n}. A snippet
// is an array of pieces that alternate between plain and matched text,
// beginning with plain text, so that no markup comes from the server.
Response Handlers::handleSearch(const Request& req, const Target& t) {
  index::Query q;
  q.Terms = index::ParseQuery(QueryValue(t.query, "q").value_or(""));
  q.CountTotal = true;
  q.SnippetChars = kSnippetChars;
  if (auto v = QueryValue(t.query, "limit")) {
    if (auto n = base::ParseInt(*v); n && *n >= 1) q.Limit = std::min(*n, kMaxSearchHits);
  }
  if (auto v = QueryValue(t.query, "offset")) {
    if (auto n = base::ParseInt(*v); n && *n >= 0) q.Offset = *n;
  }
  std::string type = QueryValue(t.query, "type").value_or("");
  if (type != "" && type != "all" && type != "text" && type != "image" && type != "file") {
    return jsonError(req, "无效的类型: " + type, http::status::bad_request);
  }
  if (type != "all") q.Type = type;
  if (q.Terms.empty()) return jsonResp(req, R"({"hits":[],"total":0})");
  if (auto problem = index::QueryProblem(q.Terms)) {
    return jsonError(req, "搜索词过长或过多: " + *problem, http::status::bad_request);
  }

  if (!base::PathExists(state_.IndexPath())) {
    return jsonError(req, "搜索索引不存在，请先运行 darv reindex",
                     http::status::service_unavailable);
  }
  auto idx = index::Index::Open(state_.IndexPath(), {.ReadOnly = true});
  if (!idx) {
    return jsonError(req, "无法打开搜索索引: " + idx.error().message(),
                     http::status::service_unavailable);
  }
  auto hits = (*idx)->Search(q);
  if (!hits) {
    return jsonError(req, "搜索失败: " + hits.error().message(),
                     http::status::internal_server_error);
  }
  std::string out = R"({"hits":[)";
  for (size_t i = 0; i < hits->Items.size(); ++i) {
    const index::Hit& h = hits->Items[i];
    if (i > 0) out.push_back(',');
    out += R"({"path":)";
    base::AppendJsonString(out, h.Path);
    out += R"(,"time":)";
    base::AppendJsonString(out, h.Time);
    out += R"(,"type":)";
    base::AppendJsonString(out, h.Type);
    out += R"(,"snippet":[)";
    for (size_t k = 0; k < h.Snippet.size(); ++k) {
      if (k > 0) out.push_back(',');
      base::AppendJsonString(out, h.Snippet[k]);
    }
    out += "]}";
  }
  out += R"(],"total":)" + std::to_string(hits->Total) + "}";
  return jsonResp(req, std::move(out));
}

}  // namespace darv::web::detail
