// printf-style formatting with the placeholders used throughout dirsmith's messages:
//   %s  a string unchanged (any value: its plain text)      %v  a value's default text
//   %q  a string in double quotes with escapes              %d  a decimal integer
//   %x  lower-case hexadecimal, no prefix                    %w  an error (like %v); errorf keeps it
//   %+v a record with its field names                        %#v a value with its type and fields
//   %%  a percent sign
// A missing argument prints "%!v(MISSING)", an extra one "%!(EXTRA ...)", so a wrong format never
// crashes. Formatting allocates only the result string.
//
// Custom types take part by providing, in their own namespace (found by ADL),
//   void formatValue(std::string& out, const T& value, ds::FormatVerb verb);
// Thread-safety: all functions are pure.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace ds {

struct FormatVerb {
  char verb = 'v';     // 's', 'v', 'q', 'd', 'x', 'w'
  bool plus = false;   // "%+v"
  bool sharp = false;  // "%#v"
};

// Appends `s` in double quotes, escaping quotes, backslashes, control characters, invalid UTF-8
// (as \xNN) and non-printable code points (as \uNNNN or \UNNNNNNNN).
void appendQuoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// A Go-like duration text: "15s", "1.5s", "100ms", "2m30s", "1h0m0s", "0s".
std::string durationString(std::chrono::nanoseconds d);

template <class T>
concept CustomFormattable = requires(std::string& out, const T& v, FormatVerb verb) {
  formatValue(out, v, verb);
};

// One argument of a format call. Holds a reference to the value: valid only during the call.
class FormatArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kError, kDuration, kCustom };

  FormatArg(std::string_view s) : kind_(Kind::kString), str_(s) {}  // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::kString), str_(s) {}  // NOLINT
  FormatArg(const char* s) : kind_(Kind::kString), str_(s ? s : "<nil>") {}  // NOLINT
  FormatArg(bool b) : kind_(Kind::kBool), i_(b) {}  // NOLINT
  template <std::signed_integral T>
  FormatArg(T v) : kind_(Kind::kInt), i_(v) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::kUint), u_(v) {}  // NOLINT
  FormatArg(double v) : kind_(Kind::kDouble), d_(v) {}  // NOLINT
  FormatArg(const Error& e) : kind_(Kind::kError), err_(&e) {}  // NOLINT
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <CustomFormattable T>
  FormatArg(const T& v)  // NOLINT
      : kind_(Kind::kCustom), custom_(&v), customFn_([](std::string& out, const void* p,
                                                        FormatVerb verb) {
          formatValue(out, *static_cast<const T*>(p), verb);
        }) {}

  void append(std::string& out, FormatVerb verb) const;
  Kind kind() const { return kind_; }
  const Error* error() const { return kind_ == Kind::kError ? err_ : nullptr; }

 private:
  Kind kind_;
  std::string_view str_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    const Error* err_;
    const void* custom_;
  };
  void (*customFn_)(std::string&, const void*, FormatVerb) = nullptr;
};

std::string formatArgs(std::string_view fmt, std::span<const FormatArg> args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return formatArgs(fmt, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return formatArgs(fmt, list);
  }
}

// Like format, but returns an error; an argument printed with "%w" becomes the error's cause.
Error errorfArgs(std::string_view fmt, std::span<const FormatArg> args);

template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return newError(std::string(fmt));
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return errorfArgs(fmt, list);
  }
}

// Concatenates the default text forms of the arguments (a plain log line).
template <class... Args>
std::string concat(const Args&... args) {
  std::string out;
  (FormatArg(args).append(out, FormatVerb{}), ...);
  return out;
}

}  // namespace ds
