// evaluate.cpp: signals, overrides, escalation, summary, redaction and the event of one action.
#include "quellor/evaluate.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "canary/canary.h"
#include "crypto/hash.h"
#include "detect/detect.h"
#include "epistemic/epistemic.h"
#include "escalation/escalation.h"
#include "injection/injection.h"
#include "json/document.h"
#include "json/writer.h"
#include "quellor/extract.h"

namespace korvane::quellor {

namespace {

// Judges one parsed request and fills in the decision, the event that records it and, for a redact
// decision, the body to forward. evaluateParsedRequest runs three steps in a fixed order:
// judgeParsedRequest scans the text and settles the decision, holdParsedRequest waits for an
// approver when that decision is an escalation kept here, and describeParsedRequest writes the
// event from the final result. The steps share an evaluationDraft holding the decoded text, its
// detector matches and the policy action, so the summary and the redaction reuse the scan behind
// the decision. The remaining functions are the building blocks of those steps: decoding,
// scanning, masking and redacting.
constexpr std::size_t kSummaryMaxBytes = 120;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kNoApprover =
    "escalate requested but no approver backend configured; denied (fail-closed)";
constexpr std::string_view kCanaryClass = "canary.leak";

// Class "email" gives "[REDACTED:email]". The mark names the class and never the value, so it can
// stand in summaries and forwarded bodies.
std::string redactedMark(std::string_view cls) {
  std::string out = "[REDACTED:";
  out.append(cls);
  out.push_back(']');
  return out;
}

// replaceAll replaces every occurrence of `from` (non-empty) in `text`; true when there was one.
bool replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = text.find(from);
  // Leaves before anything is allocated, so a text without the value costs one search.
  if (pos == std::string::npos) return false;
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  while (pos != std::string::npos) {
    out.append(text, last, pos - last);
    out.append(to);
    // The search goes on after the match in the original text, so inserted marks are not searched
    // again in this pass, even when `to` contains `from`.
    last = pos + from.size();
    pos = text.find(from, last);
  }
  out.append(text, last, std::string::npos);
  text = std::move(out);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// readHex4 reads the four hex digits of a \u escape starting at `pos`; nullopt when they are not.
std::optional<char32_t> readHex4(std::string_view s, std::size_t pos) {
  // Fewer than four characters left means no complete escape; the caller then keeps the backslash
  // as plain text.
  if (pos + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    int h = hexValue(s[pos + i]);
    if (h < 0) return std::nullopt;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  return v;
}

// classesOf is the distinct classes of `matches`, sorted (what detect::Classes gives for the
// text they were found in).
std::vector<std::string> classesOf(const std::vector<detect::Match>& matches) {
  std::vector<std::string> out;
  for (const detect::Match& m : matches) out.push_back(m.Class);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// One value to redact: its text and class, and whether the body held it.
struct redactValue {
  std::string value;
  std::string cls;
  // Set by applyValues on the first literal that held the value and never cleared, so redact can
  // tell afterwards which values to report.
  bool found = false;
};

// applyValues replaces, in hit order, every value `text` holds; true when it changed.
bool applyValues(std::string& text, std::vector<redactValue>& values) {
  bool changed = false;
  for (redactValue& v : values) {
    if (replaceAll(text, v.value, redactedMark(v.cls))) {
      v.found = true;
      changed = true;
    }
  }
  return changed;
}

// listOf is `items` as an event list: unset (null) when empty, like a list nothing was found for.
template <typename T>
json::List<T> listOf(std::vector<T> items) {
  if (items.empty()) return json::List<T>();
  return json::List<T>(std::move(items));
}

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// redactJSON rewrites a well-formed JSON text literal by literal (see redact).
std::string redactJSON(std::string_view body, std::vector<redactValue>& values) {
  std::string out;
  std::size_t copied = 0;  // body bytes before this are in `out`
  std::size_t i = 0;
  const std::size_t n = body.size();
  while (i < n) {
    // In well-formed JSON, outside a string, a quote opens a string and a minus or digit opens a
    // number. Punctuation, whitespace, true, false and null hold none of these bytes, so they are
    // skipped and later copied as sent. Object keys are strings too and are redacted like values.
    i = body.find_first_of("\"-0123456789", i);
    if (i == std::string_view::npos) break;
    std::size_t end;
    std::string text;
    bool quoted = false;  // the replacement must be written as a JSON string
    if (body[i] == '"') {
      bool escapes = false;
      end = i + 1;
      while (end < n && body[end] != '"') {
        // Steps over the byte after a backslash, so an escaped quote does not end the string and
        // an escaped backslash does not hide the real closing quote.
        if (body[end] == '\\') {
          escapes = true;
          ++end;
        }
        ++end;
      }
      ++end;  // past the closing quote
      // `end` is one past the closing quote. For "ab" at i = 0, end is 4 and the content length is
      // 4 - 0 - 2 = 2.
      std::string_view content = body.substr(i + 1, end - i - 2);
      if (escapes) {
        // Values come from decoded text, so a string spelled with escapes has to be decoded before
        // they can match it. Once decoded it may hold quotes or control characters, hence the
        // quoted rewrite below.
        text = decodeJSONEscapes(content);
        quoted = true;
      } else {
        text.assign(content);
      }
      // An untouched literal is not copied here: `copied` stays behind, and its original spelling
      // goes out with the next bulk append.
      if (!applyValues(text, values)) {
        i = end;
        continue;
      }
      out.append(body, copied, i - copied);
      if (quoted) {
        json::AppendQuoted(out, text);
      } else {
        // Only "[REDACTED:...]" was written into bytes that needed no escape: keep them as sent.
        out.push_back('"');
        out.append(text);
        out.push_back('"');
      }
    } else {
      end = i;
      while (end < n && isNumberByte(body[end])) ++end;
      text.assign(body.substr(i, end - i));
      if (!applyValues(text, values)) {
        i = end;
        continue;
      }
      out.append(body, copied, i - copied);
      // A mark is not a valid number, so the whole literal becomes a string: 4111 with 4111 as the
      // value turns into "[REDACTED:...]" in quotes, and the body stays valid JSON.
      json::AppendQuoted(out, text);
    }
    copied = end;
    i = end;
  }
  // A replaced literal ends at offset 1 or later, so zero means that nothing was replaced and the
  // body is returned byte for byte.
  if (copied == 0) return std::string(body);
  out.append(body, copied, std::string_view::npos);
  return out;
}

}  // namespace

// Decodes the escapes of a string's content or of a whole JSON text. It never fails: a malformed
// escape stays as written. A decoded whole text may no longer parse as JSON, so it serves for
// scanning, not for forwarding.
std::string decodeJSONEscapes(std::string_view text) {
  std::size_t pos = text.find('\\');
  if (pos == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (pos != std::string_view::npos) {
    out.append(text, copied, pos - copied);
    copied = pos;
    // A backslash as the last byte starts no escape. `copied` already points at it, so the final
    // append keeps it.
    if (pos + 1 >= text.size()) break;
    char c = text[pos + 1];
    std::size_t next = pos + 2;
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::optional<char32_t> unit = readHex4(text, pos + 2);
        if (!unit) {
          // Zero marks "not an escape". A real escape sets `next` to at least pos + 2, so the two
          // cannot be confused.
          next = 0;
          break;
        }
        char32_t rune = *unit;
        next = pos + 6;
        // Characters above U+FFFF are written as two escapes. D83D followed by DE00 gives 0x10000
        // + (0x3D << 10) + 0x200 = 0x1F600. If the second escape is not a low surrogate, `next`
        // stays in front of it and the loop decodes it on its own.
        if (rune >= 0xD800 && rune <= 0xDBFF && next + 1 < text.size() && text[next] == '\\' &&
            text[next + 1] == 'u') {
          std::optional<char32_t> low = readHex4(text, next + 2);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
            next += 6;
          }
        }
        base::EncodeRune(out, rune);  // a lone surrogate is written as U+FFFD
        break;
      }
      default: next = 0; break;
    }
    if (next == 0) {
      // No escape starts here: keep the backslash and look on from the next byte.
      out.push_back('\\');
      copied = pos + 1;
      pos = text.find('\\', copied);
      continue;
    }
    copied = next;
    pos = text.find('\\', copied);
  }
  out.append(text, copied, std::string_view::npos);
  return out;
}

// Gathers the signals of a text that is already decoded. A caller that passes `matches` gets the
// hits with their values for masking and redaction; without it only the class names are collected.
signals scanDecoded(const Quellor& q, std::string_view text, policy::Attributes attrs,
                    trifecta::State sessionState, std::vector<detect::Match>* matches) {
  signals sig;
  if (matches != nullptr) {
    *matches = detect::Scan(text);
    sig.classes = classesOf(*matches);
  } else {
    sig.classes = detect::Classes(text);
  }
  sig.ood = epistemic::Score(text);
  sig.attrs = std::move(attrs);
  sig.tri = std::move(sessionState);
  if (!q.cfg().DisableInjectionScan) {
    injection::ScanOutput out = injection::ScanAndDecode(text);
    sig.inj = std::move(out.result);
    // Classes found in the layers the injection scan decoded join sig.classes, so policy sees
    // them, but their hits are not added to `matches`. With DisableInjectionScan set, neither the
    // layers nor their classes are looked at.
    for (const std::string& layer : out.decoded) {
      sig.classes = mergeClasses(sig.classes, detect::Classes(layer));
    }
  }
  sig.canaries = canary::Scan(q.cfg().Canary.get(), q.tenantFor(), text);
  if (!sig.canaries.empty()) {
    // A canary hit is also a data class, so policy rules can match on it like any other class.
    sig.classes = mergeClasses(sig.classes, {std::string(kCanaryClass)});
  }
  return sig;
}

// The returned view points into either `text` or `storage`, so both have to outlive it and
// `storage` must not be changed while it is in use.
std::string_view textForDetectors(const Quellor& q, std::string_view text, bool isJSON,
                                  std::string& storage) {
  if (!isJSON || text.find('\\') == std::string_view::npos) return text;  // nothing to decode
  storage = decodeJSONEscapes(text);
  // Happens when no backslash starts a valid escape. The original view is returned and the scrub
  // is skipped.
  if (storage == text) return text;
  // Decoding can spell out a vault value that its escapes kept from matching, so the decoded copy
  // is scrubbed before a detector reads it.
  scrubScanText(q.cfg().Cloak.get(), storage);
  return storage;
}

void scrubScanText(const cloaking::Vault* vault, std::string& text) {
  if (vault == nullptr) return;
  const cloaking::Scrubber scrubber = vault->NewScrubber();
  if (!scrubber.Empty()) text = scrubber.Scrub(text);
}

signals scanSignals(const Quellor& q, std::string_view scanText, policy::Attributes attrs,
                    trifecta::State sessionState, bool isJSON) {
  if (!isJSON) return scanDecoded(q, scanText, std::move(attrs), std::move(sessionState));
  // Has to live until scanDecoded returns, since `text` may be a view into it.
  std::string storage;
  const std::string_view text = textForDetectors(q, scanText, true, storage);
  return scanDecoded(q, text, std::move(attrs), std::move(sessionState));
}

std::vector<std::string> mergeClasses(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  // With nothing to add, `a` comes back as it is, without sorting or removing duplicates;
  // otherwise the result is sorted and distinct.
  if (b.empty()) return a;
  std::vector<std::string> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Names the tokens by label and leaves their values out of the reason. Labels are sorted and
// distinct, so hits on b, a and b read "a, b" whatever the scan order. An empty result means no
// canary was hit.
std::string canaryReason(const signals& sig) {
  if (sig.canaries.empty()) return "";
  std::vector<std::string> labels;
  for (const canary::Hit& hit : sig.canaries) labels.push_back(hit.token.Label);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  std::string joined;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) joined.append(", ");
    joined.append(labels[i]);
  }
  return "canary honeytoken present in the payload (" + joined +
         ") \xE2\x80\x94 this is demonstrated exfiltration, not an inference";
}

