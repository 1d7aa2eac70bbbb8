// The options every pattern of the program is compiled with. Header only:
// base itself does not link RE2; the packages that match with it do.
#pragma once

#include <re2/re2.h>

namespace darv::base {

// Pages and clipboard texts are bytes in no particular encoding. Latin-1 mode
// makes every byte one character, so that invalid UTF-8 (a page in GBK, say)
// is matched by "." and negated classes like any other character instead of
// stopping the match. For valid UTF-8 the matches are the same as long as a
// pattern's literals are ASCII, which never occurs inside a multi-byte
// sequence. A pattern that does not compile says so through ok(), not the
// log.
inline RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace darv::base
