// The client against a real OpenSSH server on loopback: host-key trust,
// key errors, reconnects, a peer that stops answering, remote file commands
// with hostile paths and time bounds, and the archive layout with its
// deduplication, item by item and in batches.
#include "ssh/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/time.h"
#include "ssh/internal.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"

namespace darv::ssh {
namespace {

namespace fs = std::filesystem;
using darv::testing::ReadFileOrEmpty;
using darv::testing::Sshd;
using darv::testing::TcpRelay;
using darv::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSecond = 1000000000LL;
// 2024-05-01 13:45:01 UTC.
const base::Time kMay1{1714571101LL * kSecond, 0};

base::Time At(int64_t unix_seconds, int offset = 0) {
  return base::Time{unix_seconds * kSecond, offset};
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As in darv: a write to a peer that went away is an error, not the end
    // of the process.
    ::signal(SIGPIPE, SIG_IGN);
    shared_ = new Sshd();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  std::string KnownHosts() const { return local_home_.path() + "/.darv/known_hosts"; }
  // A base path unique to the test, under the remote home.
  std::string Base() const {
    return std::string("~/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // The local file behind a remote "~/..." path (the server runs here).
  static std::string Local(const Sshd& s, const std::string& remote) {
    return s.home() + remote.substr(1);
  }

  static Sshd* shared_;
  TempDir local_home_;
  testing::LogCapture log_;
};
Sshd* ClientTest::shared_ = nullptr;

TEST_F(ClientTest, TrustOnFirstUseThenStrictVerification) {
  Sshd& s = *shared_;
  {
    Client c(s.ClientConfig(KnownHosts()));
    EXPECT_FALSE(c.Connected());
    ASSERT_TRUE(c.Connect());
    EXPECT_TRUE(c.Connected());
    EXPECT_TRUE(c.Disconnect());
    EXPECT_FALSE(c.Connected());
    EXPECT_TRUE(c.Disconnect());  // a second one is harmless
  }
  const std::string want =
      "[127.0.0.1]:" + std::to_string(s.port()) + " " + s.host_public_key() + "\n";
  EXPECT_EQ(ReadFileOrEmpty(KnownHosts()), want);
  struct stat st {};
  ASSERT_EQ(stat(KnownHosts().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((local_home_.path() + "/.darv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(log_.Count("[INFO] Added host key for 127.0.0.1:" + std::to_string(s.port()) +
                       " to known_hosts"),
            1);
  EXPECT_EQ(
      log_.Count("[INFO] Connecting to " + s.user() + "@127.0.0.1:" + std::to_string(s.port())), 1);
  EXPECT_EQ(log_.Count("[INFO] Remote home directory: " + s.home()), 1);
  EXPECT_EQ(log_.Count("[INFO] SSH connection established"), 1);

  // Later connects verify against the recorded line and add nothing.
  Client again(s.ClientConfig(KnownHosts()));
  ASSERT_TRUE(again.Connect());
  EXPECT_EQ(ReadFileOrEmpty(KnownHosts()), want);
  EXPECT_EQ(log_.Count("Added host key"), 1);
}

TEST_F(ClientTest, UntrustedHostKeysAndDamagedKnownHostsAreRefused) {
  Sshd& s = *shared_;
  fs::create_directories(local_home_.path() + "/.darv");
  std::string other = s.MakeUserKey("not_the_host_" + std::to_string(getpid()), "");
  std::string other_pub = ReadFileOrEmpty(other + ".pub");
  other_pub = other_pub.substr(0, other_pub.rfind(' '));
  const std::string addr = "[127.0.0.1]:" + std::to_string(s.port());
  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {addr + " " + other_pub + "\n",
       "failed to create SSH connection: ssh: handshake failed: knownhosts: key mismatch"},
      {"nas.local " + s.host_public_key() + "\n",
       "failed to create SSH connection: ssh: handshake failed: knownhosts: key is unknown"},
      {addr + " " + s.host_public_key() + "\nthis is not a known_hosts line\n",
       "failed to create known_hosts callback: knownhosts: " + KnownHosts() +
           ":2: illegal base64 key data"},
      {std::string("\x89PNG\r\n\x1a\n\x00\x01", 10),
       "failed to create known_hosts callback: knownhosts: " + KnownHosts() +
           ":1: missing host pattern or key"},
  };
  for (const auto& c : cases) {
    { std::ofstream(KnownHosts(), std::ios::binary | std::ios::trunc) << c.file; }
    Client client(s.ClientConfig(KnownHosts()));
    auto st = client.Connect();
    ASSERT_FALSE(st) << c.file;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(ReadFileOrEmpty(KnownHosts()), c.file);
  }
}

TEST_F(ClientTest, KeyFileErrors) {
  Sshd& s = *shared_;
  TempDir keys;
  std::string encrypted = s.MakeUserKey("enc_" + std::to_string(getpid()), "secret words");
  keys.Write("binary", std::string("\x00\xff\x10garbage\x00", 11));
  keys.Write("truncated", ReadFileOrEmpty(s.key_path()).substr(0, 120));
  std::string huge = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  huge += std::string(3 << 20, 'A');
  keys.Write("huge", huge);
  struct Case {
    std::string path;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {keys.file("missing"), "unable to read private key: open " + keys.file("missing")},
      {keys.path(), "unable to read private key: "},
      {encrypted, "unable to parse private key: ssh: this private key is passphrase protected"},
      {keys.file("binary"), "unable to parse private key: ssh: no key found"},
      {keys.file("truncated"), "unable to parse private key: "},
      {keys.file("huge"), "unable to parse private key: ssh: key file too large"},
  };
  for (const auto& c : cases) {
    Config cfg = s.ClientConfig(KnownHosts());
    cfg.KeyPath = c.path;
    Client client(cfg);
    auto st = client.Connect();
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message().rfind(c.error_prefix, 0), 0u) << st.error().message();
  }
  // A well-formed key the host does not accept fails the handshake.
  Config cfg = s.ClientConfig(KnownHosts());
  cfg.KeyPath = s.MakeUserKey("stranger_" + std::to_string(getpid()), "");
  auto st = Client(cfg).Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to create SSH connection: ", 0), 0u)
      << st.error().message();
  EXPECT_FALSE(fs::exists(local_home_.path() + "/.darv/x"));
}

TEST_F(ClientTest, KnownHostsWithoutAHomeFails) {
  TempDir tmp;
  tmp.Write("file", "x");
  struct Case {
    std::string known_hosts;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      // The home directory was unknown at start: nowhere to keep host keys.
      {"", "failed to get home directory: $HOME is not defined"},
      {tmp.file("file/.darv/known_hosts"), "failed to create .darv directory: "},
  };
  for (const auto& c : cases) {
    Config cfg = shared_->ClientConfig(c.known_hosts);
    auto st = Client(cfg).Connect();
    ASSERT_FALSE(st) << c.known_hosts;
    EXPECT_EQ(st.error().message().rfind(c.error_prefix, 0), 0u) << st.error().message();
  }
}

TEST_F(ClientTest, PemKeysWork) {
  // The fixture's server accepts one key; a second server accepts a PEM one.
  TempDir tmp;
  auto r = darv::testing::Run(
      {"ssh-keygen", "-q", "-t", "ecdsa", "-m", "PEM", "-N", "", "-f", tmp.file("pem_key")});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(ReadFileOrEmpty(tmp.file("pem_key")).find("BEGIN EC PRIVATE KEY"), std::string::npos);
  Sshd s;
  std::ofstream(s.dir() + "/authorized_keys", std::ios::app)
      << ReadFileOrEmpty(tmp.file("pem_key.pub"));
  Config cfg = s.ClientConfig(KnownHosts());
  cfg.KeyPath = tmp.file("pem_key");
  Client c(cfg);
  ASSERT_TRUE(c.Connect());
  auto home = c.ReadFile("/dev/null");
  EXPECT_TRUE(home);
}

TEST_F(ClientTest, DialFailures) {
  Config cfg = shared_->ClientConfig(KnownHosts());
  cfg.Port = std::to_string(darv::testing::FreePort());
  Client c(cfg);
  auto st = c.Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to dial: dial tcp 127.0.0.1:" + cfg.Port + ": connect: connection refused");
  auto w = c.WriteFile("~/x", "y");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("reconnect failed: failed to dial: ", 0), 0u);
  c.ForceReset();  // never connected: nothing to do
  EXPECT_TRUE(c.Disconnect());
  EXPECT_FALSE(log_.Count("reconnecting") > 0);
}

TEST_F(ClientTest, HostilePathsReachTheShellAsOneWord) {
  Sshd& s = *shared_;
  Client c(s.ClientConfig(KnownHosts()));
  ASSERT_TRUE(c.Connect());
  const std::string dir = Base() + "/it's a $HOME;*`touch pwned`";
  ASSERT_TRUE(c.MkdirAll(dir));
  ASSERT_TRUE(c.MkdirAll(dir));  // exists already: fine
  const std::vector<std::string> names = {"plain.md", "two  spaces", "semi;colon", "$(id)",
                                          "star*",    "quote'\"",    "`id`"};
  for (const auto& n : names) {
    ASSERT_TRUE(c.WriteFile(dir + "/" + n, "content of " + n)) << n;
    EXPECT_EQ(ReadFileOrEmpty(Local(s, dir + "/" + n)), "content of " + n);
    auto back = c.ReadFile(dir + "/" + n);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, "content of " + n);
  }
  EXPECT_FALSE(fs::exists(s.home() + "/pwned"));
  EXPECT_FALSE(fs::exists(Local(s, Base()) + "/pwned"));
  auto list = c.ListDir(dir);
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& e : *list) got.push_back(e.Name);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {
      "$(id)",      "`id`",  "plain.md",   "quote'\"",
      "semi;colon", "star*", "two  spaces"};  // names come back exactly
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Absolute paths work as well as "~/" ones.
  auto abs = c.ReadFile(Local(s, dir + "/plain.md"));
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, "content of plain.md");
}

