// Reading a folder tree in bulk: one listing of every file with its size and
// time, and the contents of many files in one tar stream.
#include <algorithm>
#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "base/utf8.h"
#include "ssh/client.h"
#include "ssh/connection.h"
#include "ssh/internal.h"

namespace darv::ssh {
namespace {

// Linux limits one argument of exec to 128 KiB, and sshd hands the command
// to the shell as one.
constexpr size_t kMaxCommand = 64 * 1024;
constexpr size_t kBlock = 512;

base::Error CommandError(const RunError& e, std::string_view what) {
  if (e.phase == RunPhase::kConnect) return base::Error::Wrap(e.error, "reconnect failed");
  if (e.phase == RunPhase::kOpen) return base::Error::Wrap(e.error, "failed to create session");
  return base::Error(fmt::format("{}: {}", what, withHostStderr(e).message()));
}

std::string_view CString(std::string_view field) { return field.substr(0, field.find('\0')); }

// A numeric header field: octal digits (space or NUL padded), or GNU's
// base-256 form for large values.
std::optional<int64_t> TarNumber(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    uint64_t v = static_cast<unsigned char>(field[0]) & 0x3F;
    for (size_t i = 1; i < field.size(); ++i) {
      if (v >> 55) return std::nullopt;
      v = v << 8 | static_cast<unsigned char>(field[i]);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  int64_t v = 0;
  size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (field[i] - '0');
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return v;
}

bool ChecksumOk(std::string_view h) {
  auto want = TarNumber(h.substr(148, 8));
  if (!want) return false;
  int64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  return sum == *want;
}

// The "path" record of a pax extended header ("<len> path=<value>\n"...).
std::optional<std::string> PaxPath(std::string_view data) {
  std::optional<std::string> path;
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) break;
    size_t len = 0;
    auto [p, ec] = std::from_chars(data.data(), data.data() + sp, len);
    if (ec != std::errc() || p != data.data() + sp || len <= sp + 1 || len > data.size()) break;
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    if (rec.ends_with('\n')) rec.remove_suffix(1);
    if (rec.starts_with("path=")) path = std::string(rec.substr(5));
    data.remove_prefix(len);
  }
  return path;
}

std::string_view WithoutDotSlash(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

}  // namespace

std::vector<RemoteFile> parseFileList(std::string_view out) {
  std::vector<RemoteFile> files;
  // GNU find ends every record with a NUL; stat ends each with a line feed.
  const char sep = out.find('\0') != std::string_view::npos ? '\0' : '\n';
  while (!out.empty()) {
    size_t end = out.find(sep);
    std::string_view rec = out.substr(0, end);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    size_t a = rec.find(' ');
    if (a == std::string_view::npos) continue;
    size_t b = rec.find(' ', a + 1);
    if (b == std::string_view::npos || b + 1 >= rec.size()) continue;
    RemoteFile f;
    auto [p, ec] = std::from_chars(rec.data(), rec.data() + a, f.Size);
    if (ec != std::errc() || p != rec.data() + a || f.Size < 0) continue;
    f.MTime = rec.substr(a + 1, b - a - 1);
    f.Path = WithoutDotSlash(rec.substr(b + 1));
    if (f.Path.empty()) continue;
    files.push_back(std::move(f));
  }
  return files;
}

base::Result<std::vector<TarMember>> parseTar(std::string_view stream) {
  std::vector<TarMember> members;
  std::optional<std::string> long_name;
  size_t off = 0;
  for (;;) {
    // Every stream ends with zero blocks: without them it was cut short.
    if (off + kBlock > stream.size()) return base::Failf("tar: stream cut off at byte {}", off);
    std::string_view h = stream.substr(off, kBlock);
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) break;
    if (!ChecksumOk(h)) return base::Failf("tar: bad header at byte {}", off);
    auto size = TarNumber(h.substr(124, 12));
    if (!size || *size < 0) return base::Failf("tar: bad size at byte {}", off);
    const size_t n = static_cast<size_t>(*size);
    off += kBlock;
    if (n > stream.size() - off) return base::Failf("tar: stream cut off at byte {}", off);
    std::string_view data = stream.substr(off, n);
    off += (n + kBlock - 1) / kBlock * kBlock;
    const char type = h[156];
    if (type == 'L') {
      long_name = std::string(CString(data));
      continue;
    }
    if (type == 'x') {
      if (auto p = PaxPath(data)) long_name = std::move(*p);
      continue;
    }
    std::string name;
    if (long_name) {
      name = std::move(*long_name);
    } else {
      name = CString(h.substr(0, 100));
      // POSIX ustar keeps the front of a long name apart; GNU's format uses
      // those bytes for other things.
      std::string_view prefix = CString(h.substr(345, 155));
      if (h.substr(257, 6) == std::string_view("ustar\0", 6) && !prefix.empty()) {
        name = std::string(prefix) + "/" + name;
      }
    }
    long_name.reset();
    if (type == '0' || type == '\0' || type == '7') members.push_back({std::move(name), data});
  }
  return members;
}

