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

constexpr std::string_view kSuffix = ".item";
// Records of earlier versions: one JSON object, the content in base64.
constexpr std::string_view kOldSuffix = ".json";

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
    if (name.empty() || name[0] == '.' ||
        !(name.ends_with(kSuffix) || name.ends_with(kOldSuffix))) {
      continue;
    }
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
  // Under the name it has: the drain and the next run find it where it was.
  auto file = base::ReplacementFile::Create(path_, 0600);
  if (!file) return base::Fail(file.error());
  if (auto st = file->Write(Encode(item, false)); !st) return st;
  if (auto st = file->Write(item.content); !st) return st;
  return file->Commit();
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

std::string HashOf(const Item& item) {
  return item.hash.empty() ? base::Md5Hex(item.content) : item.hash;
}

std::string Encode(const Item& item, bool with_content) {
  // Written directly rather than through a JSON value: every member is a
  // fixed word, a time, hex or a number, none of which JSON escapes.
  std::string text = fmt::format(
      R"({{"version":2,"type":"{}","source":"{}","timestamp":"{}","md5":"{}","size":{}}})"
      "\n",
      KindName(item.kind), SourceName(item.source), base::FormatRFC3339Nano(item.timestamp),
      HashOf(item), item.content.size());
  if (with_content) text.append(item.content);
  return text;
}

namespace {

// The members both versions share; the content is the caller's.
base::Status DecodeHeader(const base::Json& j, Item& item) {
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto type = str("type"), source = str("source"), ts = str("timestamp"), md5 = str("md5");
  if (!type || !source || !ts || !md5) return base::Fail("missing member");
  if (*type != "text" && *type != "image") return base::Failf("unknown type {}", *type);
  if (*source != "clipboard" && *source != "relay")
    return base::Failf("unknown source {}", *source);
  auto t = base::ParseRFC3339(*ts);
  if (!t) return base::Fail(t.error());
  item.kind = *type == "image" ? Kind::kImage : Kind::kText;
  item.source = *source == "relay" ? Source::kRelay : Source::kClipboard;
  item.timestamp = *t;
  item.hash = std::move(*md5);
  return {};
}

}  // namespace

base::Result<Item> Decode(std::string_view text) {
  // The header is the first line; a record of version 1 is that line alone.
  const size_t eol = text.find('\n');
  const std::string_view head = text.substr(0, eol);
  auto j = base::ParseJson(head);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("not an object");
  auto version = j->find("version");
  if (version == j->end() || !version->is_number_integer()) return base::Fail("unknown version");
  Item item;
  const int64_t v = version->get<int64_t>();
  if (v == 1) {
    auto data = j->find("content_base64");
    if (data == j->end() || !data->is_string()) return base::Fail("missing member");
    if (auto st = DecodeHeader(*j, item); !st) return base::Fail(st.error());
    auto bytes = base::Base64Decode(data->get_ref<const std::string&>());
    if (!bytes) return base::Fail("content is not base64");
    item.content = std::move(*bytes);
  } else if (v == 2) {
    auto size = j->find("size");
    if (size == j->end() || !size->is_number_unsigned()) return base::Fail("missing member");
    if (auto st = DecodeHeader(*j, item); !st) return base::Fail(st.error());
    const std::string_view content =
        eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (content.size() != size->get<uint64_t>()) {
      return base::Failf("content is {} bytes, not {}", content.size(), size->get<uint64_t>());
    }
    item.content = std::string(content);
  } else {
    return base::Fail("unknown version");
  }
  if (base::Md5Hex(item.content) != item.hash) {
    return base::Fail("content does not match its checksum");
  }
  return item;
}

Outbox::Outbox(std::string dir, int64_t max_bytes)
    : dir_(std::move(dir)),
      max_bytes_(max_bytes > 0 ? max_bytes : kDefaultMaxBytes),
      holds_(std::make_shared<Holds>()) {}

base::Result<Claim> Outbox::Put(const Item& item) {
  // The content follows its header as it is: no copy of it is made.
  const std::string header = Encode(item, false);
  const auto size = static_cast<int64_t>(header.size() + item.content.size());
  std::lock_guard lock(mu_);
  if (auto st = base::MakeDirs(dir_, 0700); !st) return base::Fail(st.error());
  Listing l = Scan(dir_);
  if (l.bytes + size > max_bytes_) {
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
  if (auto st = file->Write(header); !st) return base::Fail(st.error());
  if (auto st = file->Write(item.content); !st) return base::Fail(st.error());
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
