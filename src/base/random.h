// Random numbers that any number of threads may draw at once.
#pragma once

#include <string>

namespace darv::base {

// Uniform in [0, 1) with 53-bit resolution.
double RandomFraction();
// A random (version 4) UUID in its canonical lower-case text form.
std::string NewUUIDv4();

}  // namespace darv::base
