// The configuration file config.json and the fixed paths of the state
// directory (~/.darv). The record is loaded once per process, completed by
// the entry point, and read-only from then on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace darv::config {

inline constexpr const char* kDefaultServiceURL = "https://publish.darv.invalid";
inline constexpr const char* kDefaultIMAURL = "https://ima.darv.invalid/openapi/note/v1";
inline constexpr const char* kDefaultPodcastAppID = "ferrant-podcast-publisher";

struct SSHConfig {
  std::string Host;
  std::string Port;
  std::string User;
  std::string KeyPath;
  std::string BasePath;
  int64_t FilenamePrefixLength = 0;
};

struct ClipboardConfig {
  int64_t MinLength = 0;
  int64_t MaxLength = 0;
  int64_t PollInterval = 0;  // milliseconds
  std::vector<std::string> ExcludeWords;
};

struct SyncConfig {
  bool Enabled = false;
  int64_t MaxRetries = 0;
  int64_t RetryDelay = 0;   // milliseconds
  int64_t OutboxMaxMB = 0;  // 0 stands for the default bound
};

struct RelayConfig {
  bool Enabled = false;
  std::string Endpoint;
  std::string Secret;
  int64_t Interval = 0;  // seconds
};

struct BlogConfig {
  bool Enabled = false;
  std::string APIURL;
  std::string Tags;
};

struct PodcastConfig {
  bool Enabled = false;
  std::string APIURL;
  std::string AppID;
};

struct IMAConfig {
  bool Enabled = false;
  std::string APIURL;
  std::string ClientID;
  std::string APIKey;
  std::string FolderID;
};

struct Config {
  SSHConfig SSH;
  ClipboardConfig Clipboard;
  SyncConfig Sync;
  RelayConfig Relay;
  BlogConfig Blog;
  PodcastConfig Podcast;
  IMAConfig IMA;
};

// Paths computed once at start from HOME ("." when HOME is unset or empty).
const std::string& ConfigPath();
const std::string& LogPath();
const std::string& PidPath();
// The state directory: the directory part of ConfigPath().
std::string GetConfigDir();

// Reads, decodes and completes config.json. Errors: "config file not found: <path>",
// "failed to read config file: <cause>", "failed to parse config file: <cause>".
[[nodiscard]] base::Result<Config> Load();
// Decodes a config.json text (no defaults applied); exposed for tests and fuzzing.
[[nodiscard]] base::Result<Config> Decode(std::string_view text);

// The home directory from HOME, or an error when it is unset or empty.
[[nodiscard]] base::Result<std::string> HomeDir();
// Local "~" expansion: "~/x" and "~x" become home/x, "~" the home itself.
std::string ExpandPath(const std::string& path);

// Settings that the program never fails on later but would misbehave with
// (negative intervals, retries, the file-name prefix length, the outbox
// bound, a relay interval of 0 or less): puts sound values in their place
// and logs one "[WARN] " line per key.
void Sanitize(Config& cfg);

}  // namespace darv::config
