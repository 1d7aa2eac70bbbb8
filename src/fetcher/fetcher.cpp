#include "fetcher/fetcher.h"

#include <re2/re2.h>

#include "base/re2_options.h"
#include "base/utf8.h"
#include "fetcher/http.h"
#include "fetcher/title.h"

namespace darv::fetcher {
namespace {

constexpr size_t kMaxURLText = 199;
constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kMaxTitle = 100;
constexpr size_t kTitleKeep = 97;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";

using base::ByteOptions;

const RE2& AddressPattern() {
  static const RE2 re(R"(https?://[^\s]+)", ByteOptions());
  return re;
}
const RE2& TitlePattern() {
  static const RE2 re(R"((?is)<title[^>]*>(.*?)</title>)", ByteOptions());
  return re;
}
const RE2& SpacePattern() {
  static const RE2 re(R"(\s+)", ByteOptions());
  return re;
}

}  // namespace

bool IsURL(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return t.size() <= kMaxURLText && RE2::PartialMatch(t, AddressPattern());
}

std::string extractTitle(std::string_view html) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(html, TitlePattern(), &group)) return "";
  std::string title(base::TrimSpace(std::string_view(group.data(), group.size())));
  RE2::GlobalReplace(&title, SpacePattern(), " ");
  title = std::string(base::TrimSpace(title));
  if (title.size() > kMaxTitle) title = title.substr(0, kTitleKeep) + "...";
  return title;
}

base::Result<std::string> FetchTitle(Deadline deadline, std::string_view text) {
  HttpRequest req;
  req.url = std::string(text);
  req.headers = {{"User-Agent", kUserAgent}};
  req.without_headers = {"Accept"};
  req.accept_encoding = true;
  req.body_limit = kBodyLimit;
  req.read_body_for = [](int status) { return status == 200; };
  // Rounded up: a deadline a fraction of a millisecond away is still ahead.
  auto left = deadline - std::chrono::steady_clock::now();
  req.timeout = std::chrono::ceil<std::chrono::milliseconds>(left);

  auto resp = Exchange(req);
  if (!resp) {
    const HttpFailure& f = resp.error();
    if (f.stage == HttpStage::kBuild)
      return base::FailWrap(f.error.error, "failed to create request");
    if (f.error.timed_out) return base::FailWrap(base::Error(kDeadlineExceeded), "failed to fetch");
    return base::FailWrap(f.error.error, "failed to fetch");
  }
  if (resp->status != 200) return base::Failf("unexpected status code: {}", resp->status);
  if (resp->body_error) {
    const HttpError& e = *resp->body_error;
    return base::FailWrap(e.timed_out ? base::Error(kDeadlineExceeded) : e.error,
                          "failed to read body");
  }
  std::string title = extractTitle(resp->body);
  if (title.empty()) return base::Fail("no title found");
  return title;
}

}  // namespace darv::fetcher
