// Routing and the request handlers of the web console.
#include "web/handlers.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "history/store.h"

namespace darv::web {

StatePaths StatePaths::Default() {
  const std::string dir = config::GetConfigDir();
  return StatePaths{
      .log = config::LogPath(),
      .pid = config::PidPath(),
      .history = base::JoinPath({dir, "history.jsonl"}),
      .outbox_dir = base::JoinPath({dir, "outbox"}),
  };
}

namespace {

constexpr std::string_view kLevelTags[] = {"[INFO] ", "[WARN] ", "[ERROR] ", "[DEBUG] "};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a source-location part ("file.go:23: ") at the start of s, or 0.
size_t SourceLocationLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] != ':' && s[i] != ' ' && s[i] != '\t') ++i;
  if (i == 0 || i >= s.size() || s[i] != ':') return 0;
  size_t digits = ++i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == digits || i + 1 >= s.size() || s[i] != ':' || s[i + 1] != ' ') return 0;
  return i + 2;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_is_space for query components.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string LowerExtension(std::string_view request_path) {
  size_t slash = request_path.rfind('/');
  std::string_view last =
      slash == std::string_view::npos ? request_path : request_path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::map<std::string, std::string> parseLogLine(std::string_view line) {
  std::map<std::string, std::string> out;
  out["raw"] = std::string(line);
  if (line.size() < 19 || line[4] != '/' || line[7] != '/' || line[10] != ' ') return out;
  out["time"] = std::string(line.substr(0, 19));
  std::string_view rest = line.substr(19);
  // Loggers that print a source location put "file:line: " before the
  // message; drop it so the level tag is found. Nothing else is dropped.
  size_t lead = 0;
  while (lead < rest.size() && (rest[lead] == ' ' || rest[lead] == '\t')) ++lead;
  if (size_t n = SourceLocationLength(rest.substr(lead)); n > 0) rest = rest.substr(lead + n);
  rest = base::TrimSpace(rest);
  for (std::string_view tag : kLevelTags) {
    if (rest.substr(0, tag.size()) == tag) {
      out["level"] = std::string(tag.substr(1, tag.size() - 3));
      rest = rest.substr(tag.size());
      break;
    }
  }
  out["message"] = std::string(rest);
  return out;
}

namespace detail {

Target SplitTarget(std::string_view target) {
  // Absolute form ("http://host/path?q") as proxies send it.
  if (size_t scheme = target.find("://");
      scheme != std::string_view::npos && target.front() != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  Target t;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  if (size_t hash = t.query.find('#'); hash != std::string::npos) t.query.resize(hash);
  auto path = Unescape(raw_path, false);
  t.path = path ? *path : std::string(raw_path);
  return t;
}

Route RouteOf(std::string_view path) {
  static const std::pair<std::string_view, Route> kRoutes[] = {
      {"/api/logs", Route::kLogs},
      {"/api/logs/stream", Route::kLogStream},
      {"/api/archive/list", Route::kArchiveList},
      {"/api/archive/file", Route::kArchiveFile},
      {"/api/archive/download", Route::kArchiveDownload},
      {"/api/history", Route::kHistory},
      {"/api/status", Route::kStatus},
  };
  for (const auto& [p, r] : kRoutes) {
    if (path == p) return r;
  }
  return Route::kIndex;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find_first_of("&");
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), IsDigit)) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (v > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  }
  if (v > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

bool LoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = name.substr(close + 1);
    if (!after.empty() &&
        (after[0] != ':' || !std::all_of(after.begin() + 1, after.end(), IsDigit))) {
      return false;
    }
    return name.substr(1, close - 1) == "::1";
  }
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = name.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), IsDigit)) return false;
    name = name.substr(0, colon);
  }
  if (name.size() == 9 || name.size() == 10) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost" || lower == "localhost.") return true;
  }
  // 127.x.x.x in dotted decimal.
  int parts = 0;
  std::string_view rest = name;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    auto v = ParseInt(part);
    if (part.empty() || part.size() > 3 || !v || *v < 0 || *v > 255 || part[0] == '+' ||
        part[0] == '-') {
      return false;
    }
    if (parts == 0 && *v != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return parts == 4;
}

base::Result<ListenAddr> SplitListenAddr(std::string_view addr) {
  ListenAddr out;
  size_t colon;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return base::Failf("listen {}: missing port in address", addr);
    }
    out.host = std::string(addr.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos)
      return base::Failf("listen {}: missing port in address", addr);
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos)
      return base::Failf("listen {}: too many colons in address", addr);
  }
  out.port = std::string(addr.substr(colon + 1));
  auto port = ParseInt(out.port);
  if (out.port.empty())
    out.port = "0";
  else if (!port || *port < 0 || *port > 65535 || !IsDigit(out.port[0])) {
    return base::Failf("listen {}: invalid port", addr);
  }
  return out;
}