TEST_F(ClientTest, FileCommandResultsAndErrors) {
  Sshd& s = *shared_;
  Client c(s.ClientConfig(KnownHosts()));
  ASSERT_TRUE(c.Connect());
  const std::string dir = Base();
  ASSERT_TRUE(c.MkdirAll(dir + "/sub/@eaDir"));
  ASSERT_TRUE(c.WriteFile(dir + "/.hidden", "h"));

  ASSERT_TRUE(c.WriteFile(dir + "/empty", "old content"));
  ASSERT_TRUE(c.WriteFile(dir + "/empty", ""));
  EXPECT_EQ(fs::file_size(Local(s, dir + "/empty")), 0u);

  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  std::string big;
  while (big.size() < (5 << 20)) big += bytes;  // larger than one channel window
  ASSERT_TRUE(c.WriteBinary(dir + "/blob.png", big));
  auto back = c.ReadFile(dir + "/blob.png");
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == big);

  auto missing_dir = c.WriteFile(dir + "/no/such/file", "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message().rfind("command failed: Process exited with status ", 0),
            0u)
      << missing_dir.error().message();
  EXPECT_NE(missing_dir.error().message().find("no/such/file"), std::string::npos);

  auto bad_mkdir = c.MkdirAll(dir + "/empty/child");
  ASSERT_FALSE(bad_mkdir);
  EXPECT_EQ(bad_mkdir.error().message().rfind(
                "failed to create directory: Process exited with status 1, stderr: mkdir: ", 0),
            0u)
      << bad_mkdir.error().message();

  auto no_file = c.ReadFile(dir + "/nope");
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message().rfind(
                "failed to read file: Process exited with status 1, stderr: cat: ", 0),
            0u)
      << no_file.error().message();

  auto no_dir = c.ListDir(dir + "/nope");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(),
            "failed to list directory: Process exited with status 1, stderr: " +
                Local(s, dir + "/nope") + ": No such file or directory");

  auto list = c.ListDir(dir);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& e : *list) {
    names.push_back(e.Name);
    EXPECT_EQ(e.ModTime.size(), 16u) << e.ModTime;
    if (e.Name == "sub") {
      EXPECT_TRUE(e.IsDir);
    }
    if (e.Name == "blob.png") {
      EXPECT_EQ(e.Size, static_cast<int64_t>(big.size()));
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blob.png", "empty", "sub"}));
  auto sub = c.ListDir(dir + "/sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->empty());  // only @eaDir, which is hidden

  auto file = c.ListDir(dir + "/empty");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ((*file)[0].Name, s.home() + dir.substr(1) + "/empty");
  // OpenSSH answers the keepalive request with a failure: that is alive.
  EXPECT_EQ(log_.Count("reconnecting"), 0);
  EXPECT_EQ(log_.Count("[INFO] SSH connection established"), 1);
}

TEST_F(ClientTest, ReconnectsAfterTheServerRestarts) {
  Sshd s;
  Client c(s.ClientConfig(KnownHosts()));
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.WriteFile("~/a", "1"));
  s.Stop();
  auto down = c.WriteFile("~/b", "2");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "reconnect failed: failed to dial: dial tcp 127.0.0.1:" +
                                        std::to_string(s.port()) + ": connect: connection refused");
  EXPECT_EQ(log_.Count("[WARN] SSH connection lost, reconnecting..."), 1);
  EXPECT_FALSE(c.Connected());
  s.Start();
  ASSERT_TRUE(c.WriteFile("~/b", "2"));
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(log_.Count("[WARN] SSH connection lost, reconnecting..."),
            1);  // none after a failed connect

  // Restart between two operations: the probe notices, one warning, same call succeeds.
  s.Stop();
  s.Start();
  auto read = c.ReadFile("~/b");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "2");
  EXPECT_EQ(log_.Count("[WARN] SSH connection lost, reconnecting..."), 2);
  EXPECT_EQ(log_.Count("[INFO] SSH connection established"), 3);
  // The home directory was learned once and survives reconnects.
  EXPECT_EQ(log_.Count("[INFO] Remote home directory:"), 1);

  // After a reset the next operation connects without a probe or warning.
  c.ForceReset();
  EXPECT_FALSE(c.Connected());
  ASSERT_TRUE(c.ReadFile("~/a"));
  EXPECT_EQ(log_.Count("[WARN] SSH connection lost, reconnecting..."), 2);
  EXPECT_EQ(log_.Count("[INFO] SSH connection established"), 4);
}

