#include "base/error.h"

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

const Error kErrA = Error::Fixed("a: failed");
const Error kErrB = Error::Fixed("b: failed");

TEST(ErrorTest, IsFollowsWrappingAndKeepsIdentitiesApart) {
  Error once = Wrap("outer: ", kErrA);
  Error twice = Wrap("top: ", once);
  EXPECT_EQ(twice.message(), "top: outer: a: failed");
  EXPECT_TRUE(Is(kErrA, kErrA));
  EXPECT_TRUE(Is(twice, kErrA));
  EXPECT_FALSE(Is(twice, kErrB));
  // A plain error with the same words is not the fixed error.
  EXPECT_FALSE(Is(Error("a: failed"), kErrA));
  // Two fixed errors with one message are distinct.
  Error same_words = Error::Fixed("a: failed");
  EXPECT_FALSE(Is(kErrA, same_words));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Fail(Wrap("half: ", kErrB));
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  auto r = half(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrB));
  EXPECT_EQ(r.error().message(), "half: b: failed");
}

}  // namespace
}  // namespace korvane::base
