#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace darv::base {
namespace {

// One generator per thread, each seeded from the system's entropy source.
// Threads come and go with the tasks, so the seeding is kept cheap: one
// getrandom call for the seed, no std::random_device and no seed sequence.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen([] {
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed = std::random_device{}();  // no getrandom: the library's source
    }
    return std::mt19937_64(seed);
  }());
  return gen;
}

}  // namespace

double RandomFraction() { return static_cast<double>(Generator()() >> 11) * 0x1.0p-53; }

std::string NewUUIDv4() {
  uint64_t hi = Generator()();
  uint64_t lo = Generator()();
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                     hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFULL);
}

Result<std::string> SecureRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::FromErrno(errno, "getrandom: " + ErrnoText(errno)));
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace darv::base
