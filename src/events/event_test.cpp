/*
 * Checks an event's JSON text byte for byte, first through `MarshalEvent` and then through the
 * head and tail appenders. Expected texts come from two fixtures: `kBareEvent`, into which single
 * keys are spliced, and `FullEvent`, which fills the whole record. The appenders walk the key list
 * with their own code, so their tests use `MarshalEvent` as the reference and demand equal text
 * and equal error messages. The tests share no mutable state and can run in any order.
 */
#include "events/event.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/time.h"
#include "json/testing/golden_cases.h"

namespace korvane::events {
namespace {

using json::List;

// What an event with nothing set is written as: only the keys that are never left out.
constexpr std::string_view kBareEvent =
    R"({"schema_version":"","event_id":"","trace_id":"","correlation_id":"",)"
    R"("timestamp":"0001-01-01T00:00:00Z","principal":"","action_type":"","target":"",)"
    R"("request_summary":"","content_sha256":"","request_bytes":0,"decision":"",)"
    R"("decision_reason":"","latency_ms":0})";

// Gives every member a non-empty value, so no key is left out of the text and a member lost in a
// round trip shows up as a difference. A member added to `Event` has to be set here too, or the
// full-text and round-trip tests will not exercise its value.
Event FullEvent() {
  Event e;
  e.schema_version = std::string(kSchemaVersion);
  e.event_id = "0123456789abcdef0123456789abcdef";
  e.trace_id = "trace-1";
  e.correlation_id = "corr-1";
  // The last argument is nanoseconds: 120000000 is written as `.12`, with the trailing zeros
  // dropped.
  e.timestamp = base::Time::FromCivil(2024, 5, 6, 7, 8, 9, 120000000);
  e.session_id = "sess";
  e.tenant_id = "acme";
  e.principal = "agent-1";
  e.delegator = "alice";
  e.action_type = std::string(kActionToolCall);
  e.target = "shell.exec";
  e.request_summary = "run <ls> & \"cat\"";
  e.content_sha256 = std::string(64, 'a');
  e.request_bytes = 1234;
  e.data_classes = List<std::string>{"pii.email"};
  e.ood_score = 0.25;
  e.injection_score = 0.9;
  e.injection_tags = List<std::string>{"override", "exfil"};
  e.trifecta_armed = true;
  e.trifecta_legs = List<std::string>{"private_data", "untrusted"};
  e.decision = std::string(kDecisionRedact);
  e.would_be = std::string(kDecisionDeny);
  e.decision_reason = "pii";
  e.policy_id = "baseline";
  e.rule_id = "r1";
  e.redactions = List<Redaction>{Redaction{"body", "pii.email", 2}};
  e.owasp_categories = List<std::string>{"LLM01"};
  e.escalated = true;
  e.escalation_id = "esc-1";
  e.approved_by = "bob";
  e.latency_ms = 0.842;
  e.fail_closed = true;
  e.mode = "enforce";
  e.policy_version = 7;
  e.prev_hash = std::string(64, 'b');
  return e;
}

// `request_bytes` and `latency_ms` are zero here yet still written, because their fields lack
// kOmitEmpty. Adding that flag to one of them, or removing it from another field, changes this
// text.
TEST(EventJSONTest, BareEventCarriesOnlyTheAlwaysWrittenKeys) {
  auto text = MarshalEvent(Event{});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kBareEvent);
}

// Comparing the whole text pins key names, key order and value forms together. The order is that
// of the `JsonFields` tuple, so two swapped entries fail here, while a round trip would not notice
// them.
TEST(EventJSONTest, FullEventInDeclarationOrder) {
  auto text = MarshalEvent(FullEvent());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            R"({"schema_version":"1.4.0","event_id":"0123456789abcdef0123456789abcdef",)"
            R"("trace_id":"trace-1","correlation_id":"corr-1","timestamp":"2024-05-06T07:08:09.12Z",)"
            R"("session_id":"sess","tenant_id":"acme","principal":"agent-1","delegator":"alice",)"
            R"("action_type":"tool_call","target":"shell.exec",)"
            R"("request_summary":"run \u003cls\u003e \u0026 \"cat\"",)"
            R"("content_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("request_bytes":1234,"data_classes":["pii.email"],"ood_score":0.25,)"
            R"("injection_score":0.9,"injection_tags":["override","exfil"],"trifecta_armed":true,)"
            R"("trifecta_legs":["private_data","untrusted"],"decision":"redact","would_be":"deny",)"
            R"("decision_reason":"pii","policy_id":"baseline","rule_id":"r1",)"
            R"("redactions":[{"field":"body","data_class":"pii.email","count":2}],)"
            R"("owasp_categories":["LLM01"],"escalated":true,"escalation_id":"esc-1",)"
            R"("approved_by":"bob","latency_ms":0.842,"fail_closed":true,"mode":"enforce",)"
            R"("policy_version":7,)"
            R"("prev_hash":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"})");
}