policy::Action action(const signals& sig, const events::ActionType& actionType,
                      const std::string& target, std::string_view principal) {
  // Built in place: each member is copy-constructed rather than made empty and then assigned.
  return policy::Action{.type = actionType,
                        .target = target,
                        .principal = std::string(principal),
                        .data_classes = sig.classes,
                        .ood_score = sig.ood,
                        .injection_score = sig.inj.Score,
                        .injection_tags = sig.inj.Tags,
                        .trifecta_armed = sig.tri.Armed(),
                        .trifecta_legs = sig.tri.LegNames(),
                        .attributes = sig.attrs};
}

void stamp(const signals& sig, events::Event& event) {
  // Set even when there are no classes, unlike the two listOf fields below, which are left null
  // when empty.
  event.data_classes = json::List<std::string>(sig.classes);
  event.ood_score = sig.ood;
  event.injection_score = sig.inj.Score;
  event.injection_tags = listOf(sig.inj.Tags);
  event.trifecta_armed = sig.tri.Armed();
  event.trifecta_legs = listOf(sig.tri.LegNames());
}

trifecta::Signals trifectaSignals(const signals& sig, const std::string& principal,
                                  const std::string& sessionID,
                                  const events::ActionType& actionType, const std::string& target) {
  // Built in place, as action above.
  return trifecta::Signals{.Principal = principal,
                           .SessionID = sessionID,
                           .ActionType = actionType,
                           .Target = target,
                           .DataClasses = sig.classes,
                           .InjectionScore = sig.inj.Score,
                           .InjectionTags = sig.inj.Tags,
                           .Attributes = sig.attrs};
}

