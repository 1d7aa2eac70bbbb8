// The setup commands, which run before any configuration is loaded: "init"
// writes config.json and trusts the archive host's key once its user has
// seen it, "check" diagnoses the whole setup, one line per check, and
// "--complete-ids" gives the shell completion the newest history ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "darv/app.h"

namespace darv::app {

// The lines of the setup commands, printed to standard output as they come:
// "<mark> <what>: <detail>", and under a warning or failure what to do, each
// of its lines indented.
class Report {
 public:
  void pass(std::string_view what, std::string_view detail);
  // A problem that does not stop archiving.
  void warn(std::string_view what, std::string_view detail, std::string_view fix);
  void fail(std::string_view what, std::string_view detail, std::string_view fix);
  // A check that could not run for the reason given.
  void skip(std::string_view what, std::string_view why);
  // Prints the closing line; returns the exit status: 0 when nothing failed.
  int finish();

 private:
  void line(std::string_view mark, std::string_view what, std::string_view detail,
            std::string_view fix);
  int failures_ = 0;
  int warnings_ = 0;
};

// A TCP port as config.json holds it: decimal text, 1 to 65535.
bool isPortNumber(std::string_view port);

// Runs every check of "check" (the web console's address taken as web_addr)
// and returns its exit status.
int runChecks(const config::StateDir& state, const Environment& env, const std::string& web_addr);

// "check [--web ADDR]": prints one line per check to standard output, each
// with its mark ("✓" passed, "!" a warning that does not stop archiving, "✗"
// failed, "-" not checked because an earlier check failed) and under each
// failure and warning an indented line that says what to do. Changes
// nothing, on the host or here, but a probe file on the host that it
// removes again. Returns 0 when everything archiving needs passed, 1 when
// not, 2 for a usage error.
int checkCommand(const std::vector<std::string>& args, const config::StateDir& state,
                 const Environment& env);

// "init [--host H] [--user U] [--port P] [--key PATH] [--base-path DIR]
// [--force] [--accept-host-key]": writes config.json (0600) from the flags
// and, on a terminal, from questions for what they leave open; an existing
// file is only replaced with --force. Then shows the archive host's key and
// trusts it (appends it to known_hosts) when the user says so at the
// terminal, or without a terminal when --accept-host-key is given; a
// changed key is never replaced. Ends with the checks of checkCommand and
// returns their status (2 for a usage error).
int initCommand(const std::vector<std::string>& args, const config::StateDir& state,
                const Environment& env);

// "--complete-ids": the newest history entries as "<id>\t<preview>" lines,
// for the shell completion of "restore". Loads no configuration.
int completeIdsCommand(const config::StateDir& state);

}  // namespace darv::app
