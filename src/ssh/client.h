// The archive host over SSH: one connection per process, host-key trust on
// first use, a liveness probe before every remote operation with reconnect,
// remote file commands run as POSIX shell commands, and the archive's dated
// layout with per-day deduplication.
//
// Threads: every method of Client may be called from any thread at any time.
// Connect, ForceReset, Disconnect and the probe at the start of each remote
// operation serialise on the connection lock; the remote commands themselves
// run as concurrent channels over the one connection, so a long write does
// not hold up a listing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"

namespace darv::ssh {

// The settings of one Client: the six of the configuration file's ssh
// section, and the file of trusted host keys. A FilenamePrefixLength of 0
// (or less) means 20.
struct Config : config::SSHConfig {
  // The known_hosts file; its folder is created (0700) when missing. Empty
  // when the local home directory is unknown: every connect then fails.
  std::string KnownHostsPath;
};

// The one maker of a Client's settings: the section as it stands, with an
// empty port and base path given their defaults (config::kDefaultSSHPort,
// config::kDefaultBasePath).
Config ConfigFrom(const config::SSHConfig& c, std::string knownHostsPath);

// One entry of a remote directory listing (ls -la --time-style=long-iso).
struct DirEntry {
  std::string Name;  // a symbolic link reads "name -> target"
  bool IsDir = false;
  int64_t Size = 0;     // 0 when the size column is not a number
  std::string ModTime;  // "YYYY-MM-DD HH:MM", host local time
};

// One file of a listing of a folder tree (ListFiles).
struct RemoteFile {
  std::string Path;   // below the listed folder, "/"-separated
  int64_t Size = 0;   // bytes
  std::string MTime;  // modification time as the host prints it: seconds since the epoch
};

// The text an archived Markdown file holds, as SyncItem was given it: the
// file without the front matter that SyncItem wrote, checked against the
// front matter's content_hash. Fails on a file of any other form, and on a
// text that does not match its hash.
[[nodiscard]] base::Result<std::string> ArchivedText(std::string_view file);

class Connection;  // one live SSH connection (connection.h)

class Client {
 public:
  explicit Client(Config cfg);  // no I/O
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects (key file, TCP connect with a 10 s bound, handshake, host-key
  // check against KnownHostsPath, trusting the first key seen when that file
  // is missing) and learns the remote home once with "echo ~".
  [[nodiscard]] base::Status Connect();
  // Drops the connection; the next remote operation connects anew.
  void ForceReset();
  // Closes the connection; success when there was none.
  base::Status Disconnect();
  // Holds a connection that has not been found dead (no I/O).
  bool Connected() const;

  [[nodiscard]] base::Status MkdirAll(const std::string& path);
  [[nodiscard]] base::Status WriteFile(const std::string& path, std::string_view text);
  [[nodiscard]] base::Status WriteBinary(const std::string& path, std::string_view bytes);
  [[nodiscard]] base::Result<std::string> ReadFile(const std::string& path);
  [[nodiscard]] base::Result<std::vector<DirEntry>> ListDir(const std::string& path);

  // Reading a whole folder tree in bulk, for the search index. ListFiles
  // lists every regular file below dir (hidden entries, "@eaDir" and
  // "#recycle" left out, symbolic links not followed) in one remote command
  // with GNU find's -printf. ReadFiles gives the contents of files below
  // dir, in the order of paths (nullopt for one the host could not read),
  // through tar: one remote command per 64 KiB of quoted paths, however
  // many files that is.
  [[nodiscard]] base::Result<std::vector<RemoteFile>> ListFiles(const std::string& dir);
  [[nodiscard]] base::Result<std::vector<std::optional<std::string>>> ReadFiles(
      const std::string& dir, const std::vector<std::string>& paths);

  // Archive a text or a PNG under BasePath/YYYY/MM/DD (the timestamp's own
  // wall clock). The result is the new file's path ("~" kept as configured),
  // or "" when that day's folder already holds the content. A file is never
  // replaced and never appears half-written: the content goes to a hidden
  // temporary file beside the day folder, is checked for its full length and
  // then linked into place under a free name (HHMMSS_prefix.md,
  // HHMMSS_prefix_2.md, ...).
  [[nodiscard]] base::Result<std::string> SyncItem(std::string_view text, const base::Time& ts);
  [[nodiscard]] base::Result<std::string> SyncImage(std::string_view png, const base::Time& ts);

  // Whether a file below BasePath/dateFolder holds "content_hash: <hash>";
  // any failure answers false.
  bool ExistsByHash(const std::string& dateFolder, const std::string& hash);

  const Config& config() const { return config_; }

 private:
  // The connection and the remote home directory that one operation uses; it
  // keeps the connection alive even if the client replaces it meanwhile.
  struct Lease {
    std::shared_ptr<Connection> conn;
    std::string home;
  };
  base::Result<Lease> ensureConnected();
  base::Status connectLocked();              // REQUIRES: connMu_ held
  void resolveRemoteHome(Connection& conn);  // REQUIRES: connMu_ held
  void dropLocked();                         // REQUIRES: connMu_ held
  bool imageExistsByHash(const std::string& dateFolder, const std::string& hash8);
  std::string expandPath(const std::string& path, const std::string& home) const;
  std::string remoteArg(const std::string& path, const std::string& home) const;
  base::Result<std::string> publish(const Lease& lease, const std::string& dir,
                                    const std::string& stem, const std::string& ext,
                                    std::string_view content, bool suffix_on_clash);

  void setConnLocked(std::shared_ptr<Connection> c);  // REQUIRES: connMu_ held

  const Config config_;
  mutable std::mutex connMu_;
  std::shared_ptr<Connection> conn_;  // guarded by connMu_
  std::string homeDir_;               // guarded by connMu_; set once, never cleared
  // A copy of conn_ for Connected(), which must not wait while a probe or a
  // reconnect holds connMu_.
  mutable std::mutex snapshotMu_;
  std::shared_ptr<Connection> snapshot_;  // guarded by snapshotMu_
};

}  // namespace darv::ssh
