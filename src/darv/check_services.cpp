// "darv check" of the web services: one GET of each enabled service's base
// URL, without its credentials; nothing is published and nothing pulled.
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "darv/check_internal.h"
#include "fetcher/http.h"

namespace darv::app {
namespace {

using namespace std::chrono_literals;

// One HTTP exchange with a publisher or the relay.
constexpr auto kHTTPTimeout = 5s;

// The URL without what may carry a secret: no user info, query or fragment.
std::string ShownURL(std::string_view url) {
  size_t scheme = url.find("://");
  size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("?#", host);
  std::string_view rest = url.substr(host, end == std::string_view::npos ? url.npos : end - host);
  size_t path = rest.find('/');
  size_t at = rest.substr(0, path).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(url.substr(0, host)) + std::string(rest);
}

// The host part of a URL, for the reserved ".invalid" names.
std::string URLHost(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = url.substr(scheme == std::string_view::npos ? 0 : scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
  return std::string(rest);
}

// One GET of the service's base URL, without the user info, query and
// fragment that may hold credentials, and without the service's secret
// headers: any HTTP answer means the name resolves and something answers
// there. Nothing is published and nothing pulled.
void CheckService(Report& r, const std::string& what, const std::string& key,
                  const std::string& url) {
  const std::string fix = fmt::format("set {} to your service's address", key);
  if (url.empty()) {
    r.warn(what, fmt::format("enabled, but {} is not set", key), fix);
    return;
  }
  const std::string shown = ShownURL(url);
  if (std::string host = URLHost(url); host == "invalid" || host.ends_with(".invalid")) {
    r.warn(what, fmt::format("{} is a placeholder that never resolves", shown), fix);
    return;
  }
  fetcher::HttpRequest req;
  req.url = shown;
  req.timeout = kHTTPTimeout;
  req.body_limit = 1;
  auto resp = fetcher::Exchange(req);
  if (!resp) {
    r.warn(what, fmt::format("{}: {}", shown, resp.error().error.error.message()),
           fmt::format("check {} and the network", key));
    return;
  }
  r.pass(what, fmt::format("{} answers (HTTP {})", shown, resp->status));
}

}  // namespace

void CheckServices(Report& r, const config::Config& cfg) {
  if (cfg.Relay.Enabled) CheckService(r, "Relay", "relay.endpoint", cfg.Relay.Endpoint);
  if (cfg.Blog.Enabled) CheckService(r, "Blog", "blog.api_url", cfg.Blog.APIURL);
  if (cfg.Podcast.Enabled) CheckService(r, "Podcast", "podcast.api_url", cfg.Podcast.APIURL);
  if (cfg.IMA.Enabled) {
    if (cfg.IMA.ClientID.empty() || cfg.IMA.APIKey.empty()) {
      r.warn("IMA", "enabled, but without client_id and api_key nothing is sent",
             "set ima.client_id and ima.api_key");
    } else {
      CheckService(r, "IMA", "ima.api_url", cfg.IMA.APIURL);
    }
  }
}

}  // namespace darv::app
