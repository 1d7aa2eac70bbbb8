// Inspection against a real OpenSSH server on loopback: every host-key state
// without trusting anything, which steps run after a failure, trusting a key
// on request, and the remote probes, which must leave the host as they found
// it.
#include "ssh/inspect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ssh/internal.h"
#include "ssh/known_hosts.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace darv::ssh {
namespace {

namespace fs = std::filesystem;
using darv::testing::ReadFileOrEmpty;
using darv::testing::Sshd;
using darv::testing::TempDir;
using namespace std::chrono_literals;

class InspectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new Sshd(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  std::string KnownHosts() const { return local_.file("known_hosts"); }
  Config ClientConfig(const std::string& base = "~/archive") const {
    return shared_->ClientConfig(KnownHosts(), base);
  }
  std::string Address() const { return "[127.0.0.1]:" + std::to_string(shared_->port()); }
  // A key of the same type that is not the host's.
  static std::string OtherPublicKey() {
    static const std::string key = [] {
      std::string pub = ReadFileOrEmpty(shared_->MakeUserKey("other_host", "") + ".pub");
      return pub.substr(0, pub.rfind(' '));
    }();
    return key;
  }
  // Every file below dir, for "nothing was left behind".
  static std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static Sshd* shared_;
  TempDir local_;
};
Sshd* InspectTest::shared_ = nullptr;

TEST_F(InspectTest, HostKeyStatesWithoutTrustingAnything) {
  const std::string host_key = shared_->host_public_key();
  struct Case {
    const char* name;
    std::optional<std::string> known_hosts;  // nullopt: no file
    HostKeyState state;
    bool login;  // tried and accepted; otherwise not tried
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, HostKeyState::kFirstUse, true},
      {"listed", Address() + " " + host_key + "\n", HostKeyState::kKnown, true},
      {"other hosts only", "nas.local " + host_key + "\n", HostKeyState::kUnknown, true},
      {"changed", Address() + " " + OtherPublicKey() + "\n", HostKeyState::kChanged, false},
      {"revoked", "@revoked * " + host_key + "\n" + Address() + " " + host_key + "\n",
       HostKeyState::kRevoked, false},
      {"damaged", "this is not a known_hosts line\n", HostKeyState::kUncheckable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(KnownHosts());
    if (c.known_hosts) local_.Write("known_hosts", *c.known_hosts);
    auto in = Inspection::Open(ClientConfig(), 10s);
    ASSERT_TRUE(in.key_file());
    ASSERT_TRUE(in.reach()) << in.reach().error().message();
    ASSERT_TRUE(in.host_key());
    EXPECT_EQ(in.host_key()->state, c.state);
    EXPECT_EQ(in.host_key()->type + " " + in.host_key()->blob64, host_key);
    EXPECT_EQ(in.known_hosts().has_value(), c.state != HostKeyState::kUncheckable);
    if (c.login) {
      ASSERT_TRUE(in.login());
      EXPECT_TRUE(*in.login()) << in.login()->error().message();
      EXPECT_TRUE(in.logged_in());
    } else {
      EXPECT_FALSE(in.login());
      EXPECT_FALSE(in.logged_in());
    }
    // Looking is not trusting: the file is as it was, or still absent.
    EXPECT_EQ(fs::exists(KnownHosts()), c.known_hosts.has_value());
    if (c.known_hosts) {
      EXPECT_EQ(ReadFileOrEmpty(KnownHosts()), *c.known_hosts);
    }
  }
}

TEST_F(InspectTest, FingerprintIsTheOneSshKeygenShows) {
  auto in = Inspection::Open(ClientConfig(), 10s);
  ASSERT_TRUE(in.host_key());
  auto r = darv::testing::Run({"ssh-keygen", "-lf", shared_->dir() + "/host_key.pub"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "256 SHA256:... comment (ED25519)"
  EXPECT_NE(in.host_key()->fingerprint, "");
  EXPECT_NE(r.out.find(" " + in.host_key()->fingerprint + " "), std::string::npos) << r.out;
}

TEST_F(InspectTest, TrustedKeyIsAcceptedByTheClientAndTheNextInspection) {
  auto first = Inspection::Open(ClientConfig(), 10s);
  ASSERT_TRUE(first.host_key());
  ASSERT_TRUE(TrustHostKey(ClientConfig(), *first.host_key()));
  struct stat st {};
  ASSERT_EQ(::stat(KnownHosts().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileOrEmpty(KnownHosts()), Address() + " " + shared_->host_public_key() + "\n");

  EXPECT_EQ(Inspection::Open(ClientConfig(), 10s).host_key()->state, HostKeyState::kKnown);
  Client client(ClientConfig());
  EXPECT_TRUE(client.Connect());
  EXPECT_EQ(ReadFileOrEmpty(KnownHosts()), Address() + " " + shared_->host_public_key() + "\n");
}

// Each step that fails names itself; the host is still reached and its key
// shown when only the local key is unusable, but no login is tried.
TEST_F(InspectTest, FailedStepsAndWhatStillRuns) {
  Config no_server = ClientConfig();
  no_server.Port = std::to_string(darv::testing::FreePort());
  auto in = Inspection::Open(no_server, 10s);
  ASSERT_FALSE(in.reach());
  EXPECT_NE(in.reach().error().message().find("connection refused"), std::string::npos);
  EXPECT_FALSE(in.host_key());
  EXPECT_FALSE(in.login());

  Config encrypted = ClientConfig();
  encrypted.KeyPath = shared_->MakeUserKey("encrypted", "secret words");
  in = Inspection::Open(encrypted, 10s);
  ASSERT_FALSE(in.key_file());
  EXPECT_EQ(in.key_file().error().message(),
            "unable to parse private key: ssh: this private key is passphrase protected");
  EXPECT_TRUE(in.reach());
  ASSERT_TRUE(in.host_key());
  EXPECT_EQ(in.host_key()->state, HostKeyState::kFirstUse);
  EXPECT_FALSE(in.login());

  Config wrong_key = ClientConfig();
  wrong_key.KeyPath = shared_->MakeUserKey("stranger", "");
  Config unknown_user = ClientConfig();
  unknown_user.User = "darv-no-such-user";
  for (const Config& cfg : {wrong_key, unknown_user}) {
    SCOPED_TRACE(cfg.User + " " + cfg.KeyPath);
    in = Inspection::Open(cfg, 10s);
    EXPECT_TRUE(in.key_file());
    EXPECT_TRUE(in.reach());
    ASSERT_TRUE(in.login());
    ASSERT_FALSE(*in.login());
    EXPECT_NE(in.login()->error().message().find("unable to authenticate"), std::string::npos)
        << in.login()->error().message();
  }
}

TEST_F(InspectTest, BasePathProbeLeavesTheHostAsItWas) {
  const std::string home = shared_->home();
  fs::create_directories(home + "/kept");
  { std::ofstream(home + "/plain") << "x"; }
  struct Case {
    std::string base;
    std::string folder;  // where the probe went; "" when it fails
    bool exists;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"~/kept", home + "/kept", true, ""},
      {"~/kept/new/deeper", home + "/kept", false, ""},
      {home + "/with space/x", home, false, ""},
      {"~/plain/x", "", false, home + "/plain is not a folder"},
      // sysfs refuses new files to every user, root included.
      {"/sys/darv_archive", "", false, "cannot write in /sys: Permission denied"},
      {"/sys", "", false, "cannot write in /sys: Permission denied"},
  };
  const auto before = Tree(home);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto in = Inspection::Open(ClientConfig(c.base), 10s);
    ASSERT_TRUE(in.logged_in());
    auto probe = in.ProbeBasePath();
    if (c.error.empty()) {
      ASSERT_TRUE(probe) << probe.error().message();
      EXPECT_EQ(probe->folder, c.folder);
      EXPECT_EQ(probe->exists, c.exists);
    } else {
      ASSERT_FALSE(probe);
      EXPECT_EQ(probe.error().message(), c.error);
    }
    EXPECT_EQ(Tree(home), before);
  }
}

TEST_F(InspectTest, MissingCommandsFollowTheLoginShellsPath) {
  auto in = Inspection::Open(ClientConfig(), 10s);
  ASSERT_TRUE(in.logged_in());
  auto missing = in.MissingCommands();
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());

  // A host whose PATH holds only some of the archive's programs.
  TempDir bin;
  for (const char* have : kArchiveCommands) {
    const std::string name = have;
    if (name == "grep" || name == "head") continue;
    if (fs::exists(fs::path("/bin") / name))
      fs::create_symlink(fs::path("/bin") / name, bin.file(name));
  }
  Sshd sparse("HOME=" + shared_->home() + " PATH=" + bin.path());
  auto thin = Inspection::Open(sparse.ClientConfig(local_.file("kh2")), 10s);
  ASSERT_TRUE(thin.logged_in());
  missing = thin.MissingCommands();
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, (std::vector<std::string>{"grep", "head"}));
}

}  // namespace
}  // namespace darv::ssh