bool LevelMatches(std::string_view line, std::string_view level) {
  if (level.empty() || level == "all") return true;
  std::string tag;
  tag.reserve(level.size() + 2);
  tag.append("[").append(level).append("]");
  return line.find(tag) != std::string_view::npos;
}

base::Result<std::vector<std::string>> ReadLogTail(int fd, std::string_view level, int64_t limit,
                                                   size_t max_line, size_t chunk) {
  std::vector<std::string> kept;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat log file"));
  int64_t end = st.st_size;
  if (end == 0 || limit <= 0) return kept;
  std::string buf(std::max<size_t>(chunk, 1), '\0');
  auto read_at = [&](int64_t off, size_t n) -> base::Status {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf.data() + got, n - got, off + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::Error::FromErrno(errno, "read log file"));
      if (r == 0) return base::Fail("read log file: file shrank while reading");
      got += static_cast<size_t>(r);
    }
    return {};
  };
  // A final line end closes the last line; it does not open an empty one.
  if (auto s = read_at(end - 1, 1); !s) return base::Fail(s.error());
  if (buf[0] == '\n') --end;

  auto full = [&] { return static_cast<int64_t>(kept.size()) >= limit; };
  // The open line: its end is known, its start lies in a chunk still to be
  // read. `tail` holds its bytes seen so far; `overlong` once it reached
  // max_line (a forward reader refuses such a line; here it is skipped).
  std::string tail;
  bool overlong = false;
  auto close_line = [&](std::string_view head) {
    if (!overlong && head.size() + tail.size() < max_line) {
      std::string_view line = head;
      if (!tail.empty()) {
        tail.insert(0, head);
        line = tail;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (LevelMatches(line, level)) kept.emplace_back(line);
    }
    tail.clear();
    overlong = false;
  };

  int64_t pos = end;
  while (pos > 0 && !full()) {
    size_t n = static_cast<size_t>(std::min<int64_t>(pos, static_cast<int64_t>(buf.size())));
    pos -= static_cast<int64_t>(n);
    if (auto s = read_at(pos, n); !s) return base::Fail(s.error());
    std::string_view data(buf.data(), n);
    while (!full()) {
      size_t nl = data.rfind('\n');
      if (nl == std::string_view::npos) {
        if (!overlong) {
          if (tail.size() + data.size() >= max_line) {
            overlong = true;
            tail.clear();
          } else {
            tail.insert(0, data);
          }
        }
        break;
      }
      close_line(data.substr(nl + 1));
      data = data.substr(0, nl);
    }
  }
  if (pos == 0 && !full()) close_line("");
  std::reverse(kept.begin(), kept.end());
  return kept;
}

LogFollower::LogFollower(std::string path) : path_(std::move(path)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) pos_ = std::max<int64_t>(0, st.st_size - kStartBack);
}

std::vector<std::string> LogFollower::Pass() {
  std::vector<std::string> lines;
  auto fd = base::OpenFile(path_, O_RDONLY | O_CLOEXEC);
  if (!fd) return lines;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return lines;
  if (st.st_size < pos_) {
    // Truncated or replaced by a shorter file: start over.
    pos_ = 0;
    skipping_ = false;
  }
  int64_t avail = std::min<int64_t>(st.st_size - pos_, kMaxPass);
  if (avail <= 0) return lines;
  std::string buf(static_cast<size_t>(avail), '\0');
  ssize_t got = ::pread(fd->get(), buf.data(), buf.size(), pos_);
  if (got <= 0) return lines;
  std::string_view data(buf.data(), static_cast<size_t>(got));
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string_view line = data.substr(start, nl - start);
    start = nl + 1;
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (line.size() >= kMaxLine) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  if (data.size() - start >= kMaxLine) {
    // An unfinished line already too long to show: drop it up to its end.
    skipping_ = true;
    start = data.size();
  }
  pos_ += static_cast<int64_t>(start);
  return lines;
}

std::optional<std::string> ResolveArchivePath(std::string_view base, std::string_view request) {
  std::string clean_base = base::CleanPath(base);
  std::string joined = base::CleanPath(std::string(base) + "/" + std::string(request));
  if (!base::PathWithin(clean_base, joined)) return std::nullopt;
  return joined;
}

