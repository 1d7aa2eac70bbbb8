// The status and the history: the answers the page asks for most often,
// each made once per state of its sources (kept_answers.h) and given again.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/integer.h"
#include "base/json.h"
#include "base/time.h"
#include "web/handlers.h"
#include "web/request.h"
#include "web/response.h"

namespace darv::web::detail {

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

}  // namespace darv::web::detail
