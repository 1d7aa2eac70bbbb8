// The console's routes and their handlers.
#include "web/handlers.h"

#include <fcntl.h>

#include <algorithm>

#include "base/files.h"
#include "base/integer.h"
#include "base/json.h"
#include "base/path.h"
#include "history/store.h"
#include "index/index.h"
#include "web/archive_paths.h"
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

bool Handlers::Blocking(Route r) {
  switch (r) {
    case Route::kIndex:
    case Route::kStatus:
    case Route::kLogStream:
      return false;
    default:
      return true;
  }
}

Response Handlers::Handle(const Request& req) {
  Target t = SplitTarget(SV(req.target()));
  switch (RouteOf(t.path)) {
    case Route::kIndex:
      return serveIndex(req, t);
    case Route::kLogs:
      return handleLogs(req, t);
    case Route::kLogStream:
      return jsonError(req, "不支持 SSE", http::status::internal_server_error);
    case Route::kArchiveList:
      return handleArchiveList(req, t);
    case Route::kArchiveFile:
      return handleArchiveFile(req, t);
    case Route::kArchiveDownload:
      return handleArchiveDownload(req, t);
    case Route::kHistory:
      return handleHistory(req, t);
    case Route::kStatus:
      return handleStatus(req);
    case Route::kSearch:
      return handleSearch(req, t);
  }
  return serveIndex(req, t);
}

Response Handlers::serveIndex(const Request& req, const Target& t) {
  if (t.path != "/") {
    return textResp(req, http::status::not_found, "text/plain; charset=utf-8",
                    "404 page not found\n");
  }
  return textResp(req, http::status::ok, "text/html; charset=utf-8", std::string(IndexHTML()));
}

Response Handlers::handleStatus(const Request& req) {
  base::Json status = base::Json::object();
  status["ssh"] = base::Json{{"host", cfg_.SSH.Host},
                             {"user", cfg_.SSH.User},
                             {"port", cfg_.SSH.Port},
                             {"base_path", cfg_.SSH.BasePath}};
  if (auto pid = pid_.Get(state_.PidPath())) {
    status["daemon_running"] = true;
    status["pid"] = *pid;
  }
  if (auto n = historyLines_.Get(state_.HistoryPath())) status["total_syncs"] = *n;
  status["ssh_connected"] = archive_->Connected();
  if (auto queued = outbox_.Get(state_.OutboxDir()); queued && *queued > 0)
    status["outbox_pending"] = *queued;
  return jsonResp(req, base::EncodeJson(status));
}

Response Handlers::handleHistory(const Request& req, const Target& t) {
  int64_t limit = 50;
  if (auto v = QueryValue(t.query, "limit")) {
    if (auto n = base::ParseInt(*v); n && *n >= 1) limit = *n;
  }
  std::string type = QueryValue(t.query, "type").value_or("");
  // A store per request: Recent holds the store's lock for a whole read, and
  // the console only reads, so separate stores let requests run side by side.
  history::Store store(state_.HistoryPath(), 1000);
  auto entries = store.Recent(limit);
  if (!entries) {
    return jsonError(req, "无法读取历史: " + entries.error().message(),
                     http::status::internal_server_error);
  }
  std::string out = "[";
  bool first = true;
  for (const history::Entry& e : *entries) {
    if (!type.empty() && type != "all" && e.Type != type) continue;
    if (!first) out.push_back(',');
    first = false;
    out += R"({"id":)";
    base::AppendJsonString(out, e.ID);
    out += R"(,"content":)";
    base::AppendJsonString(out, e.Content);
    out += R"(,"type":)";
    base::AppendJsonString(out, e.Type);
    out += R"(,"timestamp":)";
    base::AppendJsonString(out, e.Timestamp.Format("%Y-%m-%d %H:%M:%S"));
    out += R"(,"nas_path":)";
    base::AppendJsonString(out, e.NASPath);
    out.push_back('}');
  }
  out.push_back(']');
  return jsonResp(req, std::move(out));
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

Response Handlers::handleArchiveList(const Request& req, const Target& t) {
  std::string path = QueryValue(t.query, "path").value_or("");
  auto remote = base::ResolveWithin(archiveBase_, path);
  if (!remote) return jsonError(req, "路径超出归档目录", http::status::bad_request);
  auto entries = archive_->ListDir(*remote);
  if (!entries) {
    return jsonError(req, "无法列出目录: " + entries.error().message(),
                     http::status::service_unavailable);
  }
  std::string out = "[";
  for (size_t i = 0; i < entries->size(); ++i) {
    const ssh::DirEntry& e = (*entries)[i];
    if (i > 0) out.push_back(',');
    out += R"({"name":)";
    base::AppendJsonString(out, e.Name);
    out += e.IsDir ? R"(,"is_dir":true,"size":)" : R"(,"is_dir":false,"size":)";
    out += std::to_string(e.Size);
    out += R"(,"mod_time":)";
    base::AppendJsonString(out, e.ModTime);
    out.push_back('}');
  }
  out.push_back(']');
  return jsonResp(req, std::move(out));
}

// The bytes of the archive file a request names, or the error answer:
// 400 without a path or for one outside the base (no remote command is
// run then), 503 when the archive host cannot give it.
std::variant<Response, std::string> Handlers::readArchiveFile(const Request& req,
                                                              const std::string& path) {
  if (path.empty()) return jsonError(req, "缺少 path 参数", http::status::bad_request);
  auto remote = base::ResolveWithin(archiveBase_, path);
  if (!remote) return jsonError(req, "路径超出归档目录", http::status::bad_request);
  auto data = archive_->ReadFile(*remote);
  if (!data) {
    return jsonError(req, "无法读取文件: " + data.error().message(),
                     http::status::service_unavailable);
  }
  return std::move(*data);
}

Response Handlers::handleArchiveFile(const Request& req, const Target& t) {
  std::string path = QueryValue(t.query, "path").value_or("");
  auto data = readArchiveFile(req, path);
  if (auto* error = std::get_if<Response>(&data)) return std::move(*error);
  return textResp(req, http::status::ok, FileContentType(path),
                  std::move(std::get<std::string>(data)));
}

Response Handlers::handleArchiveDownload(const Request& req, const Target& t) {
  std::string path = QueryValue(t.query, "path").value_or("");
  auto data = readArchiveFile(req, path);
  if (auto* error = std::get_if<Response>(&data)) return std::move(*error);
  Response res = textResp(req, http::status::ok, DownloadContentType(path),
                          std::move(std::get<std::string>(data)));
  res.set(http::field::content_disposition, ContentDisposition(path));
  return res;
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
