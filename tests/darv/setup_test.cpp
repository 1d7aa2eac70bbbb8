// "darv check" and "darv init", run as a user would: the real binary with a
// temporary HOME, against a private sshd and an Xvfb display, with each
// fault of a first setup put in place.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace darv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunResult;

using Env = std::map<std::string, std::optional<std::string>>;

// Whether out has a line that starts with `start`, and when `fix` is not
// empty, whether the indented lines under it contain `fix`.
::testing::AssertionResult HasLine(const std::string& out, const std::string& start,
                                   const std::string& fix = "") {
  size_t at = out.starts_with(start) ? 0 : out.find("\n" + start);
  if (at == std::string::npos) {
    return ::testing::AssertionFailure() << "no line starts with \"" << start << "\" in:\n" << out;
  }
  if (fix.empty()) return ::testing::AssertionSuccess();
  std::string under;
  for (size_t line = out.find('\n', at + 1);
       line != std::string::npos && out.compare(line + 1, 4, "    ") == 0;
       line = out.find('\n', line + 1)) {
    under += out.substr(line + 5, out.find('\n', line + 1) - line - 5) + "\n";
  }
  if (under.find(fix) == std::string::npos) {
    return ::testing::AssertionFailure()
           << "under \"" << start << "\" stands \"" << under << "\", without \"" << fix << "\"";
  }
  return ::testing::AssertionSuccess();
}

// "type base64" of the public key beside a private key file.
std::string PublicKeyOf(const std::string& private_key) {
  std::string pub = testing::ReadFileOrEmpty(private_key + ".pub");
  return pub.substr(0, pub.rfind(' '));
}

class SetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sshd_ = new testing::Sshd();
    xvfb_ = new testing::Xvfb();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete xvfb_;
  }

  // The program with this test's HOME and display (env may change both).
  RunResult Darv(std::vector<std::string> args, const Env& env = {}) {
    args.insert(args.begin(), testing::DarvBinary());
    Env full = {{"HOME", home_.path()}, {"DISPLAY", xvfb_->display()}, {"WAYLAND_DISPLAY", {}}};
    for (const auto& [k, v] : env) full[k] = v;
    return testing::Run(args, 60s, full);
  }
  // check, with the console's address on a port nobody uses.
  RunResult Check(const Env& env = {}) {
    return Darv({"check", "--web", "127.0.0.1:" + std::to_string(console_port_)}, env);
  }
  std::string KnownHosts() const { return home_.file(".darv/known_hosts"); }
  std::string HostLine() const {
    return "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " + sshd_->host_public_key() + "\n";
  }
  // The remote base path of this test (absolute: a "~" in config.json
  // stands for the local home).
  std::string Base() const {
    return sshd_->home() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // A config.json for the test server.
  std::string SshConfig(const std::string& extra_sections = "") const {
    const std::string base = Base();
    return R"({"ssh": {"host": "127.0.0.1", "port": ")" + std::to_string(sshd_->port()) +
           R"(", "user": ")" + sshd_->user() + R"(", "key_path": ")" + sshd_->key_path() +
           R"(", "base_path": ")" + base + "\"}" + extra_sections + "}";
  }
  void Configure(const std::string& json) { home_.Write(".darv/config.json", json); }
  void Trust() { home_.Write(".darv/known_hosts", HostLine(), 0600); }

  static testing::Sshd* sshd_;
  static testing::Xvfb* xvfb_;
  testing::TempDir home_;
  const int console_port_ = testing::FreePort();
};
testing::Sshd* SetupTest::sshd_ = nullptr;
testing::Xvfb* SetupTest::xvfb_ = nullptr;

