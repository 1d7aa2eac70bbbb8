#include "publisher/publisher.h"

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "fetcher/http.h"
#include "publisher/derive.h"

namespace darv::publisher {
namespace {

constexpr std::chrono::milliseconds kTimeLimit{30'000};
// Answers only feed an error text or a small JSON object; a service that
// sends more is not read further.
constexpr size_t kAnswerLimit = 1 << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

// POSTs the JSON body. `what` names the service in the error texts
// ("create <what> request: ...", "<what> request failed: ..."). Errors while
// reading the answer are ignored: what arrived is used. With
// `secret_headers` the headers go to the configured origin only: a redirect
// elsewhere is logged and not followed, and its answer is the result.
base::Result<fetcher::HttpResponse> post(std::string url, Headers headers, std::string body,
                                         std::string_view what, bool secret_headers = false) {
  fetcher::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.without_headers = {"Accept"};
  req.body = std::move(body);
  req.timeout = kTimeLimit;
  req.body_limit = kAnswerLimit;
  req.follow_redirects = true;
  req.headers_stay_at_origin = secret_headers;
  auto resp = fetcher::Exchange(req);
  if (!resp) {
    const fetcher::HttpFailure& f = resp.error();
    if (f.stage == fetcher::HttpStage::kBuild) {
      return base::FailWrap(f.error.error, fmt::format("create {} request", what));
    }
    return base::FailWrap(f.error.error, fmt::format("{} request failed", what));
  }
  if (!resp->refused_redirect.empty()) {
    base::Logf(
        "[WARN] {} redirect to {} not followed: the credentials go only to the "
        "configured origin",
        what, resp->refused_redirect);
  }
  return std::move(*resp);
}

// Masks every copy of secret in s; an empty secret masks nothing.
std::string Mask(std::string s, std::string_view secret) {
  if (secret.empty()) return s;
  for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 3)) {
    s.replace(at, secret.size(), "***");
  }
  return s;
}

base::Error MaskError(const base::Error& e, std::string_view secret) {
  return base::Error(Mask(e.message(), secret));
}

// Runs fn as a task that logs its error under `name`.
void Spawn(base::TaskGroup& tasks, const char* name, std::function<base::Status()> fn) {
  (void)tasks.Spawn(fmt::format("{} publishing", name),
                    [name, fn = std::move(fn)](std::stop_token) {
                      if (auto st = fn(); !st)
                        base::Logf("[ERROR] {} publish failed: {}", name, st.error());
                    });
}

}  // namespace

base::Status PublishBlog(const config::BlogConfig& cfg, std::string_view text) {
  base::Time now = base::Time::Now();
  std::string title = extractTitle(text, now);
  base::Json body = {
      {"content", stripMarkdown(text)},
      {"content_md", std::string(text)},
      {"tags", cfg.Tags.empty() ? defaultTags(now) : cfg.Tags},
      {"targets", base::Json::array({"blog"})},
      {"title", title},
  };
  auto resp = post(cfg.APIURL + "/api/publish", {{"Content-Type", "application/json"}},
                   base::EncodeJson(body), "blog");
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status != 200)
    return base::Failf("blog publish failed (status {}): {}", resp->status, resp->body);
  base::Logf("[INFO] Blog published: {}", title);
  return {};
}

base::Status PublishPodcast(const config::PodcastConfig& cfg, std::string_view text) {
  std::string title = extractTitle(text, base::Time::Now());
  base::Json body = {
      {"content", stripMarkdown(text)},
      {"content_md", std::string(text)},
      {"targets", base::Json::array({"nas"})},
      {"title", title},
      {"transform", "read"},
  };
  auto resp = post(cfg.APIURL + "/api/publish",
                   {{"Content-Type", "application/json"}, {"X-App-ID", cfg.AppID}},
                   base::EncodeJson(body), "podcast");
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status != 200) {
    return base::Failf("podcast publish failed (status {}): {}", resp->status, resp->body);
  }
  base::Logf("[INFO] Podcast queued: {}", title);
  return {};
}

base::Status PublishIMA(const config::IMAConfig& cfg, std::string_view text) {
  base::Json body = {
      {"content", std::string(text)},
      {"content_format", 1},
      {"folder_id", cfg.FolderID},
  };
  auto resp = post(cfg.APIURL + "/import_doc",
                   {{"Content-Type", "application/json"},
                    {"ima-openapi-clientid", cfg.ClientID},
                    {"ima-openapi-apikey", cfg.APIKey}},
                   base::EncodeJson(body), "IMA", /*secret_headers=*/true);
  if (!resp) return base::Fail(MaskError(resp.error(), cfg.APIKey));
  if (resp->status != 200) {
    return base::Fail(Mask(
        fmt::format("IMA publish failed (status {}): {}", resp->status, resp->body), cfg.APIKey));
  }
  auto answer = base::ParseJson(resp->body);
  if (!answer || !answer->is_object()) {
    base::Logf("[INFO] IMA note saved");
    return {};
  }
  if (auto code = answer->find("code"); code != answer->end() && code->is_number() && *code != 0) {
    return base::Fail(
        Mask(fmt::format("IMA API error (code {}): {}", FormatValue(*code), FormatValue(*answer)),
             cfg.APIKey));
  }
  if (auto id = answer->find("doc_id"); id != answer->end() && id->is_string()) {
    base::Logf("[INFO] IMA note saved: {}", Mask(id->get<std::string>(), cfg.APIKey));
  } else {
    base::Logf("[INFO] IMA note saved");
  }
  return {};
}

void PublishIfNeeded(base::TaskGroup& tasks, const config::Config& cfg, std::string text) {
  // One shared copy of the text for all tasks; each task copies its section.
  auto shared = std::make_shared<const std::string>(std::move(text));
  if (cfg.Blog.Enabled) {
    Spawn(tasks, "Blog", [c = cfg.Blog, shared] { return PublishBlog(c, *shared); });
  }
  if (cfg.Podcast.Enabled) {
    Spawn(tasks, "Podcast", [c = cfg.Podcast, shared] { return PublishPodcast(c, *shared); });
  }
  if (cfg.IMA.Enabled && !cfg.IMA.ClientID.empty() && !cfg.IMA.APIKey.empty()) {
    Spawn(tasks, "IMA", [c = cfg.IMA, shared] { return PublishIMA(c, *shared); });
  }
}

}  // namespace darv::publisher
