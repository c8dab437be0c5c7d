// The chain readers' line check must accept and refuse exactly the lines that decoding as an
// event does, and agree on the event id and prev_hash it reads: each case is run through both.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "auditlog/internal.h"
#include "auditlog/testing_util.h"
#include "events/event.h"

namespace korvane::auditlog::internal {
namespace {

// The strings carry meaning only when decoded is true. Both producers leave them empty on refusal,
// so a half-read id from a broken line can never count as a difference.
struct Outcome {
  bool decoded;
  std::string event_id;
  std::string prev_hash;
};

// The reference side. Each call decodes into a fresh Event, so a key missing from the line leaves
// the Event's own default in the result.
Outcome ByDecoding(std::string_view line) {
  events::Event scratch;
  if (!DecodeLine(line, scratch)) return {false, "", ""};
  return {true, scratch.event_id, scratch.prev_hash};
}

// The side under test. LineFacts is filled with "stale" before the scan, so for "{}" the scan has
// to clear both fields itself. If it left them alone, the result would be "stale" against the
// decoder's default and show up as a disagreement.
Outcome ByScanning(std::string_view line) {
  LineFacts facts;
  facts.event_id = "stale";  // must not leak from an earlier line
  facts.prev_hash = "stale";
  if (!ScanRecordLine(line, facts)) return {false, "", ""};
  return {true, facts.event_id, facts.prev_hash};
}

// Compares the two; returns a description of the first disagreement, empty when they agree.
std::string Disagreement(std::string_view line) {
  Outcome want = ByDecoding(line);
  Outcome got = ByScanning(line);
  // Acceptance is compared before the values, because the values mean nothing unless both sides
  // accepted the line.
  if (want.decoded != got.decoded) {
    return std::string("decoding says ") + (want.decoded ? "ok" : "fails") + ", scanning says " +
           (got.decoded ? "ok" : "fails");
  }
  // Both sides refused, which counts as agreement. The reasons for refusing are not compared.
  if (!want.decoded) return "";
  if (want.event_id != got.event_id) return "event_id " + want.event_id + " vs " + got.event_id;
  if (want.prev_hash != got.prev_hash) {
    return "prev_hash " + want.prev_hash + " vs " + got.prev_hash;
  }
  return "";
}

// Builds a line holding strings, numbers, a boolean, arrays and a nested object, so that damage to
// it can reach many kinds of value. The session id mixes markup characters with U+2028, which JSON
// writers may escape. A failed append is reported with EXPECT_TRUE because gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::string GoodLine() {
  events::Event e = testing::TestEvent("0123456789abcdef0123456789abcdef");
  e.session_id = "s<1>&\u2028";
  e.data_classes = json::List<std::string>{"pii.email"};
  e.injection_score = 0.25;
  e.injection_tags = json::List<std::string>::Empty();
  e.trifecta_armed = true;
  e.redactions = json::List<events::Redaction>{{"body", "pii.email", 2}};
  e.policy_version = -7;
  std::string line;
  EXPECT_TRUE(events::AppendEventJSON(line, e, std::string(64, 'a')));
  return line;
}

TEST(ScanRecordLineTest, AgreesWithDecodingOnTrickyLines) {
  const std::string good = GoodLine();
  // As the value of a key these arrays sit inside one object, so the total depths tried are 10000
  // and 10001. The two redactions cases near the end of the table add an object, an array and
  // another object around 9996 and 9997 brackets, which makes 9999 and 10000.
  const std::string deep_ok = std::string(9999, '[') + std::string(9999, ']');
  const std::string deep_bad = std::string(10000, '[') + std::string(10000, ']');
  const std::vector<std::string> lines = {
      good,
      "{}",
      " {} ",
      "\t{\"event_id\":\"x\"}\r",
      "null",
      " null\n",
      "nul",
      "nullx",
      "[]",
      "\"text\"",
      "1",
      "true",
      "",
      " ",
      "{",
      "{}}",
      "{} {}",
      "{,}",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{'a':1}",
      "{\"a\":01}",
      "{\"a\":-}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":1e}",
      "{\"a\":1e+}",
      "{\"a\":+1}",
      "{\"a\":-0.0e-5}",
      "{\"a\":tru}",
      "{\"a\":nan}",
      "{\"a\":[1,2,{\"b\":[null,true,false]}]}",
      "{\"a\":[1,]}",
      "{\"a\":{\"b\":1,\"b\":2}}",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12g4\"}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\xff\xfe\"}",
      "{\"a\":\"unterminated}",
      "{\"event_id\":\"a\",\"event_id\":\"b\"}",
      "{\"event_id\":\"a\",\"event_id\":null}",
      "{\"event_id\":null}",
      "{\"event_id\":1}",
      "{\"event_id\":[]}",
      "{\"event_id\":\"caf\xc3\xa9\"}",
      "{\"event_id\":\"bad\xc3\"}",
      "{\"\\u0065vent_id\":\"escaped-key\"}",
      "{\"event_id\\u0000\":\"nul-in-key\"}",
      "{\"Event_ID\":\"case\"}",
      "{\"prev_hash\":\"" + std::string(64, 'b') + "\"}",
      "{\"prev_hash\":\"\\u0041\\n\\\"\\\\\\/\"}",
      "{\"prev_hash\":\"\\ud83d\\ude00\"}",
      "{\"prev_hash\":\"x\",\"prev_hash\":null}",
      "{\"prev_hash\":false}",
      "{\"timestamp\":\"2024-06-01T12:00:00Z\"}",
      "{\"timestamp\":\"2024-06-01T12:00:00.123456789123+02:00\"}",
      "{\"timestamp\":\"2024-06-01t12:00:00Z\"}",
      "{\"timestamp\":\"2024-13-01T12:00:00Z\"}",
      "{\"timestamp\":\"2024-02-30T12:00:00Z\"}",
      "{\"timestamp\":\"2024-06-01T12:00:00\"}",
      "{\"timestamp\":\"\"}",
      "{\"timestamp\":\"2024-06-01T12:00:00\\u005a\"}",
      "{\"timestamp\":null}",
      "{\"timestamp\":0}",
      "{\"timestamp\":\"2024-06-01T12:00:00Z\",\"timestamp\":\"bad\"}",
      "{\"request_bytes\":12}",
      "{\"request_bytes\":-0}",
      "{\"request_bytes\":1.0}",
      "{\"request_bytes\":1e2}",
      "{\"request_bytes\":9223372036854775807}",
      "{\"request_bytes\":9223372036854775808}",
      "{\"request_bytes\":-9223372036854775808}",
      "{\"request_bytes\":-9223372036854775809}",
      "{\"request_bytes\":\"12\"}",
      "{\"request_bytes\":null}",
      "{\"policy_version\":true}",
      "{\"latency_ms\":1e308}",
      "{\"latency_ms\":1e309}",
      "{\"latency_ms\":-1e400}",
      "{\"latency_ms\":1e-400}",
      "{\"latency_ms\":4.9e-324}",
      "{\"latency_ms\":12}",
      "{\"latency_ms\":\"0.5\"}",
      "{\"ood_score\":null}",
      "{\"trifecta_armed\":true}",
      "{\"trifecta_armed\":0}",
      "{\"escalated\":\"true\"}",
      "{\"data_classes\":[]}",
      "{\"data_classes\":[\"a\",null,\"b\"]}",
      "{\"data_classes\":[1]}",
      "{\"data_classes\":[[]]}",
      "{\"data_classes\":\"a\"}",
      "{\"data_classes\":{}}",
      "{\"data_classes\":[\"a\",]}",
      "{\"data_classes\":[\"a\" \"b\"]}",
      "{\"redactions\":[]}",
      "{\"redactions\":[null,{}]}",
      "{\"redactions\":[{\"field\":\"f\",\"data_class\":\"d\",\"count\":3}]}",
      "{\"redactions\":[{\"count\":1.5}]}",
      "{\"redactions\":[{\"count\":\"1\"}]}",
      "{\"redactions\":[{\"field\":1}]}",
      "{\"redactions\":[{\"other\":{\"deep\":[1,{\"x\":null}]}}]}",
      "{\"redactions\":[{\"event_id\":\"not-the-event's\"}]}",
      "{\"redactions\":[[]]}",
      "{\"redactions\":[\"x\"]}",
      "{\"redactions\":{}}",
      "{\"unknown\":{\"event_id\":\"nested\",\"prev_hash\":\"nested\"}}",
      "{\"unknown\":" + deep_ok + "}",
      "{\"unknown\":" + deep_bad + "}",
      "{\"redactions\":[{\"u\":" + std::string(9996, '[') + std::string(9996, ']') + "}]}",
      "{\"redactions\":[{\"u\":" + std::string(9997, '[') + std::string(9997, ']') + "}]}",
      good.substr(0, good.size() - 1),
      good + "x",
      good + " ",
      "  " + good,
  };
  for (const std::string& line : lines) {
    // EXPECT lets the remaining lines run after a mismatch. The printed line is cut to 200 bytes
    // because the deeply nested ones are about 20000 bytes long.
    EXPECT_EQ(Disagreement(line), "") << "line: " << line.substr(0, 200);
  }
}

