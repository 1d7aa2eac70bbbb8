#include "fetcher/http.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"

namespace darv::fetcher {
namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// curl_global_init is not safe to race with other threads' first handles.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Appends one line to a header list; false when out of memory.
bool Append(HeaderList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// Bytes that would end or split a header line are refused, as HTTP clients
// commonly do, instead of being sent on.
bool ValidHeaderPart(const std::string& s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

struct Transfer {
  const HttpRequest* req = nullptr;
  CURL* handle = nullptr;
  std::string body;
  bool truncated = false;
  bool skipped = false;    // the body was not wanted for this status
  bool head_done = false;  // the head of the final answer has arrived
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->head_done = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->head_done = true;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->read_body_for) {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (!t->req->read_body_for(static_cast<int>(code))) {
      t->skipped = true;
      return 0;  // ends the transfer
    }
  }
  size_t room = t->req->body_limit - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // ends the transfer: the rest is not wanted
  }
  t->body.append(data, len);
  return len;
}

HttpError CurlError(CURLcode rc, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  return HttpError{base::Error(std::move(text)), rc == CURLE_OPERATION_TIMEDOUT};
}

tl::unexpected<HttpFailure> Failure(HttpStage stage, HttpError e) {
  return tl::unexpected<HttpFailure>(HttpFailure{stage, std::move(e)});
}

std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

// "scheme://host:port" of a parsed URL, lower-cased, the port always given.
std::string OriginOf(CURLU* url) {
  return base::AsciiLower(UrlPart(url, CURLUPART_SCHEME, 0) + "://" +
                          UrlPart(url, CURLUPART_HOST, 0) + ":" +
                          UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

constexpr long kMaxRedirects = 10;

}  // namespace

tl::expected<HttpResponse, HttpFailure> Exchange(const HttpRequest& req) {
  GlobalInit();

  if (req.url.find('\0') != std::string::npos) {
    return Failure(HttpStage::kBuild, {base::Error("invalid control character in URL"), false});
  }
  UrlHandle url(curl_url());
  if (!url) return Failure(HttpStage::kBuild, {base::Error("out of memory"), false});
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); rc != CURLUE_OK) {
    return Failure(HttpStage::kBuild, {base::Error(curl_url_strerror(rc)), false});
  }

  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderPart(name) || !ValidHeaderPart(value)) {
      // The value is left out: it may be a secret.
      return Failure(
          HttpStage::kSend,
          {base::Error(fmt::format("invalid header field value for \"{}\"", name)), false});
    }
  }
  if (req.timeout.count() <= 0) {
    return Failure(HttpStage::kSend, {base::Error("time limit exceeded"), true});
  }

  CurlHandle handle(curl_easy_init());
  if (!handle)
    return Failure(HttpStage::kSend, {base::Error("failed to create HTTP client"), false});
  CURL* h = handle.get();

  HeaderList headers;
  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = ok && Append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  for (const auto& name : req.without_headers) ok = ok && Append(headers, name + ":");
  if (req.method == "POST") {
    // No "Expect: 100-continue" round trip before the body.
    ok = ok && Append(headers, "Expect:");
  }
  if (!ok) return Failure(HttpStage::kSend, {base::Error("out of memory"), false});

  Transfer t;
  t.req = &req;
  t.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Redirects are followed here rather than by libcurl, which would send
  // every custom header, secrets included, to wherever a redirect points.
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (req.accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  bool post = req.method == "POST";
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  const std::string origin = OriginOf(url.get());
  const auto deadline = std::chrono::steady_clock::now() + req.timeout;

  HttpResponse resp;
  for (long redirects = 0;; ++redirects) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Failure(HttpStage::kSend, {base::Error("time limit exceeded"), true});
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    t.body.clear();
    t.truncated = t.skipped = t.head_done = false;
    errbuf[0] = '\0';
    CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    char* location = nullptr;
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    }

    resp.status = static_cast<int>(code);
    resp.truncated = t.truncated;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.truncated || t.skipped))) {
      bool redirecting = req.follow_redirects && location != nullptr;
      if (!t.head_done || redirecting) return Failure(HttpStage::kSend, CurlError(rc, errbuf));
      resp.body_error = CurlError(rc, errbuf);
    }
    resp.body = std::move(t.body);
    if (!req.follow_redirects || location == nullptr || resp.body_error) return resp;

    std::string next(location);
    if (redirects == kMaxRedirects) {
      return Failure(
          HttpStage::kSend,
          {base::Error(fmt::format("Maximum ({}) redirects followed", kMaxRedirects)), false});
    }
    if (CURLUcode urc = curl_url_set(url.get(), CURLUPART_URL, next.c_str(), 0); urc != CURLUE_OK) {
      return Failure(HttpStage::kSend, {base::Error(curl_url_strerror(urc)), false});
    }
    if (req.headers_stay_at_origin) {
      if (std::string to = OriginOf(url.get()); to != origin) {
        resp.refused_redirect = to;
        return resp;
      }
    }
    // As browsers and libcurl do: a 303, and a 301 or 302 to a POST,
    // continue as a GET without body; 307 and 308 repeat the request.
    if (code == 303 || (post && (code == 301 || code == 302))) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      post = false;
    }
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  }
}

}  // namespace darv::fetcher
