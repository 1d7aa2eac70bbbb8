// The configuration file config.json and the paths of the state directory
// (~/.darv). Both are made once per process by the entry point: the paths
// first, from the home directory it was given, then the record, which the
// entry point completes and which is read-only from then on. Nothing here
// reads the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace darv::config {

inline constexpr const char* kDefaultServiceURL = "https://publish.darv.invalid";
inline constexpr const char* kDefaultIMAURL = "https://ima.darv.invalid/openapi/note/v1";
inline constexpr const char* kDefaultPodcastAppID = "ferrant-podcast-publisher";

inline constexpr const char* kDefaultSSHPort = "22";
inline constexpr const char* kDefaultBasePath = "~/darv_archive";  // "~" of the archive host

// The archive host. An empty Port stands for kDefaultSSHPort and an empty
// BasePath for kDefaultBasePath; ssh::ConfigFrom applies both when it makes a
// client's settings, and they are never written back here.
struct SSHConfig {
  std::string Host;  // an IPv6 literal carries its brackets
  std::string Port;
  std::string User;
  std::string KeyPath;
  std::string BasePath;              // archive root on the host; may begin with "~"
  int64_t FilenamePrefixLength = 0;  // code points of a text's file-name prefix; 0 means 20
  // Who may read what darv creates on the host: "" or "private" (the
  // default: folders 0700, files 0600), or "shared" (the host's umask).
  std::string ArchiveMode;
};

struct ClipboardConfig {
  int64_t MinLength = 0;
  int64_t MaxLength = 0;
  int64_t PollInterval = 0;  // milliseconds
  std::vector<std::string> ExcludeWords;
  // "auto", "wayland" or "x11", as the clipboard package parses it; Load
  // makes a missing one "auto".
  std::string Backend;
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

// The web console. A console on a loopback address needs no token unless
// RequireToken; on any other address it always needs one.
struct WebConfig {
  // Host names (without port) a request may name besides localhost, the
  // loopback addresses, this machine's names and addresses and the listen
  // address; matched without regard to letter case.
  std::vector<std::string> AllowedHosts;
  bool RequireToken = false;
};

struct Config {
  SSHConfig SSH;
  ClipboardConfig Clipboard;
  SyncConfig Sync;
  RelayConfig Relay;
  BlogConfig Blog;
  PodcastConfig Podcast;
  IMAConfig IMA;
  WebConfig Web;
};

// The state directory and the path of every file in it. Made once by the
// entry point and passed by reference to whatever needs one of the paths; a
// plain value, safe to read from any thread.
class StateDir {
 public:
  // The state directory ".darv" of a user whose home directory is home.
  // home is "" when it cannot be determined: the working directory stands in
  // for it (the paths become relative), "~" in configured paths stays as it
  // is, and KnownHostsPath() is empty.
  static StateDir ForHome(std::string_view home);
  // A state directory at dir itself, for tools and tests that name the
  // folder: no home directory, yet a KnownHostsPath inside dir.
  static StateDir At(std::string_view dir);

  // The home directory the paths were made from ("" when unknown).
  const std::string& Home() const { return home_; }
  // The state directory itself: the directory part of ConfigPath().
  const std::string& GetConfigDir() const { return dir_; }
  const std::string& ConfigPath() const { return config_; }    // config.json
  const std::string& LogPath() const { return log_; }          // darv.log
  const std::string& PidPath() const { return pid_; }          // darv.pid
  const std::string& StatusPath() const { return status_; }    // status.json
  const std::string& HistoryPath() const { return history_; }  // history.jsonl
  // known_hosts; "" for ForHome("") (trusted host keys are only ever kept in
  // a state directory that was found, never in the working directory).
  const std::string& KnownHostsPath() const { return known_hosts_; }
  // outbox/, one file per item waiting for the archive host.
  const std::string& OutboxDir() const { return outbox_; }
  // index.db, the search index of the archive (a cache: deleting it loses
  // nothing that "darv reindex" cannot rebuild).
  const std::string& IndexPath() const { return index_; }
  // web_token, the web console's access token (owner-only).
  const std::string& WebTokenPath() const { return web_token_; }

 private:
  StateDir(std::string_view dir, std::string_view home);
  std::string home_, dir_, config_, log_, pid_, status_, history_, known_hosts_, outbox_, index_,
      web_token_;
};

// What the PID file at path holds: the whole file, white space trimmed at
// both ends, read as a decimal integer with an optional sign; nullopt when
// it holds anything else. An error when the file cannot be read. Which
// numbers name a process is the caller's business.
[[nodiscard]] base::Result<std::optional<int64_t>> ReadPidFile(const std::string& path);

// Reads, decodes and completes the state directory's config.json; "~" in the
// key and base paths expands to the state's home directory. Errors: "config
// file not found: <path>", "failed to read config file: <cause>", "failed to
// parse config file: <cause>".
[[nodiscard]] base::Result<Config> Load(const StateDir& state);
// Decodes a config.json text (no defaults applied); exposed for tests and fuzzing.
[[nodiscard]] base::Result<Config> Decode(std::string_view text);

// Local "~" expansion: "~/x" and "~x" become home/x, "~" the home itself;
// with an empty home the path stays as it is.
std::string ExpandPath(const std::string& path, std::string_view home);

// Settings that the program never fails on later but would misbehave with
// (negative intervals, retries, the file-name prefix length, the outbox
// bound, a relay interval of 0 or less): puts sound values in their place
// and logs one "[WARN] " line per key.
void Sanitize(Config& cfg);

}  // namespace darv::config
