// Helpers the ssh package's own files share with its tests and fuzz
// targets: the pure text functions that remote commands and archived files
// are made of. Not part of the package's interface (client.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/time.h"
#include "ssh/client.h"

namespace darv::ssh {

// The programs that the client's remote commands (client.cpp, archive.cpp)
// run on the archive host; the setup check looks for each of them.
inline constexpr const char* kArchiveCommands[] = {"mkdir", "cat",  "wc",   "ln",
                                                   "rm",    "grep", "head", "ls"};

// The string as one single-quoted shell word ("'" becomes "'\''").
std::string shellEscape(std::string_view s);
// The content hash, under the name the archive code uses.
inline constexpr auto& contentHash = base::Md5Hex;
// File-name prefix of a text: the first n code points after trimming and
// folding white space runs, letters, decimal digits, Han, space, "-" and "_"
// kept, spaces as "_"; "untitled" when nothing remains.
std::string extractContentPrefix(std::string_view text, int64_t n);
// The Markdown body with its front matter.
std::string formatContent(std::string_view text, const base::Time& ts, const std::string& hash);
// Entries of "ls -la --time-style=long-iso" output; odd lines are skipped.
std::vector<DirEntry> parseLsOutput(std::string_view out);

// Files of ListFiles' listing: records of "<size> <mtime> <path>" each ended
// by a NUL; records that do not parse are skipped.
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

}  // namespace darv::ssh
