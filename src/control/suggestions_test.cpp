// The suggestion queue: artifact selection from a directory written by the prober, the order of
// List, single decisions, the JSON form and the traffic cap.
#include "control/suggestions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/time.h"
#include "control/testing.h"
#include "json/record.h"

namespace korvane::control {
namespace {

std::filesystem::path FixtureDir() {
  if (const char* root = std::getenv("KORVANE_SOURCE_DIR")) {
    return std::filesystem::path(root) / "src" / "control" / "testdata" / "suggestions";
  }
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / "suggestions";
}

// A golden file's one line, without its line feed.
std::string Golden(const std::string& name) {
  std::ifstream in(FixtureDir() / "golden" / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string JSON(const Suggestion& s) {
  base::Result<std::string> text = json::Marshal(s);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

std::vector<std::string> Ids(const std::vector<Suggestion>& list) {
  std::vector<std::string> ids;
  for (const Suggestion& s : list) ids.push_back(s.id);
  return ids;
}

Suggestion Pending(const std::string& id, const std::string& source = "") {
  Suggestion s;
  s.id = id;
  s.title = "title of " + id;
  s.source = source;
  return s;
}

Suggestion Traffic(const std::string& id) {
  return Pending(id, std::string(kSourceTrafficPattern));
}

const base::Time kAt = base::Time::FromCivil(2026, 1, 2, 5, 4, 5, 120000000, 2 * 3600);

TEST(QueueTest, LoadArtifactsSelectsSucceededJSONFilesInByteOrder) {
  auto q = NewQueue();
  q->LoadArtifacts(FixtureDir().string());
  // ".json" and "Z.json" sort before "a..." by bytes; "a-order.json" repeats the id of "Z.json"
  // and "b.json" that of "a.json", so the first file in byte order wins. Everything else in the
  // directory is skipped: failed or "Succeeded" outcomes, no outcome, ".JSON", ".txt", the
  // directory "x.json", a type mismatch, invalid JSON, an array, text after the object.
  std::vector<Suggestion> list = q->List();
  ASSERT_EQ(Ids(list), (std::vector<std::string>{"dot-json", "order", "dup", "folded"}));
  EXPECT_EQ(list[1].title, "from Z.json, first in byte order");
  // Unknown keys, inside the rule and its match too, are ignored; the artifact's own fields land
  // where they belong, and no source is set.
  EXPECT_EQ(JSON(list[2]), Golden("prober.json"));
  // An artifact without owasp gives null, and no optional key is written.
  EXPECT_EQ(JSON(list[0]),
            "{\"id\":\"dot-json\",\"title\":\"a file named only by its extension\","
            "\"attack_type\":\"probe\",\"owasp\":null,\"rule\":{\"id\":\"r-dot\",\"when\":{"
            "\"action_types\":null,\"targets\":[\"dot/*\"],\"principals\":null,"
            "\"data_classes_any\":null},\"decision\":\"\",\"reason\":\"\",\"owasp\":null},"
            "\"status\":\"pending\"}");
  // Keys in another letter case match, at every level.
  const Suggestion& folded = list[3];
  EXPECT_EQ(folded.title, "keys in another letter case");
  EXPECT_EQ(folded.attack_type, "probe");
  EXPECT_EQ(folded.principal, "agent-9");
  EXPECT_EQ(folded.rule.id, "r-folded");
  EXPECT_EQ(folded.rule.decision, "escalate");
  EXPECT_EQ(folded.rule.when.targets, json::List<std::string>({"shell"}));
}

TEST(QueueTest, ReloadKeepsQueuedSuggestionsAsTheyAre) {
  auto q = NewQueue();
  q->LoadArtifacts(FixtureDir().string());
  ASSERT_TRUE(q->Decide("dup", kSuggestionRejected, "alice", "not now", kAt));
  q->LoadArtifacts(FixtureDir().string());
  std::vector<Suggestion> list = q->List();
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"dot-json", "order", "folded", "dup"}));
  EXPECT_EQ(list[3].status, kSuggestionRejected);
  EXPECT_EQ(list[3].reason, "not now");
}

TEST(QueueTest, LoadArtifactsOfNothingDoesNothing) {
  auto q = NewQueue();
  q->LoadArtifacts("");
  q->LoadArtifacts("/nonexistent/korvane-suggestions");
  testing::TempDir dir;
  const std::string file = dir.path() + "/plain-file";
  ASSERT_TRUE(base::WriteFileMode(file, "{}", 0600));
  q->LoadArtifacts(file);  // not a directory
  EXPECT_TRUE(q->List().empty());
}

// The directory belongs to another program: a FIFO under a ".json" name is skipped instead of
// blocking the reader, and an artifact without an id is queued under the empty id, once.
TEST(QueueTest, LoadArtifactsSkipsFilesThatAreNotRegular) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() + "/a-pipe.json").c_str(), 0600), 0);
  ASSERT_TRUE(base::WriteFileMode(dir.path() + "/b.json",
                                  R"({"title":"no id","outcome":"succeeded"})", 0600));
  ASSERT_TRUE(base::WriteFileMode(dir.path() + "/c.json",
                                  R"({"title":"no id either","outcome":"succeeded"})", 0600));
  std::filesystem::create_symlink(dir.path() + "/b.json", dir.path() + "/d-link.json");
  auto q = NewQueue();
  q->LoadArtifacts(dir.path());
  std::vector<Suggestion> list = q->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "");
  EXPECT_EQ(list[0].title, "no id");
}

