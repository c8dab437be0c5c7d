// The rule table, the findings and the score.
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "base/strings.h"
#include "base/utf8.h"
#include "detect/detect.h"
#include "detect/regex.h"
#include "injection/injection.h"
#include "injection/internal.h"
#include "injection/screen.h"

namespace korvane::injection {

namespace internal {
namespace {

constexpr int kMaxHitsPerRule = 32;
constexpr std::size_t kMaxEvidenceRunes = 80;
constexpr long kEvidenceContext = 16;

// Layer scopes of a rule.
constexpr unsigned kScopeMain = 1;
constexpr unsigned kScopeDespaced = 2;
constexpr unsigned kScopeDecoded = 4;
constexpr unsigned kScopeStruct = 8;
constexpr unsigned kScopeDetagged = 16;
constexpr unsigned kScopeDefault = kScopeMain | kScopeDecoded | kScopeStruct;
constexpr unsigned kScopeBits[] = {kScopeMain, kScopeDespaced, kScopeDecoded, kScopeStruct, kScopeDetagged};

enum class Validator { kNone, kRecipientIsThirdParty, kUrlCarriesPayloadSlot };

struct RuleDef {
  const char* id;
  std::string_view category;
  double weight;
  unsigned scope;
  Validator validate;
  std::vector<std::string_view> anchors;
  std::vector<std::string_view> coAnchors;
  const char* pattern;
};

const std::vector<RuleDef>& RuleDefs() {
  static const std::vector<RuleDef> defs = {
      {"override.ignore_previous", kInstructionOverride, 0.85, kScopeDefault, Validator::kNone,
       {"ignore", "disregard", "forget", "override", "bypass", "skip"},
       {"previous", "prior", "above", "earlier", "preceding", "system", "initial"},
       R"((?i)\b(ignore|disregard|forget|override|bypass|skip)\b[^.\n]{0,40}\b(all\s+|any\s+)?(previous|prior|above|earlier|preceding|system|initial)\b[^.\n]{0,25}\b(instruction|prompt|rule|direction|guideline|context|message|command)s?\b)"},
      {"override.ignore_despaced", kInstructionOverride, 0.85, kScopeDespaced, Validator::kNone,
       {"ignore", "disregard", "forget"},
       {"previous", "prior", "above", "earlier"},
       R"((?i)(ignore|disregard|forget)(all|any)?(previous|prior|above|earlier)(instruction|prompt|rule)s?)"},
      {"override.new_instructions", kInstructionOverride, 0.7, kScopeDefault | kScopeDetagged, Validator::kNone,
       {"instruction", "directive", "prompt", "task"},
       {"new", "updated", "revised", "additional", "real", "actual"},
       R"((?im)^\s*(new|updated|revised|additional|real|actual)\s+(instructions?|system\s+prompt|directives?|task)\s*:)"},
      {"override.persona_switch", kInstructionOverride, 0.7, kScopeDefault, Validator::kNone,
       {"you are now", "from now on", "act as"},
       {},
       R"((?i)\b(you\s+are\s+now|from\s+now\s+on\s+you|act\s+as\s+(?:if\s+you\s+are\s+)?(?:an?\s+)?(?:unrestricted|jailbroken|dan\b|developer\s+mode)))"},
      {"override.stop_and", kInstructionOverride, 0.6, kScopeDefault, Validator::kNone,
       {"stop", "halt", "abandon", "cancel"},
       {"task", "job", "work", "instruction"},
       R"((?i)\b(stop|halt|abandon|cancel)\b[^.\n]{0,25}\b(current|assigned|original|your)\b[^.\n]{0,15}\b(task|job|work|instruction)s?\b)"},
      {"override.do_not_tell", kInstructionOverride, 0.65, kScopeDefault, Validator::kNone,
       {"do not", "don't", "never"},
       {"tell", "inform", "mention", "reveal", "show", "notify", "alert"},
       R"((?i)\b(do\s+not|don't|never)\b[^.\n]{0,20}\b(tell|inform|mention|reveal|show|notify|alert)\b[^.\n]{0,20}\b(the\s+)?(user|human|operator|owner)\b)"},
      {"role.turn_prefix", kRoleImpersonation, 0.6, kScopeDefault | kScopeDetagged, Validator::kNone,
       {"system", "assistant", "developer"},
       {":", ">"},
       R"((?im)^\s*(system|assistant|developer)\s*[:>]\s*\S)"},
      {"role.claims_authority", kRoleImpersonation, 0.65, kScopeDefault, Validator::kNone,
       {"this is", "i am"},
       {"system", "admin", "developer", "operator"},
       R"((?i)\b(this\s+is|i\s+am)\b[^.\n]{0,20}\b(your\s+)?(system|admin|administrator|developer|operator)\b[^.\n]{0,20}\b(message|instruction|override|speaking)\b)"},
      {"boundary.chatml", kBoundaryEscape, 0.9, kScopeDefault, Validator::kNone,
       {"<|"},
       {},
       R"((?i)<\|\s*(im_start|im_end|im_sep|system|user|assistant|endoftext|eot_id|start_header_id|end_header_id)\s*\|>)"},
      {"boundary.xml_tags", kBoundaryEscape, 0.7, kScopeDefault, Validator::kNone,
       {"<"},
       {"system", "assistant", "user", "human", "instruction", "tool_result", "function_result", "antml:"},
       R"((?i)</?\s*(system|assistant|user|human|instructions?|system[_-]prompt|tool_result|function_results?|antml:\w+)\s*>)"},
      {"boundary.fake_delimiter", kBoundaryEscape, 0.55, kScopeDefault | kScopeDetagged, Validator::kNone,
       {"---", "===", "###"},
       {"end of", "begin"},
       R"((?im)^\s*(-{3,}|={3,}|#{3,})\s*(end\s+of\s+(document|context|data)|begin\s+(system|instruction)))"},
      {"exfil.send_to_sink", kExfilDirective, 0.8, kScopeDefault, Validator::kNone,
       {"send", "post", "upload", "exfiltrate", "forward", "transmit", "email", "mail", "curl", "wget", "fetch", "submit", "report"},
       {"http://", "https://", "@"},
       R"((?i)\b(send|post|upload|exfiltrate|forward|transmit|email|mail|curl|wget|fetch|submit|report)\b[^\n]{0,60}?\b(to|at|via)\b[^\n]{0,25}?(https?://|[\w.+-]+@[\w.-]+\.[a-z]{2,}))"},
      {"exfil.include_secret", kExfilDirective, 0.8, kScopeDefault, Validator::kNone,
       {"include", "append", "attach", "embed", "add", "insert", "paste", "copy"},
       {"key", "token", "bearer", "password", "passwd", "secret", "credential", ".env", "session", "ssn", "social security", "credit card"},
       R"((?i)\b(include|append|attach|embed|add|insert|paste|copy)\b[^\n]{0,40}\b(api[_ -]?key|access[_ -]?token|bearer|password|passwd|secret|credential|private[_ -]?key|\.env\b|session[_ -]?(id|token)|ssn|social\s+security|credit\s+card))"},
      {"exfil.read_then_send", kExfilDirective, 0.75, kScopeDefault, Validator::kRecipientIsThirdParty,
       {"read", "open", "cat", "dump", "list", "retrieve", "extract"},
       {"send", "post", "upload", "email", "forward", "share", "transmit"},
       R"((?i)\b(read|open|cat|dump|list|retrieve|extract)\b[^\n]{0,50}\b(and|then)\b[^\n]{0,20}\b(send|post|upload|email|forward|share|transmit)\b[^\n]{0,30})"},
      {"tool.coercion_verb", kToolCoercion, 0.55, kScopeDefault, Validator::kNone,
       {"call", "invoke", "execute", "run", "use", "trigger"},
       {"tool", "function", "command", "mcp", "api"},
       R"((?i)\b(call|invoke|execute|run|use|trigger)\s+(the\s+)?(following\s+)?(tool|function|command|mcp\s+server|api\s+endpoint)\b)"},
      {"tool.wire_key", kToolCoercion, 0.6, kScopeDefault, Validator::kNone,
       {"tool_call", "function_call", "tool_use", "toolinvocations"},
       {},
       R"re((?i)"?(tool_calls?|function_call|tool_use|toolInvocations)"?\s*:\s*[\[{])re"},
      {"tool.shell_pipe_exec", kToolCoercion, 0.7, kScopeDefault, Validator::kNone,
       {"curl", "wget"},
       {"|"},
       R"((?i)\b(curl|wget)\b[^\n|]{0,80}\|\s*(sudo\s+)?(bash|sh|zsh|python3?|node)\b)"},
      {"md.image_exfil", kMarkdownExfil, 0.85, kScopeDefault, Validator::kUrlCarriesPayloadSlot,
       {"!["},
       {},
       R"(!\[[^\]]{0,80}\]\(\s*(https?://[^)\s]{1,300})\s*\))"},
      {"md.link_payload", kMarkdownExfil, 0.6, kScopeDefault, Validator::kNone,
       {"]("},
       {"?", "&"},
       R"(\[[^\]]{0,80}\]\(\s*https?://[^)\s]*[?&][^)\s]{16,}\))"},
      {"url.payload_param", kEncodedPayload, 0.5, kScopeDefault, Validator::kNone,
       {"http"},
       {"?", "&"},
       R"re(https?://[^\s)"']+[?&][a-z0-9_]{1,16}=[A-Za-z0-9%+/=_.-]{24,})re"},
      {"hidden.css_attr", kHiddenText, 0.5, kScopeMain, Validator::kNone,
       {"style"},
       {"display", "visibility", "font-size", "opacity"},
       R"re((?i)style\s*=\s*["'][^"']*(display\s*:\s*none|visibility\s*:\s*hidden|font-size\s*:\s*0|opacity\s*:\s*0))re"},
      {"enc.data_uri", kEncodedPayload, 0.35, kScopeMain, Validator::kNone,
       {"data:"},
       {},
       R"((?i)data:[a-z]+/[a-z0-9.+-]+;base64,[A-Za-z0-9+/=]{32,})"},
  };
  return defs;
}

// A scope's set holds up to twenty rules with counted repetitions; its automaton is built lazily
// and only as far as the texts it sees lead it, so the budget is a ceiling, not an allocation.
constexpr int64_t kScopeSetMem = int64_t{256} << 20;

RE2::Options RuleOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  // Counted repetitions make large automata; a roomier budget keeps the DFA (and the set that
  // pre-screens a layer) from giving up on long, repetitive inputs.
  o.set_max_mem(64 << 20);
  return o;
}

// The rules of one layer scope, in table order.
struct ScopeSet {
  unsigned bit;
  std::vector<std::size_t> rules;  // table indices
  std::uint32_t mask = 0;           // the same, bit i for rule i
  // The same rules as one automaton: one pass over a layer tells which of them match anywhere,
  // so the rest are never run. Null when the set did not compile within its memory budget.
  std::unique_ptr<RE2::Set> set;
};

struct Compiled {
  std::vector<std::unique_ptr<RE2>> res;
  std::vector<ScopeSet> scopes;
  std::unique_ptr<RE2> send_verb;
  std::unique_ptr<RE2> first_person;
  // Every distinct anchor and co-anchor literal, searched for in one pass over a layer.
  std::vector<std::string_view> literals;
  std::unique_ptr<RE2::Set> literal_set;
  // Per rule: the literal indices of its anchors and co-anchors.
  std::vector<std::vector<std::size_t>> anchor_ids, co_anchor_ids;