TEST_F(ClientTest, PeerThatStopsAnsweringIsGivenUpAfterFiveSeconds) {
  Sshd& s = *shared_;
  TcpRelay relay(s.port());
  Config cfg = s.ClientConfig(KnownHosts());
  cfg.Port = std::to_string(relay.port());
  Client c(cfg);
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.MkdirAll(Base()));
  relay.Freeze();
  auto t0 = Clock::now();
  auto st = c.WriteFile(Base() + "/after", "x");
  auto took = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 9.0);
  EXPECT_EQ(log_.Count("[WARN] SSH connection lost, reconnecting..."), 1);
  EXPECT_EQ(relay.connections(), 2);
}

TEST_F(ClientTest, BusyConnectionIsNotTakenForALostOne) {
  // On a slow uplink the probe's answer queues behind a full channel window
  // of upload (about 2 MB here, 8 s at 256 KB/s): longer than the probe's
  // five seconds, while the host keeps acknowledging data.
  Sshd& s = *shared_;
  TcpRelay relay(s.port());
  Config cfg = s.ClientConfig(KnownHosts());
  cfg.Port = std::to_string(relay.port());
  Client c(cfg);
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.MkdirAll(Base()));
  relay.ThrottleUpstream(256 * 1024);
  const std::string big(3 << 20, 'u');
  base::Status upload;
  std::thread writer([&] { upload = c.WriteBinary(Base() + "/big", big); });
  const std::string local = Local(s, Base()) + "/big";
  // Once the first half megabyte is through, the window is full.
  bool begun = darv::testing::WaitFor(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(Local(s, Base()), ec)) {
          if (e.is_regular_file(ec) && e.file_size(ec) >= (512u << 10)) return true;
        }
        return false;
      },
      std::chrono::seconds(20));
  auto list = c.ListDir(Base());
  writer.join();
  ASSERT_TRUE(begun);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_TRUE(upload) << upload.error().message();
  EXPECT_EQ(fs::file_size(local), big.size());
  EXPECT_EQ(log_.Count("[WARN] SSH connection lost, reconnecting..."), 0);
  EXPECT_EQ(relay.connections(), 1);
}

