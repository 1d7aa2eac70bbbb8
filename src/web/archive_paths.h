// How the file an archive request names is answered (the remote path it
// may reach is base::ResolveWithin). Internal to the web package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace darv::web::detail {

// Content types by the request path's extension: for showing the file in
// the page, and for downloading it.
std::string FileContentType(std::string_view request_path);
std::string DownloadContentType(std::string_view request_path);

// "attachment; filename=\"<last segment>\"" with quotes, backslashes and
// control characters in the name replaced, so it cannot end the header.
std::string ContentDisposition(std::string_view request_path);

}  // namespace darv::web::detail