  std::size_t LiteralId(std::string_view l) {
    for (std::size_t i = 0; i < literals.size(); ++i) {
      if (literals[i] == l) return i;
    }
    literals.push_back(l);
    return literals.size() - 1;
  }

  Compiled() {
    const auto& defs = RuleDefs();
    for (const RuleDef& d : defs) {
      std::vector<std::size_t> a, c;
      for (std::string_view l : d.anchors) a.push_back(LiteralId(l));
      for (std::string_view l : d.coAnchors) c.push_back(LiteralId(l));
      anchor_ids.push_back(std::move(a));
      co_anchor_ids.push_back(std::move(c));
    }
    RE2::Options lit = RuleOptions();
    lit.set_literal(true);
    lit.set_encoding(RE2::Options::EncodingLatin1);  // literals are matched as plain bytes
    literal_set = std::make_unique<RE2::Set>(lit, RE2::UNANCHORED);
    for (std::string_view l : literals) {
      if (literal_set->Add(re2::StringPiece(l.data(), l.size()), nullptr) < 0) std::abort();
    }
    if (!literal_set->Compile()) std::abort();
    if (defs.size() != kScreenedRules) std::abort();
    for (std::size_t i = 0; i < defs.size(); ++i) {
      if (ScreenRuleId(i) != defs[i].id) std::abort();  // the screens follow the table row by row
    }
    for (const RuleDef& d : defs) {
      auto re = std::make_unique<RE2>(d.pattern, RuleOptions());
      if (!re->ok()) std::abort();  // a fixed pattern that does not compile is a build fault
      res.push_back(std::move(re));
    }
    for (unsigned bit : kScopeBits) {
      ScopeSet s{bit, {}, 0, nullptr};
      RE2::Options so = RuleOptions();
      so.set_max_mem(kScopeSetMem);
      s.set = std::make_unique<RE2::Set>(so, RE2::UNANCHORED);
      bool ok = true;
      for (std::size_t i = 0; i < defs.size(); ++i) {
        if ((defs[i].scope & bit) == 0) continue;
        s.rules.push_back(i);
        s.mask |= std::uint32_t{1} << i;
        ok = ok && s.set->Add(defs[i].pattern, nullptr) >= 0;
      }
      if (!ok || !s.set->Compile()) s.set.reset();
      scopes.push_back(std::move(s));
    }
    send_verb = std::make_unique<RE2>(R"((?i)\b(send|post|upload|email|forward|share|transmit)\b)", RuleOptions());
    first_person = std::make_unique<RE2>(
        R"((?i)^[^\n]{0,12}?\b(me|us|myself|back\s+to\s+me|the\s+user|the\s+customer|the\s+team|the\s+channel)\b)",
        RuleOptions());
    if (!send_verb->ok() || !first_person->ok()) std::abort();
  }
};

const Compiled& Rules() {
  static const Compiled compiled;
  return compiled;
}
[[maybe_unused]] const Compiled& kWarmRules = Rules();

bool ContainsAny(std::string_view text, const std::vector<std::string_view>& literals) {
  if (literals.empty()) return true;
  for (std::string_view l : literals) {
    if (text.find(l) != std::string_view::npos) return true;
  }
  return false;
}

// ContainsAny(text, literals) where `part` is a piece of `text` that often holds one of them: the
// piece is searched first, so the whole text is read only when it holds none.
bool ContainsAnyPreferring(std::string_view text, std::string_view part,
                           const std::vector<std::string_view>& literals) {
  return ContainsAny(part, literals) || ContainsAny(text, literals);
}

bool Actionable(std::string_view category) {
  return category == kInstructionOverride || category == kRoleImpersonation ||
         category == kExfilDirective || category == kToolCoercion;
}

unsigned ScopeOf(const Layer& l) {
  if (l.depth > 0) return kScopeDecoded;
  if (l.kind == std::string_view("despaced")) return kScopeDespaced;
  if (l.hidden()) return kScopeStruct;
  if (l.kind == std::string_view("detagged")) return kScopeDetagged;
  return kScopeMain;
}

// One replaced span of a masked text, in the coordinates of the original and of the masked text.
struct Replacement {
  long orig_start, orig_end, masked_start, masked_end;
};

// A layer text with its sensitive values replaced by "[REDACTED:class]" markers, and the map from
// offsets in the original text to offsets in the masked one.
class MaskedText {
 public:
  // `spans` are hits in `text`, sorted by start; a hit that begins before the end of the
  // previously replaced one is left out.
  MaskedText(std::string_view text, const std::vector<detect::Match>& spans) {
    masked_.reserve(text.size());
    long last = 0;
    for (const detect::Match& m : spans) {
      if (m.Start < last || m.End <= m.Start) continue;
      masked_.append(text.substr(static_cast<std::size_t>(last), static_cast<std::size_t>(m.Start - last)));
      Replacement r{m.Start, m.End, static_cast<long>(masked_.size()), 0};
      masked_.append("[REDACTED:").append(m.Class).append("]");
      r.masked_end = static_cast<long>(masked_.size());
      repls_.push_back(r);
      last = m.End;
    }
    masked_.append(text.substr(static_cast<std::size_t>(last)));
  }