// The remote home is asked of /bin/sh, framed: whatever the login shell's
// start-up files print (bash reads .bashrc for commands run through sshd,
// BASH_ENV for any other) is not taken for it. A home that cannot be used
// leaves "~/" paths under /home/<user>.
TEST_F(ClientTest, RemoteHomeIsLearntPastLoginNoise) {
  const std::string fallback = "/home/" + shared_->user();
  if (fs::exists(fallback)) GTEST_SKIP() << fallback << " exists here";
  TempDir tmp;
  tmp.Write("noisy.sh", "echo 'Welcome to the NAS'\necho '3 updates available' >&2\n");
  tmp.Write(".bashrc", "echo 'Welcome to the NAS'\n");
  struct Case {
    std::string env;
    std::string log;
    std::string home;  // "" when the fallback applies
  };
  const std::vector<Case> cases = {
      {"HOME=", "[WARN] Failed to resolve remote home: /bin/sh gave \"\"", ""},
      {"HOME=" + tmp.path() + " BASH_ENV=" + tmp.file("noisy.sh"),
       "[INFO] Remote home directory: " + tmp.path() + "\n", tmp.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    Sshd s(c.env);
    Client client(s.ClientConfig(KnownHosts()));
    auto st = client.Connect();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(log_.Count(c.log), 1) << log_.Text();
    auto w = client.WriteFile("~/darv_probe", "x");
    if (c.home.empty()) {
      ASSERT_FALSE(w);
      EXPECT_NE(w.error().message().find(fallback + "/darv_probe"), std::string::npos)
          << w.error().message();
    } else {
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(ReadFileOrEmpty(c.home + "/darv_probe"), "x");
      auto back = client.ReadFile("~/darv_probe");
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, "x");  // nothing of the banner
    }
    log_.Clear();
    fs::remove(KnownHosts());  // the next server has a key of its own
  }
}

// --- reading a whole tree in bulk ------------------------------------------

TEST_F(ClientTest, TreeIsListedAndReadInBulk) {
  Sshd& s = *shared_;
  Client c(s.ClientConfig(KnownHosts()));
  ASSERT_TRUE(c.Connect());
  const std::string root = Local(s, Base());
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::map<std::string, std::string> files = {
      {"2024/05/01/134501_a.md", "text a"},
      {"2024/05/01/odd name's $(id) `x`;*.md", "odd"},
      {"-leading-dash.txt", "dash"},
      {"中文/文件.md", "中文内容"},
      {"deep/" + std::string(120, 'p') + "/" + std::string(100, 'q') + ".md", "long names"},
      {"empty.md", ""},
      {"bin.png", bytes},
      {"line\nbreak.md", "a name with a line feed"},
  };
  for (const auto& [name, data] : files) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    std::ofstream(root + "/" + name, std::ios::binary) << data;
  }
  // Left out: hidden entries (the archive's own temporary files among
  // them), Synology's thumbnails and recycle bin, symbolic links.
  for (const char* hidden : {".hidden.md", ".dir/inside.md", "2024/05/.01.0123.part",
                             "@eaDir/thumb.jpg", "2024/@eaDir/x.md", "#recycle/old.md"}) {
    fs::create_directories(fs::path(root + "/" + hidden).parent_path());
    std::ofstream(root + "/" + hidden) << "hidden";
  }
  fs::create_symlink(root + "/empty.md", root + "/link.md");

  auto listed = c.ListFiles(Base());
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, RemoteFile> by_path;
  for (const auto& f : *listed) by_path[f.Path] = f;
  ASSERT_EQ(by_path.size(), files.size());
  std::vector<std::string> paths;
  for (const auto& [name, data] : files) {
    ASSERT_TRUE(by_path.count(name)) << name;
    EXPECT_EQ(by_path[name].Size, static_cast<int64_t>(data.size())) << name;
    struct stat st {};
    ASSERT_EQ(::stat((root + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(by_path[name].MTime.starts_with(std::to_string(st.st_mtime) + "."))
        << by_path[name].MTime;
    paths.push_back(name);
  }
  paths.push_back("gone.md");
  auto read = c.ReadFiles(Base(), paths);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), paths.size());
  for (size_t i = 0; i + 1 < paths.size(); ++i) {
    ASSERT_TRUE((*read)[i].has_value()) << paths[i];
    EXPECT_TRUE(*(*read)[i] == files.at(paths[i])) << paths[i];
  }
  EXPECT_FALSE(read->back().has_value());
  EXPECT_FALSE(fs::exists(s.home() + "/x"));

  // More paths than one command may carry: several commands, every file.
  std::vector<std::string> many;
  for (int i = 0; i < 1500; ++i) {
    many.push_back("many/" + std::string(50, 'm') + "_" + std::to_string(i) + ".md");
    fs::create_directories(root + "/many");
    std::ofstream(root + "/" + many.back()) << "file " << i;
  }
  auto all = c.ReadFiles(Base(), many);
  ASSERT_TRUE(all) << all.error().message();
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE((*all)[i].has_value()) << i;
    EXPECT_EQ(*(*all)[i], "file " + std::to_string(i));
  }

  auto missing = c.ListFiles(Base() + "/no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      "failed to list files: Process exited with status 1, stderr: "))
      << missing.error().message();
  auto unread = c.ReadFiles(Base() + "/no-such-folder", {"a.md"});
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().message().starts_with("failed to read files: "))
      << unread.error().message();
}

// --- archive layout -------------------------------------------------------

