// Random numbers that any number of threads may draw at once.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace darv::base {

// Uniform in [0, 1) with 53-bit resolution.
double RandomFraction();
// A random (version 4) UUID in its canonical lower-case text form.
std::string NewUUIDv4();
// n bytes from the kernel's cryptographically secure source (getrandom),
// for secrets such as access tokens; the generator above is not one.
[[nodiscard]] Result<std::string> SecureRandomBytes(size_t n);

}  // namespace darv::base
