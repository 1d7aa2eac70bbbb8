#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/pause.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace darv::config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void WriteConfig(const std::string& text) { home_.Write(".darv/config.json", text); }
  base::Result<Config> Load() { return config::Load(state_); }
  const std::string& ConfigPath() const { return state_.ConfigPath(); }
  testing::TempDir home_;
  const StateDir state_ = StateDir::ForHome(home_.path());
};

TEST(StateDirTest, EveryPathFromTheHomeDirectory) {
  struct Case {
    std::string home, dir, known_hosts;
  } cases[] = {
      {"/home/ann", "/home/ann/.darv", "/home/ann/.darv/known_hosts"},
      {"/home/ann//", "/home/ann/.darv", "/home/ann/.darv/known_hosts"},
      {"/", "/.darv", "/.darv/known_hosts"},
      // No home: the working directory stands in, but host keys are not kept there.
      {"", ".darv", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    StateDir s = StateDir::ForHome(c.home);
    EXPECT_EQ(s.Home(), c.home);
    EXPECT_EQ(s.GetConfigDir(), c.dir);
    EXPECT_EQ(s.ConfigPath(), c.dir + "/config.json");
    EXPECT_EQ(s.LogPath(), c.dir + "/darv.log");
    EXPECT_EQ(s.PidPath(), c.dir + "/darv.pid");
    EXPECT_EQ(s.StatusPath(), c.dir + "/status.json");
    EXPECT_EQ(s.HistoryPath(), c.dir + "/history.jsonl");
    EXPECT_EQ(s.OutboxDir(), c.dir + "/outbox");
    EXPECT_EQ(s.IndexPath(), c.dir + "/index.db");
    EXPECT_EQ(s.WebTokenPath(), c.dir + "/web_token");
    EXPECT_EQ(s.KnownHostsPath(), c.known_hosts);
  }
  StateDir at = StateDir::At("/srv/state/");
  EXPECT_EQ(at.Home(), "");
  EXPECT_EQ(at.GetConfigDir(), "/srv/state");
  EXPECT_EQ(at.KnownHostsPath(), "/srv/state/known_hosts");
}

TEST_F(ConfigTest, MissingFileIsNamedWithThePathTried) {
  auto cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "config file not found: " + home_.path() + "/.darv/config.json");
  // Without a home the relative path is tried (and named) as it is.
  cfg = config::Load(StateDir::ForHome(""));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "config file not found: .darv/config.json");
}

TEST_F(ConfigTest, EmptyObjectGetsDefaults) {
  WriteConfig("{}");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Blog.APIURL, kDefaultServiceURL);
  EXPECT_EQ(cfg->Podcast.APIURL, kDefaultServiceURL);
  EXPECT_EQ(cfg->Podcast.AppID, "ferrant-podcast-publisher");
  EXPECT_EQ(cfg->IMA.APIURL, kDefaultIMAURL);
  EXPECT_TRUE(std::string(kDefaultIMAURL).ends_with("/openapi/note/v1"));
  EXPECT_EQ(cfg->SSH.BasePath, "");
  EXPECT_EQ(cfg->Clipboard.MinLength, 0);
  EXPECT_EQ(cfg->Clipboard.Backend, "auto");
  EXPECT_TRUE(cfg->Web.AllowedHosts.empty());
  EXPECT_FALSE(cfg->Web.RequireToken);
}

TEST_F(ConfigTest, KeysTildesNullsAndEmptyDefaults) {
  WriteConfig(R"({
    "SSH": {"Host": "nas", "port": "2222", "key_path": "~/.ssh/id_ed25519",
            "base_path": "~/archive", "comment": 5},
    "clipboard": {"min_length": 1, "max_length": null, "exclude_words": ["draft", null],
                  "Backend": "wayland"},
    "blog": {"api_url": "", "enabled": true},
    "Web": {"Allowed_Hosts": ["nas.lan", "Desk.Example"], "REQUIRE_TOKEN": true},
    "unknown": {"x": [1, 2]}
  })");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->SSH.Host, "nas");
  EXPECT_EQ(cfg->SSH.Port, "2222");
  EXPECT_EQ(cfg->SSH.KeyPath, home_.path() + "/.ssh/id_ed25519");
  EXPECT_EQ(cfg->SSH.BasePath, home_.path() + "/archive");
  EXPECT_EQ(cfg->Clipboard.MinLength, 1);
  EXPECT_EQ(cfg->Clipboard.MaxLength, 0);
  EXPECT_EQ(cfg->Clipboard.ExcludeWords, (std::vector<std::string>{"draft", ""}));
  EXPECT_EQ(cfg->Clipboard.Backend, "wayland");
  EXPECT_TRUE(cfg->Blog.Enabled);
  EXPECT_EQ(cfg->Blog.APIURL, kDefaultServiceURL);
  EXPECT_EQ(cfg->Web.AllowedHosts, (std::vector<std::string>{"nas.lan", "Desk.Example"}));
  EXPECT_TRUE(cfg->Web.RequireToken);
}

