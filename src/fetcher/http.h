// One outbound HTTP exchange, shared by the page-title fetcher, the
// publishers and the relay puller. Every call makes its own libcurl handle
// with its own time limit; nothing is shared between calls, so Exchange may
// run on any number of threads at once. Only http and https are spoken, also
// when following redirects.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"

namespace darv::fetcher {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  // Sent as given, in this order; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
  // Headers libcurl adds on its own that this request goes without ("Accept").
  std::vector<std::string> without_headers;
  std::string body;  // the POST body
  // Limit for the whole exchange, reading the body included. Must be
  // positive: a limit that has already run out fails at once as timed out.
  std::chrono::milliseconds timeout{0};
  // Bytes of the body kept; the rest is not received, which is no error.
  size_t body_limit = 0;
  // Up to 10, http and https only. A 303 answer, and a 301 or 302 to a
  // POST, continue as a GET without body; 307 and 308 repeat the request.
  bool follow_redirects = false;
  // The headers carry secrets (API keys, client ids): they go to the origin
  // (scheme, host and port) of `url` and to no other. A redirect to another
  // origin is then not followed: its answer becomes the response, and
  // HttpResponse::refused_redirect says where it pointed.
  bool headers_stay_at_origin = false;
  bool accept_encoding = false;  // offer and undo the compressions libcurl knows
  // Whether the body of an answer with this status is read at all; when it
  // returns false the exchange ends after the answer's head. Empty: always.
  std::function<bool(int status)> read_body_for;
};

struct HttpError {
  base::Error error;
  bool timed_out = false;  // the time limit ran out
};

struct HttpResponse {
  int status = 0;
  std::string body;
  bool truncated = false;  // body_limit reached; more may have followed
  // The origin ("https://host:port") of a redirect that was not followed
  // because the request carries secret headers; empty otherwise.
  std::string refused_redirect;
  // The head arrived but the body could not be read whole; body holds what
  // did arrive.
  std::optional<HttpError> body_error;
};

enum class HttpStage {
  kBuild,  // the URL is not well formed
  kSend,   // no answer: connection, TLS, protocol, time limit, bad header
};

struct HttpFailure {
  HttpStage stage;
  HttpError error;
};

[[nodiscard]] tl::expected<HttpResponse, HttpFailure> Exchange(const HttpRequest& req);

}  // namespace darv::fetcher
