#include "net/header.h"
#include "net/server.h"

#include <gtest/gtest.h>

namespace korvane::net {
namespace {

TEST(CanonicalHeaderKeyTest, MatchesGoTextproto) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"X-KORVANE-DECISION", "X-Korvane-Decision"},
      {"www-authenticate", "Www-Authenticate"},
      {"a", "A"},
      {"-", "-"},
      {"-foo", "-Foo"},
      {"foo-", "Foo-"},
      {"foo--bar", "Foo--Bar"},
      {"user_agent", "User_agent"},  // underscore does not start a word
      {"x-1abc", "X-1abc"},
      {"C-Ontent-Type", "C-Ontent-Type"},
      {"", ""},
      // Bytes that are not valid in a header name leave the key untouched.
      {"foo bar", "foo bar"},
      {"content type", "content type"},
      {"foo:bar", "foo:bar"},
      {"t\xc3\xa9st", "t\xc3\xa9st"},
      {"cOnTeNt-lEnGtH", "Content-Length"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << "input: " << c.in;
  }
}

TEST(HeaderTest, MultiValuedAndCaseInsensitive) {
  Header h;
  h.Add("x-tag", "one");
  h.Add("X-TAG", "two");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("X-Tag"), "one");
  ASSERT_EQ(h.Values("x-tag").size(), 2u);
  EXPECT_EQ(h.Values("x-tag")[1], "two");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  h.Set("X-Tag", "three");
  EXPECT_EQ(h.Values("x-tag").size(), 1u);
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Values("missing").empty());
  h.Del("x-TAG");
  EXPECT_FALSE(h.Has("X-Tag"));
  EXPECT_TRUE(h.Has("content-type"));
}

// The fields come out sorted by canonical name however they went in, through deletions, clears
// and refills that reuse the entries left behind, and a copy holds the fields alone.
TEST(HeaderTest, FieldsStaySortedThroughDeletionsClearsAndReuse) {
  auto names = [](const Header& h) {
    std::string out;
    for (const auto& [name, values] : h) {
      out += name + "=";
      for (const std::string& v : values) out += v + ",";
      out += ";";
    }
    return out;
  };
  const std::string long_name(80, 'x');  // canonicalised beyond the lookup's stack room
  Header h;
  h.Add("zeta", "z");
  h.Add("alpha", "a1");
  h.Add("MIDDLE", "m");
  h.Add("Alpha", "a2");
  h.Add(long_name, "long");
  EXPECT_EQ(h.Size(), 4u);
  EXPECT_EQ(h.Get(std::string(80, 'X')), "long");
  EXPECT_EQ(names(h), "Alpha=a1,a2,;Middle=m,;X" + std::string(79, 'x') + "=long,;Zeta=z,;");

  h.Del("middle");
  h.Del("not-there");
  h.Add("beta", "b");  // takes the deleted entry, emptied
  EXPECT_EQ(names(h), "Alpha=a1,a2,;Beta=b,;X" + std::string(79, 'x') + "=long,;Zeta=z,;");

  const Header copy = h;
  h.Clear();
  EXPECT_TRUE(h.Empty());
  EXPECT_EQ(h.Get("alpha"), "");
  EXPECT_EQ(names(h), "");
  h.Set("gamma", "g");
  h.Add("alpha", "again");
  EXPECT_EQ(names(h), "Alpha=again,;Gamma=g,;");
  EXPECT_EQ(names(copy), "Alpha=a1,a2,;Beta=b,;X" + std::string(79, 'x') + "=long,;Zeta=z,;");

  Header assigned;
  assigned.Add("old", "o");
  assigned = h;
  EXPECT_EQ(names(assigned), "Alpha=again,;Gamma=g,;");
  Header moved = std::move(assigned);
  EXPECT_EQ(moved.Get("Gamma"), "g");
}

}  // namespace
}  // namespace korvane::net

namespace korvane::net {
namespace {

TEST(SyntheticRequest, CarriesTargetHeadersAndPeer) {
  Header h;
  h.Set("authorization", "Bearer abc");
  auto r = Request::Synthetic("GET", "/a%2Fb/c?x=1&y=2", h, true, "DER");
  EXPECT_EQ(r->Method(), "GET");
  EXPECT_EQ(r->RawPath(), "/a%2Fb/c");
  EXPECT_EQ(r->Path(), "/a/b/c");
  EXPECT_EQ(r->RawQuery(), "x=1&y=2");
  EXPECT_EQ(r->Headers().Get("Authorization"), "Bearer abc");
  EXPECT_TRUE(r->Tls());
  EXPECT_EQ(r->PeerCertificateDer(), "DER");
  EXPECT_FALSE(r->Cancel().Cancelled());
}

}  // namespace
}  // namespace korvane::net
