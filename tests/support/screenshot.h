// Screenshots of known text for the tests that recognise it: rendered by
// render_text.py (Pillow) in a font that Debian ships.
#pragma once

#include <string>
#include <vector>

namespace darv::testing {

inline constexpr const char* kLatinFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kChineseFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

struct Screenshot {
  std::vector<std::string> lines;
  std::string font = kLatinFont;
  int size_px = 14;
  bool dark = false;  // light text on a dark window
};

// The PNG of the lines; fails the calling test (ADD_FAILURE) and returns ""
// when it cannot be made.
std::string RenderScreenshot(const Screenshot& shot);

}  // namespace darv::testing
