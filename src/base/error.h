// Errors as values. An Error has a message and, when it was made from another
// error, that cause: Wrap(cause, "failed to read config file") reads
// "failed to read config file: <cause>" and keeps the cause retrievable.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace darv::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix: cause.message()", with the cause kept.
  static Error Wrap(Error cause, std::string_view prefix);

  const std::string& message() const { return message_; }
  // The error this one was made from, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost cause (this error when it has none).
  const Error& root() const;
  // The system error number this error (or its innermost cause) carries; 0 when none.
  int sys_errno() const { return root().errno_; }

  static Error FromErrno(int errnum, std::string message);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
template <class... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...));
}
// Fails with Wrap(cause, prefix).
inline tl::unexpected<Error> FailWrap(Error cause, std::string_view prefix) {
  return Fail(Error::Wrap(std::move(cause), prefix));
}

// The system's text for errno, in lower case as users of Unix tools know it
// ("no such file or directory").
std::string ErrnoText(int errnum);
// An error for a failed system call on a path: "<op> <path>: <errno text>".
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace darv::base

template <>
struct fmt::formatter<darv::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const darv::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
