#include "net/url.h"

#include <gtest/gtest.h>

namespace korvane::net {
namespace {

struct Parts {
  const char* in;
  const char* scheme;
  const char* user;  // "" with has_user false means no userinfo
  bool has_user;
  const char* password;
  bool has_password;
  const char* host;
  const char* hostname;
  const char* port;
  const char* path;
  const char* raw_query;
  const char* fragment;
  const char* opaque;
  const char* string;  // String() of the result
};

TEST(Parse, SplitsIntoGoFields) {
  const Parts cases[] = {
      {"HTTPS://Example.COM:8443/a/b?x=1#frag", "https", "", false, "", false, "Example.COM:8443",
       "Example.COM", "8443", "/a/b", "x=1", "frag", "", "https://Example.COM:8443/a/b?x=1#frag"},
      {"http://user:p%40ss@host/", "http", "user", true, "p@ss", true, "host", "host", "", "/", "", "",
       "", "http://user:p%40ss@host/"},
      {"http://user@host", "http", "user", true, "", false, "host", "host", "", "", "", "", "",
       "http://user@host"},
      {"http://:@host", "http", "", true, "", true, "host", "host", "", "", "", "", "", "http://:@host"},
      // The last "@" ends the userinfo: the host is what follows it.
      {"http://a@b@evil.example/", "http", "a@b", true, "", false, "evil.example", "evil.example", "",
       "/", "", "", "", "http://a%40b@evil.example/"},
      {"http://[::1]:8080/x", "http", "", false, "", false, "[::1]:8080", "::1", "8080", "/x", "", "", "",
       "http://[::1]:8080/x"},
      {"http://[fe80::1%25en0]/", "http", "", false, "", false, "[fe80::1%en0]", "fe80::1%en0", "", "/",
       "", "", "", "http://[fe80::1%25en0]/"},
      {"http://host:/p", "http", "", false, "", false, "host:", "host", "", "/p", "", "", "", "http://host:/p"},
      {"http://h/a%20b/c%2Fd", "http", "", false, "", false, "h", "h", "", "/a b/c/d", "", "", "",
       "http://h/a%20b/c%2Fd"},
      {"http://h/\\evil", "http", "", false, "", false, "h", "h", "", "/\\evil", "", "", "",
       "http://h/%5Cevil"},
      {"http://h?q", "http", "", false, "", false, "h", "h", "", "", "q", "", "", "http://h?q"},
      {"http://h/#a%20b", "http", "", false, "", false, "h", "h", "", "/", "", "a b", "", "http://h/#a%20b"},
      {"mailto:joe@example.com", "mailto", "", false, "", false, "", "", "", "", "", "", "joe@example.com",
       "mailto:joe@example.com"},
      // Without "//" there is no authority, hence no host.
      {"https:\\\\evil.example\\x", "https", "", false, "", false, "", "", "", "", "", "",
       "\\\\evil.example\\x", "https:\\\\evil.example\\x"},
      {"example.com/path", "", "", false, "", false, "", "", "", "example.com/path", "", "", "",
       "example.com/path"},
      {"//cdn.example/x", "", "", false, "", false, "cdn.example", "cdn.example", "", "/x", "", "", "",
       "//cdn.example/x"},
      {"file:///etc/passwd", "file", "", false, "", false, "", "", "", "/etc/passwd", "", "", "",
       "file:///etc/passwd"},
      {"http:/just/path", "http", "", false, "", false, "", "", "", "/just/path", "", "", "",
       "http:/just/path"},
      {"/a/b?x", "", "", false, "", false, "", "", "", "/a/b", "x", "", "", "/a/b?x"},
      {"", "", "", false, "", false, "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->user.has_value(), c.has_user) << c.in;
    if (u->user) {
      EXPECT_EQ(u->user->username, c.user) << c.in;
      EXPECT_EQ(u->user->password, c.password) << c.in;
      EXPECT_EQ(u->user->password_set, c.has_password) << c.in;
    }
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->String(), c.string) << c.in;
  }
}

TEST(Parse, RejectsWithGoErrors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://h/\x7f", "parse \"http://h/\\x7f\": net/url: invalid control character in URL"},
      {"http://h/a\nb", "parse \"http://h/a\\nb\": net/url: invalid control character in URL"},
      {"a:b/c:d", nullptr},  // "a" is a scheme: opaque, accepted
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://h:8a/", "parse \"http://h:8a/\": invalid port \":8a\" after host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://%41.com/", "parse \"http://%41.com/\": invalid URL escape \"%41\""},
      {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
      // A backslash in the authority: before the "@" it is bad userinfo, after it a bad host.
      {"https://evil.example\\@trusted.example/",
       "parse \"https://evil.example\\\\@trusted.example/\": net/url: invalid userinfo"},
      {"https://trusted.example\\evil.example/",
       "parse \"https://trusted.example\\\\evil.example/\": invalid character \"\\\\\" in host name"},
      {"http://u<x@h/", "parse \"http://u<x@h/\": net/url: invalid userinfo"},
      // Only IPv6 literals go between brackets.
      {"http://[127.0.0.1]/", "parse \"http://[127.0.0.1]/\": invalid IP-literal"},
      {"http://[evil.example]/",
       "parse \"http://[evil.example]/\": invalid host: ParseAddr(\"evil.example\"): unexpected "
       "character (at \"evil.example\")"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    if (c.err == nullptr) {
      EXPECT_TRUE(u) << c.in;
      continue;
    }
    ASSERT_FALSE(u) << c.in << " parsed with host " << u->host;
    EXPECT_EQ(u.error().message(), c.err);
  }
}

TEST(Parse, RawPathKeptOnlyWhenItDiffersFromDefaultEncoding) {
  auto a = Parse("http://h/a%2Fb");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path, "/a/b");
  EXPECT_EQ(a->raw_path, "/a%2Fb");
  EXPECT_EQ(a->EscapedPath(), "/a%2Fb");
  EXPECT_EQ(a->RequestURI(), "/a%2Fb");
  auto b = Parse("http://h/a%20b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->raw_path, "");
  auto c = Parse("http://h");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RequestURI(), "/");
  auto d = Parse("http://h/p?");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->force_query);
  EXPECT_EQ(d->RequestURI(), "/p?");
  EXPECT_EQ(d->String(), "http://h/p?");
}

// What String writes reads back with the same fields. Without a host, a path that begins with "//"
// must not print as an authority: the second slash is written "%2F".
TEST(String, ReadsBackWithTheSameFields) {
  struct Case {
    const char* in;
    const char* path;
    const char* string;
  } parsed[] = {
      {"/%2Fevil.example/x", "//evil.example/x", "/%2Fevil.example/x"},
      // A raw path that is not a valid encoding is dropped and the path re-escaped.
      {"/%2Fevil.example/x y", "//evil.example/x y", "/%2Fevil.example/x%20y"},
      {"/%2F", "//", "/%2F"},
      {"http:/%2Fevil.example/x y", "//evil.example/x y", "http:/%2Fevil.example/x%20y"},
      {"http:/%2F%2F?q#f", "///", "http:/%2F%2F?q#f"},
      {"///evil.example/x y", "///evil.example/x y", "/%2F/evil.example/x%20y"},
      // With an authority (even an empty one) the path stays as it is.
      {"http:////evil.example/x y", "//evil.example/x y", "http:////evil.example/x%20y"},
      {"//h//evil.example/x y", "//evil.example/x y", "//h//evil.example/x%20y"},
      // A colon in the first segment of a relative path would read as a scheme.
      {"a%3Ab%3A/d:e x", "a:b:/d:e x", "a%3Ab%3A/d:e%20x"},
  };
  for (const auto& c : parsed) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->path, c.path) << c.in;
    const std::string printed = u->String();
    EXPECT_EQ(printed, c.string) << c.in;
    auto again = Parse(printed);
    ASSERT_TRUE(again) << printed;
    EXPECT_EQ(again->host, u->host) << printed;
    EXPECT_EQ(again->path, u->path) << printed;
    EXPECT_EQ(again->scheme, u->scheme) << printed;
    EXPECT_EQ(again->omit_host, u->omit_host) << printed;
    EXPECT_EQ(again->String(), printed) << printed;
  }

  // A zone's non-ASCII bytes are taken raw and refused escaped, so they are written raw.
  auto zone = Parse("http://[fe80::1%25en\xdb0]:80/");
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->host, "[fe80::1%en\xdb0]:80");
  EXPECT_EQ(zone->String(), "http://[fe80::1%25en\xdb0]:80/");
  auto zone_again = Parse(zone->String());
  ASSERT_TRUE(zone_again) << zone_again.error().message();
  EXPECT_EQ(zone_again->host, zone->host);
  auto plain_host = Parse("http://caf\xc3\xa9.example/");
  ASSERT_TRUE(plain_host);
  EXPECT_EQ(plain_host->String(), "http://caf%C3%A9.example/");

  Url built;  // a path set in code, with no raw form to fall back on
  built.path = "//evil.example/x";
  EXPECT_EQ(built.String(), "/%2Fevil.example/x");
  built.scheme = "https";
  built.omit_host = true;
  EXPECT_EQ(built.String(), "https:/%2Fevil.example/x");
  built.omit_host = false;  // an empty authority is written, so the path can stay
  EXPECT_EQ(built.String(), "https:////evil.example/x");
  Url colon;
  colon.path = "a:b/c:d";
  EXPECT_EQ(colon.String(), "a%3Ab/c:d");
}

