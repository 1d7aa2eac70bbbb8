# Writes a C++ source that holds the page as one raw string literal:
# cmake -DIN=index.html -DOUT=index_html.cpp -P embed_page.cmake
file(READ "${IN}" page)
string(FIND "${page}" ")darvpage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the literal's closing delimiter")
endif()
file(WRITE "${OUT}.tmp"
"// Generated from src/web/index.html at build time; do not edit.
#include <string_view>

namespace darv::web::detail {
std::string_view IndexHTML() {
  static constexpr std::string_view kPage = R\"darvpage(${page})darvpage\";
  return kPage;
}
}  // namespace darv::web::detail
")
file(RENAME "${OUT}.tmp" "${OUT}")
