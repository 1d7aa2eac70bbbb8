// What an archive request names: the remote path it may reach and how its
// file is answered. Internal to the web package.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace darv::web::detail {

// The answers to a path the console refuses (400).
inline constexpr const char* kOutsideBaseText = "路径超出归档目录";
inline constexpr const char* kControlCharText = "路径含有控制字符";

// The remote path for a request path under base, or an error whose text is
// the refusal: for control characters (NUL included), which would cut or
// bend the remote command, and for a request that climbs out of base. The
// host still checks where the path leads (symbolic links).
[[nodiscard]] base::Result<std::string> ResolveArchivePath(std::string_view base,
                                                           std::string_view request);

// Content types by the request path's extension: for showing the file in
// the page, and for downloading it.
std::string FileContentType(std::string_view request_path);
std::string DownloadContentType(std::string_view request_path);

// "attachment; filename=\"<last segment>\"" with quotes, backslashes and
// control characters in the name replaced, so it cannot end the header.
std::string ContentDisposition(std::string_view request_path);

}  // namespace darv::web::detail
