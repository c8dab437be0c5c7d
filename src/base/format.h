// format.h: Go's fmt verbs for the system's messages and log lines: %q quoting as strconv.Quote,
// %g/%v floats in Go's shortest form, and a type-safe Sprintf/Errorf where %v of an error is its
// message and Errorf's %w keeps the wrapped error's identities for Is.
//
// Supported: verbs %s %v %d %q %g %f %x %X %t %w %%, flags '-' '0' '+', a width and a precision
// (%.3f, %.10s). A verb that does not fit its argument prints Go's "%!d(string=abc)" form; a missing
// argument "%!d(MISSING)"; unused arguments are appended as "%!(EXTRA type=value, ...)".
#ifndef KORVANE_BASE_FORMAT_H_
#define KORVANE_BASE_FORMAT_H_

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/time.h"

namespace korvane::base {

// IsPrint reports whether Go's strconv.IsPrint holds for `r`: letters, marks, numbers,
// punctuation, symbols and U+0020 (no other space, no control or format character, nothing
// unassigned).
bool IsPrint(char32_t r);

// Quote returns `s` as a double-quoted Go string literal, exactly as strconv.Quote: \a \b \f \n \r
// \t \v \\ \" escapes, printable runes kept, malformed bytes as \xNN, other runes as \xNN (below
// U+0020 and DEL), \uNNNN or \UNNNNNNNN, hex digits lower-case.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

// FormatFloatG writes `v` as Go's strconv.FormatFloat(v, 'g', -1, 64), which is also what fmt's
// %v and %g print for a float64: the shortest digits that read back to `v`, in exponent form
// ("1e+06", "1.5e-07", at least two exponent digits) when the decimal exponent is below -4 or at
// least 6, else in plain form ("100000", "0.0001", "-0"); "NaN", "+Inf", "-Inf".
std::string FormatFloatG(double v);
void AppendFloatG(std::string& out, double v);

// One argument of Sprintf; built implicitly from the supported types. It refers to the caller's
// value, so it must not outlive the call.
class FormatArg {
 public:
  enum class Kind : std::uint8_t { kString, kInt, kUint, kDouble, kBool, kError, kDuration };

  FormatArg(std::string_view s) : kind_(Kind::kString) { str_ = {s.data(), s.size()}; }
  FormatArg(const std::string& s) : FormatArg(std::string_view(s)) {}
  FormatArg(const char* s) : FormatArg(s ? std::string_view(s) : std::string_view()) {}
  FormatArg(bool b) : kind_(Kind::kBool) { int_ = b; }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = v;
    } else {
      kind_ = Kind::kUint;
      uint_ = v;
    }
  }
  FormatArg(double v) : kind_(Kind::kDouble) { double_ = v; }
  FormatArg(float v) : FormatArg(static_cast<double>(v)) {}
  FormatArg(const Error& e) : kind_(Kind::kError) { error_ = &e; }
  FormatArg(Duration d) : kind_(Kind::kDuration) { int_ = d.Nanoseconds(); }

  Kind kind() const { return kind_; }
  std::string_view string() const { return {str_.data, str_.size}; }
  std::int64_t int_value() const { return int_; }
  std::uint64_t uint_value() const { return uint_; }
  double double_value() const { return double_; }
  const Error& error() const { return *error_; }

 private:
  struct Str {
    const char* data;
    std::size_t size;
  };
  Kind kind_;
  union {
    Str str_;
    std::int64_t int_;
    std::uint64_t uint_;
    double double_;
    const Error* error_;
  };
};

namespace format_internal {
// Appends the formatted text to `out`; returns the argument consumed by the first %w that held
// an error, or nullptr.
const Error* Append(std::string& out, std::string_view format, std::span<const FormatArg> args);
}  // namespace format_internal

// Appendf appends the formatted text to `out`.
template <typename... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  format_internal::Append(out, format, list);
}

// Sprintf returns the formatted text (Go's fmt.Sprintf over the supported verbs).
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  Appendf(out, format, args...);
  return out;
}

// Errorf returns an error with the formatted message. The error given to the first %w keeps its
// identities, so Is(Errorf("x: %w", ErrY), ErrY) holds; a later %w contributes only its message.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  std::string out;
  const Error* wrapped = format_internal::Append(out, format, list);
  if (wrapped != nullptr) return WrapWithMessage(std::move(out), *wrapped);
  return Error(std::move(out));
}

}  // namespace korvane::base

#endif  // KORVANE_BASE_FORMAT_H_