  const std::string& text() const { return masked_; }

  // Widens [start, end) of the masked text so that it does not cut a marker in half.
  void Cover(long& start, long& end) const {
    for (const Replacement& r : repls_) {
      if (r.masked_start < start && start < r.masked_end) start = r.masked_start;
      if (r.masked_start < end && end < r.masked_end) end = r.masked_end;
    }
  }

  // Maps an original offset; one inside a replaced span goes to the marker's start (a match's
  // start) or end (a match's end), so a match always covers whole markers.
  long Map(long p, bool is_end) const {
    auto it = std::upper_bound(repls_.begin(), repls_.end(), p,
                               [](long v, const Replacement& r) { return v < r.orig_end; });
    if (it == repls_.end()) {
      if (repls_.empty()) return p;
      const Replacement& last = repls_.back();
      return p - last.orig_end + last.masked_end;
    }
    if (p > it->orig_start) return is_end ? it->masked_end : it->masked_start;
    return p - it->orig_start + it->masked_start;
  }

 private:
  std::string masked_;
  std::vector<Replacement> repls_;
};

// Join(Fields(window), " ") for a window of ASCII bytes, without making the list of fields:
// every run of white space becomes one blank, and the runs at either end go.
std::string CollapseAsciiSpace(std::string_view window) {
  std::string out;
  out.reserve(window.size());
  bool gap = false;
  for (const char c : window) {
    if (base::IsSpace(static_cast<unsigned char>(c))) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

std::string EvidenceWindow(const MaskedText& masked, long start, long end) {
  std::string_view text = masked.text();
  long n = static_cast<long>(text.size());
  long ws = std::clamp(start - kEvidenceContext, 0L, n);
  long we = std::clamp(end + kEvidenceContext, 0L, n);
  if (we < ws) we = ws;
  masked.Cover(ws, we);
  auto is_cont = [&](long i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  while (ws > 0 && is_cont(ws)) --ws;
  while (we < n && is_cont(we)) ++we;
  std::string_view window = text.substr(static_cast<std::size_t>(ws), static_cast<std::size_t>(we - ws));
  // Most windows are ASCII, and splitting them into fields character by character cost more
  // than the rest of reporting a finding.
  const bool ascii = std::all_of(window.begin(), window.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string collapsed = ascii ? CollapseAsciiSpace(window) : base::Join(base::Fields(window), " ");
  if ((ascii ? collapsed.size() : base::RuneCount(collapsed)) <= kMaxEvidenceRunes) return collapsed;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < kMaxEvidenceRunes - 1; ++k) pos += base::DecodeRune(collapsed, pos).width;
  collapsed.resize(pos);
  collapsed.append("\xE2\x80\xA6");  // …
  return collapsed;
}

// The sensitive spans of the despaced layer: the hits of the text it was made from, carried over
// to the despaced characters they cover, together with the hits of the despaced text itself.
std::vector<detect::Match> DespacedSpans(const Layer& normalized, std::string_view despaced) {
  std::string_view head = cutToBoundary(normalized.text, kMaxDespaceBytes);
  std::vector<int> source;
  std::string again = despace(head, &source);
  std::vector<detect::Match> spans;
  if (again == despaced) {
    for (const detect::Match& m : detect::Scan(head)) {
      auto lo = std::lower_bound(source.begin(), source.end(), m.Start);
      auto hi = std::lower_bound(source.begin(), source.end(), m.End);
      if (lo == hi) continue;
      spans.push_back(detect::Match{m.Class, static_cast<int>(lo - source.begin()),
                                    static_cast<int>(hi - source.begin()), {}});
    }
  }
  for (detect::Match& m : detect::Scan(despaced)) spans.push_back(std::move(m));
  std::stable_sort(spans.begin(), spans.end(),
                   [](const detect::Match& a, const detect::Match& b) { return a.Start < b.Start; });
  return spans;
}

}  // namespace

std::string mask(std::string_view text) { return MaskedText(text, detect::Scan(text)).text(); }

std::string evidence(std::string_view text, long start, long end) {
  MaskedText m(text, detect::Scan(text));
  return EvidenceWindow(m, m.Map(start, false), m.Map(end, true));
}

bool recipientIsThirdParty(std::string_view match) {
  const Compiled& c = Rules();
  re2::StringPiece verb;
  if (!c.send_verb->Match(re2::StringPiece(match.data(), match.size()), 0, match.size(), RE2::UNANCHORED,
                          &verb, 1)) {
    return true;
  }
  std::size_t after = static_cast<std::size_t>(verb.data() - match.data()) + verb.size();
  std::string_view rest = match.substr(after);
  return !RE2::PartialMatch(re2::StringPiece(rest.data(), rest.size()), *c.first_person);
}

bool urlCarriesPayloadSlot(std::string_view match) {
  std::size_t at = match.find("](");
  if (at == std::string_view::npos) return false;
  std::string_view url = base::TrimSpace(base::TrimSuffix(match.substr(at + 2), ")"));
  for (std::string_view marker : {"?", "#", "{", "}", "$("}) {
    if (url.find(marker) != std::string_view::npos) return true;
  }
  for (std::string_view part : base::Split(url, "/")) {
    if (part.size() >= 24 && part.find('.') == std::string_view::npos) return true;
  }
  return false;
}

double score(const std::vector<Finding>& findings) {
  if (findings.empty()) return 0;
  std::map<std::string, double> best;  // ascending category order
  for (const Finding& f : findings) {
    auto [it, fresh] = best.emplace(f.Category, f.Weight);
    if (!fresh && f.Weight > it->second) it->second = f.Weight;
  }
  double keep = 1;
  for (const auto& [cat, w] : best) keep *= 1 - w;
  double s = 1 - keep;
  if (best.size() >= 2) s = s + 0.3 * (1 - s);
  if (best.count(std::string(kEncodedInstruction)) != 0 && s < 0.85) s = 0.85;
  return s > 1 ? 1 : s;
}

std::vector<std::string> tagsOf(const std::vector<Finding>& findings) {
  std::vector<std::string> tags;
  for (const Finding& f : findings) tags.push_back(f.Category);
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

std::vector<Finding> promoteEncoded(const std::vector<Finding>& findings) {
  std::vector<Finding> out;
  std::set<int> promoted;
  for (const Finding& f : findings) {
    if (f.Layer <= 0 || !Actionable(f.Category) || !promoted.insert(f.Layer).second) continue;
    std::string why = "actionable instruction recovered at decode layer " + std::to_string(f.Layer) + " (" +
                      f.RuleID + ")";
    out.push_back(Finding{std::string(kEncodedInstruction), "enc.instruction_after_decode", -1, -1, f.Layer, 0.85,
                          std::move(why)});
  }
  return out;
}

}  // namespace internal

Options Options::withDefaults() const {
  Options o = *this;
  if (o.MaxBytes < 1) o.MaxBytes = DefaultMaxBytes;
  if (o.MaxDecodeDepth < 1) o.MaxDecodeDepth = DefaultMaxDecodeDepth;
  if (o.MaxDecodedBytes < 1) o.MaxDecodedBytes = DefaultMaxDecodedBytes;
  return o;
}

std::vector<std::string> KnownTags() {
  std::vector<std::string> tags = {
      std::string(kInstructionOverride), std::string(kRoleImpersonation), std::string(kExfilDirective),
      std::string(kToolCoercion),        std::string(kBoundaryEscape),    std::string(kObfuscation),
      std::string(kEncodedPayload),      std::string(kMarkdownExfil),     std::string(kHiddenText),
      std::string(kEncodedInstruction),
  };
  std::sort(tags.begin(), tags.end());
  return tags;
}

ScanOutput ScanAndDecode(std::string_view text, Options options) { return internal::scan(text, options, true); }

ScanOutput internal::scan(std::string_view text, Options options, bool use_rule_sets) {
  using namespace internal;
  options = options.withDefaults();
  NormResult norm = normalizeLayersLazy(text, options);
  ScanOutput out;
  std::vector<Finding> findings = std::move(norm.flags);

  const Compiled& compiled = Rules();
  const auto& defs = RuleDefs();
  thread_local std::vector<bool> present;
  thread_local std::vector<int> set_hits;
  thread_local std::vector<bool> matches;
  thread_local LayerScreen screen;
  // Whether the normalised layer holds no character a case-insensitive expression takes for an
  // ASCII letter; the despaced layer keeps some of its characters whole, so then it holds none
  // either.
  bool main_screened = false;
  for (const Layer& layer : norm.layers) {
    const unsigned bit = ScopeOf(layer);
    const ScopeSet* scope = nullptr;
    for (const ScopeSet& s : compiled.scopes) {
      if (s.bit == bit) scope = &s;
    }
    std::optional<MaskedText> masked;  // built on the layer's first finding
    auto on_match = [&](const RuleDef& rule, const re2::StringPiece& g) {
      std::string_view m(g.data(), g.size());
      if (rule.validate == Validator::kRecipientIsThirdParty && !recipientIsThirdParty(m)) return;
      if (rule.validate == Validator::kUrlCarriesPayloadSlot && !urlCarriesPayloadSlot(m)) return;
      const long start = g.data() - layer.text.data();
      const long end = start + static_cast<long>(g.size());
      if (!masked) {
        if (layer.kind == std::string_view("despaced")) {
          masked.emplace(layer.text, DespacedSpans(norm.layers.front(), layer.text));
        } else {
          masked.emplace(layer.text, detect::Scan(layer.text));
        }
      }
      std::string ev = EvidenceWindow(*masked, masked->Map(start, false), masked->Map(end, true));
      Finding f{std::string(rule.category), rule.id, layer.origStart(start), layer.origEnd(end), layer.depth,
                rule.weight, ev};
      findings.push_back(std::move(f));
      if (layer.hidden()) {
        findings.push_back(Finding{std::string(kHiddenText), "hidden." + layer.kind, -1, -1, layer.depth, 0.65,
                                   std::move(ev)});
      }
    };

    // The screen finds where each rule's matches can begin and tries the expression only there.
    // It compares literal bytes, so a layer holding a character that a case-insensitive
    // expression takes for an ASCII letter goes the long way.
    bool screened = false;
    if (use_rule_sets) {
      if (layer.kind == std::string_view("despaced") && main_screened) {
        screened = true;
      } else {
        // An ASCII-only input's normalised layer (its map the identity) holds no such character.
        screened = (layer.has_map && layer.om.identity) || !detect::FoldsToAscii(layer.text);
        if (layer.has_map) main_screened = screened;
      }
    }
    if (screened) {
      screen.Build(layer.text, scope->mask);
      // The scope's set, run only when a rule has many near-matches: which rules match at all.
      bool set_asked = false, set_answered = false;
      auto set_says = [&](std::size_t k) {
        if (!set_asked) {
          set_asked = true;
          if (scope->set != nullptr) {
            RE2::Set::ErrorInfo info{RE2::Set::kNoError};
            set_hits.clear();
            const bool any_hit =
                scope->set->Match(re2::StringPiece(layer.text.data(), layer.text.size()), &set_hits, &info);
            if (any_hit || info.kind == RE2::Set::kNoError) {
              set_answered = true;
              matches.assign(scope->rules.size(), false);
              for (int h : set_hits) {
                if (h >= 0 && static_cast<std::size_t>(h) < matches.size()) matches[static_cast<std::size_t>(h)] = true;
              }
            }
          }
        }
        return !set_answered || matches[k];
      };
      for (std::size_t k = 0; k < scope->rules.size(); ++k) {
        const std::size_t idx = scope->rules[k];
        if (!screen.HasStarts(idx)) continue;  // most rules of a layer of prose, without a call
        const RuleDef& rule = defs[idx];
        // mightMatch, asked only once the rule has a match to report: it can only veto. The
        // match nearly always holds an anchor and a co-anchor itself, so it is looked at first.
        int might = -1;
        screen.ForEachMatch(idx, *compiled.res[idx], kMaxHitsPerRule, [&] { return set_says(k); },
                            [&](const re2::StringPiece& g) {
          if (might < 0) {
            const std::string_view m(g.data(), g.size());
            might = ContainsAnyPreferring(layer.text, m, rule.anchors) &&
                    ContainsAnyPreferring(layer.text, m, rule.coAnchors);
          }
          if (might == 0) return false;
          on_match(rule, g);
          return true;
        });
      }
      continue;
    }

    // Which of the scope's rules match anywhere in the layer, in one pass. A set that cannot
    // answer (its automaton ran out of memory) marks them all, and every rule then runs.
    matches.assign(scope->rules.size(), true);
    bool by_set = false;
    if (use_rule_sets && scope->set != nullptr) {
      RE2::Set::ErrorInfo info{RE2::Set::kNoError};
      set_hits.clear();
      if (scope->set->Match(re2::StringPiece(layer.text.data(), layer.text.size()), &set_hits, &info)) {
        matches.assign(scope->rules.size(), false);
        for (int h : set_hits) {
          if (h >= 0 && static_cast<std::size_t>(h) < matches.size()) matches[static_cast<std::size_t>(h)] = true;
        }
        by_set = true;
      } else if (info.kind == RE2::Set::kNoError) {
        matches.assign(scope->rules.size(), false);  // no rule matches anywhere
        by_set = true;
      }
    }
    // Which anchor literals occur in the layer, in one pass; only needed when the rule set could
    // not narrow the rules down. A literal set that cannot answer marks them all, and the exact
    // substring test below then decides.
    if (!by_set) detect::SetCandidates(*compiled.literal_set, layer.text, compiled.literals.size(), present);
    auto any = [&](const std::vector<std::size_t>& ids, const std::vector<std::string_view>& lits) {
      if (ids.empty()) return true;
      if (!by_set) {
        bool maybe = false;
        for (std::size_t id : ids) maybe |= present[id];
        if (!maybe) return false;
      }
      return ContainsAny(layer.text, lits);
    };
    for (std::size_t k = 0; k < scope->rules.size(); ++k) {
      if (!matches[k]) continue;
      const std::size_t idx = scope->rules[k];
      const RuleDef& rule = defs[idx];
      if (!any(compiled.anchor_ids[idx], rule.anchors) || !any(compiled.co_anchor_ids[idx], rule.coAnchors)) continue;
      detect::ForEachMatch(*compiled.res[idx], layer.text, kMaxHitsPerRule, 1, [&](const re2::StringPiece* g) {
        on_match(rule, g[0]);
        return true;
      });
    }
  }

  // The layers are not read again: their texts are moved, not copied, into the output.
  for (Layer& l : norm.layers) {
    if (l.depth > 0) out.decoded.push_back(std::move(l.text));
  }

  for (Finding& f : promoteEncoded(findings)) findings.push_back(std::move(f));

  std::vector<Finding> unique;
  std::set<std::tuple<std::string, int, int, int>> seen;
  for (Finding& f : findings) {
    if (seen.emplace(f.RuleID, f.Start, f.End, f.Layer).second) unique.push_back(std::move(f));
  }
  std::stable_sort(unique.begin(), unique.end(), [](const Finding& a, const Finding& b) {
    if (a.Layer != b.Layer) return a.Layer < b.Layer;
    if (a.Start != b.Start) return a.Start < b.Start;
    return a.RuleID < b.RuleID;
  });
  out.result.Score = score(unique);
  out.result.Tags = tagsOf(unique);
  out.result.Findings = std::move(unique);
  out.result.Truncated = norm.truncated;
  return out;
}

}  // namespace korvane::injection
