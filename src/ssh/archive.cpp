// The archive's operations: one remote command per item or per batch of
// items (archive_script.cpp), its report turned into paths, log lines and
// the errors of the steps.
#include <algorithm>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/random.h"
#include "base/utf8.h"
#include "ssh/client.h"
#include "ssh/connection.h"
#include "ssh/internal.h"

namespace darv::ssh {
namespace {

// Content below this goes out with its closing line feed in one write.
constexpr size_t kOnePieceBytes = 32 * 1024;

// 32 random hex digits.
std::string RandomHex() {
  std::string rnd = base::NewUUIDv4();
  rnd.erase(std::remove(rnd.begin(), rnd.end(), '-'), rnd.end());
  return rnd;
}

// One item as the archive sees it: where it goes and under what name.
struct Planned {
  const SyncRequest* req;
  std::string hash;  // the whole content hash
  std::string dir;   // BasePath/YYYY/MM/DD, "~" unexpanded
  std::string stem;
  std::string ext;
  std::string body;  // a text's file body (an image's is its bytes)
  size_t size = 0;   // bytes of the file
  std::string_view content() const { return req->Image ? req->Content : std::string_view(body); }
};

// The file name the host reported: the one asked for, or a text's with a
// "_N" suffix.
bool ExpectedName(const Planned& p, const std::string& name) {
  if (name == p.stem + p.ext) return true;
  if (p.req->Image || name.size() <= p.stem.size() + p.ext.size() + 1) return false;
  if (!name.starts_with(p.stem + "_") || !name.ends_with(p.ext)) return false;
  auto digits = std::string_view(name).substr(p.stem.size() + 1,
                                              name.size() - p.stem.size() - 1 - p.ext.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The result of one item from the script's report, or from the run's error
// when the report stops short of it; logs as the steps did.
base::Result<Archived> Outcome(const Planned& p, const ArchiveReport& r,
                               const tl::expected<RunOutput, RunError>& run) {
  const std::string_view write_prefix =
      p.req->Image ? "failed to write image" : "failed to write file";
  const std::string hash8 = p.hash.substr(0, 8);
  switch (r.state) {
    case ArchiveReport::State::kDuplicate:
      if (p.req->Image) {
        base::Logf("[INFO] Duplicate image skipped (hash: {})", hash8);
      } else {
        base::Logf("[INFO] Duplicate content skipped (hash: {})", hash8);
      }
      return Archived{r.name.empty() ? std::string() : base::JoinPath({p.dir, r.name}), true};
    case ArchiveReport::State::kWritten: {
      if (!ExpectedName(p, r.name)) {
        return base::FailWrap(base::Error("unexpected reply from host: " + r.name), write_prefix);
      }
      std::string path = base::JoinPath({p.dir, r.name});
      if (p.req->Image) {
        base::Logf("[INFO] Synced image to remote: {}", path);
      } else {
        base::Logf("[INFO] Synced to remote: {}", path);
      }
      return Archived{std::move(path), false};
    }
    case ArchiveReport::State::kFailed: {
      const std::string cause =
          fmt::format("Process exited with status {}, stderr: {}", r.status, r.output);
      if (r.step == "mkdir")
        return base::Failf("failed to create directory: failed to create directory: {}", cause);
      return base::FailWrap(base::Error("command failed: " + cause), write_prefix);
    }
    case ArchiveReport::State::kNone:
      break;
  }
  if (run) return base::FailWrap(base::Error("unexpected reply from host"), write_prefix);
  const RunError& e = run.error();
  if (e.phase == RunPhase::kConnect) return base::FailWrap(e.error, "reconnect failed");
  // Which step the run broke off in: the one the script last reported, or
  // when its reports may have been lost with the connection, the write that
  // the content was on its way to. Before the command started, the search
  // counts as finding nothing and the folder creation as what failed.
  const bool started = e.phase != RunPhase::kOpen && e.phase != RunPhase::kStart;
  const bool in_mkdir = r.reached == "mkdir" && !e.lost;
  if (started && !in_mkdir) {
    return base::FailWrap(WriteErrorFor(e, "failed to write to stdin"), write_prefix);
  }
  if (e.phase == RunPhase::kOpen) {
    return base::FailWrap(base::Error::Wrap(e.error, "failed to create session"),
                          "failed to create directory");
  }
  return base::Failf("failed to create directory: failed to create directory: {}, stderr: {}",
                     e.error.message(), e.stderr_text);
}

}  // namespace

struct Client::ShellRun {
  ArchiveReport report;
  tl::expected<RunOutput, RunError> run;
};

bool Client::ExistsByHash(const std::string& dateFolder, const std::string& hash) {
  const std::string folder = base::JoinPath({config_.BasePath, dateFolder});
  auto r = remote(
      [&](const std::string& home) { return textSearchScript(hostPath(folder, home), hash); },
      config_.Bounds.Fixed, {});
  return r && base::TrimSpace(r->out) == "found";
}

std::vector<base::Result<Archived>> Client::syncCommand(std::span<const SyncRequest> items,
                                                        bool& unreachable) {
  const int64_t n = config_.FilenamePrefixLength > 0 ? config_.FilenamePrefixLength : 20;
  std::vector<Planned> plan;
  plan.reserve(items.size());
  size_t bytes = 0;
  for (const SyncRequest& req : items) {
    Planned p{&req, req.Hash.empty() ? base::Md5Hex(req.Content) : std::string(req.Hash),
              base::JoinPath({config_.BasePath, req.Timestamp.Format("%Y/%m/%d")}),
              req.Timestamp.Format("%H%M%S") + "_", req.Image ? ".png" : ".md"};
    if (req.Image) {
      p.stem += p.hash.substr(0, 8) + "_image";
    } else {
      p.stem += fitPrefix(extractContentPrefix(req.Content, n), p.stem.size() + p.ext.size());
      p.body = formatContent(req.Content, req.Timestamp, p.hash);
    }
    p.size = p.content().size();
    bytes = spoolOffset(bytes) + p.size;
    plan.push_back(std::move(p));
  }
  const std::string rnd = RandomHex();
  const std::string marker = "darv-" + rnd;

  std::string spooled;  // several items' contents, laid out as the script reads them
  RunOptions opts;
  if (plan.size() == 1) {
    opts.input = plan[0].content();
  } else {
    spooled.reserve(bytes);
    for (Planned& p : plan) {
      spooled.resize(spoolOffset(spooled.size()), '\0');
      spooled.append(p.content());
      std::string().swap(p.body);  // one copy of each body is enough
    }
    opts.input = spooled;
  }
  // A duplicate's content is not read on the host.
  opts.input_may_end_early = true;
  std::string out;
  opts.on_stdout = [&out](std::string_view chunk) {
    out.append(chunk);
    return true;
  };
  auto jobs_for = [&](const std::string& home) {
    std::vector<ArchiveJob> jobs;
    jobs.reserve(plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      const Planned& p = plan[i];
      // The temporary file lies beside the day folder, outside what the
      // duplicate search reads.
      const std::string tmp =
          base::JoinPath({base::DirPath(p.dir), fmt::format(".{}.{}.{}.part", base::BasePath(p.dir),
                                                            rnd.substr(0, 16), i)});
      jobs.push_back({p.req->Image, hostPath(p.dir, home),
                      p.req->Image ? p.hash.substr(0, 8) : p.hash, hostPath(tmp, home), p.stem,
                      p.ext, p.size});
    }
    return jobs;
  };
  const auto bound = writeBound(bytes, plan.size());
  tl::expected<RunOutput, RunError> run = RunOutput{};
  std::vector<ArchiveReport> reports;
  std::optional<ShellRun> kept;
  if (plan.size() == 1) {
    kept = shellArchive([&](const std::string& home) { return jobs_for(home).front(); },
                        plan[0].content(), bound);
  }
  if (kept) {
    run = std::move(kept->run);
    reports.push_back(std::move(kept->report));
  } else {
    auto script = [&](const std::string& home) {
      out.clear();
      const std::string spool =
          base::JoinPath({config_.BasePath, fmt::format(".batch.{}.part", rnd.substr(0, 16))});
      // Under the plain POSIX shell, as the kept shell: a login shell such
      // as bash forks far more slowly for each tool the script runs.
      return shCommand(umaskLine() + archiveScript(jobs_for(home), marker, hostPath(spool, home),
                                                   hostPath(config_.BasePath, home)));
    };
    run = remote(script, bound, opts);
    reports = parseArchiveOutput(out, marker, plan.size());
  }
  unreachable = !run && run.error().phase == RunPhase::kConnect;
  std::vector<base::Result<Archived>> results;
  results.reserve(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) results.push_back(Outcome(plan[i], reports[i], run));
  return results;
}

std::optional<Client::ShellRun> Client::shellArchive(
    const std::function<ArchiveJob(const std::string& home)>& job, std::string_view content,
    std::chrono::milliseconds bound) {
  auto lease = ensureConnected();
  if (!lease) {
    return ShellRun{{}, tl::unexpected(RunError{RunPhase::kConnect, lease.error(), {}})};
  }
  const ArchiveJob j = job(lease->home);
  if (!archiveShellRequest(j, {})) return std::nullopt;
  std::unique_ptr<ArchiveShell> shell;
  std::vector<std::unique_ptr<ArchiveShell>> stale;  // let go outside the lock
  {
    std::lock_guard lk(shellsMu_);
    if (!noShells_.owner_before(lease->conn) && !lease->conn.owner_before(noShells_)) {
      return std::nullopt;
    }
    // Shells beyond what the host's session limit leaves room for go.
    const size_t keep = idleShellCap(*lease->conn);
    while (idleShells_.size() > keep) {
      stale.push_back(std::move(idleShells_.front()));
      idleShells_.erase(idleShells_.begin());
    }
    while (!shell && !idleShells_.empty()) {
      std::unique_ptr<ArchiveShell> s = std::move(idleShells_.back());
      idleShells_.pop_back();
      if (s->cmd->connection() == lease->conn && s->cmd->Usable()) {
        shell = std::move(s);
      } else {
        stale.push_back(std::move(s));
      }
    }
  }
  const bool kept = shell != nullptr;
  if (!kept) {
    std::string marker = "darv-" + RandomHex();
    // Under the plain POSIX shell: a login shell such as bash takes
    // noticeably longer to start each of the script's commands.
    auto cmd = LiveCommand::Start(lease->conn, shCommand(umaskLine() + archiveShellScript(marker)),
                                  config_.Bounds.Fixed);
    // The one-command way meets whatever stood in the way, and reports it.
    if (!cmd) return std::nullopt;
    shell.reset(new ArchiveShell{std::move(*cmd), std::move(marker)});
  }
  const std::string request = *archiveShellRequest(j, shell->marker);

  const std::string unsupported = fmt::format("\n{} unsupported\n", shell->marker);
  bool refused = false;
  std::string out;
  ShellRun res{{}, RunOutput{}};
  // Each piece written is a packet of its own, and each packet costs its
  // random padding: small content goes with its line feed. The request line
  // goes first on its own, so that the host starts on the item (the
  // duplicate search, the temporary file) while the content is on its way
  // (a packet reaches the host only whole).
  std::string tail;
  std::vector<std::string_view> pieces{request, content, "\n"};
  if (content.size() < kOnePieceBytes) {
    tail.reserve(content.size() + 1);
    (tail += content) += '\n';
    pieces = {request, tail};
  }
  auto r = shell->cmd->Exchange(
      pieces,
      [&](std::string_view chunk) {
        out.append(chunk);
        res.report = std::move(parseArchiveOutput(out, shell->marker, 1).front());
        refused = out.find(unsupported) != std::string::npos;
        return refused || res.report.state != ArchiveReport::State::kNone;
      },
      bound);
  if (refused) {
    std::lock_guard lk(shellsMu_);
    noShells_ = lease->conn;
    return std::nullopt;
  }
  if (r) {
    if (res.report.state != ArchiveReport::State::kFailed && shell->cmd->Usable()) {
      // Idle shells hold sessions: at most half of what the host allows, so
      // that the other commands always find one.
      const size_t keep =
          std::min<size_t>(kIdleShells, static_cast<size_t>(lease->conn->SessionLimit() / 2));
      std::lock_guard lk(shellsMu_);
      if (idleShells_.size() < keep) idleShells_.push_back(std::move(shell));
    }
    return res;
  }
  // A kept shell may have ended, or lost its connection, while it waited
  // for this item. One that reported nothing of the item wrote nothing of
  // it: the item goes the one-command way, as if the shell had not been
  // there (a new shell's failure is the item's, as a command's would be).
  if (kept && res.report.reached.empty() && res.report.state == ArchiveReport::State::kNone &&
      !r.error().timed_out) {
    return std::nullopt;
  }
  res.run = tl::unexpected(std::move(r.error()));
  return res;
}

std::vector<base::Result<Archived>> Client::ArchiveBatch(std::span<const SyncRequest> items) {
  std::vector<base::Result<Archived>> results;
  results.reserve(items.size());
  size_t i = 0;
  while (i < items.size()) {
    size_t end = i + 1;
    size_t bytes = items[i].Content.size();
    while (end < items.size() && end - i < kBatchItems &&
           spoolOffset(bytes) + items[end].Content.size() <= kBatchBytes) {
      bytes = spoolOffset(bytes) + items[end].Content.size();
      ++end;
    }
    bool unreachable = false;
    for (auto& r : syncCommand(items.subspan(i, end - i), unreachable))
      results.push_back(std::move(r));
    i = end;
    if (unreachable) {
      // The host cannot be reached: the rest would only wait for the same.
      const base::Error why = results.back().error();
      while (results.size() < items.size()) results.push_back(base::Fail(why));
      break;
    }
  }
  return results;
}

base::Result<Archived> Client::Archive(const SyncRequest& item) {
  bool unreachable = false;
  return std::move(syncCommand({&item, 1}, unreachable).front());
}

namespace {

// The path of a new file, "" for a duplicate.
base::Result<std::string> NewPath(base::Result<Archived> r) {
  if (!r) return base::Fail(std::move(r.error()));
  return r->duplicate ? std::string() : std::move(r->path);
}

}  // namespace

std::vector<base::Result<std::string>> Client::SyncBatch(std::span<const SyncRequest> items) {
  std::vector<base::Result<std::string>> out;
  out.reserve(items.size());
  for (auto& r : ArchiveBatch(items)) out.push_back(NewPath(std::move(r)));
  return out;
}

base::Result<std::string> Client::SyncItem(std::string_view text, const base::Time& ts) {
  return NewPath(Archive(SyncRequest{false, text, ts}));
}

base::Result<std::string> Client::SyncImage(std::string_view png, const base::Time& ts) {
  return NewPath(Archive(SyncRequest{true, png, ts}));
}

}  // namespace darv::ssh
