// Remote paths, content types and download names of archive requests.
#include "web/archive_paths.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/path.h"

namespace darv::web::detail {
namespace {

std::string LowerExtension(std::string_view request_path) {
  size_t slash = request_path.rfind('/');
  std::string_view last =
      slash == std::string_view::npos ? request_path : request_path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::AsciiLower(last.substr(dot));
}

}  // namespace

base::Result<std::string> ResolveArchivePath(std::string_view base, std::string_view request) {
  if (std::any_of(request.begin(), request.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      })) {
    return base::Fail(kControlCharText);
  }
  auto joined = base::ResolveWithin(base, request);
  if (!joined) return base::Fail(kOutsideBaseText);
  return std::move(*joined);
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

}  // namespace darv::web::detail
