/*
 * Builds errors that chain. A wrapped error repeats its cause's text in its own message, while the
 * system error number stays in the innermost error, where root() finds it.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace darv::base {

Error Error::Wrap(Error cause, std::string_view prefix) {
  Error e(fmt::format("{}: {}", prefix, cause.message()));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

Error Error::FromErrno(int errnum, std::string message) {
  Error e(std::move(message));
  e.errno_ = errnum;
  return e;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // This strerror_r returns the text, which need not be in buf, so the returned pointer is what
  // counts.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::FromErrno(errnum, fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

}  // namespace darv::base
