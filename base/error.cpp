/*
 * Builds errors as shared values that form a chain: a wrapped error holds its cause, and a simple
 * one ends the chain. isError walks that chain from the outermost error inwards until it finds the
 * target.
 */
#include "base/error.h"

namespace ds {
namespace {

class SimpleError final : public ErrorValue {
 public:
  explicit SimpleError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }
  std::string typeName() const override { return "errors.errorString"; }

 private:
  std::string message_;
};

class WrappedError final : public ErrorValue {
 public:
  WrappedError(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  Error cause() const override { return cause_; }
  std::string typeName() const override { return "fmt.wrapError"; }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

// The default for errors that wrap nothing; the empty result is what ends the loop in isError.
Error ErrorValue::cause() const { return Error(); }

Error Error::cause() const { return value_ ? value_->cause() : Error(); }

Error newError(std::string message) {
  return Error(std::make_shared<SimpleError>(std::move(message)));
}

Error wrapError(std::string message, Error cause) {
  return Error(std::make_shared<WrappedError>(std::move(message), std::move(cause)));
}

bool isError(const Error& err, const Error& target) {
  // An empty target matches only an empty error. The loop could not find it, as it stops on
  // reaching an empty one.
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace ds