TEST(Parse, RedactedHidesThePassword) {
  auto u = Parse("https://user:secret@h/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@h/x");
  EXPECT_EQ(u->String(), "https://user:secret@h/x");
}

// The remembered parse answers as Parse does whatever came before it on the thread: the same text
// twice, another text in between, a failure, and a text that only differs by its fragment.
TEST(ParseRepeated, AnswersAsParseDoes) {
  const char* const inputs[] = {
      "http://127.0.0.1:18901/v1/messages", "http://127.0.0.1:18901/v1/messages",
      "https://api.example.com/v1/chat/completions?x=1", "http://127.0.0.1:18901/v1/messages",
      "http://[::1/v1", "http://[::1/v1", "http://u:p@h/a%20b#frag", "http://u:p@h/a%20b",
      "", "mailto:a@b"};
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    const base::Result<Url> want = Parse(in);
    const base::Result<Url> got = ParseRepeated(in);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message());
      continue;
    }
    EXPECT_EQ(got->String(), want->String());
    EXPECT_EQ(got->host, want->host);
    EXPECT_EQ(got->path, want->path);
    EXPECT_EQ(got->raw_query, want->raw_query);
    EXPECT_EQ(got->fragment, want->fragment);
    EXPECT_EQ(got->Redacted(), want->Redacted());
  }
}