TEST_F(SetupTest, CheckPassesOnAWorkingSetupAndChangesNothing) {
  Configure(SshConfig());
  Trust();
  const auto before = fs::last_write_time(KnownHosts());
  auto r = Check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& line : std::vector<std::string>{
           "✓ Configuration: " + home_.file(".darv/config.json"),
           "✓ Key file: " + sshd_->key_path(),
           "✓ Host: 127.0.0.1:" + std::to_string(sshd_->port()) + " answers",
           "✓ Host key: ssh-ed25519 SHA256:", "✓ Login: " + sshd_->user() + "@127.0.0.1",
           "✓ Base path: " + Base() + " can be created (in " + sshd_->home() + ")",
           std::string("✓ Remote commands: all found"), "✓ Clipboard: x11 on " + xvfb_->display(),
           std::string("! Daemon: not running (no PID file)"), std::string("✓ Outbox: empty"),
           std::string("✓ Text in images: eng+chi_sim (installed: chi_sim, eng)"),
           "✓ Web console: 127.0.0.1:" + std::to_string(console_port_) + " is free"}) {
    EXPECT_TRUE(HasLine(r.out, line));
  }
  EXPECT_TRUE(r.out.ends_with("\nReady to archive (1 warning).\n")) << r.out;
  // The base path was probed, not made.
  EXPECT_FALSE(fs::exists(Base()));
  EXPECT_EQ(fs::last_write_time(KnownHosts()), before);
}

// One fault at a time; the line that names it, the fix under it, and the
// exit status that tells whether archiving can work.
TEST_F(SetupTest, CheckNamesEachFaultAndItsFix) {
  struct Fault {
    const char* name;
    std::function<void(std::string& config, Env& env)> make;
    std::string line;  // the start of the line that names the fault
    std::string fix;   // part of the line under it
    int status;
  };
  auto replace = [](std::string& s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
  };
  const std::string port = std::to_string(sshd_->port());
  const std::string closed = std::to_string(console_port_);
  const std::string user = sshd_->user();
  const std::string key = sshd_->key_path();
  const std::vector<Fault> faults = {
      {"no configuration", [](std::string& c, Env&) { c.clear(); },
       "✗ Configuration: config file not found: " + home_.file(".darv/config.json"), "darv init",
       1},
      {"port as a number",
       [&](std::string& c, Env&) { replace(c, "\"port\": \"", "\"port\": 1, \"x\": \""); },
       "✗ Configuration: failed to parse config file: json: cannot unmarshal number into config "
       "field ssh.port of type string",
       "man darv", 1},
      // A mistyped setting is ignored as the file is read; said here, it
      // does not let a password through unnoticed.
      {"mistyped setting",
       [&](std::string& c, Env&) {
         replace(c, "{\"ssh\"", "{\"clipboard\": {\"exclude_word\": [\"password\"]}, \"ssh\"");
       },
       "! Configuration: unknown key ignored: clipboard.exclude_word (did you mean exclude_words?)",
       "correct or remove it", 0},
      {"no host", [&](std::string& c, Env&) { replace(c, "127.0.0.1", ""); },
       "✗ Configuration: ssh.host is not set", "darv init --force", 1},
      {"wrong port",
       [&](std::string& c, Env&) { replace(c, "\"" + port + "\"", "\"" + closed + "\""); },
       "✗ Host: 127.0.0.1:" + closed + ": failed to dial: dial tcp 127.0.0.1:" + closed +
           ": connect: connection refused",
       "check ssh.host and ssh.port", 1},
      {"unknown user",
       [&](std::string& c, Env&) { replace(c, "\"" + user + "\"", "\"darv-no-such-user\""); },
       "✗ Login: darv-no-such-user@127.0.0.1: ", "check ssh.user", 1},
      {"wrong key",
       [&](std::string& c, Env&) { replace(c, key, sshd_->MakeUserKey("stranger", "")); },
       "✗ Login: " + user + "@127.0.0.1: ", "check ssh.user", 1},
      {"key with a passphrase",
       [&](std::string& c, Env&) { replace(c, key, sshd_->MakeUserKey("locked", "secret words")); },
       "✗ Key file: " + sshd_->dir() +
           "/locked: unable to parse private key: ssh: this private key is passphrase protected",
       "ssh-keygen -p -N ''", 1},
      {"no key file", [&](std::string& c, Env&) { replace(c, key, home_.file(".ssh/id_ed25519")); },
       "✗ Key file: " + home_.file(".ssh/id_ed25519") + ": no such file or directory",
       "ssh-keygen -t ed25519", 1},
      {"changed host key",
       [&](std::string&, Env&) {
         home_.Write(
             ".darv/known_hosts",
             "[127.0.0.1]:" + port + " " + PublicKeyOf(sshd_->MakeUserKey("impostor", "")) + "\n",
             0600);
       },
       "✗ Host key: CHANGED: the host shows ssh-ed25519 SHA256:",
       "someone may be intercepting the connection", 1},
      {"host missing from known_hosts",
       [&](std::string&, Env&) {
         home_.Write(".darv/known_hosts", "nas.local " + sshd_->host_public_key() + "\n", 0600);
       },
       "✗ Host key: ssh-ed25519 SHA256:", "compare it with the host's own", 1},
      {"new host key", [&](std::string&, Env&) { fs::remove(KnownHosts()); },
       "! Host key: ssh-ed25519 SHA256:", "compare it with the host's own", 0},
      // sysfs refuses new files to every user, root included.
      {"read-only base path",
       [&](std::string& c, Env&) { replace(c, Base(), "/sys/darv_archive"); },
       "✗ Base path: /sys/darv_archive: cannot write in /sys: Permission denied",
       "set ssh.base_path", 1},
      {"no display",
       [](std::string&, Env& env) {
         env["DISPLAY"] = std::nullopt;
         env["WAYLAND_DISPLAY"] = std::nullopt;
       },
       "✗ Clipboard: no display: neither DISPLAY nor WAYLAND_DISPLAY is set",
       "import-environment DISPLAY", 1},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    std::string config = SshConfig();
    Env env;
    Trust();
    f.make(config, env);
    if (config.empty()) {
      fs::remove(home_.file(".darv/config.json"));
    } else {
      Configure(config);
    }
    const std::string known_hosts = testing::ReadFileOrEmpty(KnownHosts());
    auto r = Check(env);
    EXPECT_EQ(r.status, f.status) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, f.line, f.fix));
    EXPECT_EQ(testing::ReadFileOrEmpty(KnownHosts()), known_hosts);
  }
}

