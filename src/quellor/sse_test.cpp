/*
 * Drives the stream machinery with byte strings and recording sinks, so no network is needed.
 * Reader tests feed a source through a coroutine and compare the frames that come out, first for
 * normal input, then for the line cap and read errors. The shape tests use the JSON parser as the
 * judge of what a match may accept. The writer and hold tests share a fixture whose vault has two
 * secrets, and check what reaches the agent once those secrets are scrubbed or held back.
 */
#include "quellor/sse.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloaking/vault.h"
#include "json/document.h"
#include "quellor/gate_testutil.h"
#include "quellor/sse_testutil.h"

namespace korvane::quellor {
namespace {

namespace asio = boost::asio;
using testutil::PiecesOf;
using testutil::RunCoroutine;

struct ReadFrame {
  std::string raw, event, data;
  sseOutcome outcome;
  std::string error;  // message when failed
};

// Reads frames until the first outcome that is not ok (included).
std::vector<ReadFrame> ReadAll(sseSource source) {
  std::vector<ReadFrame> out;
  // The lambda captures locals by reference and `out` is returned right after the call, so this
  // relies on RunCoroutine coming back only when the coroutine has finished.
  RunCoroutine([&]() -> asio::awaitable<void> {
    sseReader reader(std::move(source));
    for (;;) {
      sseRead r = co_await reader.readSSEFrame();
      // Pushed before the outcome is tested, so the list ends with the frame that stopped the
      // loop. A clean body of one frame therefore gives two entries, the second empty with outcome
      // `end`.
      out.push_back({r.frame.raw, r.frame.event, r.frame.data, r.outcome, r.error.message()});
      if (r.outcome != sseOutcome::ok) co_return;
    }
  });
  return out;
}

TEST(SSEReaderTest, FramesFromByteFixtures) {
  using O = sseOutcome;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<ReadFrame> want;
  };
  // Some rows turn on a single byte. In "data:x, data: y, data:  z, data:" one blank after the
  // colon is dropped and a second one kept, and the last empty value still adds its joining line
  // feed, giving "x\ny\n z\n". With bare carriage returns the whole body is one line: the trailing
  // ones are stripped from the value, the inner ones stay in it, and with no blank line the frame
  // is cut short. A final "\r" strips to an empty line, so that frame counts as complete.
  const std::vector<Case> cases = {
      {"LF endings", "event: a\ndata: 1\n\ndata: 2\n\n",
       {{"event: a\ndata: 1\n\n", "a", "1", O::ok, ""},
        {"data: 2\n\n", "", "2", O::ok, ""},
        {"", "", "", O::end, ""}}},
      {"CRLF endings", "event: a\r\ndata: 1\r\n\r\n",
       {{"event: a\r\ndata: 1\r\n\r\n", "a", "1", O::ok, ""}, {"", "", "", O::end, ""}}},
      {"a blank line of carriage returns ends the frame", "data: 1\n\r\r\n:next\n\n",
       {{"data: 1\n\r\r\n", "", "1", O::ok, ""}, {":next\n\n", "", "", O::ok, ""},
        {"", "", "", O::end, ""}}},
      {"bare CR endings are one line", "data: 1\r\rdata: 2\r\r",
       {{"data: 1\r\rdata: 2\r\r", "", "1\r\rdata: 2", O::cutShort, ""}}},
      {"data with and without the blank", "data:x\ndata: y\ndata:  z\ndata:\n\n",
       {{"data:x\ndata: y\ndata:  z\ndata:\n\n", "", "x\ny\n z\n", O::ok, ""},
        {"", "", "", O::end, ""}}},
      {"the last event wins; comments and other fields stay in raw",
       ": hi\nevent: one\nid: 7\nevent:two\nretry: 5\ndata: d\n\n",
       {{": hi\nevent: one\nid: 7\nevent:two\nretry: 5\ndata: d\n\n", "two", "d", O::ok, ""},
        {"", "", "", O::end, ""}}},
      {"a field name without its colon is no data", "data\ndataX: 1\n\n",
       {{"data\ndataX: 1\n\n", "", "", O::ok, ""}, {"", "", "", O::end, ""}}},
      {"end of input between frames", "data: 1\n\n", {{"data: 1\n\n", "", "1", O::ok, ""},
                                                       {"", "", "", O::end, ""}}},
      {"empty input", "", {{"", "", "", O::end, ""}}},
      {"end of input inside a frame", "data: 1\n\ndata: 2\n",
       {{"data: 1\n\n", "", "1", O::ok, ""}, {"data: 2\n", "", "2", O::cutShort, ""}}},
      {"end of input inside the last line", "data: 1\n\nevent: e\ndata: 2",
       {{"data: 1\n\n", "", "1", O::ok, ""}, {"event: e\ndata: 2", "e", "2", O::cutShort, ""}}},
      {"a last blank line without its line feed ends the frame", "data: 1\n\r",
       {{"data: 1\n\r", "", "1", O::ok, ""}, {"", "", "", O::end, ""}}},
  };
  for (const Case& c : cases) {
    // The frames must not depend on how the bytes arrive. Pieces of 3 split "data: 1" inside its
    // field name ("dat", "a: "), and pieces of 1 part a carriage return from its line feed.
    for (std::size_t piece : {0, 1, 3}) {
      SCOPED_TRACE(std::string(c.name) + " / pieces of " + std::to_string(piece));
      std::vector<ReadFrame> got = ReadAll(PiecesOf(c.bytes, piece));
      // Fatal, because the loop below indexes `want` by the size of `got`.
      ASSERT_EQ(got.size(), c.want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].raw, c.want[i].raw) << i;
        EXPECT_EQ(got[i].event, c.want[i].event) << i;
        EXPECT_EQ(got[i].data, c.want[i].data) << i;
        EXPECT_EQ(got[i].outcome, c.want[i].outcome) << i;
      }
    }
  }
}