TEST(ParseRequestURI, NeedsAbsolutePathOrUrl) {
  EXPECT_TRUE(ParseRequestURI("/a?b#c"));
  EXPECT_EQ(ParseRequestURI("/a?b#c")->raw_query, "b#c");  // no fragment in a request target
  auto rel = ParseRequestURI("a/b");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "parse \"a/b\": invalid URI for request");
  auto abs = ParseRequestURI("http://h:80/x");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->host, "h:80");
  EXPECT_EQ(ParseRequestURI("").error().message(), "parse \"\": empty url");
}

TEST(Query, PlusIsBlankFirstValueWinsBadPairsDropped) {
  auto u = Parse("http://h/?q=a+b%2Bc&q=second&empty=&flag&bad=%zz&x%20y=1");
  ASSERT_TRUE(u);
  Values v = u->Query();
  EXPECT_EQ(v.Get("q"), "a b+c");
  EXPECT_EQ(v.All().at("q").size(), 2u);
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_EQ(v.Get("empty"), "");
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_EQ(v.Get("x y"), "1");
  EXPECT_EQ(v.Get("absent"), "");

  auto strict = ParseQuery("a=1&bad=%zz");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "invalid URL escape \"%zz\"");
  auto semi = ParseQuery("a=1;b=2");
  ASSERT_FALSE(semi);
  EXPECT_EQ(semi.error().message(), "invalid semicolon separator in query");
  EXPECT_FALSE(ParseQueryLenient("a=1;b=2").Has("a"));

  Values out;
  out.Add("b", "x y");
  out.Add("a", "1&2");
  out.Add("b", "z");
  EXPECT_EQ(out.Encode(), "a=1%262&b=x+y&b=z");
}

TEST(Escape, QueryAndPathForms) {
  EXPECT_EQ(QueryEscape("a b/c?d=e&f+g~h"), "a+b%2Fc%3Fd%3De%26f%2Bg~h");
  EXPECT_EQ(PathEscape("a b/c?d;e"), "a%20b%2Fc%3Fd%3Be");
  EXPECT_EQ(*QueryUnescape("a+b%2B%41"), "a b+A");
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
  auto bad = QueryUnescape("100%");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid URL escape \"%\"");
}

}  // namespace
}  // namespace korvane::net