TEST(ConfigDecodeTest, UnknownKeysAreNamedWithTheKeyTheyMostLikelyMeant) {
  struct Case {
    const char* json;
    std::string named;  // UnknownKeysText of what Decode noted
  } cases[] = {
      // The mistyped setting that let a password through.
      {R"({"clipboard": {"exclude_word": ["password"]}})",
       "clipboard.exclude_word (did you mean exclude_words?)"},
      {R"({"clipboard": {"minlength": 5, "poll_interval": 100}})",
       "clipboard.minlength (did you mean min_length?), clipboard.poll_interval (did you mean "
       "poll_interval_ms?)"},
      {R"({"sssh": {"host": "nas"}, "colour": "red"})", "sssh (did you mean ssh?), colour"},
      {R"({"ssh": {"hots": "nas", "comment": "mine"}})",
       "ssh.hots (did you mean host?), ssh.comment"},
      // Letter case is not a mistake: such keys are read.
      {R"({"SSH": {"Host": "nas"}, "Clipboard": {"EXCLUDE_WORDS": []}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = Decode(c.json);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(UnknownKeysText(cfg->UnknownKeys), c.named);
  }
  // Loading is otherwise unchanged: the known keys of the same file count.
  auto cfg = Decode(R"({"clipboard": {"exclude_word": ["x"], "min_length": 7}})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Clipboard.MinLength, 7);
  EXPECT_TRUE(cfg->Clipboard.ExcludeWords.empty());
}

TEST_F(ConfigTest, MalformedFilesFailWithParseError) {
  struct Case {
    std::string text, cause;
  } cases[] = {
      {R"({"ssh": {"port": 2222}})",
       "json: cannot unmarshal number into config field ssh.port of type string"},
      {R"({"clipboard": {"min_length": "5"}})",
       "json: cannot unmarshal string into config field clipboard.min_length of type int64"},
      {R"({"clipboard": {"min_length": 1.5}})",
       "json: cannot unmarshal number 1.5 into config field clipboard.min_length of type int64"},
      {R"({"sync": {"enabled": "yes"}})",
       "json: cannot unmarshal string into config field sync.enabled of type bool"},
      {R"({"ssh": []})", "json: cannot unmarshal array into config field ssh of type object"},
      {R"({"clipboard": {"backend": 11}})",
       "json: cannot unmarshal number into config field clipboard.backend of type string"},
      {R"({"web": {"require_token": "yes"}})",
       "json: cannot unmarshal string into config field web.require_token of type bool"},
      {R"({"web": {"allowed_hosts": "nas.lan"}})",
       "json: cannot unmarshal string into config field web.allowed_hosts of type []string"},
      {R"([1])", "json: cannot unmarshal array into the configuration object"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.text);
    auto cfg = Load();
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().message(), "failed to parse config file: " + c.cause);
    ASSERT_NE(cfg.error().cause(), nullptr);
  }
  for (const std::string& text : {std::string("not json"), std::string("{\"a\":"),
                                  std::string("{\"ssh\":{\"host\":\"\xff\xfe\"}} trailing")}) {
    WriteConfig(text);
    auto cfg = Load();
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message().starts_with("failed to parse config file: ")) << text;
  }
  // Invalid UTF-8 inside strings reads as U+FFFD rather than failing.
  WriteConfig("{\"ssh\":{\"host\":\"n\xff\"}}");
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SSH.Host, "n\xef\xbf\xbd");
}

TEST(ConfigDecodeTest, IntegersAtAndPastTheInt64Range) {
  auto edge = Decode(
      R"({"clipboard":{"max_length":9223372036854775807,"min_length":-9223372036854775808}})");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->Clipboard.MaxLength, INT64_MAX);
  EXPECT_EQ(edge->Clipboard.MinLength, INT64_MIN);
  auto past = Decode(R"({"clipboard":{"min_length":9223372036854775808}})");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(),
            "json: cannot unmarshal number 9223372036854775808 into config field "
            "clipboard.min_length of type int64");
}

TEST_F(ConfigTest, UnreadableAndHugeFiles) {
  // A directory in the file's place cannot be read.
  ::mkdir(state_.GetConfigDir().c_str(), 0700);
  ::mkdir(ConfigPath().c_str(), 0700);
  auto cfg = Load();
  ::rmdir(ConfigPath().c_str());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("failed to read config file: read "))
      << cfg.error().message();
  WriteConfig("{\"a\":\"" + std::string(17 * 1024 * 1024, 'x') + "\"}");
  cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("failed to read config file: "))
      << cfg.error().message();
}

TEST(ReadPidFileTest, TrimmedSignedDecimalOrNothing) {
  testing::TempDir dir;
  struct Case {
    std::string text;
    std::optional<int64_t> pid;
  } cases[] = {
      {"4242", 4242},
      {" \t4242\n", 4242},
      {"+7", 7},
      {"0", 0},
      {"-5", -5},
      {"4294967297", 4294967297},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"1 2", std::nullopt},
      {"+-5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    dir.Write("darv.pid", c.text);
    auto got = ReadPidFile(dir.file("darv.pid"));
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.pid) << c.text;
  }
  EXPECT_FALSE(ReadPidFile(dir.file("missing")));
}

