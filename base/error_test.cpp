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
  EXPECT_TRUE(isError(Error(), Error()));
  EXPECT_FALSE(isError(a, Error()));
}

TEST(ErrorTest, KindOfTheErrorItselfOnly) {
  Error kind(std::make_shared<KindError>());
  EXPECT_NE(kind.as<KindError>(), nullptr);
  Error wrapped = errorf("wrapped: %w", kind);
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

}  // namespace
}  // namespace ds