// The services are asked whether they answer, with nothing that could
// publish, pull or authenticate, and no secret reaches the output.
TEST_F(SetupTest, CheckSendsAndPrintsNoSecrets) {
  testing::HttpServer service([](const testing::HttpRequest&) {
    return testing::HttpResponse{.status = 404, .body = "no such page"};
  });
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  Trust();
  Configure(SshConfig(R"(, "relay": {"enabled": true, "endpoint": ")" + service.url() +
                      R"(/relay", "secret": "relay-secret-1"},
      "blog": {"enabled": true, "api_url": "http://ann:blog-password-2@127.0.0.1:)" +
                      std::to_string(service.port()) + R"(/blog?token=blog-token-3#frag"},
      "podcast": {"enabled": true},
      "ima": {"enabled": true, "api_url": ")" +
                      closed + R"(", "client_id": "ima-client-4", "api_key": "ima-key-5"})"));
  auto r = Check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "✓ Relay: " + service.url() + "/relay answers (HTTP 404)"));
  EXPECT_TRUE(HasLine(r.out, "✓ Blog: " + service.url() + "/blog answers (HTTP 404)"));
  EXPECT_TRUE(
      HasLine(r.out, "! Podcast: https://publish.darv.invalid is a placeholder that never resolves",
              "set podcast.api_url"));
  EXPECT_TRUE(HasLine(r.out, "! IMA: " + closed + ": ", "check ima.api_url"));
  for (const char* secret :
       {"relay-secret-1", "blog-password-2", "blog-token-3", "ima-client-4", "ima-key-5"}) {
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;
  }
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_TRUE(req.target == "/relay" || req.target == "/blog") << req.target;
    EXPECT_FALSE(req.HasHeader("X-Auth-Key"));
    EXPECT_FALSE(req.HasHeader("Authorization"));
  }
}

