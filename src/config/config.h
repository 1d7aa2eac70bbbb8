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

// A key of config.json that no setting reads (a typing error, or a setting
// of another version), and the known key of its section it most likely
// meant ("" when none is near).
struct UnknownKey {
  std::string Key;      // "section.key", or "key" at the top
  std::string Closest;  // "exclude_words" for "clipboard.exclude_word"
};

// The search index. Text in archived images is recognised when Ocr is
// true, or absent while Tesseract and one of the languages are installed;
// OcrLanguages are Tesseract's names ("eng", "chi_sim"), empty for English
// plus Simplified Chinese where installed.
struct IndexConfig {
  std::optional<bool> Ocr;
  std::vector<std::string> OcrLanguages;
  // Recognise at idle priority (SCHED_IDLE); false: at normal priority, for
  // a machine that is always busy.
  bool OcrIdle = true;
};

// What is kept out of the archive besides the clipboard section's filter.
struct FilterConfig {
  // "redact", "skip" or "off" (secrets::ParseMode); Load makes a missing
  // one "redact", Sanitize an unknown one.
  std::string Secrets;
  // Applications whose selections are not read (X11): WM_CLASS instance or
  // class names, or process names; matched without regard to letter case.
  std::vector<std::string> ExcludeApps;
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
  // Keys the file holds that nothing reads, in the file's order; loading
  // ignores them, and the daemon and "darv check" name them.
  std::vector<UnknownKey> UnknownKeys;
  IndexConfig Index;
  FilterConfig Filter;
};

// The unknown keys in one line: "clipboard.exclude_word (did you mean
// exclude_words?), colour".
std::string UnknownKeysText(const std::vector<UnknownKey>& keys);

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
  const std::string& ConfigPath() const { return config_; }  // config.json
  const std::string& LogPath() const { return log_; }        // darv.log
  const std::string& PidPath() const { return pid_; }        // darv.pid
  // darv.lock, held by the state directory's one daemon (ReadDaemonLock).
  const std::string& LockPath() const { return lock_; }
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
  // ocr_queue/, archived images waiting for their text to be recognised.
  const std::string& OcrQueueDir() const { return ocr_queue_; }
  // thumbs/, the web console's thumbnails of archived images (a cache).
  const std::string& ThumbsDir() const { return thumbs_; }
  // web_token, the web console's access token (owner-only).
  const std::string& WebTokenPath() const { return web_token_; }
  // pause.json, the clipboard's pause while one is set ("darv pause").
  const std::string& PausePath() const { return pause_; }
  // forgotten, the content hashes of items "darv forget" removed, which the
  // running daemon lets go of.
  const std::string& ForgottenPath() const { return forgotten_; }

 private:
  StateDir(std::string_view dir, std::string_view home);
  std::string home_, dir_, config_, log_, pid_, lock_, status_, history_, known_hosts_, outbox_,
      index_, ocr_queue_, thumbs_, web_token_, pause_, forgotten_;
};

// What the PID file at path holds: the whole file, white space trimmed at
// both ends, read as a decimal integer with an optional sign; nullopt when
// it holds anything else. An error when the file cannot be read. Which
// numbers name a process is the caller's business.
[[nodiscard]] base::Result<std::optional<int64_t>> ReadPidFile(const std::string& path);
// Writes the daemon's PID file at path (this process's id), replacing it
// whole, and sees to its removal however this process ends: at exit, at a
// fatal error (base::Fatal), and on a signal whose default action ends the
// process. By then a file that names another process (a later daemon's) is
// left alone.
[[nodiscard]] base::Status WritePidFile(const std::string& path);
// Deletes the PID file at path, ignoring every failure.
void RemovePidFile(const std::string& path);
// Deletes the PID file that WritePidFile wrote, if it still names this
// process; nothing when this process wrote none.
void RemoveOwnPidFile();

// The daemon that runs for a state directory holds an exclusive flock on
// its lock file for its whole life, with "<pid> <phase>\n" in it: phase is
// "connecting" until the archive host first answered, then "connected".
struct DaemonHold {
  int64_t Pid = 0;
  std::string Phase;
};
inline constexpr const char* kPhaseConnecting = "connecting";
inline constexpr const char* kPhaseConnected = "connected";
// The daemon that holds the lock file at path, as its content says; nullopt
// when no process holds it (however the last daemon ended, its file may
// remain). Takes a shared lock for a moment to find out.
std::optional<DaemonHold> ReadDaemonLock(const std::string& path);
// The content of a lock file for pid in phase.
std::string DaemonLockText(int64_t pid, std::string_view phase);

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