TEST(ExpandPathTest, OnlyTheLeadingTildeAndOnlyWithAHome) {
  const std::string h = "/home/ann";
  EXPECT_EQ(ExpandPath("~/keys/id", h), h + "/keys/id");
  EXPECT_EQ(ExpandPath("~", h), h);
  EXPECT_EQ(ExpandPath("~other/x", h), h + "/other/x");
  EXPECT_EQ(ExpandPath("/abs/~", h), "/abs/~");
  EXPECT_EQ(ExpandPath("", h), "");
  EXPECT_EQ(ExpandPath("~/keys/id", ""), "~/keys/id");
}

TEST_F(ConfigTest, SanitizeReplacesNegativesAndWarnsOncePerKey) {
  testing::LogCapture log;
  Config cfg;
  cfg.Clipboard.PollInterval = -5;
  cfg.Sync.MaxRetries = -1;
  cfg.Sync.RetryDelay = -10;
  cfg.SSH.FilenamePrefixLength = -3;
  cfg.Relay = {true, "http://127.0.0.1:1", "s", -2};
  Sanitize(cfg);
  auto lines = log.Lines();
  EXPECT_EQ(cfg.Clipboard.PollInterval, 0);
  EXPECT_EQ(cfg.Sync.MaxRetries, 0);
  EXPECT_EQ(cfg.Sync.RetryDelay, 0);
  EXPECT_EQ(cfg.SSH.FilenamePrefixLength, 0);
  EXPECT_EQ(cfg.Relay.Interval, 60);
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& l : lines) EXPECT_NE(l.find("[WARN] "), std::string::npos);
  EXPECT_NE(lines[0].find("clipboard.poll_interval_ms"), std::string::npos);
}

TEST_F(ConfigTest, FilterSectionAndItsDefaults) {
  home_.Write(".darv/config.json", R"({"filter": {"exclude_apps": ["KeePassXC", "1password"]}})");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Filter.Secrets, "redact");
  EXPECT_EQ(cfg->Filter.ExcludeApps, (std::vector<std::string>{"KeePassXC", "1password"}));
  EXPECT_EQ(state_.PausePath(), state_.GetConfigDir() + "/pause.json");

  testing::LogCapture log;
  Config odd;
  odd.Filter.Secrets = "hide";
  Sanitize(odd);
  EXPECT_EQ(odd.Filter.Secrets, "redact");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("[WARN] Config: filter.secrets is \"hide\""), std::string::npos);
  Config skip;
  skip.Filter.Secrets = "Skip";
  Sanitize(skip);
  EXPECT_EQ(skip.Filter.Secrets, "Skip");
}

TEST(PauseTest, DurationsAndDescriptions) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"90s", 90},          {"10m", 600},          {"2h", 7200},
      {"1d", 86400},        {"1h30m", 5400},       {"0s", std::nullopt},
      {"", std::nullopt},   {"10", std::nullopt},  {"m", std::nullopt},
      {"5x", std::nullopt}, {"-5m", std::nullopt}, {"99999999999999h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.seconds) << c.text;

  const int64_t now = base::Time::Now().unix_seconds();
  EXPECT_EQ(DescribePause({now, 0}, now), "paused until darv resume");
  const int64_t soon = now + 60;
  const std::string clock = base::Time::Local(soon * 1000000000).Format("%H:%M:%S");
  EXPECT_TRUE(DescribePause({now, soon}, now).ends_with(clock)) << DescribePause({now, soon}, now);
  const int64_t later = now + 3 * 86400;
  EXPECT_EQ(DescribePause({now, later}, now),
            "paused until " + base::Time::Local(later * 1000000000).Format("%Y-%m-%d %H:%M:%S"));
  EXPECT_TRUE(Pause({now, 0}).ActiveAt(now + 1000000));
  EXPECT_FALSE(Pause({now, soon}).ActiveAt(soon));
}

TEST(PauseTest, FileRoundTripAndDamage) {
  testing::TempDir dir;
  const std::string path = dir.file("pause.json");
  auto none = ReadPause(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(WritePause(path, {100, 200}));
  auto back = ReadPause(path);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->since, 100);
  EXPECT_EQ((*back)->until, 200);
  EXPECT_FALSE(ActivePause(path, 200).has_value());
  EXPECT_TRUE(ActivePause(path, 150).has_value());
  for (const char* bad : {"", "[]", R"({"since": 1})", R"({"since": 1, "until": -1})"}) {
    dir.Write("pause.json", bad);
    EXPECT_FALSE(ReadPause(path)) << bad;
    EXPECT_FALSE(ActivePause(path, 0)) << bad;
  }
  ASSERT_TRUE(ClearPause(path));
  ASSERT_TRUE(ClearPause(path));  // already gone
}

}  // namespace
}  // namespace darv::config