TEST(SSEReaderTest, LineCapAtAndPastItsLimit) {
  // A line of exactly the cap, line feed included, is read; one byte more is refused.
  std::string atCap = "data: " + std::string(maxSSELineBytes - 7, 'x') + "\n";
  // "data: " takes 6 bytes and the line feed 1, hence the 7 taken off the cap. At 4096 bytes a
  // piece the line fills exactly 256 pieces, so its line feed is the last byte of the last one.
  ASSERT_EQ(atCap.size(), maxSSELineBytes);
  for (std::size_t piece : {std::size_t{0}, sseReadBufferSize}) {
    std::vector<ReadFrame> got = ReadAll(PiecesOf(atCap + "\n", piece));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].outcome, sseOutcome::ok);
    EXPECT_EQ(got[0].data.size(), maxSSELineBytes - 7);

    // One more x: 6 + (cap - 6) + 1 is the cap plus one, with the line feed itself as the byte too
    // many.
    std::string past = "data: " + std::string(maxSSELineBytes - 6, 'x') + "\n\n";
    got = ReadAll(PiecesOf(past, piece));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].outcome, sseOutcome::failed);
    EXPECT_EQ(got[0].error, "streamgate: SSE line exceeded the per-line buffer cap");
    // A line that never ends is refused once it passes the cap, without waiting for the rest.
    got = ReadAll(PiecesOf(std::string(maxSSELineBytes + 1, 'x'), piece));
    // The body also ends here without a line feed, yet the outcome must be `failed`, not
    // `cutShort`: the cap is judged before the end of the body.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].outcome, sseOutcome::failed);
  }
}

TEST(SSEReaderTest, ReadErrorsComeWithTheFrameSoFar) {
  base::Error broken("connection reset by peer");
  // The source fails after 17 bytes. The complete first frame is still delivered, and the line
  // read for the second comes along in `raw` with the error.
  std::vector<ReadFrame> got = ReadAll(PiecesOf("data: 1\n\ndata: 2\n", 4, broken));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].outcome, sseOutcome::ok);
  EXPECT_EQ(got[1].outcome, sseOutcome::failed);
  EXPECT_EQ(got[1].error, "connection reset by peer");
  EXPECT_EQ(got[1].raw, "data: 2\n");
}

