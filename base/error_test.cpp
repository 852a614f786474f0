/*
 * Checks how errors are matched and passed on: by object identity along the chain of causes, by
 * dynamic kind, and through the early-return macros. The macro tests run on a small helper whose
 * call counter shows how often each expression was evaluated. A count that stops early proves that
 * nothing after the first failure ran.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace ds {
namespace {

class KindError : public ErrorValue {
 public:
  std::string message() const override { return "kind"; }
};

TEST(ErrorTest, IdentityNotMessage) {
  Error a = newError("same");
  Error b = newError("same");
  EXPECT_TRUE(isError(a, a));
  EXPECT_FALSE(isError(a, b));
  EXPECT_TRUE(isError(wrapError("outer", wrapError("mid", a)), a));
  // Two empty handles both hold null and so compare equal, while a real error does not match the
  // empty one.
  EXPECT_TRUE(isError(Error(), Error()));
  EXPECT_FALSE(isError(a, Error()));
}

TEST(ErrorTest, KindOfTheErrorItselfOnly) {
  Error kind(std::make_shared<KindError>());
  EXPECT_NE(kind.as<KindError>(), nullptr);
  Error wrapped = errorf("wrapped: %w", kind);
  // The wrapper is of another kind, so the KindError inside it is reached only by findError, which
  // walks the causes.
  EXPECT_EQ(wrapped.as<KindError>(), nullptr);
  EXPECT_NE(findError<KindError>(wrapped), nullptr);
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(ok.error());
  Result<int> bad = newError("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no");
}

// The early-return macros: they return the first error, evaluate their expression once, and pass
// the value on otherwise.
struct Steps {
  int calls = 0;
  Error fail;  // what step() returns
  Error step() {
    ++calls;
    return fail;
  }
  Result<std::string> fetch(bool good) {
    ++calls;
    if (!good) return newError("fetch failed");
    return std::string("value");
  }
  Error twoSteps() {
    RETURN_IF_ERROR(step());
    RETURN_IF_ERROR(step());
    return Error();
  }
  Result<size_t> lengthOf(bool good) {
    ASSIGN_OR_RETURN(std::string text, fetch(good));
    // The macro accepts a Result as well, through the errorOf overload, and drops the value.
    RETURN_IF_ERROR(fetch(true));
    return text.size();
  }
};

TEST(ResultTest, EarlyReturnMacros) {
  Steps ok;
  EXPECT_FALSE(ok.twoSteps());
  EXPECT_EQ(ok.calls, 2);

  Steps failing{.fail = newError("step failed")};
  EXPECT_EQ(failing.twoSteps().message(), "step failed");
  EXPECT_EQ(failing.calls, 1);

  Steps fetching;
  Result<size_t> length = fetching.lengthOf(true);
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(*length, 5u);
  EXPECT_EQ(fetching.calls, 2);

  Steps refused;
  EXPECT_EQ(refused.lengthOf(false).error().message(), "fetch failed");
  EXPECT_EQ(refused.calls, 1);
}

}  // namespace
}  // namespace ds
