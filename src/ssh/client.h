// The archive host over SSH: one connection per process, host-key trust on
// first use, a liveness probe before a remote operation on a connection that
// has been quiet (and reconnect when it fails), remote file commands run as
// POSIX shell commands with a time bound each, and the archive's dated layout
// with per-day deduplication, one remote command per archived item (or per
// batch of items).
//
// Threads: every method of Client may be called from any thread at any time.
// Connect, ForceReset, Disconnect and the probe at the start of a remote
// operation serialise on the connection lock; the remote commands themselves
// run as concurrent channels over the one connection, so a long write does
// not hold up a listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"

namespace darv::ssh {

// How long a remote command may run before it is stopped (its channel
// closed) and fails: a listing, a read, a search or a folder creation Fixed;
// a command that carries content Fixed and one second more for every
// WriteRate bytes of it.
struct CommandBounds {
  std::chrono::milliseconds Fixed{std::chrono::seconds(30)};
  int64_t WriteRate = 64 * 1024;  // bytes per second
};

// The settings of one Client: the six of the configuration file's ssh
// section, the file of trusted host keys and the command bounds. A
// FilenamePrefixLength of 0 (or less) means 20.
struct Config : config::SSHConfig {
  // The known_hosts file; its folder is created (0700) when missing. Empty
  // when the local home directory is unknown: every connect then fails.
  std::string KnownHostsPath;
  CommandBounds Bounds;
};

// The one maker of a Client's settings: the section as it stands, with an
// empty port and base path given their defaults (config::kDefaultSSHPort,
// config::kDefaultBasePath).
Config ConfigFrom(const config::SSHConfig& c, std::string knownHostsPath);

// One entry of a remote directory listing.
struct DirEntry {
  std::string Name;  // exactly as on the host; a symbolic link is listed as itself
  bool IsDir = false;
  int64_t Size = 0;     // bytes
  std::string ModTime;  // "YYYY-MM-DD HH:MM", this machine's local time
};

// One file of a listing of a folder tree (ListFiles).
struct RemoteFile {
  std::string Path;   // below the listed folder, "/"-separated
  int64_t Size = 0;   // bytes
  std::string MTime;  // modification time as the host prints it: seconds since the epoch
};

// One item for Client::SyncBatch: a text or a PNG image, and when it was
// captured.
struct SyncRequest {
  bool Image = false;
  std::string_view Content;
  base::Time Timestamp;
  // Content's MD5 (base::Md5Hex) when the caller has it already; computed
  // when empty.
  std::string_view Hash;
};

// A remote file read piecewise: Size once the host has found the file (its
// size as the read begins), then Data with the bytes as they arrive, in
// pieces of at most 64 KiB. Either returns false to stop the read.
struct FileSink {
  std::function<bool(int64_t size)> Size;
  std::function<bool(std::string_view bytes)> Data;
};

// The root cause of a confined operation's error when the host resolves the
// path (symbolic links followed) to a place outside the base.
inline constexpr std::string_view kOutsideBase = "path resolves outside the base";

// The text an archived Markdown file holds, as SyncItem was given it: the
// file without the front matter that SyncItem wrote, checked against the
// front matter's content_hash. Fails on a file of any other form, and on a
// text that does not match its hash.
[[nodiscard]] base::Result<std::string> ArchivedText(std::string_view file);

// What archiving one item came to: the new file, or the file that already
// held the content.
struct Archived {
  // "~" kept as configured. For a duplicate, the file the host found ("" if
  // it did not say which).
  std::string path;
  bool duplicate = false;
};

class Connection;  // one live SSH connection (connection.h)
struct RunError;
struct RunOutput;
struct RunOptions;
struct ArchiveJob;
struct ArchiveShell;

// The error of a host that allows the account SFTP alone and runs none of
// its commands.
inline constexpr const char* kSftpOnlyText =
    "the host allows no shell commands (SFTP only); darv needs /bin/sh on the host";

class Client {
 public:
  explicit Client(Config cfg);  // no I/O
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects (key file, TCP connect with a 10 s bound, handshake, host-key
  // check against KnownHostsPath, trusting the first key seen when that file
  // is missing) and learns the remote home once with "echo ~". A host that
  // allows the account SFTP alone fails it (kSftpOnlyText): darv runs its
  // commands through /bin/sh.
  [[nodiscard]] base::Status Connect();
  // Drops the connection; the next remote operation connects anew.
  void ForceReset();
  // Closes the connection; success when there was none.
  base::Status Disconnect();
  // Holds a connection that has not been found dead (no I/O).
  bool Connected() const;
  // Whether the host takes a TCP connection on its port within `bound`: a
  // quiet check (no SSH, no log line) for a caller that waits for the host
  // to come back before it tries a full connect.
  bool Reachable(std::chrono::milliseconds bound) const;

  [[nodiscard]] base::Status MkdirAll(const std::string& path);
  [[nodiscard]] base::Status WriteFile(const std::string& path, std::string_view text);
  [[nodiscard]] base::Status WriteBinary(const std::string& path, std::string_view bytes);
  [[nodiscard]] base::Result<std::string> ReadFile(const std::string& path);
  [[nodiscard]] base::Result<std::vector<DirEntry>> ListDir(const std::string& path);
  // ListDir and a streaming ReadFile confined to base: the host resolves both
  // paths (symbolic links followed, every part must exist) and refuses with
  // kOutsideBase when path lies outside base. ReadFileWithin reads regular
  // files only and holds at most one piece of the file at a time: while the
  // sink is busy, the host waits. Needs readlink, dirname, basename and
  // stat (GNU coreutils or BusyBox) on the host.
  [[nodiscard]] base::Result<std::vector<DirEntry>> ListDirWithin(const std::string& base,
                                                                  const std::string& path);
  [[nodiscard]] base::Status ReadFileWithin(const std::string& base, const std::string& path,
                                            const FileSink& sink);

  // Removes the regular file at path below base (remove.cpp). The host
  // resolves the file's folder and base (symbolic links followed) and
  // refuses with kOutsideBase when the folder lies outside base. True when
  // the file was removed, false when there was none (already gone).
  [[nodiscard]] base::Result<bool> RemoveWithin(const std::string& base, const std::string& path);

  // Reading a whole folder tree in bulk, for the search index. ListFiles
  // lists every regular file below dir (hidden entries, "@eaDir" and
  // "#recycle" left out, symbolic links not followed) in one remote command
  // (GNU find's -printf where the host has it, find and stat otherwise). ReadFiles gives the
  // contents of files below dir, in the order of paths (nullopt for one the host could not read),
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
  // HHMMSS_prefix_2.md, ...; cut to fit 255 bytes). A hidden claim named by
  // the content hash (".darv-<hash>", a file naming the file) makes
  // the duplicate check and the write one step: of two hosts' daemons that
  // archive the same content at the same moment, one keeps its file. New
  // folders and files are owner-only unless ArchiveMode is "shared".
  //
  // Each is one remote command: the duplicate search, the folder creation
  // and the write run in one shell script on the host, which reports the
  // step that failed; the errors read as those of the steps: "reconnect
  // failed: ...", "failed to create directory: ...", "failed to write file:
  // ..." ("failed to write image: ..." for an image).
  [[nodiscard]] base::Result<std::string> SyncItem(std::string_view text, const base::Time& ts);
  [[nodiscard]] base::Result<std::string> SyncImage(std::string_view png, const base::Time& ts);

  // Archives the items in order, as SyncItem and SyncImage would one after
  // the other (the same files, names, log lines and errors; an item sees
  // those before it, so a text twice is archived once), with up to
  // kBatchItems items and kBatchBytes of content in one remote command. One
  // result per item: its path, "" for a duplicate, or that item's error; a
  // failed item does not stop the others.
  static constexpr size_t kBatchItems = 64;
  static constexpr size_t kBatchBytes = 4 << 20;
  std::vector<base::Result<std::string>> SyncBatch(std::span<const SyncRequest> items);

  // Removes the folder path and all it holds; only a folder whose name
  // begins with kCheckFolderPrefix (made by "darv check" for its trial
  // items).
  static constexpr std::string_view kCheckFolderPrefix = ".darv-check-";
  [[nodiscard]] base::Status RemoveCheckFolder(const std::string& path);

  // SyncItem or SyncImage, and SyncBatch, with a duplicate's file named.
  [[nodiscard]] base::Result<Archived> Archive(const SyncRequest& item);
  std::vector<base::Result<Archived>> ArchiveBatch(std::span<const SyncRequest> items);

  // Whether a text file below BasePath/dateFolder has the line
  // "content_hash: <hash>" in its front matter; any failure answers false.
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
  base::Result<Lease> leaseLocked();  // REQUIRES: connMu_ held
  base::Status connectLocked();       // REQUIRES: connMu_ held
  // Fails only for a host that runs no commands at all (SFTP only); other
  // failures are warnings, the home is then learnt on the next connect.
  // REQUIRES: connMu_ held
  base::Status resolveRemoteHome(Connection& conn);
  // Removes darv's own temporary files that an interrupted item or batch
  // left in the archive more than an hour ago. REQUIRES: connMu_ held
  void removeStaleSpool(Connection& conn);
  void dropLocked();  // REQUIRES: connMu_ held
  void dropShells();  // REQUIRES: connMu_ held
  // The connection `lost` was found dead: replaces it (unless another task
  // did already) and leases the new one.
  base::Result<Lease> replaceLost(const std::shared_ptr<Connection>& lost);
  // Runs one remote command, formed by `command` for the leased connection's
  // home directory, within `timeout`. No connection: kConnect. A connection
  // found dead before the command started is replaced and the command run
  // once more.
  tl::expected<RunOutput, RunError> remote(
      const std::function<std::string(const std::string& home)>& command,
      std::chrono::milliseconds timeout, const RunOptions& opts);
  // Bound of a command carrying `bytes` of content for `items` items.
  std::chrono::milliseconds writeBound(size_t bytes, size_t items = 1) const;
  std::string expandPath(const std::string& path, const std::string& home) const;
  // The first line of every script: "umask 077" unless ArchiveMode is
  // "shared".
  std::string umaskLine() const;
  // The path as the host's commands take it: expanded, and never an option.
  std::string hostPath(const std::string& path, const std::string& home) const;
  // hostPath, quoted as one shell word.
  std::string remoteArg(const std::string& path, const std::string& home) const;
  // One remote command archiving all of `items`; results in their order.
  // unreachable: no connection could be had for it.
  std::vector<base::Result<Archived>> syncCommand(std::span<const SyncRequest> items,
                                                  bool& unreachable);

  void setConnLocked(std::shared_ptr<Connection> c);  // REQUIRES: connMu_ held

  // A single item archived by a remote shell kept from one item to the next
  // (an archive shell): what it reported of the item, and how the exchange
  // went.
  struct ShellRun;
  // Archives the item `job` (for the leased home) with `content` through an
  // idle archive shell or a new one, within `bound`; keeps the shell for
  // the next item when all went well. None when the item is to go the
  // one-command way: no shell could be started, the host cannot keep one,
  // or the shell ended before it reported anything of the item.
  std::optional<ShellRun> shellArchive(
      const std::function<ArchiveJob(const std::string& home)>& job, std::string_view content,
      std::chrono::milliseconds bound);
  // Idle archive shells kept at most; each holds a channel.
  static constexpr size_t kIdleShells = 4;
  // Idle shells hold sessions: at most half of what the host allows stay,
  // so that other commands always find one.
  static size_t idleShellCap(const Connection& conn);
  // Lets go of the idle shells beyond idleShellCap.
  void trimIdleShells(const Connection& conn);

  const Config config_;
  mutable std::mutex connMu_;
  std::shared_ptr<Connection> conn_;  // guarded by connMu_
  std::string homeDir_;               // guarded by connMu_; set once, never cleared
  bool staleSwept_ = false;           // guarded by connMu_
  // A copy of conn_ for Connected(), which must not wait while a probe or a
  // reconnect holds connMu_.
  mutable std::mutex snapshotMu_;
  std::shared_ptr<Connection> snapshot_;  // guarded by snapshotMu_
  // Taken after connMu_ when both are held.
  std::mutex shellsMu_;
  std::vector<std::unique_ptr<ArchiveShell>> idleShells_;  // guarded by shellsMu_
  // A connection whose host cannot keep archive shells; guarded by shellsMu_.
  std::weak_ptr<Connection> noShells_;
};

}  // namespace darv::ssh
