// The archive's layout, file format and per-day deduplication.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/path.h"
#include "base/random.h"
#include "base/utf8.h"
#include "ssh/client.h"
#include "ssh/connection.h"
#include "ssh/internal.h"

namespace darv::ssh {
namespace {

bool IsHex8(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string QuoteInner(std::string_view s) {
  std::string q = shellEscape(s);
  return q.substr(1, q.size() - 2);
}

}  // namespace

bool Client::ExistsByHash(const std::string& dateFolder, const std::string& hash) {
  auto lease = ensureConnected();
  if (!lease) return false;
  const std::string folder = remoteArg(base::JoinPath({config_.BasePath, dateFolder}), lease->home);
  auto r = lease->conn->Run(
      fmt::format("grep -rl 'content_hash: {}' {} 2>/dev/null | head -1", QuoteInner(hash), folder),
      std::nullopt);
  return r && !base::TrimSpace(r->out).empty();
}

bool Client::imageExistsByHash(const std::string& dateFolder, const std::string& hash8) {
  // The short hash stands unquoted in a file-name pattern: only what
  // contentHash makes may go there.
  if (!IsHex8(hash8)) return false;
  auto lease = ensureConnected();
  if (!lease) return false;
  const std::string folder = remoteArg(base::JoinPath({config_.BasePath, dateFolder}), lease->home);
  auto r = lease->conn->Run(
      fmt::format("ls {}/*_{}_image.png 2>/dev/null | head -1", folder, hash8), std::nullopt);
  return r && !base::TrimSpace(r->out).empty();
}

// Writes content as dir/stem.ext without ever replacing a file and without a
// partial file ever showing in dir: the bytes go to a hidden file beside dir
// (outside the day folder that the duplicate search reads), which must reach
// the full length before it is hard-linked into place. On a name clash a text
// takes the next free "_N" suffix; an image (whose name is its hash) counts as
// present and the result is "". Returns the file name used.
base::Result<std::string> Client::publish(const Lease& lease, const std::string& dir,
                                          const std::string& stem, const std::string& ext,
                                          std::string_view content, bool suffix_on_clash) {
  std::string rnd = base::NewUUIDv4();
  rnd.erase(std::remove(rnd.begin(), rnd.end(), '-'), rnd.end());
  const std::string tmp = base::JoinPath(
      {base::DirPath(dir), fmt::format(".{}.{}.part", base::BasePath(dir), rnd.substr(0, 16))});
  std::string script = fmt::format(
      "t={}; d={}; n={}; x={}\n"
      "cat > \"$t\" && s=$(wc -c < \"$t\") && [ $s -eq {} ] || "
      "{{ rm -f -- \"$t\"; echo \"incomplete write of $d/$n$x\" >&2; exit 1; }}\n",
      remoteArg(tmp, lease.home), remoteArg(dir, lease.home), shellEscape(stem), shellEscape(ext),
      content.size());
  if (suffix_on_clash) {
    script +=
        "i=1; f=\"$n$x\"\n"
        "until ln -- \"$t\" \"$d/$f\" 2>/dev/null; do\n"
        "  if [ ! -e \"$d/$f\" ] && [ ! -h \"$d/$f\" ] || [ $i -ge 1000 ]; then\n"
        "    rm -f -- \"$t\"; echo \"cannot create $d/$f\" >&2; exit 1\n"
        "  fi\n"
        "  i=$((i+1)); f=\"${n}_$i$x\"\n"
        "done\n"
        "rm -f -- \"$t\"; echo \"$f\"\n";
  } else {
    script +=
        "f=\"$n$x\"\n"
        "if ln -- \"$t\" \"$d/$f\" 2>/dev/null; then rm -f -- \"$t\"; echo \"$f\"; exit 0; fi\n"
        "rm -f -- \"$t\"\n"
        "[ -e \"$d/$f\" ] || { echo \"cannot create $d/$f\" >&2; exit 1; }\n";
  }
  auto r = lease.conn->Run(script, content);
  if (!r) return base::Fail(WriteErrorFor(r.error(), "failed to write to stdin"));
  std::string name(base::TrimSpace(r->out));
  if (name.empty() && !suffix_on_clash) return std::string();
  bool expected = name == stem + ext;
  if (!expected && suffix_on_clash && name.size() > stem.size() + ext.size() + 1 &&
      name.rfind(stem + "_", 0) == 0 && name.ends_with(ext)) {
    auto digits =
        std::string_view(name).substr(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
    expected =
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  if (!expected) return base::Failf("unexpected reply from host: {}", name);
  return name;
}

base::Result<std::string> Client::SyncItem(std::string_view text, const base::Time& ts) {
  auto lease = ensureConnected();
  if (!lease) return base::FailWrap(lease.error(), "reconnect failed");
  const std::string date = ts.Format("%Y/%m/%d");
  const std::string hms = ts.Format("%H%M%S");
  const std::string hash = contentHash(text);
  if (ExistsByHash(date, hash)) {
    base::Logf("[INFO] Duplicate content skipped (hash: {})", hash.substr(0, 8));
    return std::string();
  }
  const int64_t n = config_.FilenamePrefixLength > 0 ? config_.FilenamePrefixLength : 20;
  const std::string stem = hms + "_" + extractContentPrefix(text, n);
  const std::string dir = base::JoinPath({config_.BasePath, date});
  if (auto st = MkdirAll(dir); !st) return base::FailWrap(st.error(), "failed to create directory");
  auto w = ensureConnected();
  if (!w)
    return base::FailWrap(base::Error::Wrap(w.error(), "reconnect failed"), "failed to write file");
  auto name = publish(*w, dir, stem, ".md", formatContent(text, ts, hash), true);
  if (!name) return base::FailWrap(name.error(), "failed to write file");
  std::string path = base::JoinPath({dir, *name});
  base::Logf("[INFO] Synced to remote: {}", path);
  return path;
}

base::Result<std::string> Client::SyncImage(std::string_view png, const base::Time& ts) {
  auto lease = ensureConnected();
  if (!lease) return base::FailWrap(lease.error(), "reconnect failed");
  const std::string date = ts.Format("%Y/%m/%d");
  const std::string hms = ts.Format("%H%M%S");
  const std::string hash8 = contentHash(png).substr(0, 8);
  if (imageExistsByHash(date, hash8)) {
    base::Logf("[INFO] Duplicate image skipped (hash: {})", hash8);
    return std::string();
  }
  const std::string stem = hms + "_" + hash8 + "_image";
  const std::string dir = base::JoinPath({config_.BasePath, date});
  if (auto st = MkdirAll(dir); !st) return base::FailWrap(st.error(), "failed to create directory");
  auto w = ensureConnected();
  if (!w)
    return base::FailWrap(base::Error::Wrap(w.error(), "reconnect failed"),
                          "failed to write image");
  auto name = publish(*w, dir, stem, ".png", png, false);
  if (!name) return base::FailWrap(name.error(), "failed to write image");
  if (name->empty()) {
    // The same short hash under the same second: that image is archived.
    base::Logf("[INFO] Duplicate image skipped (hash: {})", hash8);
    return std::string();
  }
  std::string path = base::JoinPath({dir, *name});
  base::Logf("[INFO] Synced image to remote: {}", path);
  return path;
}

}  // namespace darv::ssh
