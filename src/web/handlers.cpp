// The console's routes and their handlers, but for the archive host's
// (archive_handlers.cpp).
#include "web/handlers.h"

#include <fcntl.h>

#include <algorithm>
#include <sstream>

#include <boost/beast/http/write.hpp>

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
// History answers kept per view: the page asks for three (one per type); a
// client that asks for ever other ones only makes the set start again.
constexpr size_t kMaxKeptHistoryAnswers = 8;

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

// Its wire form for a plain request, and within it the body's JSON text
// (without the line end), from which any other request's answer is made.
struct KeptAnswer {
  Wire wire;
  std::string_view json;
};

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

// A GET over HTTP/1.1 with keep-alive: the request that a kept wire form
// answers.
bool Plain(const Request& req) {
  return req.method() == http::verb::get && req.version() == 11 && req.keep_alive();
}

// An API answer with a JSON body.
Response ApiJson(const Request& req, std::string json) {
  return NoStore(jsonResp(req, std::move(json)));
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

std::shared_ptr<const KeptAnswer> KeepJson(std::string json) {
  auto kept = std::make_shared<KeptAnswer>();
  const size_t size = json.size();
  kept->wire = WireForm(ApiJson(PlainRequest(), std::move(json)));
  // The wire form ends with the body, and the body with its line end.
  kept->json = std::string_view(*kept->wire).substr(kept->wire->size() - size - 1, size);
  return kept;
}

// The kept answer as this request gets it: made afresh from the kept body
// for any but a plain request, so that it is the same answer as ever.
Answer Reply(const Request& req, const KeptAnswer& kept, bool wire_ok) {
  if (wire_ok && Plain(req)) return kept.wire;
  return ApiJson(req, std::string(kept.json));
}

Response AsResponse(Answer answer) { return std::get<Response>(std::move(answer)); }

}  // namespace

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

Answer Handlers::handleStatus(const Request& req, bool wire_ok) {
  return Reply(req, *keptStatus(), wire_ok);
}

std::shared_ptr<const KeptAnswer> Handlers::keptStatus() {
  StatusSources from;
  from.pid = pid_.Get(state_.PidPath());
  from.lines = historyLines_.Get(state_.HistoryPath());
  from.queued = outbox_.Get(state_.OutboxDir());
  from.connected = archive_->Connected();
  // Read each time: a lock that its daemon let go of leaves the file as it was.
  if (auto hold = config::ReadDaemonLock(state_.LockPath())) {
    from.lockPid = hold->Pid;
    from.phase = hold->Phase;
  }
  if (auto p = pause_.Get(state_.PausePath())) {
    const int64_t now = base::Time::Now().unix_seconds();
    if (p->ActiveAt(now)) from.paused = config::DescribePause(*p, now);
  }
  {
    std::lock_guard lock(statusMu_);
    if (status_ && statusFrom_ == from) return status_;
  }
  base::Json status = base::Json::object();
  status["ssh"] = base::Json{{"host", cfg_.SSH.Host},
                             {"user", cfg_.SSH.User},
                             {"port", cfg_.SSH.Port},
                             {"base_path", cfg_.SSH.BasePath}};
  // A daemon in the foreground writes no PID file; its lock names it.
  if (auto pid = from.pid ? from.pid : from.lockPid; pid) {
    status["daemon_running"] = true;
    status["pid"] = *pid;
  }
  // Whether the daemon has reached the archive host yet; until then what
  // it takes waits in the outbox.
  if (from.lockPid) status["daemon_connected"] = from.phase != config::kPhaseConnecting;
  if (from.lines) status["total_syncs"] = *from.lines;
  status["ssh_connected"] = from.connected;
  if (from.queued && *from.queued > 0) status["outbox_pending"] = *from.queued;
  if (!from.paused.empty()) status["paused"] = from.paused;
  auto kept = KeepJson(base::EncodeJson(status));
  std::lock_guard lock(statusMu_);
  statusFrom_ = from;
  status_ = kept;
  return kept;
}

Answer Handlers::handleHistory(const Request& req, const Target& t,
                               const std::optional<std::shared_ptr<const HistoryView>>& view,
                               bool wire_ok) {
  if (!view) return ApiJson(req, "[]");  // no history file yet
  if ((*view)->error) {
    return NoStore(
        jsonError(req, "无法读取历史: " + *(*view)->error, http::status::internal_server_error));
  }
  return Reply(req, *keptHistory(*view, t), wire_ok);
}

std::shared_ptr<const KeptAnswer> Handlers::keptHistory(
    const std::shared_ptr<const HistoryView>& view, const Target& t) {
  int64_t limit = 50;
  if (auto v = QueryValue(t.query, "limit")) {
    if (auto n = base::ParseInt(*v); n && *n >= 1) limit = *n;
  }
  std::string type = QueryValue(t.query, "type").value_or("");
  if (type == "all") type.clear();
  // Limits past the end of the history give the same answer.
  const size_t n = std::min<uint64_t>(static_cast<uint64_t>(limit), view->items.size());
  if (auto kept = historyAnswers_.Find(view, n, type)) return kept;
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    const HistoryView::Item& item = view->items[i];
    if (!type.empty() && item.type != type) continue;
    if (out.size() > 1) out.push_back(',');
    out += item.json;
  }
  out.push_back(']');
  auto kept = KeepJson(std::move(out));
  historyAnswers_.Keep(view, n, std::move(type), kept);
  return kept;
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
