// A labelled corpus for the secret detector: texts that hold secrets of each
// kind (with the kinds they hold) and ordinary technical texts that hold
// none. The ordinary texts are made from templates and a fixed seed, so the
// corpus is the same on every run; the benchmark reuses it.
#pragma once

#include <string>
#include <vector>

namespace darv::secrets_test {

struct Sample {
  std::string text;
  // The kinds the detector must report, each once; empty for an ordinary text.
  std::vector<std::string> kinds;
  // The secret bytes that must be gone from the redacted text.
  std::vector<std::string> secrets;
};

std::vector<Sample> SecretSamples();
std::vector<Sample> OrdinarySamples();

// A 4 KB ordinary text (code and log lines) for timing.
std::string TypicalText(size_t bytes);

}  // namespace darv::secrets_test
