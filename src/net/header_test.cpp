#include "net/header.h"
#include "net/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// What a Header should hold: its canonical names in byte order, each with its values.
using Model = std::map<std::string, std::vector<std::string>>;

// Every field of `fields` (a Header, or a map of names to values) in iteration order,
// "Name=v1,v2,;" each.
template <class Fields>
std::string Dump(const Fields& fields) {
  std::string out;
  for (const auto& [name, values] : fields) {
    out += name + "=";
    for (const std::string& v : values) out += v + ",";
    out += ";";
  }
  return out;
}

// SetCopy leaves a map as Set leaves it, whatever the field held before (nothing, one value,
// several) and however its value compares with the room the entry already has.
TEST(HeaderTest, SetCopyReplacesAsSetDoes) {
  const std::string long_value(300, 'v');
  const std::vector<std::vector<std::string>> befores = {
      {}, {"one"}, {"one", "two"}, {long_value}, {"a", long_value, "c"}};
  const std::vector<std::string> values = {"", "x", "application/json", long_value};
  for (const auto& before : befores) {
    for (const std::string& value : values) {
      Header by_set;
      Header by_copy;
      for (Header* h : {&by_set, &by_copy}) {
        // A refilled map, whose entries keep the room of the values before.
        h->Add("X-Earlier", long_value);
        h->Add("X-Tag", long_value);
        h->Clear();
        h->Add("A", "first");
        for (const std::string& v : before) h->Add("x-tag", v);
        h->Add("Z", "last");
      }
      by_set.Set("x-tag", value);
      by_copy.SetCopy("x-tag", value);
      EXPECT_EQ(Dump(by_copy), Dump(by_set)) << before.size() << " values before, " << value.size();
    }
  }
}

// ConnectionTokens holds every token of every Connection field, the first few in place and any
// after them beside: each is found whatever its case, and nothing else is.
TEST(HeaderTest, ConnectionTokensFindEveryListedToken) {
  struct Case {
    std::vector<std::string> fields;  // the Connection fields' values
    std::vector<std::string> listed;  // the tokens they list
  };
  const Case cases[] = {
      {{}, {}},
      {{"keep-alive"}, {"keep-alive"}},
      {{" Close ,\tX-A"}, {"close", "x-a"}},
      {{"x-a, x-b, x-c, x-d"}, {"x-a", "x-b", "x-c", "x-d"}},
      {{"x-a, x-b, x-c, x-d, x-e"}, {"x-a", "x-b", "x-c", "x-d", "x-e"}},
      {{"x-a,x-b", "x-c", "x-d,, x-eee", "X-F, x-g"}, {"x-a", "x-b", "x-c", "x-d", "", "x-eee", "x-f", "x-g"}},
  };
  const std::vector<std::string> unlisted = {"x", "x-ab", "x-e ", "keep-alive", "close", "x-h"};
  for (const Case& c : cases) {
    Header h;
    h.Add("Other", "x-z, x-h");
    for (const std::string& v : c.fields) h.Add("Connection", v);
    const ConnectionTokens tokens(h);
    EXPECT_EQ(tokens.empty(), c.listed.empty());
    std::string what = c.fields.empty() ? "(none)" : c.fields.front();
    for (const std::string& t : c.listed) {
      EXPECT_TRUE(tokens.Has(t)) << what << ": " << t;
      EXPECT_TRUE(tokens.Has(CanonicalHeaderKey(t))) << what << ": " << t;
    }
    for (const std::string& t : unlisted) {
      const bool listed = std::find(c.listed.begin(), c.listed.end(), t) != c.listed.end();
      EXPECT_EQ(tokens.Has(t), listed) << what << ": " << t;
    }
    EXPECT_EQ(tokens.Has(""), std::find(c.listed.begin(), c.listed.end(), "") != c.listed.end()) << what;
  }
}

// The fields come out sorted by canonical name however they went in, through deletions, clears
// and refills that reuse the entries left behind, and a copy holds the fields alone.
TEST(HeaderTest, FieldsStaySortedThroughDeletionsClearsAndReuse) {
  const std::string long_name(80, 'x');  // canonicalised beyond the lookup's stack room
  Header h;
  h.Add("zeta", "z");
  h.Add("alpha", "a1");
  h.Add("MIDDLE", "m");
  h.Add("Alpha", "a2");
  h.Add(long_name, "long");
  EXPECT_EQ(h.Size(), 4u);
  EXPECT_EQ(h.Get(std::string(80, 'X')), "long");
  EXPECT_EQ(Dump(h), "Alpha=a1,a2,;Middle=m,;X" + std::string(79, 'x') + "=long,;Zeta=z,;");

  h.Del("middle");
  h.Del("not-there");
  h.Add("beta", "b");  // takes the deleted entry, emptied
  EXPECT_EQ(Dump(h), "Alpha=a1,a2,;Beta=b,;X" + std::string(79, 'x') + "=long,;Zeta=z,;");

  const Header copy = h;
  h.Clear();
  EXPECT_TRUE(h.Empty());
  EXPECT_EQ(h.Get("alpha"), "");
  EXPECT_EQ(Dump(h), "");
  h.Set("gamma", "g");
  h.Add("alpha", "again");
  EXPECT_EQ(Dump(h), "Alpha=again,;Gamma=g,;");
  EXPECT_EQ(Dump(copy), "Alpha=a1,a2,;Beta=b,;X" + std::string(79, 'x') + "=long,;Zeta=z,;");

  Header assigned;
  assigned.Add("old", "o");
  assigned = h;
  EXPECT_EQ(Dump(assigned), "Alpha=again,;Gamma=g,;");
  Header moved = std::move(assigned);
  EXPECT_EQ(moved.Get("Gamma"), "g");
}