TEST_F(SetupTest, CheckReportsTheDaemonTheOutboxAndTheConsole) {
  Configure(SshConfig());
  Trust();
  // A darv process serving the console stands in for the daemon: both are
  // the program itself, which is what the checks look for.
  testing::Process console(
      {.argv = {testing::DarvBinary(), "web", "127.0.0.1:" + std::to_string(console_port_)},
       .env = {{"HOME", home_.path()}}});
  ASSERT_TRUE(testing::WaitFor([&] { return testing::PortOpen(console_port_); }, 10s));
  home_.Write(".darv/darv.pid", std::to_string(console.pid()) + "\n");
  home_.Write(".darv/outbox/00000000000000000001_aaaaaaaa.json", "{}");
  home_.Write(".darv/outbox/00000000000000000002_bbbbbbbb.json", "{}");
  const std::string pid = std::to_string(console.pid());
  auto r = Check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "✓ Daemon: running (PID " + pid + ", up "));
  EXPECT_TRUE(HasLine(r.out, "! Outbox: 2 items waiting for the archive host"));
  EXPECT_TRUE(HasLine(r.out, "✓ Web console: 127.0.0.1:" + std::to_string(console_port_) +
                                 " is in use by darv (PID " + pid + ")"));

  // Another program on the console's port, and a PID file that names it.
  testing::HttpServer other([](const testing::HttpRequest&) { return testing::HttpResponse{}; });
  testing::Process sleeper({.argv = {"/bin/sleep", "30"}});
  home_.Write(".darv/darv.pid", std::to_string(sleeper.pid()));
  r = Darv({"check", "--web", "127.0.0.1:" + std::to_string(other.port())});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(
      r.out, "! Daemon: not running (PID " + std::to_string(sleeper.pid()) + " is now sleep)",
      "systemctl --user enable --now darv"));
  EXPECT_TRUE(HasLine(r.out,
                      "! Web console: 127.0.0.1:" + std::to_string(other.port()) +
                          " is in use by setup_test (PID " + std::to_string(::getpid()) + ")",
                      "darv web 127.0.0.1:PORT"));
  EXPECT_EQ(testing::ReadFileOrEmpty(home_.file(".darv/darv.pid")), std::to_string(sleeper.pid()));
}

