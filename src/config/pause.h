// The clipboard's pause ("darv pause"), kept in the state directory's
// pause.json so that it outlives the daemon that honours it and the command
// that set it: {"since": <unix seconds>, "until": <unix seconds, or 0 until
// "darv resume">}. The command writes it whole (temporary file and rename)
// and "darv resume" removes it; a pause whose end has passed is over, file
// or not. Readers: the daemon, the status command, "darv check" and the web
// console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace darv::config {

struct Pause {
  int64_t since = 0;  // unix seconds
  int64_t until = 0;  // unix seconds; 0 for "until darv resume"

  bool ActiveAt(int64_t now) const { return until == 0 || now < until; }
};

// The pause the file holds; nullopt without a file. An error for a file
// that cannot be read or is not such an object.
[[nodiscard]] base::Result<std::optional<Pause>> ReadPause(const std::string& path);
// The pause in effect now: nullopt when there is none, it has ended, or the
// file cannot be read.
std::optional<Pause> ActivePause(const std::string& path, int64_t now);
// Writes the pause over whatever the file held (owner-only).
[[nodiscard]] base::Status WritePause(const std::string& path, const Pause& p);
// Removes the file; success when there was none.
[[nodiscard]] base::Status ClearPause(const std::string& path);

// "paused until 14:05:00" (today), "paused until 2025-04-21 09:00:00", or
// "paused until darv resume", in the machine's local time.
std::string DescribePause(const Pause& p, int64_t now);

// A pause's length: a whole number followed by "s", "m", "h" or "d"
// ("90s", "10m", "2h", "1d"); several may follow one another ("1h30m").
// Seconds; nullopt for anything else or a length of 0.
std::optional<int64_t> ParseDuration(std::string_view s);

}  // namespace darv::config
