/*
 * Checks the egress guard from the outside: texts are parsed to addresses, the addresses are
 * judged under both settings of `allow_internal`, and the whole verdict is compared, rule and
 * reason text included. The first tests feed addresses straight to the check, covering the table's
 * ranges, their outer edges, and IPv6 forms that carry an IPv4 address. The later ones cover
 * normalising and the reading of host texts, and the last joins the two halves, going from host
 * text to verdict. Since the expected rules and descriptions are spelled out here, a change to the
 * guard's table has to be repeated in these cases.
 */
#include "netguard/netguard.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::netguard {
namespace {

// A bad literal is recorded as a non-fatal failure, because gtest's ASSERT macros cannot be used
// in a function that returns a value. The zero address returned then makes Check answer with a
// provisional verdict, so comparisons against a blocked or empty verdict fail as well.
net::Addr MustAddr(std::string_view s) {
  auto a = net::ParseAddr(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a ? *a : net::Addr();
}

// Goes through net::ParseAddr and not ParseHostIP, which would normalise first. Mapped and zoned
// texts are thus left for Check's own Normalize call to deal with.
Verdict CheckText(std::string_view ip, bool allow_internal) {
  Attempt a;
  a.IP = MustAddr(ip);
  return Check(a, allow_internal);
}

// One address inside each blocked range, with the rule and description that range must report
// and whether allowing internal egress lets it through.
struct RangeCase {
  const char* ip;
  const char* rule;
  const char* why;
  // True expects the same block under both settings; false expects the zero Verdict once internal
  // egress is allowed.
  bool always;
};

const RangeCase kRangeCases[] = {
    {"169.254.169.254", "link_local",
     "link-local (includes cloud instance metadata at 169.254.169.254)", true},
    {"fe80::1", "link_local_v6", "IPv6 link-local", true},
    {"febf:ffff::1", "link_local_v6", "IPv6 link-local", true},
    {"224.0.0.1", "multicast", "IPv4 multicast", true},
    {"239.255.255.250", "multicast", "IPv4 multicast", true},
    {"ff02::1", "multicast_v6", "IPv6 multicast", true},
    {"0.0.0.0", "unspecified", "this-network / unspecified", true},
    {"0.1.2.3", "unspecified", "this-network / unspecified", true},
    {"::", "unspecified_v6", "IPv6 unspecified", true},
    {"255.255.255.255", "broadcast", "limited broadcast", true},
    {"240.0.0.1", "reserved", "reserved for future use", true},
    {"255.255.255.254", "reserved", "reserved for future use", true},
    {"fd00:ec2::254", "imds_v6", "AWS IPv6 instance metadata service", true},
    {"100::1", "discard_v6", "IPv6 discard-only", true},
    {"2001:db8::1", "documentation_v6", "IPv6 documentation range", true},
    {"64:ff9b::a9fe:a9fe", "nat64",
     "NAT64 well-known prefix (RFC6052) \u2014 can map to link-local/metadata", true},
    {"10.1.2.3", "private", "RFC1918 private", false},
    {"172.16.0.1", "private", "RFC1918 private", false},
    {"172.31.255.255", "private", "RFC1918 private", false},
    {"192.168.1.1", "private", "RFC1918 private", false},
    {"fd12::1", "private_v6", "IPv6 unique-local", false},
    {"fc00::1", "private_v6", "IPv6 unique-local", false},
    {"fec0::1", "private_v6", "IPv6 site-local (deprecated, RFC3879)", false},
    {"feff:ffff::1", "private_v6", "IPv6 site-local (deprecated, RFC3879)", false},
    {"127.0.0.1", "loopback", "loopback", false},
    {"127.255.0.9", "loopback", "loopback", false},
    {"::1", "loopback_v6", "IPv6 loopback", false},
    {"100.64.0.1", "cgnat", "carrier-grade NAT (RFC6598)", false},
    {"100.127.255.255", "cgnat", "carrier-grade NAT (RFC6598)", false},
    {"192.0.0.8", "ietf_protocol", "IETF protocol assignments", false},
    {"192.0.2.10", "test_net", "TEST-NET-1", false},
    {"198.51.100.7", "test_net", "TEST-NET-2", false},
    {"203.0.113.9", "test_net", "TEST-NET-3", false},
    {"198.18.0.1", "benchmarking", "benchmarking (RFC2544)", false},
    {"198.19.255.255", "benchmarking", "benchmarking (RFC2544)", false},
    {"192.88.99.1", "6to4_relay", "6to4 relay anycast (deprecated)", false},
};

TEST(NetguardCheck, EveryBlockedRange) {
  for (const RangeCase& c : kRangeCases) {
    SCOPED_TRACE(c.ip);
    Verdict want;
    want.Blocked = true;
    want.Rule = std::string("netguard.") + c.rule;
    // Check prints the parsed address, so the expected text uses String() too and does not depend
    // on how the case spells it.
    want.Reason = std::string("blocked ") + MustAddr(c.ip).String() + ": " + c.why;
    EXPECT_EQ(CheckText(c.ip, false), want);
    EXPECT_EQ(CheckText(c.ip, true), c.always ? want : Verdict{});
  }
}

// Some of these carry an IPv4 address and pass because that address is public: in the Teredo case
// f7f7:f7f7 inverts to 0808:0808, which is 8.8.8.8. By contrast, 2001:1::a9fe:a9fe is outside
// 2001::/32, so its last 32 bits are never read as IPv4.
TEST(NetguardCheck, AddressesJustOutsideTheRangesPass) {
  for (const char* ip : {"8.8.8.8", "2001:4860::8888", "169.253.255.255", "169.255.0.0",
                         "172.15.255.255", "172.32.0.0", "100.63.255.255", "100.128.0.0",
                         "192.0.1.1", "198.17.255.255", "198.20.0.0", "223.255.255.255",
                         "::1:0:0:0", "fe00::1", "fe7f::1", "100:0:0:1::1", "2001:db9::1",
                         "64:ff9b:2::1", "64:ff9b:1::808:808", "::808:808", "::ffff:0:808:808",
                         "2002:808:808::1", "2001:0:4136:e378:8000:63bf:f7f7:f7f7",
                         "2001:1::a9fe:a9fe"}) {
    SCOPED_TRACE(ip);
    // Equality with the zero Verdict also requires Provisional to be false, so an address that was
    // never judged cannot pass for an allowed one.
    EXPECT_EQ(CheckText(ip, false), Verdict{});
    EXPECT_EQ(CheckText(ip, true), Verdict{});
  }
}

TEST(NetguardCheck, MappedAndZonedAddressesAreJudgedAsTheirPlainForm) {
  Verdict v = CheckText("::ffff:127.0.0.1", false);
  EXPECT_EQ(v.Rule, "netguard.loopback");
  // The mapped form is unwrapped before the table is searched, so the reason has no "(IPv4 ...)"
  // part, unlike the embedded forms.
  EXPECT_EQ(v.Reason, "blocked 127.0.0.1: loopback");
  EXPECT_EQ(CheckText("::ffff:127.0.0.1", true), Verdict{});
  EXPECT_EQ(CheckText("::ffff:169.254.169.254", true).Rule, "netguard.link_local");

  v = CheckText("fe80::1%eth0", true);
  EXPECT_TRUE(v.Blocked);
  EXPECT_EQ(v.Rule, "netguard.link_local_v6");
  EXPECT_EQ(v.Reason, "blocked fe80::1: IPv6 link-local");
}

// Each IPv6 spelling of an IPv4 address reaches that address through a translator or tunnel, so
// it is judged as the address it embeds: the metadata address always, loopback and a private
// address unless internal egress is allowed.
TEST(NetguardCheck, IPv6SpellingsOfIPv4AddressesAreJudgedAsTheirIPv4) {
  struct Embedded {
    const char* v4;
    const char* rule;
    const char* why;
    bool always;
  };
  const Embedded targets[] = {
      {"169.254.169.254", "link_local",
       "link-local (includes cloud instance metadata at 169.254.169.254)", true},
      {"127.0.0.1", "loopback", "loopback", false},
      {"10.1.2.3", "private", "RFC1918 private", false},
  };
  struct Spelling {
    const char* form;
    // Paired with `targets` by index, so a new target needs a new entry in every spelling.
    const char* v6[3];  // in the order of `targets`
  };
  const Spelling spellings[] = {
      {"IPv4-compatible ::/96", {"::169.254.169.254", "::127.0.0.1", "::a01:203"}},
      {"SIIT ::ffff:0:0:0/96", {"::ffff:0:a9fe:a9fe", "::ffff:0:7f00:1", "::ffff:0:10.1.2.3"}},
      {"local-use NAT64 64:ff9b:1::/48",
       {"64:ff9b:1::a9fe:a9fe", "64:ff9b:1::127.0.0.1", "64:ff9b:1:ffff::a01:203"}},
      {"6to4 2002::/16", {"2002:a9fe:a9fe::1", "2002:7f00:1::", "2002:a01:203:1:2:3:4:5"}},
      {"Teredo 2001::/32",
       {"2001:0:4136:e378:8000:63bf:5601:5601", "2001::80ff:fffe",
        "2001:0:5ef5:79fd:0:f5fe:f5fe:fdfc"}},
  };
  for (const Spelling& s : spellings) {
    for (std::size_t i = 0; i < std::size(targets); ++i) {
      const Embedded& t = targets[i];
      SCOPED_TRACE(std::string(s.form) + ": " + s.v6[i]);
      Verdict want;
      want.Blocked = true;
      want.Rule = std::string("netguard.") + t.rule;
      want.Reason = "blocked " + MustAddr(s.v6[i]).String() + " (IPv4 " + t.v4 + "): " + t.why;
      EXPECT_EQ(CheckText(s.v6[i], false), want);
      EXPECT_EQ(CheckText(s.v6[i], true), t.always ? want : Verdict{});
    }
  }
  // The well-known NAT64 prefix keeps its own row, whatever address it carries.
  EXPECT_EQ(CheckText("64:ff9b::127.0.0.1", true).Rule, "netguard.nat64");
  EXPECT_EQ(CheckText("64:ff9b::8.8.8.8", true).Rule, "netguard.nat64");
  // :: and ::1 are IPv6's own unspecified and loopback addresses, not IPv4-compatible ones.
  EXPECT_EQ(CheckText("::", true).Rule, "netguard.unspecified_v6");
  EXPECT_EQ(CheckText("::1", true), Verdict{});
  EXPECT_EQ(CheckText("::1", false).Rule, "netguard.loopback_v6");
  // A bracketed host text lands on the same verdict.
  auto [addr, ok] = ParseHostIP("[::169.254.169.254]");
  ASSERT_TRUE(ok);
  Attempt a;
  a.IP = addr;
  EXPECT_EQ(Check(a, true).Rule, "netguard.link_local");
}

TEST(NetguardCheck, NoAddressIsProvisional) {
  Attempt a;
  a.Host = "example.com";
  a.Port = 443;
  for (bool allow : {false, true}) {
    Verdict v = Check(a, allow);
    // Blocked alone looks like a pass here; only Provisional tells the caller that nothing was
    // decided. Host and Port are set to show that they do not stand in for an address.
    EXPECT_FALSE(v.Blocked);
    EXPECT_TRUE(v.Provisional);
    EXPECT_EQ(v.Rule, "");
    EXPECT_EQ(v.Reason, "no resolved address; must re-check at connect time");
  }
}

TEST(NetguardNormalize, UnmapsAndDropsZones) {
  EXPECT_EQ(Normalize(MustAddr("::ffff:10.0.0.1")), MustAddr("10.0.0.1"));
  EXPECT_EQ(Normalize(MustAddr("fe80::1%eth0")), MustAddr("fe80::1"));
  EXPECT_EQ(Normalize(MustAddr("2001:4860::8888")), MustAddr("2001:4860::8888"));
  EXPECT_FALSE(Normalize(net::Addr()).IsValid());
}

// Host texts as an agent may write them: the disguised IPv4 forms must land on the address a
// connection would reach, and names or out-of-range forms must not be taken for addresses.
TEST(NetguardParseHostIP, DisguisedForms) {
  struct Case {
    const char* host;
    const char* want;  // nullptr: not an address
  };
  // The last part fills all the bytes left over: 43518 is 0xA9FE, the final two bytes of
  // 169.254.43518, and 16689662 is 254 * 65536 + 43518. That sets the upper limits as well, so
  // 65536 is too big as a third and last part. A leading 0 means octal, which makes 010 equal 8
  // and 08 no number. Each bracket is stripped on its own, so an unpaired one is accepted.
  const Case cases[] = {
      {"169.254.169.254", "169.254.169.254"},
      {"2852039166", "169.254.169.254"},
      {"0xA9FEA9FE", "169.254.169.254"},
      {"0xa9fea9fe", "169.254.169.254"},
      {"0251.0376.0251.0376", "169.254.169.254"},
      {"169.254.43518", "169.254.169.254"},
      {"0xa9.0xfe.0xa9.0xfe", "169.254.169.254"},
      {"169.254.169.254.", "169.254.169.254"},
      {"0xa9.0376.43518", "169.254.169.254"},
      {"169.16689662", "169.254.169.254"},
      {"  169.254.169.254\t", "169.254.169.254"},
      {"127.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"010.0.0.1", "8.0.0.1"},
      {"0", "0.0.0.0"},
      {"00", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"[::ffff:169.254.169.254]", "169.254.169.254"},
      {"::ffff:a9fe:a9fe", "169.254.169.254"},
      {"fe80::1%eth0", "fe80::1"},
      {"[fe80::1%eth0]", "fe80::1"},
      {"[10.0.0.1", "10.0.0.1"},
      {"10.0.0.1]", "10.0.0.1"},
      {"08.0.0.1", nullptr},
      {"0x", nullptr},
      {"0x.1.2.3", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.256.65536", nullptr},
      {"256.16777216", nullptr},
      {"4294967296", nullptr},
      {"99999999999999999999999", nullptr},
      {"1..2", nullptr},
      {"1.2.3.4..", nullptr},
      {"0xg1", nullptr},
      {"1e5", nullptr},
      {"example.com", nullptr},
      {"metadata.google.internal", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"[]", nullptr},
      {".", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto [addr, ok] = ParseHostIP(c.host);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << addr.String();
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(addr, MustAddr(c.want));
    // Checked apart from the comparison above, so the test does not rely on address equality
    // taking zones into account.
    EXPECT_TRUE(addr.Zone().empty());
  }
}

TEST(NetguardParseHostIP, DisguisedMetadataAddressIsBlockedEvenWhenInternalAllowed) {
  for (const char* host : {"2852039166", "0xA9FEA9FE", "0251.0376.0251.0376", "169.254.43518",
                           "[::ffff:169.254.169.254]"}) {
    SCOPED_TRACE(host);
    auto [addr, ok] = ParseHostIP(host);
    ASSERT_TRUE(ok);
    Attempt a;
    a.Host = host;
    a.IP = addr;
    Verdict v = Check(a, true);
    EXPECT_TRUE(v.Blocked);
    EXPECT_EQ(v.Rule, "netguard.link_local");
    // The reason names the address reached and not the text in Host, so all five spellings must
    // give this same string.
    EXPECT_EQ(v.Reason,
              "blocked 169.254.169.254: link-local (includes cloud instance metadata at "
              "169.254.169.254)");
  }
}

}  // namespace
}  // namespace korvane::netguard
