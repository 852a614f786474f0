// Errors as values. An `Error` is a cheap, copyable handle to an immutable error object; a default
// constructed `Error` means "no error". Errors carry a message and may wrap a cause (the "%w"
// placeholder of `errorf`). Fixed errors are single instances compared by identity with `isError`,
// which follows the chain of causes. `as<T>()` asks the dynamic kind of the error itself (not of its
// causes), `findError<T>` searches the chain.
//
// Policy: every operation that can fail returns an `Error` or a `Result<T>`; nothing is thrown across
// a module boundary. Exceptions from third-party libraries are caught where they are called and
// turned into errors. Thread-safety: error objects are immutable and may be shared freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ds {

class Error;

// Base of every error kind. Subclass it for errors that callers must recognise by kind.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string message() const = 0;
  // The wrapped cause, or no error.
  virtual Error cause() const;
  // A short type name for "%#v" style printing.
  virtual std::string typeName() const { return "error"; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  bool ok() const { return value_ == nullptr; }
  // The message; empty for no error.
  std::string message() const { return value_ ? value_->message() : std::string(); }
  Error cause() const;
  // The error itself viewed as kind T, or null when it is of another kind. Causes are not searched.
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(value_.get());
  }
  const ErrorValue* get() const { return value_.get(); }
  // Identity comparison: the same error object.
  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A plain error with a fixed message.
Error newError(std::string message);

// An error with a message and an attached cause (what errorf makes of "%w").
Error wrapError(std::string message, Error cause);

// True when `err` or any error in its chain of causes is `target` (by identity).
bool isError(const Error& err, const Error& target);

// The first error in the chain (starting with `err` itself) of kind T, or null.
template <class T>
const T* findError(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (const T* t = e.as<T>()) return t;
  }
  return nullptr;
}

// Either a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  // The error; no error when ok().
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// The error of an Error or of a Result (no error when it holds a value); what the early-return
// macros below test.
inline const Error& errorOf(const Error& err) { return err; }
template <class T>
Error errorOf(const Result<T>& result) {
  return result.error();
}

}  // namespace ds

// Early returns that keep the happy path readable, inside a function returning Error or Result<U>.
//   RETURN_IF_ERROR(save(obj));                    // returns save's error, if any
//   ASSIGN_OR_RETURN(auto claim, getClaim(name));  // returns the error, else declares `claim`
// The expression is evaluated once. ASSIGN_OR_RETURN moves the value out of the Result.
#define RETURN_IF_ERROR(expr)                                        \
  do {                                                               \
    if (::ds::Error ds_error_ = ::ds::errorOf(expr)) return ds_error_; \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr) \
  DS_ASSIGN_OR_RETURN_IMPL(DS_ERROR_CONCAT(ds_result_, __LINE__), lhs, expr)

#define DS_ERROR_CONCAT_INNER(a, b) a##b
#define DS_ERROR_CONCAT(a, b) DS_ERROR_CONCAT_INNER(a, b)
#define DS_ASSIGN_OR_RETURN_IMPL(result, lhs, expr) \
  auto result = (expr);                             \
  if (!result.ok()) return result.error();          \
  lhs = std::move(result).value()
