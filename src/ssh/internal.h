// Helpers the ssh package's own files share with its tests and fuzz
// targets: the pure text functions that remote commands and archived files
// are made of. Not part of the package's interface (client.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/time.h"
#include "ssh/client.h"

namespace darv::ssh {

// The programs that the client's remote commands run on the archive host
// under /bin/sh, all of them in BusyBox as in GNU coreutils, grep,
// findutils, gawk/mawk and tar; the setup check looks for each of them.
inline constexpr const char* kArchiveCommands[] = {
    "mkdir", "cat",  "wc",   "ln",       "rm",      "grep",     "head", "awk",
    "dd",    "find", "stat", "readlink", "dirname", "basename", "tar",  "printf"};

// The string as one single-quoted shell word ("'" becomes "'\''").
std::string shellEscape(std::string_view s);
// File-name prefix of a text: the first n code points after trimming and
// folding white space runs, letters, decimal digits, Han, space, "-" and "_"
// kept, spaces as "_"; "untitled" when nothing remains.
std::string extractContentPrefix(std::string_view text, int64_t n);
// The longest host file name, in bytes (NAME_MAX of the usual file systems).
inline constexpr size_t kNameMax = 255;
// prefix cut at a character boundary so that a name of `others` bytes
// besides it, with room for a "_NNNN" suffix, stays within kNameMax.
std::string fitPrefix(std::string prefix, size_t others);
// The Markdown body with its front matter.
std::string formatContent(std::string_view text, const base::Time& ts, const std::string& hash);
// Entries of "ls -la --time-style=long-iso" output; odd lines are skipped.
std::vector<DirEntry> parseLsOutput(std::string_view out);

// The POSIX shell lines that list the folder (or the one file) `path_word`
// names, a shell word: one record per entry, hidden entries left out, as
// parseListing reads them. Needs stat (GNU coreutils or BusyBox).
std::string listingScript(std::string_view path_word);
// The entries of a listingScript's output, in its order; "@eaDir" and
// records that do not parse are left out.
std::vector<DirEntry> parseListing(std::string_view out);
// A shell function phys: `phys PATH` prints PATH with every symbolic link
// followed (at most 40), or fails with a message when a part is missing.
// POSIX sh and readlink only.
extern const std::string_view kPhysFunction;

// Files of ListFiles' listing: records of "<size> <mtime> <path>" each ended
// by a NUL (or, in output without any NUL, by a line feed); a leading "./"
// of a path is dropped; records that do not parse are skipped.
std::vector<RemoteFile> parseFileList(std::string_view out);

// One regular file of a tar stream; data points into the stream.
struct TarMember {
  std::string name;
  std::string_view data;
};
// The regular files of a tar stream (ustar, GNU long names, pax paths);
// other members are skipped. Fails on a damaged header and on a stream
// that ends before its end-of-archive block.
[[nodiscard]] base::Result<std::vector<TarMember>> parseTar(std::string_view stream);

// One item of an archive command, its paths as the host's shell takes them
// (expanded, not quoted).
struct ArchiveJob {
  bool image = false;
  std::string dir;   // the day folder
  std::string hash;  // a text's content hash, an image's short hash
  std::string tmp;   // the hidden temporary file, beside the day folder
  std::string stem;  // HHMMSS_prefix or HHMMSS_hash8_image
  std::string ext;   // ".md" or ".png"
  size_t size = 0;   // bytes of content
};

// The script that prints "found" when a file below `dir` has the line
// "content_hash: <hash>" in its front matter (archiveScript's search).
std::string textSearchScript(const std::string& dir, const std::string& hash);

// Several items' contents go through one input, each at a multiple of this.
inline constexpr size_t kSpoolBlock = 512;
// Where the next item's content starts when the input so far ends at `end`.
size_t spoolOffset(size_t end);

// The POSIX shell script that archives `jobs` in order, each one: search
// its day folder for the content (a text by its front matter's hash line,
// an image by its short hash in a file name), create the folder, write the
// file. With one job its content is the script's whole standard input; with
// several, the input holds their contents in order, each at spoolOffset of
// the end of the one before, and goes to the file `spool` (created in
// `spool_dir`) before the first job. Each step and outcome is reported on
// standard output after `marker` (parseArchiveOutput).
std::string archiveScript(const std::vector<ArchiveJob>& jobs, std::string_view marker,
                          const std::string& spool, const std::string& spool_dir);

// The script's line that archives job `index` (archiveScript's body).
std::string archiveItemLine(size_t index, const ArchiveJob& job, size_t offset);

// A shell script that keeps running and archives one item per request, each
// reported on standard output as archiveScript reports its job 0 (after
// `marker`). A host whose head may read past what it is asked for gets
// only a report "unsupported" (and the script ends). After an item that
// failed, the script ends.
std::string archiveShellScript(std::string_view marker);
// The request for job: one line, to be followed by exactly job.size bytes
// of content and a line feed. None when the job's paths do not fit on one
// line.
std::optional<std::string> archiveShellRequest(const ArchiveJob& job, std::string_view marker);

class LiveCommand;  // connection.h

// The string as one single-quoted word that POSIX shells, bash, zsh and
// fish all read alike (fish reads "\\" and "\'" inside single quotes).
std::string anyShellQuote(std::string_view s);
// The command line that runs script under /bin/sh whatever the login shell.
std::string shCommand(std::string_view script);
// "darv-" and 32 random hex digits: a marker no output holds by chance.
std::string newMarker();
// body, framed: a line holding marker first on standard output and on
// standard error, then body's output, then "\n<marker> end <status>\n"; the
// script ends with body's status.
std::string framedScript(std::string_view body, std::string_view marker);

// Takes the answer of a framedScript out of everything the channel carried.
class Unframer {
 public:
  explicit Unframer(std::string marker);
  // Appends to data what of chunk is now known to be the body's output.
  void feed(std::string_view chunk, std::string& data);
  bool begun() const { return begun_; }
  bool ended() const { return ended_; }
  int status() const { return status_; }  // -1 when the end line was unreadable

 private:
  std::string begin_, end_, held_;
  bool begun_ = false, ended_ = false;
  int status_ = -1;
};

// The standard error of a framedScript without what came before its start.
std::string_view unframedStderr(std::string_view err, std::string_view marker);

// A running archiveShellScript and the marker of its reports.
struct ArchiveShell {
  std::unique_ptr<LiveCommand> cmd;
  std::string marker;
};

// What the script reported about one job.
struct ArchiveReport {
  enum class State { kNone, kDuplicate, kWritten, kFailed };
  State state = State::kNone;  // kNone: no outcome reported (the run broke off)
  std::string reached;         // the last step begun: "", "mkdir" or "write"
  std::string step;            // of a failure: "mkdir" or "write"
  int status = 0;              // of a failure: the step's exit status
  // Of a failure, what the step printed; with no outcome, what the step
  // begun last printed before the output ended.
  std::string output;
  // Of a written file, its name in the day folder; of a duplicate, the file
  // that holds the content, relative to the day folder ("" when unknown).
  std::string name;
};
std::vector<ArchiveReport> parseArchiveOutput(std::string_view out, std::string_view marker,
                                              size_t jobs);

}  // namespace darv::ssh
