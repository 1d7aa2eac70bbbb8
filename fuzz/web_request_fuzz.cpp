// Raw bytes from a browser (or anyone who can reach the port), parsed as
// the console's sessions parse them and answered by the router over a small
// state directory and an in-memory archive. The archive must only ever be
// asked for paths inside its base, and no answer header may carry a line
// break.
#include <unistd.h>

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http.hpp>

#include "base/files.h"
#include "base/path.h"
#include "config/config.h"
#include "support.h"
#include "web/request.h"
#include "web/server.h"

namespace {

using namespace darv;
namespace http = boost::beast::http;

constexpr const char* kBase = "/srv/archive";

// An archive that needs no network. Its checks run inside the server's own calls, so a request
// that leads to a wrong path aborts at the call that asked for it.
class FakeArchive : public web::ArchiveSource {
 public:
  base::Status Connect() override { return {}; }
  bool Connected() override { return true; }
  base::Result<std::vector<ssh::DirEntry>> ListDir(const std::string& base,
                                                   const std::string& path) override {
    DARV_FUZZ_CHECK(base == kBase);
    Asked(path);
    // The file name holds a space and quotes, so whatever renders the listing meets characters
    // that need escaping.
    return std::vector<ssh::DirEntry>{{"2025", true, 4096, "2025-04-20 18:31"},
                                      {"a \"b\".md", false, 12, "2025-04-20 18:31"}};
  }
  base::Status ReadFile(const std::string& base, const std::string& path,
                        const ssh::FileSink& sink) override {
    DARV_FUZZ_CHECK(base == kBase);
    Asked(path);
    // Gives requests a way to reach the server's handling of a failed read.
    if (path.ends_with("missing.md")) return base::Fail("cat: no such file");
    const std::string text = "---\ncontent_hash: 0123\n---\n\nhello\n";
    // A sink that declines the size gets no data, and the read still counts as a success.
    if (!sink.Size(static_cast<int64_t>(text.size()))) return {};
    (void)sink.Data(text);
    return {};
  }

 private:
  static void Asked(const std::string& path) {
    // Dot segments are checked as well: "/srv/archive/../x" begins with the base as text and yet
    // leaves it.
    DARV_FUZZ_CHECK(base::PathWithin(kBase, path));
    DARV_FUZZ_CHECK(path.find("/../") == std::string::npos && !path.ends_with("/.."));
  }
};

// Built on the first input and kept for the whole run, so a change that one request makes to the
// server or its state directory is still there for later inputs.
web::Server& TheServer() {
  static web::Server* server = [] {
    const std::string& dir = fuzz::ScratchDir();
    const auto state = config::StateDir::At(dir);
    (void)base::WriteWholeFile(state.LogPath(),
                               "2025/04/20 18:31:36 [INFO] Synced & Archived (text): x\n"
                               "2025/04/20 18:31:37 [ERROR] Sync failed (text): eof\n"
                               "panic: not ours\n",
                               0600);
    (void)base::WriteWholeFile(state.PidPath(), std::to_string(getpid()) + "\n", 0600);
    (void)base::WriteWholeFile(
        state.HistoryPath(),
        "{\"id\":\"20250420183136_abcd1234\",\"content\":\"hello\",\"type\":\"text\","
        "\"timestamp\":\"2025-04-20T18:31:36+08:00\",\"nas_path\":\"/srv/archive/x.md\"}\n",
        0600);
    (void)base::MakeDirs(state.OutboxDir(), 0700);
    config::Config cfg;
    cfg.SSH.BasePath = kBase;
    return new web::Server(cfg, "127.0.0.1:0", state, std::make_unique<FakeArchive>());
  }();
  return *server;
}

bool HasLineBreak(boost::beast::string_view s) {
  for (char c : s) {
    // NUL counts as a break here too; the view carries its length, so the loop sees past it.
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  web::Server& server = TheServer();

  http::request_parser<http::string_body> parser;
  // Lets one put call go on from the header into the body instead of stopping between them.
  parser.eager(true);
  // Input over either limit sets ec and is dropped below without reaching the router.
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  boost::beast::error_code ec;
  boost::asio::const_buffer buf(data, size);
  while (!ec && !parser.is_done()) {
    // put returns how many bytes it used; the rest is offered again on the next pass.
    const size_t n = parser.put(buf, ec);
    buf += n;
    if (ec == http::error::need_more) {
      // The whole input is all there is: the peer closed after it.
      ec = {};
      parser.put_eof(ec);
      break;
    }
    // No error and no progress would otherwise repeat for ever.
    if (n == 0) break;
  }
  // Only a complete request goes to the router; a body shorter than its declared length ends here.
  if (ec || !parser.is_done()) return 0;
  const web::Request& req = parser.get();

  web::Response res = server.handleRequest(req);
  const unsigned code = res.result_int();
  DARV_FUZZ_CHECK(code >= 200 && code < 600);
  for (const auto& field : res) {
    DARV_FUZZ_CHECK(!HasLineBreak(field.name_string()));
    DARV_FUZZ_CHECK(!HasLineBreak(field.value()));
  }
  return 0;
}
