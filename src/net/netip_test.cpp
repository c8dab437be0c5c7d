/*
 * Pins down how addresses and prefixes are read, printed, compared and classified. Tables of
 * inputs run through ParseAddr, ParsePrefix or ParseLegacyIPv4, and the results are checked by
 * their printed text, their exact error message or the predicates that hold. The strict and the
 * lenient reader are tested apart, because the same text can mean an address to one and an error
 * to the other.
 */
#include "net/netip.h"

#include <gtest/gtest.h>

namespace korvane::net {
namespace {

TEST(ParseAddr, ValidFormsPrintInCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal zero runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"::FFFF:7f00:1", "::ffff:127.0.0.1"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    // ASSERT leaves the test on a failed parse, so the dereference below never touches a missing
    // value.
    ASSERT_TRUE(a) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->String(), c.out) << c.in;
  }
}

TEST(ParseAddr, RejectsWithGoErrors) {
  // The messages are compared in full, so rewording one in the parser breaks a row. The "(at ...)"
  // text is what was left to read: in "1::2::3" one colon of the second pair is already consumed,
  // which leaves ":3".
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"localhost", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"0177.0.0.1", "ParseAddr(\"0177.0.0.1\"): IPv4 field has octet with leading zero"},
      {"256.1.1.1", "ParseAddr(\"256.1.1.1\"): IPv4 field has value >255"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {"0x7f.0.0.1", "ParseAddr(\"0x7f.0.0.1\"): unexpected character (at \"x7f.0.0.1\")"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"12345::", "ParseAddr(\"12345::\"): each colon-separated field must have at most 4 hex digits (at \"12345::\")"},
      {"[::1]", "ParseAddr(\"[::1]\"): each colon-separated field must have at least one digit (at \"[::1]\")"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_FALSE(a) << c.in;
    EXPECT_EQ(a.error().message(), c.err);
  }
}

TEST(Addr, MappedIPv6StaysDistinctUntilUnmapped) {
  auto mapped = ParseAddr("::ffff:10.1.2.3");
  auto plain = ParseAddr("10.1.2.3");
  ASSERT_TRUE(mapped && plain);
  EXPECT_TRUE(mapped->Is6());
  EXPECT_TRUE(mapped->Is4In6());
  EXPECT_FALSE(plain->Is4In6());
  // Both hold the same 16 bytes, so this passes only because equality also compares the kind.
  EXPECT_NE(*mapped, *plain);
  EXPECT_EQ(mapped->Unmap(), *plain);
  EXPECT_EQ(plain->Unmap(), *plain);
  auto v4net = ParsePrefix("10.0.0.0/8");
  ASSERT_TRUE(v4net);
  EXPECT_FALSE(v4net->Contains(*mapped));  // families differ: callers must unmap first
  EXPECT_TRUE(v4net->Contains(mapped->Unmap()));
  // Zones: an address with a zone is never contained; dropping it makes it comparable.
  auto zoned = ParseAddr("fe80::1%eth0");
  // The range covers fe80::1, so the zone alone is the reason for the first refusal below.
  auto ll = ParsePrefix("fe80::/10");
  ASSERT_TRUE(zoned && ll);
  EXPECT_FALSE(ll->Contains(*zoned));
  EXPECT_TRUE(ll->Contains(zoned->WithZone("")));
  EXPECT_LT(*plain, *mapped);  // IPv4 sorts before IPv6
  EXPECT_EQ(Addr().String(), "invalid IP");
}

TEST(Addr, Predicates) {
  // One bit per predicate, so a row can state the outcome of all eight at once.
  enum : unsigned {
    kLoop = 1, kPriv = 2, kLLU = 4, kLLM = 8, kILM = 16, kMulti = 32, kUnspec = 64, kGlobal = 128
  };
  struct Case {
    const char* ip;
    unsigned want;
  } cases[] = {
      {"127.0.0.1", kLoop},
      {"::1", kLoop},
      {"::ffff:127.0.0.1", kLoop},
      {"10.1.2.3", kPriv | kGlobal},
      {"172.31.0.1", kPriv | kGlobal},
      {"172.32.0.1", kGlobal},
      {"192.168.1.1", kPriv | kGlobal},
      {"fd12::1", kPriv | kGlobal},
      {"169.254.169.254", kLLU},
      {"fe80::1", kLLU},
      {"224.0.0.1", kLLM | kMulti},
      {"ff02::1", kLLM | kMulti},
      {"ff01::1", kILM | kMulti},
      {"239.1.1.1", kMulti},
      {"0.0.0.0", kUnspec},
      {"::", kUnspec},
      {"255.255.255.255", 0},
      {"8.8.8.8", kGlobal},
      {"2001:4860::8888", kGlobal},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.ip);
    ASSERT_TRUE(a) << c.ip;
    // The mask is gathered in full before the comparison, so a predicate that is wrongly true
    // fails the row just like one that is wrongly false.
    unsigned got = 0;
    if (a->IsLoopback()) got |= kLoop;
    if (a->IsPrivate()) got |= kPriv;
    if (a->IsLinkLocalUnicast()) got |= kLLU;
    if (a->IsLinkLocalMulticast()) got |= kLLM;
    if (a->IsInterfaceLocalMulticast()) got |= kILM;
    if (a->IsMulticast()) got |= kMulti;
    if (a->IsUnspecified()) got |= kUnspec;
    if (a->IsGlobalUnicast()) got |= kGlobal;
    EXPECT_EQ(got, c.want) << c.ip;
  }
}