// Every key that may be left out: set alone it appears, with exactly this text, right where the
// declaration order puts it (after the always-written key named in `after`); an empty list that was
// set (not just never set) is still left out.
TEST(EventJSONTest, EachOmittableKeyAppearsOnlyWhenSet) {
  // `after` is a piece of `kBareEvent` and `member` the text expected right behind it. `set_empty`
  // is given for the list members and is null for strings, numbers and flags, whose empty value is
  // already their default.
  struct Case {
    std::string_view after;
    std::string_view member;
    std::function<void(Event&)> set;
    std::function<void(Event&)> set_empty;
  } cases[] = {
      {R"("timestamp":"0001-01-01T00:00:00Z")", R"("session_id":"s")",
       [](Event& e) { e.session_id = "s"; }, nullptr},
      {R"("timestamp":"0001-01-01T00:00:00Z")", R"("tenant_id":"t")",
       [](Event& e) { e.tenant_id = "t"; }, nullptr},
      {R"("principal":"")", R"("delegator":"d")", [](Event& e) { e.delegator = "d"; }, nullptr},
      {R"("request_bytes":0)", R"("data_classes":["pii.ssn"])",
       [](Event& e) { e.data_classes = List<std::string>{"pii.ssn"}; },
       [](Event& e) { e.data_classes = List<std::string>::Empty(); }},
      {R"("request_bytes":0)", R"("ood_score":0.5)", [](Event& e) { e.ood_score = 0.5; }, nullptr},
      {R"("request_bytes":0)", R"("injection_score":1)", [](Event& e) { e.injection_score = 1; },
       nullptr},
      {R"("request_bytes":0)", R"("injection_tags":["x"])",
       [](Event& e) { e.injection_tags = List<std::string>{"x"}; },
       [](Event& e) { e.injection_tags = List<std::string>::Empty(); }},
      {R"("request_bytes":0)", R"("trifecta_armed":true)", [](Event& e) { e.trifecta_armed = true; },
       nullptr},
      {R"("request_bytes":0)", R"("trifecta_legs":["untrusted"])",
       [](Event& e) { e.trifecta_legs = List<std::string>{"untrusted"}; },
       [](Event& e) { e.trifecta_legs = List<std::string>::Empty(); }},
      {R"("decision":"")", R"("would_be":"deny")", [](Event& e) { e.would_be = "deny"; }, nullptr},
      {R"("decision_reason":"")", R"("policy_id":"p")", [](Event& e) { e.policy_id = "p"; },
       nullptr},
      {R"("decision_reason":"")", R"("rule_id":"r")", [](Event& e) { e.rule_id = "r"; }, nullptr},
      {R"("decision_reason":"")", R"("redactions":[{"field":"","data_class":"","count":0}])",
       [](Event& e) { e.redactions = List<Redaction>{Redaction{}}; },
       [](Event& e) { e.redactions = List<Redaction>::Empty(); }},
      {R"("decision_reason":"")", R"("owasp_categories":["LLM02"])",
       [](Event& e) { e.owasp_categories = List<std::string>{"LLM02"}; },
       [](Event& e) { e.owasp_categories = List<std::string>::Empty(); }},
      {R"("decision_reason":"")", R"("escalated":true)", [](Event& e) { e.escalated = true; },
       nullptr},
      {R"("decision_reason":"")", R"("escalation_id":"e")", [](Event& e) { e.escalation_id = "e"; },
       nullptr},
      {R"("decision_reason":"")", R"("approved_by":"a")", [](Event& e) { e.approved_by = "a"; },
       nullptr},
      {R"("latency_ms":0)", R"("fail_closed":true)", [](Event& e) { e.fail_closed = true; }, nullptr},
      {R"("latency_ms":0)", R"("mode":"observe")", [](Event& e) { e.mode = "observe"; }, nullptr},
      {R"("latency_ms":0)", R"("policy_version":-3)", [](Event& e) { e.policy_version = -3; },
       nullptr},
      {R"("latency_ms":0)", R"("prev_hash":"h")", [](Event& e) { e.prev_hash = "h"; }, nullptr},
  };
  // For `delegator`, the expected text becomes `"principal":"","delegator":"d","action_type":""`,
  // with the rest of the bare event unchanged.
  for (const auto& c : cases) {
    Event e;
    c.set(e);
    std::string want(kBareEvent);
    // The anchors include the closing quote of the key, so `"decision":""` cannot match inside
    // `"decision_reason":""`.
    std::size_t at = want.find(c.after);
    // Must stop the test here: npos plus the anchor's length wraps round to a small offset, and
    // the insert below would land in the wrong place.
    ASSERT_NE(at, std::string::npos) << c.member;
    // The comma leads because an anchor always precedes the new key. This also works after
    // `latency_ms`, the last bare key, where the insert falls just before the closing brace.
    want.insert(at + c.after.size(), "," + std::string(c.member));
    auto text = MarshalEvent(e);
    ASSERT_TRUE(text) << c.member;
    EXPECT_EQ(*text, want) << c.member;
    // A std::function built from nullptr tests false, so cases without a list skip this part.
    if (c.set_empty) {
      Event empty;
      c.set_empty(empty);
      EXPECT_EQ(*MarshalEvent(empty), kBareEvent) << c.member << " set but empty";
    }
  }
}

