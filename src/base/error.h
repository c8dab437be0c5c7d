// Package base: the small platform layer every other package stands on.
//
// error.h: errors as values. An `Error` carries its message and the identities of the fixed errors
// (package-level `Err...` constants) that it is or wraps, so that callers can test for a fixed error
// through any number of wrappings with `Is`. `Result<T>` is `std::expected<T, Error>`.
#ifndef KORVANE_BASE_ERROR_H_
#define KORVANE_BASE_ERROR_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::base {

class Error {
 public:
  Error() = default;
  // A plain error with the given message and no identity.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A fixed error: a new identity that every copy shares. Define fixed errors once, as
  // `inline const base::Error ErrNotFound = base::Error::Fixed("x: not found");`.
  static Error Fixed(std::string message);

  const std::string& message() const { return message_; }
  // The identities this error is or wraps, innermost last (empty for a plain error).
  const std::vector<std::uint64_t>& identities() const { return chain_; }
  // The identity of a fixed error itself, or 0.
  std::uint64_t identity() const { return id_; }

 private:
  friend Error WrapWithMessage(std::string message, const Error& cause);
  std::string message_;
  std::uint64_t id_ = 0;
  std::vector<std::uint64_t> chain_;
};

// Is reports whether `err` is the fixed error `target` or wraps it (Go's errors.Is). A target
// without an identity compares by message.
bool Is(const Error& err, const Error& target);

// WrapWithMessage returns an error whose message is `message` (which already holds the cause's text
// wherever the caller put it) and that wraps `cause`'s identities.
Error WrapWithMessage(std::string message, const Error& cause);

// Wrap returns an error whose message is `prefix` followed by the cause's message and that wraps it:
// Wrap("events: open postgres: ", err) is Go's fmt.Errorf("events: open postgres: %w", err).
inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += cause.message();
  return WrapWithMessage(std::move(message), cause);
}

template <typename T>
using Result = std::expected<T, Error>;

// Status is the result of an operation that returns nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

}  // namespace korvane::base

#endif  // KORVANE_BASE_ERROR_H_
