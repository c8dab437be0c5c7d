#include "base/ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace korvane::base {
namespace {

TEST(IdsTest, NewIDIsFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(IdsTest, SourceBytesBecomeTheIdAndFailureGivesIdError) {
  RandomSource previous = SetRandomSourceForTesting([](void* buf, std::size_t n) {
    std::memset(buf, 0xAB, n);
    static_cast<unsigned char*>(buf)[0] = 0x01;
    return true;
  });
  EXPECT_EQ(NewID(), "01ababababababababababababababab");
  SetRandomSourceForTesting([](void*, std::size_t) { return false; });
  EXPECT_EQ(NewID(), "id-error");
  SetRandomSourceForTesting(previous);
  EXPECT_NE(NewID(), "id-error");
}

}  // namespace
}  // namespace korvane::base