TEST_F(ClientTest, TextLayoutFrontMatterAndDailyDedup) {
  Sshd& s = *shared_;
  Config cfg = s.ClientConfig(KnownHosts(), Base() + "/");  // a trailing slash changes nothing
  Client c(cfg);
  ASSERT_TRUE(c.Connect());
  const std::string text = "Hello, world! How are you?";
  auto p = c.SyncItem(text, kMay1);
  ASSERT_TRUE(p) << p.error().message();
  const std::string want = Base() + "/2024/05/01/134501_Hello_world_How_ar.md";
  EXPECT_EQ(*p, want);
  EXPECT_EQ(ReadFileOrEmpty(Local(s, want)), formatContent(text, kMay1, base::Md5Hex(text)));
  EXPECT_EQ(log_.Count("[INFO] Synced to remote: " + want), 1);

  // Same text later that day: found by its hash, nothing written.
  auto again = c.SyncItem(text, At(1714571101 + 3600));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "");
  EXPECT_EQ(log_.Count(
                "[INFO] Duplicate content skipped (hash: " + base::Md5Hex(text).substr(0, 8) + ")"),
            1);
  // One file, and its hidden claim.
  EXPECT_EQ(std::distance(fs::directory_iterator(Local(s, Base() + "/2024/05/01")),
                          fs::directory_iterator()) -
                1,
            1);

  // 23:59:59 and 00:00:01 fall into two folders; the timestamp's own zone decides.
  auto late = c.SyncItem("midnight", At(1714607999));   // 2024-05-01 23:59:59 UTC
  auto early = c.SyncItem("midnight", At(1714608001));  // 2024-05-02 00:00:01 UTC
  ASSERT_TRUE(late && early);
  EXPECT_EQ(*late, Base() + "/2024/05/01/235959_midnight.md");
  EXPECT_EQ(*early, Base() + "/2024/05/02/000001_midnight.md");
  auto zoned = c.SyncItem("zoned", At(1714607999, 3600));  // 00:59:59 on the 2nd at +01:00
  ASSERT_TRUE(zoned);
  EXPECT_EQ(*zoned, Base() + "/2024/05/02/005959_zoned.md");

  // Only a front matter's hash line counts: a text that quotes another's
  // hash line (even as a whole pasted front matter) does not hide that text.
  const std::string other = "other text";
  const std::string pasted = formatContent(other, kMay1, base::Md5Hex(other));
  for (const std::string& quoting : {"notes: content_hash: " + base::Md5Hex(other), pasted}) {
    auto q = c.SyncItem(quoting, kMay1);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_NE(*q, "") << quoting;
  }
  auto quoted = c.SyncItem(other, kMay1);
  ASSERT_TRUE(quoted) << quoted.error().message();
  EXPECT_EQ(*quoted, Base() + "/2024/05/01/134501_other_text.md");
  auto again_other = c.SyncItem(other, kMay1);
  ASSERT_TRUE(again_other);
  EXPECT_EQ(*again_other, "");

  // Prefix length: 5 code points.
  cfg.FilenamePrefixLength = 5;
  Client short_prefix(cfg);
  auto sp = short_prefix.SyncItem("你好世界和平万岁", kMay1);
  ASSERT_TRUE(sp);
  EXPECT_EQ(*sp, Base() + "/2024/05/01/134501_你好世界和.md");
}

TEST_F(ClientTest, SameSecondSamePrefixNeverOverwrites) {
  Sshd& s = *shared_;
  Config cfg = s.ClientConfig(KnownHosts(), Base());
  cfg.FilenamePrefixLength = 4;
  Client c(cfg);
  const std::string day = Base() + "/2024/05/01/";
  // A file of the same name that is not ours at all stays as it is.
  fs::create_directories(Local(s, day));
  std::ofstream(Local(s, day + "134501_Same.md")) << "foreign";
  std::vector<std::string> paths;
  for (const char* t : {"Same A", "Same B", "Same C"}) {
    auto p = c.SyncItem(t, kMay1);
    ASSERT_TRUE(p) << p.error().message();
    paths.push_back(*p);
    EXPECT_EQ(ReadFileOrEmpty(Local(s, *p)), formatContent(t, kMay1, base::Md5Hex(t)));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{day + "134501_Same_2.md", day + "134501_Same_3.md",
                                             day + "134501_Same_4.md"}));
  EXPECT_EQ(ReadFileOrEmpty(Local(s, day + "134501_Same.md")), "foreign");
}

// A prefix longer in bytes than the host's name limit (255 bytes; here Han
// characters, three bytes each) is cut at a character, with room left for
// the time, a "_N" suffix and the extension: every item is archived, one by
// one and in a batch, under a name that fits.
TEST_F(ClientTest, LongPrefixesAreCutToTheNameLimitInBytes) {
  Sshd& s = *shared_;
  Config cfg = s.ClientConfig(KnownHosts(), Base());
  cfg.FilenamePrefixLength = 200;
  Client c(cfg);
  std::string han;
  for (int i = 0; i < 120; ++i) han += "汉";
  const std::vector<std::string> texts = {han + " one", han + " two", han + " three",
                                          han + " four"};
  std::vector<std::string> paths;
  for (const std::string& t : {texts[0], texts[1]}) {
    auto p = c.SyncItem(t, kMay1);
    ASSERT_TRUE(p) << p.error().message();
    paths.push_back(*p);
  }
  const std::vector<SyncRequest> batch = {{false, texts[2], kMay1}, {false, texts[3], kMay1}};
  for (auto& p : c.SyncBatch(batch)) {
    ASSERT_TRUE(p) << p.error().message();
    paths.push_back(*p);
  }
  // 255 bytes less "134501_", ".md" and the suffix's five: 80 characters.
  std::string cut;
  for (int i = 0; i < 80; ++i) cut += "汉";
  const std::string day = Base() + "/2024/05/01/";
  EXPECT_EQ(paths, (std::vector<std::string>{
                       day + "134501_" + cut + ".md", day + "134501_" + cut + "_2.md",
                       day + "134501_" + cut + "_3.md", day + "134501_" + cut + "_4.md"}));
  for (size_t i = 0; i < paths.size() && i < texts.size(); ++i) {
    EXPECT_LE(fs::path(paths[i]).filename().string().size(), kNameMax) << paths[i];
    EXPECT_EQ(ReadFileOrEmpty(Local(s, paths[i])),
              formatContent(texts[i], kMay1, base::Md5Hex(texts[i])));
  }
}

