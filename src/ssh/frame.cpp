// Every remote command runs under /bin/sh, whatever the account's login
// shell is, and its answer is framed: a start line before it and an end line
// with its status after it, both bearing a marker that is random per
// command. What a login shell or its start-up files print (a banner from
// .bashrc, a greeting from fish) lies before the start line and is never
// taken for the answer; an answer without its end line was cut off.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/random.h"
#include "ssh/connection.h"
#include "ssh/internal.h"

namespace darv::ssh {

namespace {

constexpr auto kSftpProbeBound = std::chrono::milliseconds(5000);

// Whether the account may use SFTP alone: OpenSSH's "ForceCommand
// internal-sftp" refuses a command with its own line, and a forced SFTP
// server answers the command's input as an SFTP request.
bool servesSftpAlone(Connection& conn, std::chrono::milliseconds timeout) {
  // SSH_FXP_INIT for version 3: a length of 5, the type 1, the version.
  static constexpr char kInit[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
  constexpr char kVersion = 2;  // SSH_FXP_VERSION
  RunOptions o;
  o.input = std::string_view(kInit, sizeof kInit);
  o.input_may_end_early = true;
  // Read whatever the exit status (a refusal's is 1).
  std::string out;
  o.on_stdout = [&](std::string_view chunk) {
    out.append(chunk);
    return out.size() < 4096;
  };
  (void)conn.Run(shCommand(":"), timeout, o);
  return out.find("This service allows sftp connections only.") != std::string::npos ||
         (out.size() >= 5 && out[4] == kVersion);
}

}  // namespace

std::string anyShellQuote(std::string_view s) {
  // Inside single quotes fish still reads "\\" and "\'"; outside them every
  // shell reads "\\" as one backslash and "\'" as a quote.
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '\\') {
      out += "'\\\\'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shCommand(std::string_view script) {
  return "exec /bin/sh -c " + anyShellQuote(script);
}

std::string newMarker() {
  std::string rnd = base::NewUUIDv4();
  std::erase(rnd, '-');
  return "darv-" + rnd;
}

std::string framedScript(std::string_view body, std::string_view marker) {
  // The body runs in a subshell, so that its own exit or exec still leads
  // to the end line.
  return fmt::format(
      "printf '%s\\n' {0}; printf '%s\\n' {0} >&2\n(\n{1}\n)\ns=$?\n"
      "printf '\\n%s end %s\\n' {0} \"$s\"\nexit \"$s\"\n",
      marker, body);
}

Unframer::Unframer(std::string marker) : begin_(marker + "\n"), end_("\n" + marker + " end ") {}

void Unframer::feed(std::string_view chunk, std::string& data) {
  if (ended_) return;
  held_.append(chunk);
  if (!begun_) {
    size_t at = held_.find(begin_);
    if (at == std::string::npos) {
      // Login noise: only a tail that may hold the start of the line is kept.
      if (held_.size() > begin_.size()) held_.erase(0, held_.size() - begin_.size());
      return;
    }
    held_.erase(0, at + begin_.size());
    begun_ = true;
  }
  size_t at = held_.find(end_);
  if (at == std::string::npos) {
    // All but what could be the start of the end line is answer.
    const size_t keep = std::min(held_.size(), end_.size() - 1);
    data.append(held_, 0, held_.size() - keep);
    held_.erase(0, held_.size() - keep);
    return;
  }
  data.append(held_, 0, at);
  held_.erase(0, at);
  const size_t nl = held_.find('\n', end_.size());
  if (nl == std::string::npos) return;  // the status is still on its way
  const std::string_view digits(held_.data() + end_.size(), nl - end_.size());
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status_);
  if (ec != std::errc() || p != digits.data() + digits.size()) status_ = -1;
  ended_ = true;
  held_.clear();
}

std::string_view unframedStderr(std::string_view err, std::string_view marker) {
  const std::string line = std::string(marker) + "\n";
  const size_t at = err.find(line);
  if (at == std::string_view::npos) return err;
  return err.substr(at + line.size());
}

tl::expected<RunOutput, RunError> runFramed(Connection& conn, std::string_view body,
                                            std::chrono::milliseconds timeout,
                                            const RunOptions& opts) {
  const std::string marker = newMarker();
  Unframer frame(marker);
  RunOptions o = opts;
  std::string collected;
  std::string data;
  o.on_stdout = [&](std::string_view chunk) {
    data.clear();
    frame.feed(chunk, data);
    if (data.empty()) return true;
    if (opts.on_stdout) return opts.on_stdout(data);
    collected.append(data);
    return true;
  };
  auto r = conn.Run(shCommand(framedScript(body, marker)), timeout, o);
  // No start line from a command that ran: the host may have served SFTP
  // instead (its server ends with status 1 on an empty input).
  if (!frame.begun() && (r || (r.error().phase == RunPhase::kWait && !r.error().lost)) &&
      servesSftpAlone(conn, std::min(timeout, kSftpProbeBound))) {
    RunError e{RunPhase::kWait, base::Error(kSftpOnlyText),
               r ? r->err : std::move(r.error().stderr_text)};
    e.sftp_only = true;
    return tl::unexpected(std::move(e));
  }
  if (!r) {
    RunError e = std::move(r.error());
    e.stderr_text = std::string(unframedStderr(e.stderr_text, marker));
    return tl::unexpected(std::move(e));
  }
  std::string err(unframedStderr(r->err, marker));
  if (!frame.begun()) {
    return tl::unexpected(
        RunError{RunPhase::kWait,
                 base::Error("the host did not run /bin/sh (is it missing, or is the login shell "
                             "restricted?)"),
                 std::move(err)});
  }
  if (!frame.ended()) {
    return tl::unexpected(
        RunError{RunPhase::kWait, base::Error("the host's answer was cut off"), std::move(err)});
  }
  if (frame.status() != 0) {
    return tl::unexpected(RunError{
        RunPhase::kWait, base::Error(fmt::format("Process exited with status {}", frame.status())),
        std::move(err)});
  }
  return RunOutput{std::move(collected), std::move(err)};
}

}  // namespace darv::ssh
