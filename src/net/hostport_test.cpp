/*
 * Checks splitting against a table of addresses with either the expected parts or the exact error
 * text, then checks that causes can be matched and that joining undoes splitting for an IPv6 host.
 * The table covers both bracketed and plain forms.
 */
#include "net/hostport.h"

#include <gtest/gtest.h>

namespace korvane::net {
namespace {

TEST(SplitHostPort, GoCases) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // nullptr: success
  } cases[] = {
      {"example.com:443", "example.com", "443", nullptr},
      {"[::1]:8443", "::1", "8443", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"host:http", "host", "http", nullptr},
      {"example.com", nullptr, nullptr, "address example.com: missing port in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"1:2:3:443", nullptr, nullptr, "address 1:2:3:443: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
      {"", nullptr, nullptr, "missing port in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.err != nullptr) {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().message(), c.err);
      // Failing rows hold null for host and port, so they must not reach the comparisons below.
      continue;
    }
    // A failure ends the test here, before hp is dereferenced; hp.error() is read only in that
    // case.
    ASSERT_TRUE(hp) << c.in << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
  // Equal texts would not show that the cause survives the wrapping, so it is matched by base::Is
  // too.
  EXPECT_TRUE(base::Is(SplitHostPort("example.com").error(), ErrMissingPort));
  EXPECT_TRUE(base::Is(SplitHostPort("::1").error(), ErrTooManyColons));
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(JoinHostPort("::1", "8443"), "[::1]:8443");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
  // The joined text is "[2001:db8::1]:0"; splitting it must drop the brackets that joining added.
  auto back = SplitHostPort(JoinHostPort("2001:db8::1", "0"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, "2001:db8::1");
}

}  // namespace
}  // namespace korvane::net
