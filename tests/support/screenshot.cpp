/*
 * Turns a Screenshot into PNG bytes by handing its font, size, theme and lines to a Python script
 * as arguments.
 */
#include "support/screenshot.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace darv::testing {

std::string RenderScreenshot(const Screenshot& shot) {
  TempDir dir;
  const std::string out = dir.file("shot.png");
  // Debian's interpreter, which has Pillow (python3-pil), whatever else is
  // first on the PATH.
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   SourceDir() + "/tests/support/render_text.py", out, shot.font,
                                   std::to_string(shot.size_px)};
  if (shot.dark) argv.push_back("--dark");
  for (const auto& line : shot.lines) argv.push_back(line);
  RunResult r = Run(argv);
  if (r.status != 0) {
    ADD_FAILURE() << "render_text.py failed (" << r.status << "): " << r.err;
    return "";
  }
  // The bytes are copied into the returned string before dir is destroyed and takes the PNG with
  // it.
  return dir.Read("shot.png");
}

}  // namespace darv::testing