std::string FileContentType(std::string_view request_path) {
  std::string ext = LowerExtension(request_path);
  if (ext == ".md" || ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  return "application/octet-stream";
}

std::string DownloadContentType(std::string_view request_path) {
  std::string ext = LowerExtension(request_path);
  if (ext == ".md") return "text/markdown; charset=utf-8";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

std::string ContentDisposition(std::string_view request_path) {
  while (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  size_t slash = request_path.rfind('/');
  std::string name(slash == std::string_view::npos ? request_path : request_path.substr(slash + 1));
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') c = '_';
  }
  return "attachment; filename=\"" + name + "\"";
}

std::optional<int64_t> StatCache::Get(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto same = [&](const struct stat& a) {
    return a.st_dev == st.st_dev && a.st_ino == st.st_ino && a.st_size == st.st_size &&
           a.st_mtim.tv_sec == st.st_mtim.tv_sec && a.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == st.st_ctim.tv_sec && a.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  };
  {
    std::lock_guard lock(mu_);
    if (valid_ && path_ == path && same(st_)) return value_;
  }
  std::optional<int64_t> value = load_(path);
  // A change within the clock's granularity would go unseen: keep only
  // values of files that have not changed in the last two seconds.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  bool settled = now.tv_sec - st.st_mtim.tv_sec >= 2 && now.tv_sec - st.st_ctim.tv_sec >= 2;
  std::lock_guard lock(mu_);
  valid_ = settled;
  path_ = path;
  st_ = st;
  value_ = value;
  return value;
}

std::optional<int64_t> CountLines(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  base::LineReader reader(fd->get(), 64 * 1024 + 1);
  int64_t n = 0;
  while (true) {
    auto line = reader.Next();
    if (!line || !*line) break;
    ++n;
  }
  return n;
}

std::optional<int64_t> ReadPid(const std::string& path) {
  auto data = base::ReadWholeFile(path, 4096);
  if (!data) return std::nullopt;
  return ParseInt(base::TrimSpace(*data));
}

std::optional<int64_t> CountOutbox(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> owner(d, ::closedir);
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ++n;
  }
  return n;
}

Handlers::Handlers(const config::Config& cfg, StatePaths paths,
                   std::unique_ptr<ArchiveSource> archive)
    : cfg_(cfg),
      paths_(std::move(paths)),
      archive_(std::move(archive)),
      archiveBase_(cfg.SSH.BasePath.empty() ? std::string("~/darv_archive") : cfg.SSH.BasePath) {}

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
  }
  return serveIndex(req, t);
}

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
  if (auto pid = pid_.Get(paths_.pid)) {
    status["daemon_running"] = true;
    status["pid"] = *pid;
  }
  if (auto n = historyLines_.Get(paths_.history)) status["total_syncs"] = *n;
  status["ssh_connected"] = archive_->Connected();
  if (auto queued = outbox_.Get(paths_.outbox_dir); queued && *queued > 0)
    status["outbox_pending"] = *queued;
  return jsonResp(req, base::EncodeJson(status));
}

Response Handlers::handleHistory(const Request& req, const Target& t) {
  int64_t limit = 50;
  if (auto v = QueryValue(t.query, "limit")) {
    if (auto n = ParseInt(*v); n && *n >= 1) limit = *n;
  }
  std::string type = QueryValue(t.query, "type").value_or("");
  // A store per request: Recent holds the store's lock for a whole read, and
  // the console only reads, so separate stores let requests run side by side.
  history::Store store(paths_.history, 1000);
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
    if (auto n = ParseInt(*v); n && *n >= 1) limit = *n;
  }
  auto fd = base::OpenFile(paths_.log, O_RDONLY | O_CLOEXEC);
  if (!fd) return jsonError(req, "无法读取日志文件", http::status::internal_server_error);
  auto lines = ReadLogTail(fd->get(), level, limit, kMaxLogLine);
  if (!lines) return jsonError(req, "无法读取日志文件", http::status::internal_server_error);
  base::Json arr = base::Json::array();
  for (const std::string& line : *lines) arr.push_back(parseLogLine(line));
  return jsonResp(req, base::EncodeJson(arr));
}

Response Handlers::handleArchiveList(const Request& req, const Target& t) {
  std::string path = QueryValue(t.query, "path").value_or("");
  auto remote = ResolveArchivePath(archiveBase_, path);
  if (!remote) return jsonError(req, "路径超出归档目录", http::status::bad_request);
  auto entries = archive_->ListDir(*remote);
  if (!entries) {
    return jsonError(req, "无法列出目录: " + entries.error().message(),
                     http::status::service_unavailable);
  }
  std::string out = "[";
  for (size_t i = 0; i < entries->size(); ++i) {
    const ArchiveEntry& e = (*entries)[i];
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
  auto remote = ResolveArchivePath(archiveBase_, path);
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

}  // namespace detail
}  // namespace darv::web