// A map refilled with the names of a fill whose order it sorted walks in that order without a
// sort; every other refill - other names, places or counts, a deletion, a walk part way, a fill
// never walked, names dropped from kept entries - still walks in name order. Each fill goes into
// the same map after a Clear, and into a new map taking the entries the last one left behind (one
// map at a time, and two at once, so that a map gets another's entries).
TEST(HeaderTest, RefillsWalkInNameOrder) {
  const std::string huge(300, 'h');  // beyond the room kept entries hold on to
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("f" + std::to_string((i * 7) % 20));
  // A fill: names added in turn; "-name" deletes, "/" walks part way, a final "~" skips the walk.
  const std::vector<std::vector<std::string>> fills = {
      {"c", "a", "b"}, {"c", "a", "b"}, {"c", "a", "b"}, {"c", "a"}, {"c", "a"}, {"c", "a", "b", "d"},
      {"a", "c", "b", "d"}, {"c", "a", "b", "d"}, {"c", "x", "b", "d"}, {"c", "a", "b", "-a", "e"},
      {"c", "a", "b", "~"}, {"c", "a", "b", "~"}, {"c", "a", "b"}, {"c", "a", "/", "b"}, {"c", "a", "b"},
      {"c", "a", "b", "c", "a"}, {huge, "a"}, {huge, "a"}, {"", "a"}, {"", "a"}, {"a", ""}, many, many,
      {"c", "a", "b"}};
  auto fill = [](Header& h, Model& model, const std::vector<std::string>& names, std::size_t n) {
    bool walk = true;
    for (const std::string& name : names) {
      if (name == "~") {
        walk = false;
      } else if (name == "/") {
        ASSERT_EQ(Dump(h), Dump(model)) << "fill " << n << " part way";
      } else if (name.size() > 1 && name[0] == '-') {
        h.Del(name.substr(1));
        model.erase(CanonicalHeaderKey(name.substr(1)));
      } else {
        const std::string value = "v" + std::to_string(n);
        h.AddCopy(name, value);
        model[CanonicalHeaderKey(name)].push_back(value);
      }
    }
    if (walk) ASSERT_EQ(Dump(h), Dump(model)) << "fill " << n;
  };
  Header same;
  for (std::size_t n = 0; n < fills.size(); ++n) {
    same.Clear();
    Model model;
    fill(same, model, fills[n], n);
  }
  for (std::size_t n = 0; n < fills.size(); ++n) {
    Header fresh;
    Model model;
    fill(fresh, model, fills[n], n);
  }
  for (std::size_t n = 0; n + 1 < fills.size(); ++n) {
    Header first, second;
    Model first_model, second_model;
    fill(first, first_model, fills[n], n);
    fill(second, second_model, fills[n + 1], n + 1);
    const Header copy = first;
    EXPECT_EQ(Dump(copy), Dump(first_model));
    Header moved = std::move(second);
    EXPECT_EQ(Dump(moved), Dump(second_model));
  }
}