TEST(ParsePrefix, ParsesAndContains) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool contains;
  } cases[] = {
      {"169.254.0.0/16", "169.254.169.254", true},
      {"169.254.0.0/16", "169.255.0.1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"255.255.255.255/32", "255.255.255.255", true},
      {"fd00:ec2::/32", "fd00:ec2::254", true},
      {"fc00::/7", "fd12::1", true},
      {"fc00::/7", "fe00::1", false},
      {"::/128", "::", true},
      {"::/128", "::1", false},
      {"64:ff9b::/96", "64:ff9b::a9fe:a9fe", true},
      {"10.1.2.3/8", "10.200.0.1", true},  // an unmasked address still names its prefix
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.prefix);
    ASSERT_TRUE(p) << c.prefix << ": " << p.error().message();
    auto a = ParseAddr(c.ip);
    ASSERT_TRUE(a) << c.ip;
    EXPECT_EQ(p->Contains(*a), c.contains) << c.prefix << " " << c.ip;
  }
  auto p = ParsePrefix("10.1.2.3/8");
  ASSERT_TRUE(p);
  // The prefix prints with its host bits as written; only Masked clears them.
  EXPECT_EQ(p->String(), "10.1.2.3/8");
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(ParsePrefix("2001:db8::1/32")->Masked().String(), "2001:db8::/32");
}

TEST(ParsePrefix, RejectsWithGoErrors) {
  // The lengths 33 and 129 are one past the limit of their family. The "1.2.3/8" row shows the
  // ParseAddr message nested whole inside the prefix error.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"1.2.3.4", "netip.ParsePrefix(\"1.2.3.4\"): no '/'"},
      {"1.2.3.4/33", "netip.ParsePrefix(\"1.2.3.4/33\"): prefix length out of range"},
      {"::/129", "netip.ParsePrefix(\"::/129\"): prefix length out of range"},
      {"1.2.3.4/08", "netip.ParsePrefix(\"1.2.3.4/08\"): bad bits after slash: \"08\""},
      {"1.2.3.4/-1", "netip.ParsePrefix(\"1.2.3.4/-1\"): bad bits after slash: \"-1\""},
      {"1.2.3.4/", "netip.ParsePrefix(\"1.2.3.4/\"): bad bits after slash: \"\""},
      {"fe80::1%eth0/64", "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"1.2.3/8", "netip.ParsePrefix(\"1.2.3/8\"): ParseAddr(\"1.2.3\"): IPv4 address too short"},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().message(), c.err);
  }
}

TEST(ParseLegacyIPv4, DisguisedFormsOfOneAddress) {
  // Every one of these is 169.254.169.254 to inet_aton, and none is to ParseAddr.
  for (const char* in : {"2852039166", "0xA9FEA9FE", "0251.0376.0251.0376", "169.254.43518",
                         "0xa9.0xfe.0xa9.0xfe", "169.254.169.254.", "0xa9.16689662", "0251.0xfe.43518"}) {
    // The spellings agree by arithmetic: octal 0251 and 0376 are 169 and 254, 43518 is 169 * 256 +
    // 254, and 16689662 is 254 * 65536 + 43518.
    auto a = ParseLegacyIPv4(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->String(), "169.254.169.254") << in;
  }
  // The refused numbers probe the limit of each position: 4294967296 is 2^32 for a single part,
  // 16777216 is 2^24 for the second of two, 65536 is 2^16 for the third of three. "010" is octal
  // 8, while "08" has no octal reading. Only one trailing dot is dropped, so "1.2.3.4.." fails.
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an address
  } cases[] = {
      {"127.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"010.0.0.1", "8.0.0.1"},
      {"0", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", nullptr},
      {"08.0.0.1", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.256.65535", nullptr},
      {"1.2.65536", nullptr},
      {"1.16777216", nullptr},
      {"0x", nullptr},
      {"1..2", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"1.2.3.4..", nullptr},
      {"example.com", nullptr},
      {"0xg", nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseLegacyIPv4(c.in);
    if (c.out == nullptr) {
      // The streamed text is evaluated only when the check fails, and then a does hold an address.
      EXPECT_FALSE(a) << c.in << " gave " << a->String();
    } else {
      ASSERT_TRUE(a) << c.in;
      EXPECT_EQ(a->String(), c.out) << c.in;
    }
  }
}


}  // namespace
}  // namespace korvane::net
