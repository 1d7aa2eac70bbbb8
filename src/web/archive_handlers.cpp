// The handlers that reach the archive host: a folder's listing, and a
// file whose bytes pass through to the client as they arrive.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "index/index.h"
#include "ocr/ocr.h"
#include "ssh/client.h"
#include "web/archive_paths.h"
#include "web/handlers.h"
#include "web/request.h"
#include "web/response.h"

namespace darv::web::detail {
namespace {

// Whether the archive host refused a path that leads outside the base.
bool OutsideBase(const base::Error& e) { return e.root().message() == ssh::kOutsideBase; }

// Thumbnails: the longer side in pixels (twice the page's 120 px, for
// high-density screens), and the largest image read to make one.
constexpr int kThumbSide = 240;
constexpr int64_t kMaxThumbSource = 64 << 20;

Response ThumbResp(const Request& req, std::string jpeg) {
  Response res = textResp(req, http::status::ok, "image/jpeg", std::move(jpeg));
  res.set("Content-Security-Policy", kArchiveFilePolicy);
  // The file behind a path never changes: the browser may keep it a day.
  res.set(http::field::cache_control, "private, max-age=86400");
  return res;
}

}  // namespace

Response Handlers::handleArchiveList(const Request& req, const Target& t) {
  std::string path = QueryValue(t.query, "path").value_or("");
  auto remote = ResolveArchivePath(archiveBase_, path);
  if (!remote) return jsonError(req, remote.error().message(), http::status::bad_request);
  auto entries = archive_->ListDir(archiveBase_, *remote);
  if (!entries) {
    if (OutsideBase(entries.error())) {
      return jsonError(req, kOutsideBaseText, http::status::bad_request);
    }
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

Response Handlers::handleArchiveThumb(const Request& req, const Target& t) {
  std::string path = QueryValue(t.query, "path").value_or("");
  if (path.empty()) return NoStore(jsonError(req, "缺少 path 参数", http::status::bad_request));
  auto remote = ResolveArchivePath(archiveBase_, path);
  if (!remote) return NoStore(jsonError(req, remote.error().message(), http::status::bad_request));
  if (index::TypeOf(*remote) != "image") {
    return NoStore(jsonError(req, "不是图片: " + path, http::status::bad_request));
  }
  const std::string kept =
      base::JoinPath({state_.ThumbsDir(), base::Md5Hex(archiveBase_ + "\n" + *remote) + ".jpg"});
  if (auto jpeg = base::ReadWholeFile(kept, kMaxThumbSource); jpeg && !jpeg->empty()) {
    return ThumbResp(req, std::move(*jpeg));
  }
  std::string image;
  bool too_large = false;
  ssh::FileSink sink;
  sink.Size = [&](int64_t size) {
    too_large = size > kMaxThumbSource;
    if (!too_large) image.reserve(static_cast<size_t>(size));
    return !too_large;
  };
  sink.Data = [&](std::string_view bytes) {
    image.append(bytes);
    return true;
  };
  auto st = archive_->ReadFile(archiveBase_, *remote, sink);
  if (too_large) return NoStore(jsonError(req, "图片过大", http::status::payload_too_large));
  if (!st) {
    if (OutsideBase(st.error())) {
      return NoStore(jsonError(req, kOutsideBaseText, http::status::bad_request));
    }
    return NoStore(
        jsonError(req, "无法读取文件: " + st.error().message(), http::status::service_unavailable));
  }
  auto jpeg = ocr::Thumbnail(image, kThumbSide);
  if (!jpeg) {
    return NoStore(jsonError(req, "无法生成缩略图: " + jpeg.error().message(),
                             http::status::unprocessable_entity));
  }
  // Kept for the next request; a cache that cannot be written costs only time.
  auto made = base::MakeDirs(state_.ThumbsDir(), 0700);
  if (made) made = base::WriteFileAtomic(kept, *jpeg, 0600);
  if (!made) base::Logf("[WARN] Thumbnail not kept ({}): {}", path, made.error());
  return ThumbResp(req, std::move(*jpeg));
}

std::optional<Response> Handlers::ServeArchiveFile(const Request& req, const Target& t, Route route,
                                                   BodyWriter& out) {
  std::string path = QueryValue(t.query, "path").value_or("");
  if (path.empty()) return NoStore(jsonError(req, "缺少 path 参数", http::status::bad_request));
  auto remote = ResolveArchivePath(archiveBase_, path);
  if (!remote) return NoStore(jsonError(req, remote.error().message(), http::status::bad_request));
  const bool download = route == Route::kArchiveDownload;
  bool started = false;      // the head went to out
  bool out_refused = false;  // out wanted no more
  uint64_t left = 0;         // bytes of the announced length still to come
  ssh::FileSink sink;
  sink.Size = [&](int64_t size) {
    Response head(http::status::ok, req.version());
    head.set(http::field::content_type,
             download ? DownloadContentType(path) : FileContentType(path));
    if (download) head.set(http::field::content_disposition, ContentDisposition(path));
    SetCommonHeaders(head);
    head.set("Content-Security-Policy", kArchiveFilePolicy);
    head.set(http::field::cache_control, "no-store");
    head.keep_alive(req.keep_alive());
    head.content_length(static_cast<uint64_t>(size));
    started = true;
    left = static_cast<uint64_t>(size);
    out_refused = !out.Head(std::move(head));
    return !out_refused && left > 0;
  };
  sink.Data = [&](std::string_view bytes) {
    // A file that grew since its size was taken ends at that size.
    if (bytes.size() > left) bytes = bytes.substr(0, left);
    left -= bytes.size();
    out_refused = !out.Body(bytes);
    return !out_refused && left > 0;
  };
  auto st = archive_->ReadFile(archiveBase_, *remote, sink);
  if (started) {
    if (left > 0 && !out_refused) {
      base::Logf("[WARN] Archive file {} cut short: {}", *remote,
                 st ? std::string("the file shrank while it was read") : st.error().message());
    }
    return std::nullopt;
  }
  if (st) {
    return NoStore(
        jsonError(req, "无法读取文件: no data from host", http::status::service_unavailable));
  }
  if (OutsideBase(st.error())) {
    return NoStore(jsonError(req, kOutsideBaseText, http::status::bad_request));
  }
  return NoStore(
      jsonError(req, "无法读取文件: " + st.error().message(), http::status::service_unavailable));
}

}  // namespace darv::web::detail
