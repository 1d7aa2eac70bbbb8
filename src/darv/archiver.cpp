// The daemon's one archive path for live items, the clipboard's and the
// relay's: each recorded in the outbox first, archived under the retry
// policy, then entered in the history, published and indexed, or, when it
// fails for good, left in the outbox for the drain.
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/utf8.h"
#include "darv/daemon_internal.h"
#include "publisher/publisher.h"
#include "retry/retry.h"
#include "secrets/secrets.h"

namespace darv::app {
namespace {

constexpr auto kMaxRetryDelay = std::chrono::seconds(30);
// A relay text's history entry holds this many bytes of it (and "...").
constexpr size_t kRelayHistoryBytes = 200;

// A clipboard item as the outbox keeps it and the archive takes it: its
// bytes and its hash moved, not copied.
outbox::Item ItemOf(clipboard::Payload p) {
  if (auto* image = std::get_if<clipboard::ImagePayload>(&p)) {
    return {outbox::Kind::kImage, outbox::Source::kClipboard, image->Timestamp,
            std::move(image->Data), std::move(image->hash)};
  }
  auto& text = std::get<clipboard::TextPayload>(p);
  return {outbox::Kind::kText, outbox::Source::kClipboard, text.Timestamp, std::move(text.Content),
          std::move(text.hash)};
}

}  // namespace

bool AddPageTitle(std::string& text, const TitleFunc& title) {
  if (!fetcher::IsURL(text)) return false;
  auto r = title(std::chrono::steady_clock::now() + kTitleDeadline, text);
  if (!r) {
    base::Logf("[DEBUG] Failed to fetch title: {}", r.error());
  } else if (r->empty()) {
    base::Logf("[DEBUG] Failed to fetch title: <nil>");
  } else {
    text.append("\n\n");
    text.append(*r);
    base::Logf("[INFO] Fetched title for URL");
  }
  return true;
}

Archiver::Archiver(ssh::Client& client, const config::Config& cfg, history::Store& store,
                   outbox::Outbox& outbox, IndexHook& index, base::TaskGroup& tasks,
                   TitleFunc title)
    : client_(client),
      cfg_(cfg),
      store_(store),
      outbox_(outbox),
      index_(index),
      tasks_(tasks),
      title_(std::move(title)),
      workers_(tasks, "clipboard item", kWorkerLinger) {}

void Archiver::take(clipboard::Payload payload) {
  // Text recognition waits until the item is archived.
  auto hold = std::make_shared<Recognizer::Hold>(index_.recognizer());
  outbox::Item item = ItemOf(std::move(payload));
  Record rec = writeAhead(item);
  (void)workers_.Run([this, item = std::move(item), rec = std::move(rec), hold]() mutable {
    handlePayload(std::move(item), std::move(rec));
    hold.reset();
  });
}

void Archiver::online() { online_ = true; }

Record Archiver::writeAhead(const outbox::Item& item) {
  auto claim = outbox_.Put(item);
  if (!claim) {
    base::Logf("[WARN] {} not recorded in the outbox, archiving it without a record: {}",
               outbox::KindName(item.kind), claim.error());
    return nullptr;
  }
  return std::make_shared<outbox::Claim>(std::move(*claim));
}

void Archiver::handlePayload(outbox::Item item, Record rec) {
  if (item.kind == outbox::Kind::kText) {
    const size_t bare = item.content.size();
    if (AddPageTitle(item.content, title_)) {
      // Stamped after the lookup, as the item would have been had the link
      // waited for its title before it was taken.
      item.timestamp = base::Time::Now();
      if (item.content.size() != bare) {
        item.hash = base::Md5Hex(item.content);
        // The record follows, so that a later run archives what this one
        // would have.
        if (rec) {
          if (auto st = rec->Replace(item); !st) {
            base::Logf("[WARN] Outbox record of a text not updated with its title: {}", st.error());
          }
        }
      }
    }
  }
  if (!online_) {
    // Before the host first answered: the drain takes it once it does.
    queue(item, std::move(rec));
    return;
  }
  archive(std::move(item), std::move(rec));
}

void Archiver::syncAndArchiveText(std::string text) {
  const auto& c = cfg_.Clipboard;
  if (clipboard::ShouldFilter(text, c.MinLength, c.MaxLength, c.ExcludeWords)) {
    base::Logf("[INFO] Relay content filtered (length/exclude rules)");
    return;
  }
  const auto mode = secrets::ParseMode(cfg_.Filter.Secrets).value_or(secrets::Mode::kRedact);
  auto scan = secrets::Check(std::move(text), mode);
  if (scan.found()) {
    if (mode == secrets::Mode::kSkip) {
      base::Logf("[INFO] Skipped a relay text that holds secrets ({})",
                 secrets::KindList(scan.kinds));
      return;
    }
    base::Logf("[INFO] Redacted secrets in a relay text before archiving it ({})",
               secrets::KindList(scan.kinds));
  }
  text = std::move(scan.text);
  outbox::Item item{outbox::Kind::kText, outbox::Source::kRelay, base::Time::Now(),
                    std::move(text)};
  item.hash = base::Md5Hex(item.content);
  Record rec = writeAhead(item);
  (void)tasks_.Spawn("relay text",
                     [this, item = std::move(item), rec = std::move(rec)](std::stop_token) mutable {
                       archive(std::move(item), std::move(rec));
                     });
}

void Archiver::archive(outbox::Item item, Record rec) {
  const bool relay = item.source == outbox::Source::kRelay;
  std::string path;
  int attempts = 0;
  auto st = retry::Do(tasks_.stop_token(), cfg_.Sync.MaxRetries,
                      std::chrono::milliseconds(cfg_.Sync.RetryDelay), kMaxRetryDelay,
                      [&]() -> base::Status {
                        // A relay text has no capture time: each attempt
                        // stamps it anew (its record keeps the time it came).
                        if (relay) item.timestamp = base::Time::Now();
                        auto r = attempt(item);
                        if (!r) return base::Fail(r.error());
                        // A retry may find what an attempt before it wrote
                        // without hearing back.
                        path = ++attempts > 1 ? recordedPath(*r) : r->duplicate ? "" : r->path;
                        return {};
                      });
  if (!st) {
    if (relay) {
      base::Logf("[ERROR] Relay sync failed: {}", st.error());
    } else {
      base::Logf("[ERROR] Sync failed ({}): {}", outbox::KindName(item.kind), st.error());
    }
    client_.ForceReset();
    queue(item, std::move(rec));
    // With its record let go, the drain takes the item over: it waits for
    // the host and archives it with whatever else is waiting.
    wakeDrain();
    return;
  }
  index::Batch indexed;
  finish(item, path, indexed);
  if (rec) rec->Done();
  index_.Add(indexed);
  afterSuccess();
}

base::Result<ssh::Archived> Archiver::attempt(const outbox::Item& item) {
  return client_.Archive(
      {item.kind == outbox::Kind::kImage, item.content, item.timestamp, item.hash});
}

std::string Archiver::recordedPath(const ssh::Archived& a) {
  if (!a.duplicate) return a.path;
  if (a.path.empty()) return "";
  auto entries = store_.Recent(std::numeric_limits<int64_t>::max());
  if (!entries) return "";
  for (const history::Entry& e : *entries) {
    if (e.NASPath == a.path) return "";  // a genuine repeat
  }
  base::Logf("[INFO] Archived before without a history entry, recorded now: {}", a.path);
  return a.path;
}

void Archiver::finish(const outbox::Item& item, const std::string& path, index::Batch& indexed) {
  const bool relay = item.source == outbox::Source::kRelay;
  if (path.empty()) {
    base::LogLine(relay ? "[INFO] Relay duplicate skipped"
                        : "[INFO] Duplicate skipped, no history entry");
    return;
  }
  history::Entry entry;
  entry.Type = outbox::KindName(item.kind);
  entry.NASPath = path;
  if (relay) {
    entry.Content = base::CutBytes(item.content, kRelayHistoryBytes, "...");
    addHistory(std::move(entry));
    base::Logf("[INFO] Relay synced & archived: {}", path);
    index_.Note(indexed, item, path);
    return;
  }
  const bool image = item.kind == outbox::Kind::kImage;
  entry.Content = image ? fmt::format("[IMAGE] {} bytes", item.content.size()) : item.content;
  addHistory(std::move(entry));
  base::Logf("[INFO] Synced & Archived ({}): {}", outbox::KindName(item.kind), path);
  if (!image) publisher::PublishIfNeeded(tasks_, cfg_, item.content);
  index_.Note(indexed, item, path);
}

void Archiver::addHistory(history::Entry entry) {
  // The item is archived either way; only the local record is missing.
  std::string path = entry.NASPath;
  if (auto st = store_.Append(std::move(entry)); !st) {
    base::Logf("[ERROR] History entry not recorded for {}: {}", path, st.error());
  }
}

void Archiver::queue(const outbox::Item& item, Record rec) {
  if (!rec) {
    if (auto claim = outbox_.Put(item); !claim) {
      base::Logf("[WARN] Item not queued for a later archive ({}): {}", outbox::KindName(item.kind),
                 claim.error());
      return;
    }
  }
  // The record stays when rec goes, at the return.
  base::Logf("[INFO] Queued {} in the outbox for a later archive", outbox::KindName(item.kind));
}

}  // namespace darv::app