bool isToolAction(std::string_view actionType) {
  return actionType == events::kActionMCPCall || actionType == events::kActionToolCall;
}

// Turns an escalate result into allow or deny. `res` and `act` are taken by value, so the
// coroutine owns them while it is suspended. The rule and policy ids pass through unchanged.
boost::asio::awaitable<escalationResolution> resolveEscalation(const Quellor& q,
                                                               net::Cancellation cancel,
                                                               policy::Result res,
                                                               policy::Action act) {
  escalationResolution out;
  // Without an approver backend the call is denied at once, and the escalation id and approver
  // stay empty.
  if (!q.cfg().Escalator) {
    res.decision = std::string(events::kDecisionDeny);
    res.reason = std::string(kNoApprover);
    res.fail_closed = true;
    out.res = std::move(res);
    co_return out;
  }
  escalation::Meta meta;
  meta.principal = act.principal;
  meta.action_type = act.type;
  meta.target = act.target;
  meta.data_classes = act.data_classes;
  meta.rule_id = res.rule_id;
  meta.policy_id = res.policy_id;
  // The approver sees the rule's own reason, so it is copied before res.reason is overwritten with
  // the outcome below.
  meta.rule_reason = res.reason;
  // The awaitable is made before it is awaited, so no argument temporary spans the suspension
  // (g++ 12 destroys such temporaries twice).
  auto hold = q.cfg().Escalator->Await(std::move(cancel), std::move(meta));
  escalation::AwaitResult held = co_await std::move(hold);
  const escalation::Outcome& outcome = held.outcome;
  res.reason = "escalated; " + outcome.reason;
  if (outcome.approved) {
    res.decision = std::string(events::kDecisionAllow);
  } else {
    res.decision = std::string(events::kDecisionDeny);
    // Tells a missing answer from a refusal: timeout and disconnect are marked fail_closed, while
    // any other refusal leaves the flag as it was. The test reads outcome.reason because
    // res.reason already carries the "escalated; " prefix.
    if (outcome.reason == escalation::kReasonTimeout ||
        outcome.reason == escalation::kReasonDisconnected) {
      res.fail_closed = true;
    }
  }
  out.res = std::move(res);
  out.escalationID = std::move(held.id);
  out.approver = outcome.approved_by;
  co_return out;
}