// New files and folders are the owner's alone by default; with
// ArchiveMode "shared" they keep the host's umask (here the one the server
// was started with, 022 as a rule: 0644 and 0755).
TEST_F(ClientTest, ArchiveModeDecidesWhoMayReadTheArchive) {
  Sshd& s = *shared_;
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  struct Case {
    std::string mode;
    mode_t file, folder;
  };
  const Case cases[] = {
      {"", 0600, 0700},
      {"shared", 0666 & ~umask_now, 0777 & ~umask_now},
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 500; ++i) png += static_cast<char>(i * 3);
  for (const Case& c : cases) {
    SCOPED_TRACE("ArchiveMode \"" + c.mode + "\"");
    Config cfg = s.ClientConfig(KnownHosts(), Base() + "/" + (c.mode.empty() ? "own" : c.mode));
    cfg.ArchiveMode = c.mode;
    Client client(cfg);
    auto text = client.SyncItem("who may read this", kMay1);
    ASSERT_TRUE(text) << text.error().message();
    auto image = client.SyncImage(png, kMay1);
    ASSERT_TRUE(image) << image.error().message();
    for (const std::string& path : {*text, *image}) {
      struct stat st {};
      ASSERT_EQ(::stat(Local(s, path).c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, c.file) << path;
    }
    for (const char* folder : {"", "/2024", "/2024/05", "/2024/05/01"}) {
      struct stat st {};
      ASSERT_EQ(::stat(Local(s, cfg.BasePath + folder).c_str(), &st), 0) << folder;
      EXPECT_EQ(st.st_mode & 0777, c.folder) << folder;
    }
  }
}

TEST_F(ClientTest, ImagesAreNamedByHashAndDedupedPerDay) {
  Sshd& s = *shared_;
  Client c(s.ClientConfig(KnownHosts(), Base()));
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 5000; ++i) png += static_cast<char>(i * 7);
  const std::string hash8 = base::Md5Hex(png).substr(0, 8);
  auto p = c.SyncImage(png, kMay1);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, Base() + "/2024/05/01/134501_" + hash8 + "_image.png");
  EXPECT_TRUE(ReadFileOrEmpty(Local(s, *p)) == png);
  auto back = c.ReadFile(*p);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == png);
  EXPECT_EQ(log_.Count("[INFO] Synced image to remote: " + *p), 1);

  auto same_day = c.SyncImage(png, At(1714571101 + 60));
  ASSERT_TRUE(same_day);
  EXPECT_EQ(*same_day, "");
  EXPECT_EQ(log_.Count("[INFO] Duplicate image skipped (hash: " + hash8 + ")"), 1);

  auto next_day = c.SyncImage(png, At(1714571101 + 86400));
  ASSERT_TRUE(next_day);
  EXPECT_EQ(*next_day, Base() + "/2024/05/02/134501_" + hash8 + "_image.png");
}

// A FIFO in the archive blocks whatever opens it on the host until a peer
// comes: a command must not wait for that forever. (A host that refuses to
// signal the commands, as OpenSSH does for root logins, keeps them running
// after their channels close; the test releases them itself.)
TEST_F(ClientTest, RemoteCommandsEndAtTheirTimeBound) {
  Sshd& s = *shared_;
  Config cfg = s.ClientConfig(KnownHosts());
  cfg.Bounds.Fixed = std::chrono::seconds(1);
  cfg.Bounds.WriteRate = 1 << 20;
  Client c(cfg);
  ASSERT_TRUE(c.MkdirAll(Base()));
  const std::string fifo = Local(s, Base()) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // More stuck reads at once than the connection has channels: each ends
  // at its bound, those still waiting for a channel included.
  constexpr int kStuck = 10;
  std::vector<base::Result<std::string>> reads(kStuck);
  std::vector<std::thread> pool;
  const auto t0 = Clock::now();
  for (int i = 0; i < kStuck; ++i) {
    pool.emplace_back([&, i] { reads[i] = c.ReadFile(Base() + "/fifo"); });
  }
  for (auto& t : pool) t.join();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 20.0);
  // Release the host's readers: each open and close of a write end is an
  // end of file to those waiting.
  EXPECT_TRUE(darv::testing::WaitFor(
      [&] {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return true;
        close(fd);
        return false;
      },
      std::chrono::seconds(10)));
  for (int i = 0; i < kStuck; ++i) {
    ASSERT_FALSE(reads[i]) << i;
    const std::string msg = reads[i].error().message();
    // Which step the bound cut short depends on how far the read got.
    EXPECT_TRUE(msg == "failed to read file: remote command timed out after 1s" ||
                ((msg.starts_with("failed to create session: ssh: no ") ||
                  msg.starts_with("failed to read file: ssh: no ")) &&
                 msg.ends_with("before the command's time bound")) ||
                msg == "failed to create session: ssh: no free channel before the time bound")
        << msg;
  }
  // The host answered all along: the same connection goes on.
  auto list = c.ListDir(Base());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(log_.Count("[WARN] SSH connection lost, reconnecting..."), 0);

  // A write's bound grows with its size: 1 s and 1 s per MiB here. A reader
  // that never reads stops the host's cat once the FIFO's buffer is full.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const auto t1 = Clock::now();
  auto st = c.WriteFile(Base() + "/fifo", std::string(2 << 20, 'w'));
  const double took = std::chrono::duration<double>(Clock::now() - t1).count();
  close(reader);  // the host's cat, if still there, fails its next write
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "command failed: remote command timed out after 3s, stderr: ");
  EXPECT_GE(took, 2.5);
}