// The writer's golden strings and numbers hold inside an event: an always-written string key and
// the always-written float.
TEST(EventJSONTest, WriterGoldenCasesHoldInsideAnEvent) {
  // `want` in the golden case includes the surrounding quotes. The comma added after it belongs to
  // `content_sha256`, which is always written next, so the match covers the value's end as well.
  for (const auto& c : json::testing::kStringCases) {
    Event e;
    e.request_summary = std::string(c.input);
    auto text = MarshalEvent(e);
    ASSERT_TRUE(text) << c.name;
    std::string want = std::string(R"("request_summary":)") + std::string(c.want) + ",";
    EXPECT_NE(text->find(want), std::string::npos) << c.name << ": " << *text;
  }
  // With nothing else set, `latency_ms` is the last key, so the number must be followed directly
  // by the closing brace. Extra digits after the expected ones would fail.
  for (const auto& c : json::testing::kNumberCases) {
    Event e;
    e.latency_ms = c.input;
    auto text = MarshalEvent(e);
    ASSERT_TRUE(text) << c.name;
    EXPECT_TRUE(text->ends_with(std::string(R"("latency_ms":)") + std::string(c.want) + "}"))
        << c.name << ": " << *text;
  }
}

// Fractions go down to one nanosecond, keep their leading zeros and lose their trailing ones:
// 120000 ns is `.00012`, and a zero fraction drops the point too. The final case is the latest
// instant that can be written.
TEST(EventJSONTest, Timestamps) {
  struct Case {
    base::Time t;
    std::string_view want;
  } cases[] = {
      {base::Time::FromCivil(2024, 1, 2, 3, 4, 5, 0), "2024-01-02T03:04:05Z"},
      {base::Time::FromCivil(2024, 1, 2, 3, 4, 5, 500000000), "2024-01-02T03:04:05.5Z"},
      {base::Time::FromCivil(2024, 1, 2, 3, 4, 5, 1), "2024-01-02T03:04:05.000000001Z"},
      {base::Time::FromCivil(2024, 1, 2, 3, 4, 5, 123456789), "2024-01-02T03:04:05.123456789Z"},
      {base::Time::FromCivil(2024, 1, 2, 3, 4, 5, 120000), "2024-01-02T03:04:05.00012Z"},
      {base::Time::FromCivil(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    Event e;
    e.timestamp = c.t;
    auto text = MarshalEvent(e);
    ASSERT_TRUE(text) << c.want;
    EXPECT_NE(text->find(std::string(R"("timestamp":")") + std::string(c.want) + "\""),
              std::string::npos)
        << *text;
  }
}

// `injection_score` may be left out when empty, so NaN must not count as empty, or the event would
// be written without the bad score instead of failing. `latency_ms` covers an always-written
// number.
TEST(EventJSONTest, UnwritableValuesFail) {
  Event nan;
  nan.injection_score = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(MarshalEvent(nan));
  Event inf;
  inf.latency_ms = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(MarshalEvent(inf));
  Event year;
  // Year 10000 is the first one past the upper limit.
  year.timestamp = base::Time::FromCivil(10000, 1, 1, 0, 0, 0, 0);
  auto r = MarshalEvent(year);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(EventJSONTest, RoundTripsAndIgnoresUnknownKeys) {
  Event full = FullEvent();
  auto text = MarshalEvent(full);
  ASSERT_TRUE(text);
  auto back = UnmarshalEvent(*text);
  ASSERT_TRUE(back) << back.error().message();
  // The defaulted equality compares all members, so the doubles must come back exactly and the
  // timestamp with its fraction.
  EXPECT_EQ(*back, full);

  // The unknown key holds a nested object and array and sits between two known keys: its whole
  // value has to be skipped for `decision` to be read. Keys absent from the text are no error.
  auto extra = UnmarshalEvent(R"({"event_id":"x","future_key":{"a":[1,2]},"decision":"deny"})");
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->event_id, "x");
  EXPECT_EQ(extra->decision, "deny");

  // In turn: a string where an integer belongs, a string that is not a timestamp, and an object
  // without its closing brace.
  EXPECT_FALSE(UnmarshalEvent(R"({"request_bytes":"12"})"));
  EXPECT_FALSE(UnmarshalEvent(R"({"timestamp":"yesterday"})"));
  EXPECT_FALSE(UnmarshalEvent(R"({"event_id":"x")"));
}

TEST(EventJSONTest, AppendTakesTheChainLinkFromTheCaller) {
  Event e = FullEvent();
  std::string with_own = *MarshalEvent(e);
  // Existing text in the buffer must survive, since the appenders add to `out` rather than replace
  // it.
  std::string out = "prefix";
  ASSERT_TRUE(AppendEventJSON(out, e, e.prev_hash));
  EXPECT_EQ(out, "prefix" + with_own);

  out.clear();
  // `e` still holds its own 64-character link, yet an empty argument leaves the key out: the
  // member is not a fallback.
  ASSERT_TRUE(AppendEventJSON(out, e, ""));
  Event no_link = e;
  no_link.prev_hash.clear();
  EXPECT_EQ(out, *MarshalEvent(no_link));

  // Whatever the event holds and whatever the link, the two pieces written apart give exactly
  // the record's own JSON with that link in it.
  Event bare;
  bare.prev_hash = "stale";  // the caller's link wins over the member
  for (const Event& base : {e, bare}) {
    // The links cover an absent key, a plain hash, and text with a quote, markup characters and
    // U+2028, because the tail quotes the link itself and must escape it as the record's writer
    // does.
    for (std::string_view link : {std::string_view(), std::string_view(e.prev_hash),
                                  std::string_view("a\"<b>&\u2028")}) {
      Event expected = base;
      expected.prev_hash = std::string(link);
      std::string joined = "prefix";
      ASSERT_TRUE(AppendEventJSONHead(joined, base));
      // Has to follow a successful head on the same string: the head leaves the object open, and
      // the tail adds the link, if there is one, and the brace.
      AppendEventJSONTail(joined, link);
      EXPECT_EQ(joined, "prefix" + *MarshalEvent(expected)) << "link " << link;
      std::string whole;
      ASSERT_TRUE(AppendEventJSON(whole, base, link));
      EXPECT_EQ("prefix" + whole, joined);
    }
  }

  out = "keep";
  Event bad = e;
  // `latency_ms` comes late in the key list, so many keys are already appended when it fails. The
  // head then cuts `out` back to its starting length, here the 4 bytes of "keep".
  bad.latency_ms = std::numeric_limits<double>::quiet_NaN();
  // The failed head returns before the tail runs, so neither the link "x" nor a brace is added.
  EXPECT_FALSE(AppendEventJSON(out, bad, "x"));
  EXPECT_EQ(out, "keep");
  EXPECT_FALSE(AppendEventJSONHead(out, bad));
  EXPECT_EQ(out, "keep");
}

TEST(EventJSONTest, HeadFailsWithTheErrorOfTheFirstUnwritableValue) {
  // Each value that cannot be written, alone and after an earlier one: the head fails exactly as
  // the record's own marshalling does, leaving the text as it was.
  auto nan_score = [](Event& e) { e.injection_score = std::numeric_limits<double>::quiet_NaN(); };
  auto inf_latency = [](Event& e) { e.latency_ms = -std::numeric_limits<double>::infinity(); };
  auto late_year = [](Event& e) { e.timestamp = base::Time::FromCivil(10000, 1, 1, 0, 0, 0, 0); };
  // With two faults, the key order decides which error is reported, not the order in which they
  // are applied. In the last case `timestamp` precedes `latency_ms`, so the year's error is
  // expected.
  const std::vector<std::vector<void (*)(Event&)>> cases = {
      {nan_score}, {inf_latency}, {late_year}, {nan_score, inf_latency}, {late_year, inf_latency}};
  for (const auto& faults : cases) {
    Event e = FullEvent();
    for (auto fault : faults) fault(e);
    // The message from marshalling serves as the expected value, so the two paths must stop at the
    // same key.
    const auto marshalled = MarshalEvent(e);
    ASSERT_FALSE(marshalled);
    std::string out = "keep";
    const base::Status head = AppendEventJSONHead(out, e);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message(), marshalled.error().message());
    EXPECT_EQ(out, "keep");
  }
}

}  // namespace
}  // namespace korvane::events
