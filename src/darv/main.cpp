#include <gcrypt.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "darv/app.h"
#include "ocr/ocr.h"

namespace {

// libssh draws the padding of every packet it sends from libgcrypt, whose
// default generator stirs its whole pool for each draw: a third of a million
// instructions a packet, a quarter of what the daemon spends on a copied
// text. The kernel's generator is as strong and costs one system call. The
// choice counts only before anything initialises libgcrypt, which libssh
// does from its library constructor: an executable's pre-initialisers run
// before any library's.
void PreferSystemRandom(int, char**, char**) {
  gcry_control(GCRYCTL_SET_PREFERRED_RNG_TYPE, GCRY_RNG_TYPE_SYSTEM);
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kPreferSystemRandom)(int, char**, char**) = PreferSystemRandom;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the environment that text recognition's
  // OpenMP reads when it loads.
  darv::ocr::PrepareProcess();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The one look at the environment: HOME locates the state directory, the
  // displays the clipboard.
  darv::app::Environment env{Env("HOME"), {Env("WAYLAND_DISPLAY"), Env("DISPLAY")}};
  return darv::app::Main(args, env);
}