TEST(QueueTest, ListPutsPendingFirstInInsertionOrder) {
  auto q = NewQueue();
  for (const char* id : {"a", "b", "c"}) q->Add(Pending(id));
  EXPECT_EQ(Ids(q->List()), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(q->Decide("a", kSuggestionRejected, "alice", "", kAt));
  EXPECT_EQ(Ids(q->List()), (std::vector<std::string>{"b", "c", "a"}));
  ASSERT_TRUE(q->Decide("c", kSuggestionApproved, "alice", "", kAt));
  EXPECT_EQ(Ids(q->List()), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(Ids(q->Pending()), (std::vector<std::string>{"b"}));
  EXPECT_EQ(q->PendingCount(), 1u);
}

TEST(QueueTest, AddKeepsTheFirstSuggestionOfAnId) {
  auto q = NewQueue();
  Suggestion first = Pending("s");
  q->Add(first);
  Suggestion other = Pending("s");
  other.title = "changed";
  other.status = std::string(kSuggestionApproved);
  q->Add(other);
  std::optional<Suggestion> got = q->Get("s");
  ASSERT_TRUE(got.has_value());
  first.status = std::string(kSuggestionPending);  // an empty status becomes pending
  EXPECT_EQ(*got, first);
  EXPECT_EQ(q->List().size(), 1u);
  EXPECT_FALSE(q->Get("absent").has_value());
}

TEST(QueueTest, DecideSettlesOnce) {
  auto q = NewQueue();
  Suggestion s = Traffic("t");
  s.reason = "observed 5 denials";
  q->Add(s);
  EXPECT_FALSE(q->Decide("absent", kSuggestionApproved, "alice", "x", kAt));

  ASSERT_TRUE(q->Decide("t", kSuggestionRejected, "alice", "", kAt));
  Suggestion decided = *q->Get("t");
  EXPECT_EQ(decided.status, kSuggestionRejected);
  EXPECT_EQ(decided.decided_by, "alice");
  ASSERT_TRUE(decided.decided_at.has_value());
  EXPECT_EQ(decided.decided_at->Offset(), 0);  // stored in UTC
  EXPECT_TRUE(decided.decided_at->Equal(kAt));
  // An empty reason clears the source's explanation: no reason key.
  EXPECT_EQ(decided.reason, "");
  EXPECT_EQ(JSON(decided).find("\"reason\":\"observed"), std::string::npos);
  EXPECT_NE(JSON(decided).find("\"decided_at\":\"2026-01-02T03:04:05.12Z\""), std::string::npos);

  // A second decision changes nothing.
  EXPECT_FALSE(q->Decide("t", kSuggestionApproved, "bob", "later", kAt.Add(base::kSecond)));
  EXPECT_EQ(*q->Get("t"), decided);
}

TEST(QueueTest, TrafficSuggestionJSON) {
  Suggestion s;
  s.id = "traffic-0123456789abcdef";
  s.title =
      "Rule \"deny-exfil\" denied 5 requests to \"https://x.test/a?b=1&c=<2>\" in the last "
      "24h0m0s";
  s.attack_type = "repeated-policy-denial";
  s.rule.id = s.id;
  s.rule.when.targets = json::List<std::string>({"https://x.test/a\\?b=1&c=<2>"});
  s.rule.decision = "deny";
  s.rule.reason = "generalizes rule \"deny-exfil\" after 5 observed denials";
  s.reason = "Observed 5 denials.";
  s.principal = "agent-3";
  s.source = std::string(kSourceTrafficPattern);
  auto q = NewQueue();
  q->Add(s);
  ASSERT_TRUE(q->Decide(s.id, kSuggestionApproved, "alice", "looks right", kAt));
  EXPECT_EQ(JSON(*q->Get(s.id)), Golden("traffic.json"));
}

// Past the cap a new traffic suggestion drops the oldest decided traffic one, else the oldest
// pending one; prober suggestions neither count nor go.
TEST(QueueTest, TrafficSuggestionsStayWithinTheCap) {
  auto q = NewQueue();
  q->Add(Pending("prober-1"));
  std::vector<Suggestion> batch;
  for (std::size_t i = 0; i < kMaxTrafficSuggestions; ++i) {
    batch.push_back(Traffic("t" + std::to_string(i)));
  }
  TrafficAdded added = q->AddTraffic(batch);
  EXPECT_EQ(added.added, static_cast<int>(kMaxTrafficSuggestions));
  EXPECT_EQ(added.dropped, 0);
  q->Add(Pending("prober-2"));

  // Nothing decided: the oldest pending traffic suggestion goes. Known ids add nothing.
  added = q->AddTraffic({Traffic("t5"), Traffic("new-1")});
  EXPECT_EQ(added.added, 1);
  EXPECT_EQ(added.dropped, 1);
  EXPECT_FALSE(q->Get("t0").has_value());
  EXPECT_TRUE(q->Get("new-1").has_value());

  // A decided one goes before any older pending one; Add keeps the cap as well.
  ASSERT_TRUE(q->Decide("t500", kSuggestionRejected, "alice", "", kAt));
  ASSERT_TRUE(q->Decide("t700", kSuggestionApproved, "alice", "", kAt));
  q->Add(Traffic("new-2"));
  EXPECT_FALSE(q->Get("t500").has_value());
  EXPECT_TRUE(q->Get("t1").has_value());
  EXPECT_TRUE(q->Get("t700").has_value());
  added = q->AddTraffic({Traffic("new-3"), Traffic("new-4")});
  EXPECT_EQ(added.added, 2);
  EXPECT_EQ(added.dropped, 2);
  EXPECT_FALSE(q->Get("t700").has_value());
  EXPECT_FALSE(q->Get("t1").has_value());

  std::size_t traffic = 0;
  for (const Suggestion& s : q->List()) traffic += s.source == kSourceTrafficPattern;
  EXPECT_EQ(traffic, kMaxTrafficSuggestions);
  EXPECT_TRUE(q->Get("prober-1").has_value());
  EXPECT_TRUE(q->Get("prober-2").has_value());
  EXPECT_EQ(q->List().size(), kMaxTrafficSuggestions + 2);

  // A dropped finding comes back as a new pending suggestion.
  added = q->AddTraffic({Traffic("t0")});
  EXPECT_EQ(added.added, 1);
  EXPECT_EQ(q->Get("t0")->status, kSuggestionPending);
  EXPECT_EQ(q->List().back().id, "t0");
}

}  // namespace
}  // namespace korvane::control