// Random damage to real record lines: dropped, repeated and changed bytes, with a bias towards
// the bytes that matter to the grammar. Seeded, so a failure reproduces.
TEST(ScanRecordLineTest, AgreesWithDecodingOnDamagedLines) {
  // The two short seeds matter beside the full line: with so few bytes, an edit is much more
  // likely to hit a key, a quote or a bracket.
  std::vector<std::string> seeds = {GoodLine(), "{\"event_id\":\"e\",\"prev_hash\":\"p\"}",
                                    "{\"redactions\":[{\"count\":1}],\"latency_ms\":1.5e-3}"};
  // Besides punctuation and number characters, this holds a control byte, DEL, and the bytes 0x80
  // and 0xc3, which are not valid UTF-8 on their own.
  const std::string interesting = "{}[]\",:\\ntfe+-.0123456789u\x01\x7f\x80\xc3 ";
  // The C++ standard fixes this engine's output for a given seed. Choices are taken with % and not
  // with a standard distribution, whose results may differ between libraries, so a round number
  // identifies the same line elsewhere.
  std::mt19937_64 rng(20240601);
  int decoded = 0;
  constexpr int kRounds = 30000;
  for (int round = 0; round < kRounds; ++round) {
    std::string line = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    // An erase can empty the line; stopping then avoids rng() % 0 on the next edit.
    for (int k = 0; k < edits && !line.empty(); ++k) {
      std::size_t at = rng() % line.size();
      // The byte is drawn even when the edit chosen below does not use it.
      char c = (rng() % 2 == 0) ? interesting[rng() % interesting.size()]
                                : static_cast<char>(rng() % 256);
      switch (rng() % 4) {
        case 0: line.erase(at, 1); break;
        case 1: line.insert(at, 1, c); break;
        case 2: line[at] = c; break;
        // Repeats a run of 1 to 8 bytes, shorter near the end of the line because substr stops
        // there. With "abc", at 1 and length 2, the result is "abcbc". substr returns its own
        // copy, so the insert does not read from the string it is changing.
        default: line.insert(at, line.substr(at, 1 + rng() % 8)); break;
      }
    }
    std::string diff = Disagreement(line);
    ASSERT_EQ(diff, "") << "round " << round << ", line: " << line;
    // Disagreement returns only text, so the line is decoded once more to learn whether it was
    // accepted.
    if (ByDecoding(line).decoded) ++decoded;
  }
  // The damage must leave both kinds of line in the mix for the comparison to mean anything.
  EXPECT_GT(decoded, kRounds / 20);
  // With 30000 rounds the two bounds require between 1501 and 28499 accepted lines. A change to
  // the seeds or the number of edits may push the mix outside them.
  EXPECT_LT(decoded, kRounds - kRounds / 20);
}

}  // namespace
}  // namespace korvane::auditlog::internal