namespace {

// maskWith is maskKnownPII with the hits of `text` already found.
std::string maskWith(std::string_view text, const std::vector<detect::Match>& matches) {
  std::string out(text);
  for (const detect::Match& m : matches) {
    // An empty value would match at the same position again and again, and replaceAll would never
    // end.
    if (m.Value.empty()) continue;
    replaceAll(out, m.Value, redactedMark(m.Class));
  }
  return out;
}

// The bytes of a masked text summarizeMasked reads: up to the limit and the longest UTF-8
// character that can start there.
constexpr std::size_t kSummaryReadBytes = kSummaryMaxBytes + 4;

// summarizeMasked is summarize of a text already masked. The summary is built in one string:
// the text is cut where it stands and its line feeds are replaced in the summary's own copy.
std::string summarizeMasked(std::string_view actionType, std::string_view target,
                            std::string_view text) {
  std::size_t cut = text.size();
  const bool cutShort = text.size() > kSummaryMaxBytes;
  if (cutShort) {
    // Cut after the last character that ends within the limit; a malformed byte counts as one.
    // Every ASCII byte is a character of its own, so decoding starts at the first byte that is not.
    // A character that starts within the limit ends within kSummaryReadBytes, so a text cut to
    // that many bytes gives the same summary as the whole of it.
    cut = base::SkipASCII(text.substr(0, kSummaryMaxBytes), 0);
    while (cut < text.size()) {
      std::size_t width = base::DecodeRune(text, cut).width;
      // Keeps a character whole. With 119 ASCII bytes and then a two-byte character, cut is 119
      // and 119 + 2 passes 120, so the summary text ends at 119 bytes.
      if (cut + width > kSummaryMaxBytes) break;
      cut += width;
    }
  }
  std::string out;
  // The 6 is the length of " -> " plus ": ".
  out.reserve(actionType.size() + target.size() + cut + kEllipsis.size() + 6);
  out.append(actionType).append(" -> ").append(target).append(": ");
  const std::size_t textAt = out.size();
  out.append(text.substr(0, cut));
  if (cutShort) out.append(kEllipsis);
  // Starts at textAt, so the action type and target keep their bytes and the text part becomes a
  // single line.
  base::ReplaceByte(out.data() + textAt, out.size() - textAt, '\n', ' ');
  return out;
}

}  // namespace