TEST(SSEReaderTest, ReplaceSSEData) {
  struct Case {
    std::string raw, data, want;
  };
  // In the first row the new data line ends in a bare line feed although the old one ended in
  // CRLF, while the untouched lines keep theirs. In the second the new data takes the place of the
  // first data line and the later one goes.
  const Case cases[] = {
      {"event: e\r\ndata: old\r\n\r\n", "new", "event: e\r\ndata: new\n\r\n"},
      {": c\ndata: a\nid: 1\ndata: b\n\n", "{}", ": c\ndata: {}\nid: 1\n\n"},
      // Data holding line feeds is written as one data line per line.
      {"data: x\n\n", "{\n\"a\":1}", "data: {\ndata: \"a\":1}\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(replaceSSEData(c.raw, c.data), c.want) << c.raw;
}

// A frame is taken as a known shape only when it is the learned data with exactly one string
// literal, as the parser reads it, in place of the text; then it decodes as the parser decodes it.
TEST(TextShapeTest, MatchesOnlyTheLearnedDataWithAnotherWellFormedString) {
  const std::string learned = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello"}})";
  const std::size_t at = learned.find("\"hello\"");
  textShape shape;
  EXPECT_FALSE(shape.match(learned).has_value()) << "nothing learned yet";
  // 7 is the token with its two quotes, and `at` is the offset of the opening one. The prefix thus
  // ends just before a quote and the suffix starts just after one.
  shape.learn(learned, at, 7);
  const std::string head = learned.substr(0, at);
  const std::string tail = learned.substr(at + 7);
  struct Case {
    std::string token;  // what stands where "hello" stood
    bool matches;
  };
  // The prefix and suffix fit in all these rows, so the token alone decides. The injected keys
  // also begin and end with a quote; only a scan that stops at the first unescaped quote finds
  // that the string ends early.
  const Case cases[] = {
      {R"("world")", true},
      {R"("")", true},
      {R"("line\nbreak \"quoted\" \\ \/ \u00e9 \ud83d\ude00")", true},
      {"\"caf\xc3\xa9 and a stray \xff byte\"", true},
      // A key injected beside the text, a repeated one included, is no single string.
      {R"("a","text":"b")", false},
      {R"("a","type":"x")", false},
      {R"("unterminated)", false},
      {R"("bad \x escape")", false},
      {R"("short \u12")", false},
      {"\"control \x01 byte\"", false},
      {R"(42)", false},
      {R"("a"" ")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string data = head + c.token + tail;
    std::optional<std::string_view> token = shape.match(data);
    ASSERT_EQ(token.has_value(), c.matches);
    base::Result<json::Document> doc = json::Parse(std::string_view(data));
    // A refusal does not mean invalid JSON: with 42 in place the data still parses, with the
    // unterminated string it does not. Only a match makes a promise that the parser can confirm.
    if (!c.matches) continue;
    ASSERT_TRUE(doc.has_value()) << "a matched frame must be one the parser reads";
    // parseFrameData rejects repeated keys, so a match, which lets the gate skip that parse, must
    // not cover data that has one.
    EXPECT_FALSE(doc->HasRepeatedKey());
    std::string decoded;
    textShape::decode(*token, decoded);
    EXPECT_EQ(decoded, doc->root().Find("delta")->Find("text")->GetString());
  }
  // Another prefix or suffix is another shape.
  EXPECT_FALSE(shape.match(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"x"}})"));
  // The added member comes after `delta`, so the prefix agrees and only the suffix tells the two
  // apart.
  EXPECT_FALSE(shape.match(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"},"a":1})"));
}

class StreamWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = cloaking::Vault::Open("", dir_.path() + "/key");
    ASSERT_TRUE(v.has_value());
    vault_ = std::shared_ptr<cloaking::Vault>(std::move(*v));
    ASSERT_TRUE(vault_->Add("api", "sk-live-4242").has_value());
    ASSERT_TRUE(vault_->Add("mail", "alice.ops@example.com").has_value());
  }
  // Declared before `vault_` and so destroyed after it: the directory holding the key file
  // outlives the vault.
  testutil::TempDir dir_;
  std::shared_ptr<cloaking::Vault> vault_;
};

