#include "outbox/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/base64.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/random.h"

namespace darv::outbox {
namespace {

constexpr const char* kSuffix = ".json";

// A done record's file, kept to be written over by the next record: a file
// created and another deleted for every item cost the file system more than
// the item's writes. Hidden, so that no listing takes it for a record.
std::string SparePath(const std::string& dir) { return base::JoinPath({dir, ".spare"}); }

struct Listing {
  std::vector<std::string> names;
  int64_t bytes = 0;
};

Listing Scan(const std::string& dir) {
  Listing l;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return l;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || !name.ends_with(kSuffix)) continue;
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    l.names.push_back(name);
    l.bytes += st.st_size;
  }
  ::closedir(d);
  std::sort(l.names.begin(), l.names.end());
  return l;
}

}  // namespace

struct Holds {
  std::mutex mu;                // guards paths
  std::set<std::string> paths;  // the records some claim holds

  // Holds path; false when a claim holds it already.
  bool take(const std::string& path) {
    std::lock_guard lock(mu);
    return paths.insert(path).second;
  }
  void give(const std::string& path) {
    std::lock_guard lock(mu);
    paths.erase(path);
  }
};

Claim& Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    release();
    holds_ = std::move(o.holds_);
    path_ = std::move(o.path_);
  }
  return *this;
}

Claim::~Claim() { release(); }

void Claim::release() {
  if (holds_) holds_->give(path_);
  holds_.reset();
}

base::Status Claim::Replace(const Item& item) const {
  return base::WriteFileAtomic(path_, Encode(item), 0600);
}

void Claim::Done() {
  // Gone from its name before it is let go: a drain that claims it from then
  // on finds no file and passes it by. It becomes the spare unless there is
  // one already.
  const std::string spare = SparePath(base::DirPath(path_));
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, spare.c_str(), RENAME_NOREPLACE) != 0) {
    ::unlink(path_.c_str());
  }
  release();
}

std::string_view KindName(Kind kind) { return kind == Kind::kImage ? "image" : "text"; }

std::string_view SourceName(Source source) {
  return source == Source::kRelay ? "relay" : "clipboard";
}

std::string Encode(const Item& item) {
  // Written directly rather than through a JSON value: every member is a
  // fixed word, a time, hex or base64, none of which JSON escapes, and for
  // an image the value's copy and character-by-character escaping of the
  // base64 cost more than everything else the daemon does with it.
  const std::string data = base::Base64Encode(item.content);
  return fmt::format(
      R"({{"version":1,"type":"{}","source":"{}","timestamp":"{}","md5":"{}","content_base64":"{}"}})"
      "\n",
      KindName(item.kind), SourceName(item.source), base::FormatRFC3339Nano(item.timestamp),
      base::Md5Hex(item.content), data);
}

base::Result<Item> Decode(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("not an object");
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = j->find(key);
    if (it == j->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = j->find("version");
  if (version == j->end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    return base::Fail("unknown version");
  }
  Item item;
  auto type = str("type"), source = str("source"), ts = str("timestamp"), md5 = str("md5"),
       data = str("content_base64");
  if (!type || !source || !ts || !md5 || !data) return base::Fail("missing member");
  if (*type != "text" && *type != "image") return base::Failf("unknown type {}", *type);
  if (*source != "clipboard" && *source != "relay")
    return base::Failf("unknown source {}", *source);
  auto t = base::ParseRFC3339(*ts);
  if (!t) return base::Fail(t.error());
  auto bytes = base::Base64Decode(*data);
  if (!bytes) return base::Fail("content is not base64");
  if (base::Md5Hex(*bytes) != *md5) return base::Fail("content does not match its checksum");
  item.kind = *type == "image" ? Kind::kImage : Kind::kText;
  item.source = *source == "relay" ? Source::kRelay : Source::kClipboard;
  item.timestamp = *t;
  item.content = std::move(*bytes);
  return item;
}

Outbox::Outbox(std::string dir, int64_t max_bytes)
    : dir_(std::move(dir)),
      max_bytes_(max_bytes > 0 ? max_bytes : kDefaultMaxBytes),
      holds_(std::make_shared<Holds>()) {}

base::Result<Claim> Outbox::Put(const Item& item) {
  std::string data = Encode(item);
  std::lock_guard lock(mu_);
  if (auto st = base::MakeDirs(dir_, 0700); !st) return base::Fail(st.error());
  Listing l = Scan(dir_);
  if (l.bytes + static_cast<int64_t>(data.size()) > max_bytes_) {
    return base::Failf("outbox is full ({} items, {} of {} bytes)", l.names.size(), l.bytes,
                       max_bytes_);
  }
  std::string name = fmt::format("{:020d}_{}{}", std::max<int64_t>(item.timestamp.unix_nanos, 0),
                                 base::NewUUIDv4().substr(0, 8), kSuffix);
  std::string path = base::JoinPath({dir_, name});
  // Held before the rename shows it, so that no drain can claim it first.
  holds_->take(path);
  Claim claim(holds_, path);
  auto file = base::ReplacementFile::Reuse(SparePath(dir_), path, 0600);
  if (!file) return base::Fail(file.error());
  if (auto st = file->Write(data); !st) return base::Fail(st.error());
  if (auto st = file->Commit(); !st) return base::Fail(st.error());
  return claim;
}

std::vector<Claim> Outbox::ClaimWaiting() {
  std::vector<Claim> claims;
  for (const std::string& path : List()) {
    if (!holds_->take(path)) continue;
    Claim claim(holds_, path);
    // Its owner may have archived it and let go since the listing.
    if (base::PathExists(path)) claims.push_back(std::move(claim));
  }
  return claims;
}

std::vector<std::string> Outbox::List() const {
  std::vector<std::string> paths;
  for (const auto& name : Scan(dir_).names) paths.push_back(base::JoinPath({dir_, name}));
  return paths;
}

std::optional<Item> Outbox::Load(const std::string& path) const {
  auto text = base::ReadWholeFile(path);
  if (!text) {
    base::Logf("[WARN] Outbox item unreadable: {}", text.error());
    return std::nullopt;
  }
  auto item = Decode(*text);
  if (item) return std::move(*item);
  std::string bad_dir = base::JoinPath({dir_, "bad"});
  std::string target = base::JoinPath({bad_dir, base::BasePath(path)});
  if (auto st = base::MakeDirs(bad_dir, 0700); st && ::rename(path.c_str(), target.c_str()) == 0) {
    base::Logf("[WARN] Outbox item {} cannot be decoded ({}); moved to {}", base::BasePath(path),
               item.error(), target);
  } else {
    base::Logf("[WARN] Outbox item {} cannot be decoded ({}) nor moved aside", base::BasePath(path),
               item.error());
  }
  return std::nullopt;
}

size_t Count(const std::string& dir) { return Scan(dir).names.size(); }

}  // namespace darv::outbox