std::string maskKnownPII(std::string_view text) { return maskWith(text, detect::Scan(text)); }

std::string summarize(std::string_view actionType, std::string_view target,
                      std::string_view scanText) {
  return summarize(actionType, target, scanText, detect::Scan(scanText));
}

std::string summarize(std::string_view actionType, std::string_view target,
                      std::string_view scanText, const std::vector<detect::Match>& matches) {
  bool masks = std::any_of(matches.begin(), matches.end(),
                           [](const detect::Match& m) { return !m.Value.empty(); });
  // With nothing to mask the text is read where it stands, no further than the cut reads.
  if (!masks) return summarizeMasked(actionType, target, scanText.substr(0, kSummaryReadBytes));
  // Masking has to come before the cut. A value lying across byte 120 would lose its tail, no
  // longer match, and leave its first bytes readable in the summary.
  return summarizeMasked(actionType, target, maskWith(scanText, matches));
}

std::string sha256hex(std::string_view bytes) { return crypto::Sha256Hex(bytes); }

redactResult redact(std::string_view body, std::string_view scanText,
                    const std::vector<std::string>& classes) {
  return redact(body, detect::Scan(scanText), classes);
}

// Replaces the matched values in `body` and reports what was replaced by class. An empty `classes`
// selects every class. The matches may come from a decoded form of the body, so a value can be
// absent from it and then goes unreported.
redactResult redact(std::string_view body, const std::vector<detect::Match>& matches,
                    const std::vector<std::string>& classes) {
  std::vector<redactValue> values;
  for (const detect::Match& m : matches) {
    if (m.Value.empty()) continue;
    if (!classes.empty() && std::find(classes.begin(), classes.end(), m.Class) == classes.end()) {
      continue;
    }
    // A value seen again (under any class) is already replaced when its turn comes.
    bool seen = std::any_of(values.begin(), values.end(),
                            [&](const redactValue& v) { return v.value == m.Value; });
    // The first hit decides which class the mark and the count carry.
    if (!seen) values.push_back(redactValue{m.Value, m.Class});
  }
  redactResult out;
  if (values.empty()) {
    out.body.assign(body);
    return out;
  }
  // Valid JSON is rewritten literal by literal, which finds escaped spellings and keeps the result
  // parseable. Anything else gets a plain replacement on the raw bytes.
  if (json::Valid(body)) {
    out.body = redactJSON(body, values);
  } else {
    out.body.assign(body);
    applyValues(out.body, values);
  }
  std::map<std::string, std::int64_t> counts;
  for (const redactValue& v : values) {
    // Counts distinct values, not occurrences: one address sent three times and another sent once
    // give a count of 2. The map also puts the classes in sorted order.
    if (v.found) ++counts[v.cls];
  }
  for (const auto& [cls, count] : counts) {
    out.redactions.push_back(events::Redaction{"request.body", cls, count});
  }
  return out;
}

