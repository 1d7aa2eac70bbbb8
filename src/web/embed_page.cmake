# Writes a C++ source that holds the page as one raw string literal, and the
# SHA-256 digests of its inline <script> and <style> blocks, which the page's
# Content-Security-Policy names so that exactly these run:
# cmake -DIN=index.html -DOUT=index_html.cpp -P embed_page.cmake
cmake_policy(VERSION 3.25)
file(READ "${IN}" page)
string(FIND "${page}" ")darvpage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the literal's closing delimiter")
endif()

# The hex digests of the contents of every <tag>...</tag> block, in page
# order. Only bare opening tags are taken: a tag with attributes (or a
# script loaded from a file) would escape the policy, so it fails the build.
function(block_digests tag out)
  string(FIND "${page}" "<${tag} " with_attributes)
  if(NOT with_attributes EQUAL -1)
    message(FATAL_ERROR "${IN}: <${tag}> with attributes is not covered by the page's policy")
  endif()
  set(digests "")
  set(rest "${page}")
  while(TRUE)
    string(FIND "${rest}" "<${tag}>" open)
    if(open EQUAL -1)
      break()
    endif()
    string(LENGTH "<${tag}>" open_len)
    math(EXPR start "${open} + ${open_len}")
    string(SUBSTRING "${rest}" ${start} -1 rest)
    string(FIND "${rest}" "</${tag}>" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "${IN}: <${tag}> without </${tag}>")
    endif()
    string(SUBSTRING "${rest}" 0 ${close} body)
    string(SHA256 digest "${body}")
    string(APPEND digests "    \"${digest}\",\n")
    string(SUBSTRING "${rest}" ${close} -1 rest)
  endwhile()
  set(${out} "${digests}" PARENT_SCOPE)
endfunction()
block_digests(script script_digests)
block_digests(style style_digests)

file(WRITE "${OUT}.tmp"
"// Generated from src/web/index.html at build time; do not edit.
#include <string_view>
#include <vector>

namespace darv::web::detail {
std::string_view IndexHTML() {
  static constexpr std::string_view kPage = R\"darvpage(${page})darvpage\";
  return kPage;
}
const std::vector<std::string_view>& IndexScriptDigests() {
  static const std::vector<std::string_view> kDigests = {
${script_digests}  };
  return kDigests;
}
const std::vector<std::string_view>& IndexStyleDigests() {
  static const std::vector<std::string_view> kDigests = {
${style_digests}  };
  return kDigests;
}
}  // namespace darv::web::detail
")
file(RENAME "${OUT}.tmp" "${OUT}")