// The entries answer as a std::map keyed by CanonicalHeaderKey does, through a long mix of adds
// (moved and copied values), sets, deletions, clears and refills over more fields than the map
// first makes room for or keeps across a clear; lookups in any case, of invalid names (kept as they
// are, so "foo bar" and "Foo bar" are two fields) and of names too long for the lookup's stack; a
// copy and an assignment over a map with spare entries hold the same fields. The map is walked
// after every step, and again only every few steps, so that its name order is sorted after many
// changes, copied before it is sorted, and grows past a scan while unsorted.
TEST(HeaderTest, AnswersAsAMapOfCanonicalNames) {
  std::vector<std::string> names = {
      "content-type", "Content-Type", "CONTENT-TYPE", "x-a",  "X-A", "a",   "zz",     "Zz",
      "foo bar",      "Foo bar",      "t\xc3\xa9st", "-",    "_",   "x--y", "user_agent", "USER_AGENT",
      "", std::string(70, 'q'), std::string(70, 'Q'), "Q" + std::string(69, 'q'), "accept-encoding",
      "x-field", "x-field-", std::string("x-\0field", 8), std::string("x-\0", 3), "X-Korvane-Event-Id",
      "X-Korvane-Decision", "X-Korvane", "x-", "x-fiel", "x-field-abcdefgh", "x-field-abcdefgh-1",
      "x-field-abcdefgi", "\xff", "x-field-\xff", "content-typf"};
  for (int i = 0; i < 40; ++i) names.push_back("x-field-" + std::to_string(i));

  for (const int walk_every : {1, 6}) {
    Header h;
    Model model;
    Header assigned;
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    int grew_unwalked = 0;  // steps that took the map past a scan with its order unsorted
    bool walked = true;
    for (int step = 0; step < 4000; ++step) {
      const std::string& name = names[next(static_cast<std::uint32_t>(names.size()))];
      const std::string key = CanonicalHeaderKey(name);
      const std::string value = "v" + std::to_string(step) + std::string(next(3) * 10, 'x');
      const std::uint32_t op = next(100);
      const std::size_t was = h.Size();
      if (op < 25) {
        h.Add(name, value);
        model[key].push_back(value);
      } else if (op < 50) {
        h.AddCopy(name, value);  // into the room of an entry a clear or deletion left, when there is one
        model[key].push_back(value);
      } else if (op < 75) {
        h.Set(name, value);
        model[key] = {value};
      } else if (op < 99) {
        h.Del(name);
        model.erase(key);
      } else {
        h.Clear();
        model.clear();
      }
      ASSERT_EQ(h.Size(), model.size());
      if (was == 16 && h.Size() == 17 && !walked) ++grew_unwalked;
      walked = step % walk_every == 0;
      if (walked) ASSERT_EQ(Dump(h), Dump(model)) << "walk every " << walk_every << ", step " << step;
      for (const std::string& probe : names) {
        auto it = model.find(CanonicalHeaderKey(probe));
        ASSERT_EQ(h.Has(probe), it != model.end()) << "step " << step << " " << probe;
        ASSERT_EQ(h.Get(probe), it != model.end() ? it->second.front() : "") << probe;
        ASSERT_EQ(h.Values(probe), it != model.end() ? it->second : std::vector<std::string>()) << probe;
      }
      if (step % 97 == 0) {
        const Header copy = h;
        assigned = h;
        ASSERT_EQ(Dump(copy), Dump(model));
        ASSERT_EQ(Dump(assigned), Dump(model));
      }
    }
    if (walk_every > 1) EXPECT_GT(grew_unwalked, 0);
  }
}

// A message of very many fields (an agent may send a megabyte of them): each is found, the walk
// is in name order, and deletions of every other field leave the rest found.
TEST(HeaderTest, ManyFieldsAreFoundAndWalkedInOrder) {
  constexpr int kFields = 50000;
  Header h;
  Model model;
  for (int i = 0; i < kFields; ++i) {
    const std::string name = "F" + std::to_string((i * 7919) % kFields);
    h.AddCopy(name, "v" + std::to_string(i));
    model[name].push_back("v" + std::to_string(i));
  }
  ASSERT_EQ(h.Size(), model.size());
  ASSERT_EQ(Dump(h), Dump(model));
  for (int i = 0; i < kFields; i += 2) {
    const std::string name = "F" + std::to_string(i);
    h.Del(name);
    model.erase(name);
  }
  for (int i = 0; i < kFields; ++i) {
    const std::string name = "F" + std::to_string(i);
    ASSERT_EQ(h.Has(name), i % 2 == 1) << name;
  }
  EXPECT_FALSE(h.Has("F-absent"));
  ASSERT_EQ(Dump(h), Dump(model));
  const Header copy = h;
  EXPECT_EQ(copy.Get("F1"), model["F1"].front());
}

// A map changed and then walked by several threads at once (the walks are const, and a shared
// header may be read from many) has its order sorted once, and every walk sees all of it.
TEST(HeaderTest, ConcurrentFirstWalksAgree) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 100; ++round) {
    Header h;
    Model want;
    for (int i = 0; i < 16; ++i) {
      const std::string name = "x-f" + std::to_string((i * 7 + round) % 16);
      h.Add(name, std::to_string(i));
      want[CanonicalHeaderKey(name)].push_back(std::to_string(i));
    }
    const Header& shared = h;
    std::latch start(kThreads);
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> walkers;
    for (int t = 0; t < kThreads; ++t) {
      walkers.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = Dump(shared);
      });
    }
    for (auto& w : walkers) w.join();
    for (const std::string& g : got) ASSERT_EQ(g, Dump(want)) << "round " << round;
  }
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
