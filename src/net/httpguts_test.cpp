/*
 * Exercises the host-value byte rule from both sides: values that must pass, and values carrying a
 * byte outside the accepted set.
 */
#include "net/httpguts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::net {
namespace {

TEST(HttpGutsTest, ValidHostHeader) {
  for (const std::string& ok : std::vector<std::string>{"", "example.com", "example.com:8080", "[::1]:443", "[fe80::1%25eth0]",
                         "a-b_c~d!$&'()*+,;="}) {
    EXPECT_TRUE(ValidHostHeader(ok)) << ok;
  }
  // The explicit length 3 keeps the embedded NUL, where a plain C string would end.
  for (const std::string& bad : std::vector<std::string>{"user@example.com", "a b", "a/b", "a\tb", "a\\b", "a\"b", "é.com",
                          std::string("a\0b", 3), "a?b", "a#b"}) {
    EXPECT_FALSE(ValidHostHeader(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvane::net