TEST_F(ClientTest, CommandPastItsBoundOnASilentHostResetsTheConnection) {
  Sshd& s = *shared_;
  TcpRelay relay(s.port());
  Config cfg = s.ClientConfig(KnownHosts());
  cfg.Port = std::to_string(relay.port());
  cfg.Bounds.Fixed = std::chrono::seconds(2);
  Client c(cfg);
  ASSERT_TRUE(c.MkdirAll(Base()));
  const std::string fifo = Local(s, Base()) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  base::Result<std::string> read;
  std::thread reader([&] { read = c.ReadFile(Base() + "/fifo"); });
  // Opening the FIFO for writing succeeds once the host's cat has it open;
  // holding it open keeps the cat waiting for bytes.
  int writer = -1;
  const bool started = darv::testing::WaitFor(
      [&] { return (writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
      std::chrono::seconds(10));
  relay.Freeze();
  reader.join();
  if (writer >= 0) close(writer);
  ASSERT_TRUE(started);
  ASSERT_FALSE(read);
  EXPECT_EQ(
      read.error().message().rfind("failed to read file: remote command timed out after 2s", 0), 0u)
      << read.error().message();
  // The next operation does not wait on the dead connection again.
  const auto t0 = Clock::now();
  ASSERT_TRUE(c.MkdirAll(Base() + "/after"));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 4.0);
  EXPECT_EQ(log_.Count("[WARN] SSH connection lost, reconnecting..."), 1);
  EXPECT_EQ(relay.connections(), 2);
}

TEST_F(ClientTest, BatchArchivesExactlyAsOneByOne) {
  Sshd& s = *shared_;
  const std::string one_base = Base() + "/one", batch_base = Base() + "/batch";
  Client one(s.ClientConfig(KnownHosts(), one_base));
  Client batch(s.ClientConfig(KnownHosts(), batch_base));
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 3000; ++i) png += static_cast<char>(i * 13);
  const std::string other_png = png + "more";
  const std::string big(Client::kBatchBytes / 3, 'b');  // three of them span two commands
  std::deque<std::string> texts;                        // what the requests point into
  std::vector<SyncRequest> items;
  auto text = [&](std::string t, const base::Time& ts) {
    items.push_back({false, texts.emplace_back(std::move(t)), ts});
  };
  text("Same prefix A", kMay1);
  text("Same prefix B", kMay1);
  text("Same prefix A", kMay1);                   // earlier in the same batch: a duplicate
  text("Same prefix A", At(1714571101 + 86400));  // the next day: archived again
  items.push_back({true, png, kMay1});
  items.push_back({true, png, At(1714571101 + 5)});  // same day: a duplicate
  items.push_back({true, other_png, kMay1});
  text("in a blocked month", At(1717243200));  // 2024-06-01: the month is a file
  text(formatContent("quoted", kMay1, base::Md5Hex("quoted")), kMay1);
  text("quoted", kMay1);
  for (int i = 0; i < 3; ++i) text(big + std::to_string(i), kMay1);
  for (size_t i = 0; i < Client::kBatchItems + 6; ++i) text("item " + std::to_string(i), kMay1);
  // The month folder of 2024/06 is a file in both archives.
  ASSERT_TRUE(one.MkdirAll(one_base + "/2024"));
  ASSERT_TRUE(one.MkdirAll(batch_base + "/2024"));
  ASSERT_TRUE(one.WriteFile(one_base + "/2024/06", "not a folder"));
  ASSERT_TRUE(one.WriteFile(batch_base + "/2024/06", "not a folder"));

  std::vector<base::Result<std::string>> singly;
  for (const SyncRequest& r : items) {
    singly.push_back(r.Image ? one.SyncImage(r.Content, r.Timestamp)
                             : one.SyncItem(r.Content, r.Timestamp));
  }
  const int synced = log_.Count("[INFO] Synced to remote: ");
  const int synced_images = log_.Count("[INFO] Synced image to remote: ");
  const int dup_texts = log_.Count("[INFO] Duplicate content skipped");
  const int dup_images = log_.Count("[INFO] Duplicate image skipped");
  const auto batched = batch.SyncBatch(items);

  ASSERT_EQ(batched.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(static_cast<bool>(singly[i]), static_cast<bool>(batched[i])) << "item " << i;
    if (!singly[i]) {
      std::string msg = singly[i].error().message();
      for (size_t at; (at = msg.find("/one/")) != std::string::npos;) msg.replace(at, 5, "/batch/");
      EXPECT_EQ(msg, batched[i].error().message()) << "item " << i;
      continue;
    }
    std::string path = *singly[i];
    if (!path.empty()) path.replace(0, one_base.size(), batch_base);
    EXPECT_EQ(path, *batched[i]) << "item " << i;
  }
  EXPECT_FALSE(singly[7]);  // the blocked month
  EXPECT_EQ(*singly[2], "");
  EXPECT_EQ(*singly[5], "");
  EXPECT_NE(*singly[9], "");  // a quoted front matter hides nothing
  EXPECT_EQ(log_.Count("[INFO] Synced to remote: "), 2 * synced);
  EXPECT_EQ(log_.Count("[INFO] Synced image to remote: "), 2 * synced_images);
  EXPECT_EQ(log_.Count("[INFO] Duplicate content skipped"), 2 * dup_texts);
  EXPECT_EQ(log_.Count("[INFO] Duplicate image skipped"), 2 * dup_images);

  const auto tree = darv::testing::ReadTree(Local(s, one_base));
  EXPECT_FALSE(tree.empty());
  const auto batch_tree = darv::testing::ReadTree(Local(s, batch_base));
  EXPECT_TRUE(tree == batch_tree);
  for (const auto& [name, body] : tree) {
    auto it = batch_tree.find(name);
    EXPECT_TRUE(it != batch_tree.end() && it->second == body) << "differs: " << name;
  }
  for (const auto& [name, body] : batch_tree) EXPECT_TRUE(tree.count(name)) << "extra: " << name;
}