TEST_F(SetupTest, InitWritesTheConfigurationFromFlagsAndKeepsAnExistingOne) {
  const std::string port = std::to_string(sshd_->port());
  // Without a terminal the host is needed; nothing is written without it.
  auto r = Darv({"init"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--host is needed"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home_.file(".darv")));

  r = Darv({"init", "--host", "127.0.0.1", "--port", port, "--user=" + sshd_->user(), "--key",
            sshd_->key_path(), "--base-path", Base()});
  // A new host key is only a warning: the daemon trusts it on first connect.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "✓ Configuration: wrote " + home_.file(".darv/config.json")));
  // What the daemon will leave out, before the first copy seems lost.
  EXPECT_TRUE(HasLine(r.out, "  min_length 100: a text of fewer bytes is skipped")) << r.out;
  EXPECT_TRUE(
      HasLine(r.out, "  exclude_words (none): a text that contains one of them is skipped"));
  EXPECT_TRUE(HasLine(r.out, "The archive host 127.0.0.1:" + port + " shows this key:"));
  EXPECT_TRUE(HasLine(r.out, "! Host key: not trusted", "darv init --accept-host-key"));
  EXPECT_TRUE(HasLine(r.out, "✓ Login: "));
  EXPECT_FALSE(fs::exists(KnownHosts()));
  struct stat st {};
  ASSERT_EQ(::stat(home_.file(".darv/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home_.file(".darv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto cfg = config::Load(config::StateDir::ForHome(home_.path()));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->SSH.Host, "127.0.0.1");
  EXPECT_EQ(cfg->SSH.Port, port);
  EXPECT_EQ(cfg->SSH.User, sshd_->user());
  EXPECT_EQ(cfg->SSH.KeyPath, sshd_->key_path());
  EXPECT_EQ(cfg->SSH.BasePath, Base());

  // Settings for an existing file need --force; without settings the file
  // stays and the host key is offered: here, trusted as told.
  const std::string written = home_.Read(".darv/config.json");
  r = Darv({"init", "--host", "nas.local"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(
      r.out, "✗ Configuration: " + home_.file(".darv/config.json") + " exists; it is left as it is",
      "darv init --force"));
  EXPECT_EQ(home_.Read(".darv/config.json"), written);
  r = Darv({"init", "--accept-host-key"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "✓ Host key: SHA256:"));
  EXPECT_EQ(home_.Read(".darv/config.json"), written);
  EXPECT_EQ(testing::ReadFileOrEmpty(KnownHosts()), HostLine());

  // --force replaces it; the defaults fill what the flags leave open.
  const std::string closed = std::to_string(console_port_);
  home_.Write(".ssh/id_ecdsa", "not read by init");
  r = Darv({"init", "--force", "--host", "127.0.0.1", "--port", closed});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(r.out, "✓ Configuration: wrote "));
  EXPECT_TRUE(HasLine(r.out, "✗ Host: 127.0.0.1:" + closed + ": failed to dial: "));
  const passwd* pw = ::getpwuid(::getuid());
  EXPECT_EQ(home_.Read(".darv/config.json"), R"({
  "ssh": {
    "host": "127.0.0.1",
    "port": ")" + closed + R"(",
    "user": ")" + pw->pw_name + R"(",
    "key_path": "~/.ssh/id_ecdsa"
  }
}
)");
}

TEST_F(SetupTest, InitAsksAtATerminalAndTrustsTheKeyWhenTold) {
  const std::string typed = "\n127.0.0.1\n" + std::to_string(sshd_->port()) + "\n\n" +
                            sshd_->key_path() + "\n" + Base() + "\nyes\n";
  auto r = testing::RunOnTerminal({testing::DarvBinary(), "init", "--web-is-not-an-option"}, "",
                                  30s, {{"HOME", home_.path()}, {"DISPLAY", xvfb_->display()}});
  EXPECT_EQ(r.status, 2) << r.out;

  r = testing::RunOnTerminal({testing::DarvBinary(), "init"}, typed, 60s,
                             {{"HOME", home_.path()}, {"DISPLAY", xvfb_->display()}});
  EXPECT_EQ(r.status, 0) << r.out;
  // An empty answer to the host is asked again; the others take defaults.
  size_t first = r.out.find("Archive host (your NAS's name or address): ");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Archive host (your NAS's name or address): ", first + 1),
            std::string::npos);
  const passwd* pw = ::getpwuid(::getuid());
  EXPECT_NE(r.out.find("Login user on the host [" + std::string(pw->pw_name) + "]: "),
            std::string::npos);
  EXPECT_NE(r.out.find("Trust this key? (yes/no) [no]: "), std::string::npos);
  EXPECT_NE(r.out.find("✓ Host key: SHA256:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nReady to archive"), std::string::npos) << r.out;
  EXPECT_EQ(testing::ReadFileOrEmpty(KnownHosts()), HostLine());
  auto cfg = config::Load(config::StateDir::ForHome(home_.path()));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->SSH.User, pw->pw_name);
  EXPECT_EQ(cfg->SSH.BasePath, Base());
}

}  // namespace
}  // namespace darv