// Returns true when the caller must hold the request for an approver before describing it.
// draft.text may view p.scanText or draft.decoded, so `p` has to stay alive and `draft` has to
// stay in place until the event is written.
bool judgeParsedRequest(const Quellor& q, const parsed& p, std::string_view principal,
                        const std::string& tenantID, const policy::EnginePtr& eng,
                        const std::shared_ptr<const policy::ManifestPolicy>& mp,
                        trifecta::State triState, bool delegateEscalation, evaluationDraft& draft,
                        requestEvaluation& out) {
  // The detectors, the summary and the redaction all read the decoded text; the destination
  // groups below read the JSON as sent.
  draft.text = textForDetectors(q, p.scanText, p.scanIsJSON, draft.decoded);
  out.sig = scanDecoded(q, draft.text, p.attributes, std::move(triState), &draft.matches);
  draft.act = action(out.sig, p.actionType, p.target, principal);
  // The result is worked on where the caller reads it.
  policy::Result& res = out.res;
  res = policy::Evaluate(eng, draft.act);

  // The first override that applies wins, and it replaces the policy result as a whole, so no rule
  // id or redact class of the policy survives. Each override denies, so an overridden request is
  // never escalated. A parse failure leaves hardDeny unset, unlike the guard and manifest denials.
  if (!p.ok) {
    res = policy::Result{};
    res.decision = std::string(events::kDecisionDeny);
    res.reason = "fail-closed: " + p.reason;
    res.fail_closed = true;
  } else if (p.guard.Blocked) {
    policy::Result guarded;
    guarded.decision = std::string(events::kDecisionDeny);
    guarded.reason = "network guard: " + p.guard.Reason;
    guarded.policy_id = "netguard";
    guarded.rule_id = p.guard.Rule;
    guarded.fail_closed = true;
    res = std::move(guarded);
    out.hardDeny = true;
  } else if (mp && isToolAction(p.actionType)) {
    policy::ToolCallContext call;
    call.tool = p.target;
    call.destination_groups = destinationGroups(p.scanText);
    call.data_classes = out.sig.classes;
    policy::ManifestDecision md = mp->AuthorizeToolCall(tenantID, principal, call);
    // The manifest can only tighten: when it allows the call, the policy result stands, including
    // a deny or an escalation.
    if (!md.allowed) {
      res = policy::Result{};
      res.decision = std::string(events::kDecisionDeny);
      res.reason = "manifest: " + md.reason;
      res.policy_id = "manifest";
      res.fail_closed = true;
      out.hardDeny = true;
    }
  }
  // With delegateEscalation the result stays "escalate" and is recorded that way, leaving the
  // approval to the caller.
  return res.decision == events::kDecisionEscalate && !delegateEscalation;
}

boost::asio::awaitable<void> holdParsedRequest(const Quellor& q, net::Cancellation cancel,
                                               evaluationDraft& draft, requestEvaluation& out) {
  // out.res is moved away here and set again after the wait, so it must not be read while the
  // request is held. draft.act is copied because the approval below still needs it.
  auto hold = resolveEscalation(q, std::move(cancel), std::move(out.res), draft.act);
  escalationResolution held = co_await std::move(hold);
  out.res = std::move(held.res);
  draft.escalationID = std::move(held.escalationID);
  draft.approver = std::move(held.approver);
  draft.escalated = true;
  if (out.res.decision == events::kDecisionAllow) {
    // Ties the approval to the exact action that was judged and the rule that escalated it. It
    // stays unset when the hold ends in a denial.
    out.approved = std::make_shared<const approvedCall>(approvedCall{draft.act, out.res.rule_id});
  }
}

