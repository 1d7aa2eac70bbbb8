// What an archive request names: the remote path it may reach and how its
// file is answered. Internal to the web package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace darv::web::detail {

// The remote path for a request path under base, or nullopt when the
// request climbs out of it.
std::optional<std::string> ResolveArchivePath(std::string_view base, std::string_view request);

// Content types by the request path's extension: for showing the file in
// the page, and for downloading it.
std::string FileContentType(std::string_view request_path);
std::string DownloadContentType(std::string_view request_path);

// "attachment; filename=\"<last segment>\"" with quotes, backslashes and
// control characters in the name replaced, so it cannot end the header.
std::string ContentDisposition(std::string_view request_path);

}  // namespace darv::web::detail