base::Result<std::vector<RemoteFile>> Client::ListFiles(const std::string& dir) {
  // GNU find prints each record itself; any other find hands the files to
  // stat, a line each (a name holding a line feed is then left out).
  auto script = [&](const std::string& home) {
    return fmt::format(
        "cd -- {} || exit 1\n"
        "if find . -maxdepth 0 -printf '' 2>/dev/null; then\n"
        "  exec find . -mindepth 1 \\( -name '.*' -o -name '@eaDir' -o -name '#recycle' \\) "
        "-prune -o -type f -printf '%s %T@ %P\\0'\n"
        "fi\n"
        "exec find . -mindepth 1 \\( -name '.*' -o -name '@eaDir' -o -name '#recycle' \\) "
        "-prune -o -type f -exec stat -c '%s %Y %n' -- {{}} +\n",
        remoteArg(dir, home));
  };
  auto r = remote(script, config_.Bounds.Fixed, {});
  if (!r) return base::Fail(CommandError(r.error(), "failed to list files"));
  return parseFileList(r->out);
}

base::Result<std::vector<std::optional<std::string>>> Client::ReadFiles(
    const std::string& dir, const std::vector<std::string>& paths) {
  std::vector<std::optional<std::string>> out(paths.size());
  std::unordered_map<std::string_view, size_t> wanted;
  for (size_t i = 0; i < paths.size(); ++i) wanted.emplace(WithoutDotSlash(paths[i]), i);
  for (size_t next = 0; next < paths.size();) {
    std::string files;
    const size_t first = next;
    while (next < paths.size() && (next == first || files.size() < kMaxCommand)) {
      files += ' ';
      files += shellEscape(fmt::format("./{}", WithoutDotSlash(paths[next])));
      ++next;
    }
    // tar reads what it can and goes on past a file that went away (status
    // 2 then, 1 for one that changed while read): the stream shows what came.
    auto cmd = [&](const std::string& home) {
      return "cd -- " + remoteArg(dir, home) + " || exit 1\ntar -cf - --" + files +
             "\ns=$?; [ $s -le 2 ] || exit $s\n";
    };
    // Many files in one command: the bound grows with their count.
    auto r = remote(cmd, writeBound(0, next - first), {});
    if (!r) return base::Fail(CommandError(r.error(), "failed to read files"));
    auto members = parseTar(r->out);
    if (!members) return base::FailWrap(members.error(), "failed to read files");
    for (TarMember& m : *members) {
      auto it = wanted.find(WithoutDotSlash(m.name));
      if (it != wanted.end() && it->second >= first && it->second < next) {
        out[it->second] = std::string(m.data);
      }
    }
  }
  return out;
}

}  // namespace darv::ssh