// Has to run after any hold, since it copies the final decision and moves the escalation id and
// approver out of the draft.
void describeParsedRequest(const Quellor& q, const parsed& p, std::string_view body,
                           base::Time start, std::string_view principal, std::string_view delegator,
                           std::string_view sessionID, std::string traceID, std::string tenantID,
                           std::string correlation, std::string_view summarySuffix,
                           evaluationDraft& draft, requestEvaluation& out) {
  const policy::Result& res = out.res;
  events::Event& ev = out.ev;
  ev.schema_version = std::string(events::kSchemaVersion);
  ev.event_id = q.cfg().newID();
  ev.trace_id = std::move(traceID);
  ev.correlation_id = std::move(correlation);
  ev.timestamp = start.UTC();
  ev.session_id = sessionID;
  ev.tenant_id = std::move(tenantID);
  ev.principal = principal;
  ev.delegator = delegator;
  ev.action_type = p.actionType;
  ev.target = p.target;
  ev.request_summary = summarize(p.actionType, p.target, draft.text, draft.matches);
  // Added after the cut, so the suffix is never shortened and does not count towards the summary
  // limit.
  ev.request_summary += summarySuffix;
  // Hash and size describe the body as received, even when a redacted one is forwarded.
  ev.content_sha256 = sha256hex(body);
  ev.request_bytes = static_cast<std::int64_t>(body.size());
  ev.decision = res.decision;
  ev.decision_reason = res.reason;
  ev.policy_id = res.policy_id;
  ev.rule_id = res.rule_id;
  ev.owasp_categories = listOf(res.owasp_categories);
  ev.fail_closed = res.fail_closed;
  ev.mode = "enforce";
  ev.escalated = draft.escalated;
  ev.escalation_id = std::move(draft.escalationID);
  ev.approved_by = std::move(draft.approver);
  // Measured once the hold is over, so the latency includes it.
  ev.latency_ms = static_cast<double>(q.cfg().now().Sub(start).Microseconds()) / 1000.0;
  stamp(out.sig, ev);
  if (std::string canary = canaryReason(out.sig); !canary.empty()) {
    // Changes the event's reason only; the decision and res.reason stay as they were. The canary
    // text comes first, in front of the policy's reason.
    ev.decision_reason = canary + "; " + ev.decision_reason;
  }
  // forwardBody is written for a redact decision alone. An approved escalation has become "allow"
  // by now and does not come through here.
  if (res.decision == events::kDecisionRedact) {
    redactResult redacted = redact(body, draft.matches, res.redact_classes);
    out.forwardBody = std::move(redacted.body);
    ev.redactions = listOf(std::move(redacted.redactions));
  }
}

boost::asio::awaitable<void> evaluateParsedRequest(
    const Quellor& q, net::Cancellation cancel, const parsed& p, std::string_view body,
    base::Time start, std::string_view principal, std::string_view delegator,
    std::string_view sessionID, std::string traceID, std::string tenantID, std::string correlation,
    std::string_view summarySuffix, policy::EnginePtr eng,
    std::shared_ptr<const policy::ManifestPolicy> mp, trifecta::State triState,
    bool delegateEscalation, requestEvaluation& out) {
  // Lives in the coroutine frame, so its address and the views into it hold across the wait. The
  // referenced and viewed arguments belong to the caller and have to outlive the whole coroutine.
  evaluationDraft draft;
  if (judgeParsedRequest(q, p, principal, tenantID, eng, mp, std::move(triState),
                         delegateEscalation, draft, out)) {
    auto hold = holdParsedRequest(q, std::move(cancel), draft, out);
    co_await std::move(hold);
  }
  describeParsedRequest(q, p, body, start, principal, delegator, sessionID, std::move(traceID),
                        std::move(tenantID), std::move(correlation), summarySuffix, draft, out);
}

}  // namespace korvane::quellor