TEST_F(StreamWriterTest, ScrubsEveryWriteSendsTheStatusOnceAndFailsClosed) {
  auto sink = std::make_shared<testutil::RecordingSink>();
  testutil::CapturedLog log;
  auto q = testutil::NewTestQ(sink, log.logger, [&](Config& c) { c.Cloak = vault_; });
  cloaking::Scrubber scrubber = newScrubber(*q);
  gateCtx ctx;
  ctx.principal = "agent-1";
  ctx.sessionID = "s1";

  // After a write, failing closed records the event and cuts the answer short.
  testutil::memorySink out;
  RunCoroutine([&]() -> asio::awaitable<void> {
    streamWriter sw(out, 201, &scrubber);
    co_await sw.write("data: sk-live-4242\n\n");
    json::Value v = json::Value(json::Value::Object{});
    // Set in the order z, a so that the expected output shows the keys being sorted.
    v.Set("z", json::Value(1));
    v.Set("a", json::Value("sk-live-4242"));
    co_await sw.writeJSON("e", v);
    co_await sw.writeJSON("", v);
    co_await sw.failClosed(*q, ctx, "tool_call", "t", "why");
  });
  EXPECT_EQ(out.status, 201);
  EXPECT_EQ(out.writes, (std::vector<std::string>{
                            "data: @@SECRET:api@@\n\n",
                            "event: e\ndata: {\"a\":\"@@SECRET:api@@\",\"z\":1}\n\n",
                            "data: {\"a\":\"@@SECRET:api@@\",\"z\":1}\n\n"}));
  EXPECT_TRUE(out.aborted);
  EXPECT_FALSE(out.blocked);
  // The three writes record no event; the one here comes from failClosed.
  ASSERT_EQ(sink->Events().size(), 1u);
  events::Event ev = sink->Events()[0];
  EXPECT_EQ(ev.decision, "deny");
  EXPECT_EQ(ev.decision_reason, "fail-closed: why");
  EXPECT_TRUE(ev.fail_closed);
  EXPECT_EQ(ev.action_type, "tool_call");
  EXPECT_EQ(ev.target, "t");
  EXPECT_EQ(ev.principal, "agent-1");
  EXPECT_EQ(ev.session_id, "s1");
  EXPECT_EQ(ev.mode, "enforce");
  EXPECT_EQ(ev.request_summary, "");
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines().back().find("korvane: SECURITY streaming model response failed closed for "
                                    "principal \"agent-1\" (target \"t\"): why -- ending the stream"),
            std::string::npos);

  // Before any write, the agent gets the block reply of the event, even when its emit failed.
  sink->fail = true;
  testutil::memorySink early;
  RunCoroutine([&]() -> asio::awaitable<void> {
    // A new writer has sent nothing, so failClosed takes the other branch and the 200 given here
    // gives way to 403.
    streamWriter sw(early, 200, &scrubber);
    co_await sw.failClosed(*q, ctx, "model_call", "m", "broken");
  });
  EXPECT_EQ(early.status, 403);
  ASSERT_TRUE(early.blocked);
  EXPECT_EQ(early.blocked->decision_reason, "fail-closed: broken");
  EXPECT_TRUE(early.writes.empty());
  EXPECT_FALSE(early.aborted);

  // A stream that ends before any write answers its status with an empty body.
  testutil::memorySink none;
  streamWriter sw(none, 401, nullptr);
  sw.finish();
  EXPECT_TRUE(none.empty);
  EXPECT_EQ(none.status, 401);
}

TEST_F(StreamWriterTest, TextHoldsKeepOnlyATailThatCouldBeginASecret) {
  cloaking::Scrubber scrubber = vault_->NewScrubber();
  textHolds holds(scrubber);
  ASSERT_TRUE(holds.active());
  // "sk-li" begins "sk-live-4242", so it is held and only "key: " goes out. The next piece makes
  // it "sk-live-42", still a beginning, and nothing is sent. "42 done" completes the secret, which
  // is replaced as a whole, and since " done" begins no secret the hold is emptied.
  EXPECT_EQ(holds.take(0, "key: sk-li", false), "key: ");
  EXPECT_TRUE(holds.holding(0));
  EXPECT_EQ(holds.take(1, "plain text", false), "plain text");  // keys are apart
  EXPECT_EQ(holds.take(0, "ve-42", false), "");
  EXPECT_EQ(holds.take(0, "42 done", false), "@@SECRET:api@@ done");
  EXPECT_FALSE(holds.holding(0));
  EXPECT_EQ(holds.take(0, "mail alice.o", false), "mail ");
  EXPECT_EQ(holds.keys(), std::vector<std::int64_t>{0});
  EXPECT_EQ(holds.release(0), "alice.o");  // scrubbed already; nothing of a secret
  // Without `last` the final "s" would be held, as it begins "sk-live-4242"; at the end of a text
  // no further piece could release it.
  EXPECT_EQ(holds.take(2, "then s", true), "then s");  // the last piece holds nothing back

  cloaking::Scrubber none;
  textHolds off(none);
  EXPECT_FALSE(off.active());
  EXPECT_EQ(off.take(0, "sk-li", false), "sk-li");
  EXPECT_FALSE(off.holding(0));
}

}  // namespace
}  // namespace korvane::quellor
