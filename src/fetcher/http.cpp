#include "fetcher/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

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

  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (req.accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);

  HttpResponse resp;
  resp.status = static_cast<int>(code);
  resp.truncated = t.truncated;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.truncated || t.skipped))) {
    bool redirecting = req.follow_redirects && code >= 300 && code < 400;
    if (!t.head_done || redirecting) return Failure(HttpStage::kSend, CurlError(rc, errbuf));
    resp.body_error = CurlError(rc, errbuf);
  }
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace darv::fetcher