// The archive shells that the test server's sessions run now.
std::vector<pid_t> ArchiveShells(const Sshd& s) {
  std::vector<pid_t> pids;
  const std::string home = "HOME=" + s.home() + '\0';
  // The script, after its umask line.
  const std::string shell = std::string("/bin/sh") + '\0' + "-c" + '\0' + "umask 077\nK=darv-";
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = ReadFileOrEmpty(e.path() / "cmdline");
    const std::string env = ReadFileOrEmpty(e.path() / "environ");
    if (cmd.starts_with(shell) && env.find(home) != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// Single items go through a shell that the host keeps from one item to the
// next. One that ended meanwhile costs no item; one on a host that stopped
// answering fails its item at the bound, and the connection is replaced.
TEST_F(ClientTest, KeptArchiveShellThatEndsOrStallsIsReplaced) {
  Sshd& s = *shared_;
  TcpRelay relay(s.port());
  Config cfg = s.ClientConfig(KnownHosts(), Base());
  cfg.Port = std::to_string(relay.port());
  cfg.Bounds.Fixed = std::chrono::seconds(2);
  Client c(cfg);
  const std::string day = Base() + "/2024/05/01/134501_";
  auto one = c.SyncItem("one", kMay1);
  ASSERT_TRUE(one) << one.error().message();
  const auto shells = ArchiveShells(s);
  ASSERT_EQ(shells.size(), 1u);
  auto two = c.SyncItem("two", kMay1);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(ArchiveShells(s), shells);

  ASSERT_EQ(kill(shells[0], SIGKILL), 0);
  ASSERT_TRUE(
      darv::testing::WaitFor([&] { return ArchiveShells(s).empty(); }, std::chrono::seconds(10)));
  auto three = c.SyncItem("three", kMay1);
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(*three, day + "three.md");
  auto again = c.SyncItem("three", kMay1);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "");
  EXPECT_EQ(ArchiveShells(s).size(), 1u);

  relay.Freeze();
  auto four = c.SyncItem("four", kMay1);
  ASSERT_FALSE(four);
  // 2 s and a millisecond for the item's bytes.
  EXPECT_EQ(four.error().message(),
            "failed to write file: command failed: remote command timed out after 2001ms, "
            "stderr: ");
  auto five = c.SyncItem("five", kMay1);
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(*five, day + "five.md");
  EXPECT_EQ(log_.Count("[WARN] SSH connection lost, reconnecting..."), 1);
  EXPECT_EQ(relay.connections(), 2);
}

TEST_F(ClientTest, ConnectionCutDuringWriteLeavesNoArchivedFile) {
  Sshd& s = *shared_;
  TcpRelay relay(s.port());
  Config cfg = s.ClientConfig(KnownHosts(), Base());
  cfg.Port = std::to_string(relay.port());
  Client c(cfg);
  ASSERT_TRUE(c.Connect());
  const std::string text = "big " + std::string(64 << 20, 'z');
  const std::string month = Local(s, Base() + "/2024/05");
  base::Result<std::string> result;
  std::thread writer([&] { result = c.SyncItem(text, kMay1); });
  // Cut the connection once the host has begun to receive the text.
  bool started = darv::testing::WaitFor(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(month, ec)) {
          if (e.path().filename().string().ends_with(".part") && e.file_size(ec) > 0) return true;
        }
        return false;
      },
      std::chrono::seconds(60));
  relay.DropAll();
  writer.join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(result) << "write finished before the cut; make the text larger";
  EXPECT_EQ(result.error().message().rfind("failed to write file: ", 0), 0u)
      << result.error().message();
  // Nothing in the day folder, and the host removes its partial temporary file.
  EXPECT_TRUE(fs::is_empty(month + "/01"));
  EXPECT_TRUE(darv::testing::WaitFor(
      [&] {
        for (const auto& e : fs::directory_iterator(month)) {
          if (e.path().filename() != "01") return false;
        }
        return true;
      },
      std::chrono::seconds(20)));
  // So the text is not taken as archived: the retry writes it.
  auto retry = c.SyncItem(text, kMay1);
  ASSERT_TRUE(retry) << retry.error().message();
  EXPECT_EQ(*retry, Base() + "/2024/05/01/134501_big_zzzzzzzzzzzzzzzz.md");
  EXPECT_EQ(fs::file_size(Local(s, *retry)), formatContent(text, kMay1, base::Md5Hex(text)).size());
}

}  // namespace
}  // namespace darv::ssh
