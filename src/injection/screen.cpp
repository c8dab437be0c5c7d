#include "injection/screen.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/utf8.h"
#include "injection/internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define KORVANE_INJECTION_AVX2 1
#endif

namespace korvane::injection::internal {

namespace {

// How the matches of a rule begin.
enum class Start : unsigned char {
  kWord,      // with one of `starts` at an ASCII word start
  kLine,      // at a line start, with one of `starts` after the leading white space
  kLt,        // at "<" followed by `starts[0]`
  kBang,      // at "!["
  kBracket,   // at "["
  kUrl,       // at "http://" or "https://"
  kStyle,     // at "style" followed by white space and "="
  kData,      // at "data:"
  kWireKey,   // at a tool-call key (or the quote before it) followed by white space and ":"
  kDespaced,  // at "ignore", "disregard" or "forget" directly followed by a co-anchor word
};

// What must follow a literal at once.
enum class Follow : unsigned char {
  kAny,
  kBoundary,  // an ASCII word boundary: the end of the text or a byte that is not [0-9A-Za-z_]
  kSpace,     // a white-space byte
};

// A literal every match holds after its start: a word literal at an ASCII word start, or one of
// `bytes`. `reach` bounds the distance from the previous step (the match start, or the previous
// stage's literal) to it in "units": a character counts one, and a run of white space counts one
// however long it is, so an unbounded \s+ or \s* counts one. It is the longest the expression's
// parts in between can be, summed; -1 is no bound. `stop`: bytes that cannot occur in between
// (after the previous step's first byte).
struct Stage {
  std::vector<std::string_view> words;
  std::string_view bytes;
  Follow follow;
  int reach;
  std::string_view stop;
};

// One rule's screen. Literal texts are lower case (every layer is); a blank in a word literal
// stands for one or more white-space characters (\s+).
struct Screen {
  const char* id;
  Start start;
  std::vector<std::string_view> starts;
  Follow follow;  // after a kWord start literal
  std::vector<Stage> stages;
};

constexpr std::size_t kMaxStages = 2;

const std::vector<Screen>& Screens() {
  using F = Follow;
  static const std::vector<Screen> screens = {
      // \b(disregard)\b [^.\n]{0,40} \b(all\s+|any\s+)? (previous|...)\b: 9 + 40 + 4; then
      // (preceding)\b [^.\n]{0,25} \b(instruction|...): 9 + 25.
      {"override.ignore_previous", Start::kWord, {"ignore", "disregard", "forget", "override", "bypass", "skip"},
       F::kBoundary,
       {{{"previous", "prior", "above", "earlier", "preceding", "system", "initial"}, "", F::kBoundary, 53, ""},
        {{"instruction", "prompt", "rule", "direction", "guideline", "context", "message", "command"}, "", F::kAny, 34,
         ""}}},
      {"override.ignore_despaced", Start::kDespaced, {"ignore", "disregard", "forget"}, F::kAny, {}},
      // ^\s* (additional) \s+ (system\s+prompt) \s* ":": 1 + 10 + 1 + 13 + 1.
      {"override.new_instructions", Start::kLine, {"new", "updated", "revised", "additional", "real", "actual"},
       F::kAny, {{{}, ":", F::kAny, 26, ""}}},
      {"override.persona_switch", Start::kWord, {"you are now", "from now on you", "act as"}, F::kAny, {}},
      // \b(abandon)\b [^.\n]{0,25} \b(current|...)\b: 7 + 25; then (assigned)\b [^.\n]{0,15}
      // \b(task|...): 8 + 15.
      {"override.stop_and", Start::kWord, {"stop", "halt", "abandon", "cancel"}, F::kBoundary,
       {{{"current", "assigned", "original", "your"}, "", F::kBoundary, 32, ""},
        {{"task", "job", "work", "instruction"}, "", F::kAny, 23, ""}}},
      // \b(do\s+not)\b [^.\n]{0,20} \b(tell|...)\b: 6 + 20; then (mention)\b [^.\n]{0,20}
      // \b(the\s+)? (user|...)\b: 7 + 20 + 4.
      {"override.do_not_tell", Start::kWord, {"do not", "don't", "never"}, F::kBoundary,
       {{{"tell", "inform", "mention", "reveal", "show", "notify", "alert"}, "", F::kBoundary, 26, ""},
        {{"user", "human", "operator", "owner"}, "", F::kBoundary, 31, ""}}},
      // ^\s* (assistant) \s* [:>]: 1 + 9 + 1.
      {"role.turn_prefix", Start::kLine, {"system", "assistant", "developer"}, F::kAny,
       {{{}, ":>", F::kAny, 11, ""}}},
      // \b(this\s+is)\b [^.\n]{0,20} \b(your\s+)? (system|admin...): 7 + 20 + 5; then
      // (administrator)\b [^.\n]{0,20} \b(message|...)\b: 13 + 20.
      {"role.claims_authority", Start::kWord, {"this is", "i am"}, F::kBoundary,
       {{{"system", "admin", "developer", "operator"}, "", F::kAny, 32, ""},
        {{"message", "instruction", "override", "speaking"}, "", F::kBoundary, 33, ""}}},
      // <\| \s* (start_header_id) \s* \|>: 2 + 1 + 15 + 1 + 1 to the ">".
      {"boundary.chatml", Start::kLt, {"|"}, F::kAny, {{{}, ">", F::kAny, 20, ""}}},
      // < /? \s* (system|...): 1 + 1 + 1.
      {"boundary.xml_tags", Start::kLt, {""}, F::kAny,
       {{{"system", "assistant", "user", "human", "instruction", "tool_result", "function_result", "antml:"}, "",
         F::kAny, 3, ""}}},
      {"boundary.fake_delimiter", Start::kLine, {"---", "===", "###"}, F::kAny, {}},
      // \b(exfiltrate)\b [^\n]{0,60}? \b(to|at|via)\b: 10 + 60; then "https?://" (a colon) or an
      // "@", before the line ends.
      {"exfil.send_to_sink", Start::kWord,
       {"send", "post", "upload", "exfiltrate", "forward", "transmit", "email", "mail", "curl", "wget", "fetch",
        "submit", "report"},
       F::kBoundary, {{{"to", "at", "via"}, "", F::kBoundary, 70, ""}, {{}, "@:", F::kAny, -1, "\n"}}},
      // \b(include)\b [^\n]{0,40} \b(api|...|\.env): 7 + 40, and 1 more for the dot of ".env".
      {"exfil.include_secret", Start::kWord, {"include", "append", "attach", "embed", "add", "insert", "paste", "copy"},
       F::kBoundary,
       {{{"api", "access", "bearer", "password", "passwd", "secret", "credential", "private", "env", "session", "ssn",
          "social", "credit"},
         "", F::kAny, 48, ""}}},
      // \b(retrieve)\b [^\n]{0,50} \b(and|then)\b: 8 + 50; then (then)\b [^\n]{0,20} \b(send|...)\b:
      // 4 + 20.
      {"exfil.read_then_send", Start::kWord, {"read", "open", "cat", "dump", "list", "retrieve", "extract"},
       F::kBoundary,
       {{{"and", "then"}, "", F::kBoundary, 58, ""},
        {{"send", "post", "upload", "email", "forward", "share", "transmit"}, "", F::kBoundary, 24, ""}}},
      // \b(execute) \s+ (the\s+)? (following\s+)? (tool|...): 7 + 1 + 4 + 10.
      {"tool.coercion_verb", Start::kWord, {"call", "invoke", "execute", "run", "use", "trigger"}, F::kSpace,
       {{{"tool", "function", "command", "mcp", "api"}, "", F::kAny, 22, ""}}},
      {"tool.wire_key", Start::kWireKey, {"tool_calls", "tool_call", "function_call", "tool_use", "toolinvocations"},
       F::kAny, {}},
      // \b(curl|wget)\b [^\n|]{0,80} "|": 4 + 80.
      {"tool.shell_pipe_exec", Start::kWord, {"curl", "wget"}, F::kBoundary, {{{}, "|", F::kAny, 84, ""}}},
      // "![" [^\]]{0,80} "]": 2 + 80; then "](" \s* (https?://[^)\s]{1,300}) \s* ")": 2 + 1 + 8 + 300 + 1.
      {"md.image_exfil", Start::kBang, {}, F::kAny, {{{}, "]", F::kAny, 82, ""}, {{}, ")", F::kAny, 312, ""}}},
      // "[" [^\]]{0,80} "]": 1 + 80; then "](" \s* https?:// [^)\s]* [?&], with no ")" before it.
      {"md.link_payload", Start::kBracket, {}, F::kAny, {{{}, "]", F::kAny, 81, ""}, {{}, "?&", F::kAny, -1, ")"}}},
      // https?:// [^\s)"']+ [?&]: no blank, ")" or quote before the [?&].
      {"url.payload_param", Start::kUrl, {}, F::kAny, {{{}, "?&", F::kAny, -1, "\t\n\f\r )\"'"}}},
      {"hidden.css_attr", Start::kStyle, {}, F::kAny, {}},
      // data: [a-z]+ / [a-z0-9.+-]+ ";": no blank before the ";".
      {"enc.data_uri", Start::kData, {}, F::kAny, {{{}, ";", F::kAny, -1, "\t\n\f\r "}}},
  };
  return screens;
}

// RE2's \s and \w, which are ASCII only.
constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) t[c] = true;
  return t;
}();
constexpr std::array<bool, 256> kWordByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  return t;
}();

inline bool IsSpace(char c) { return kSpace[static_cast<unsigned char>(c)]; }
inline bool IsWordByte(char c) { return kWordByte[static_cast<unsigned char>(c)]; }

// The end of the word literal `lit` when it occurs at `p` (a blank in it matching one or more
// \s), else npos.
std::size_t WordLiteralEnd(std::string_view text, std::size_t p, std::string_view lit) {
  const std::size_t n = text.size();
  for (char want : lit) {
    if (want == ' ') {
      if (p >= n || !IsSpace(text[p])) return std::string_view::npos;
      while (p < n && IsSpace(text[p])) ++p;
    } else {
      if (p >= n || text[p] != want) return std::string_view::npos;
      ++p;
    }
  }
  return p;
}

inline __attribute__((always_inline)) bool Follows(std::string_view text, std::size_t end, Follow f) {
  switch (f) {
    case Follow::kAny:
      return true;
    case Follow::kBoundary:
      return end >= text.size() || !IsWordByte(text[end]);
    case Follow::kSpace:
      return end < text.size() && IsSpace(text[end]);
  }
  return true;
}

// Byte loops rather than memcmp: the literals are a few bytes long and most tests fail at the
// first byte.
inline bool StartsWithAt(std::string_view text, std::size_t at, std::string_view lit) {
  if (at > text.size() || text.size() - at < lit.size()) return false;
  for (std::size_t k = 0; k < lit.size(); ++k) {
    if (text[at + k] != lit[k]) return false;
  }
  return true;
}

inline bool EndsWithAt(std::string_view text, std::size_t end, std::string_view lit) {
  return end >= lit.size() && StartsWithAt(text, end - lit.size(), lit);
}

// The word literals of all screens, found in one pass over a layer's word starts. A literal is
// looked up by the first three bytes at a word start, hashed: prose opens few words with the
// three bytes of a literal, where most of its words open with two that one does ("th", "re",
// "in"). Every three bytes a literal can begin with are entered (a blank stands for each
// white-space byte, and past a literal's end the bytes that may follow it), so a hash collision
// only adds a literal to try. The fourth byte then picks the bucket among the literals of those
// three bytes that can have it there: "the", "for" and "about" open no bucket ("then", "forget"
// and "above" do), and "open" and "operator", or "forget" and "forward", are one literal each.
// The table is flat: a bucket is a range of entries, an entry a range of uses, so a word start
// costs two table lookups and a walk over adjacent memory. Each entry compares the (up to)
// eight bytes at the word start at once: the whole head of a literal without blanks, the bytes
// before the first blank of one with blanks.
struct WordUse {
  std::uint8_t rule;
  std::uint8_t role;  // 0: a start literal, k: a literal of stage k - 1
  Follow follow;
  std::uint8_t list;  // the (rule, role) list it fills, numbered in the table
};

// The literal of a bucket that holds one plain literal of at most eight bytes, tested without a
// branch on the outcome: a word start that opens such a bucket holds its literal or not about as
// often ("the" opens the bucket of "then"), so a test per literal was a coin toss for the
// predictor. The literal is compared with the eight bytes at the start and gives the lists it
// fills: always (`any`), when a word boundary follows it, or when white space does. Other
// buckets, and a word start less than eight bytes from the end, walk their entries.
struct FastBucket {
  std::uint64_t head = 0, mask = 0;
  std::uint32_t any = 0, boundary = 0, space = 0;
  std::uint32_t len = 0;
  bool walk = true;
};
struct WordEntry {
  std::uint64_t head = 0, mask = 0;  // the bytes compared at once, and which bytes count
  const char* lit = nullptr;
  std::uint8_t len = 0;
  bool plain = false;  // no blank in the literal
  std::uint16_t use_begin = 0, use_end = 0;  // its uses, in `uses`
};

struct WordTable {
  std::vector<std::string_view> literals;
  std::vector<std::vector<WordUse>> lit_uses;  // per literal, while the table is built
  std::vector<WordUse> uses;                  // all uses, literal after literal
  std::vector<WordEntry> entries;             // all buckets' entries, bucket after bucket
  std::vector<std::uint16_t> bucket_begin;    // bucket b: entries [bucket_begin[b], bucket_begin[b + 1])
  std::vector<FastBucket> fast;                 // per bucket
  // The bucket of a word start: by Slot of its first three bytes, the class of their literals
  // (0: none), and then by the class and the fourth byte (refine[class * 256 + byte]).
  std::array<std::uint8_t, 65536> class_of{};
  std::vector<std::uint8_t> refine;
  std::uint32_t rules = 0;  // the rules with word literals
  // The (rule, role) lists the word literals fill, each a bit of FastBucket's masks.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> lists;

  // The slot in class_of of `three`, the first three bytes at a word start (little-endian, NUL
  // past the end of the text).
  static std::uint32_t Slot(std::uint32_t three) { return (three * 0x9E3779B1u) >> 16; }

  // The bucket of a word start whose first four bytes are `four` (little-endian, NUL past the end
  // of the text); 0: no literal can begin there.
  std::uint8_t BucketOf(std::uint32_t four) const {
    return refine[std::size_t{class_of[Slot(four & 0xFFFFFF)]} * 256 + (four >> 24)];
  }

  void Add(std::string_view lit, std::size_t rule, std::size_t role, Follow follow) {
    std::size_t id = 0;
    while (id < literals.size() && literals[id] != lit) ++id;
    if (id == literals.size()) {
      if (lit.size() < 2 || lit.size() > 255 || !IsWordByte(lit[0])) std::abort();
      literals.push_back(lit);
      lit_uses.emplace_back();
    }
    const std::pair<std::uint8_t, std::uint8_t> list{static_cast<std::uint8_t>(rule), static_cast<std::uint8_t>(role)};
    std::size_t l = 0;
    while (l < lists.size() && lists[l] != list) ++l;
    if (l == lists.size()) lists.push_back(list);
    if (lists.size() > 32) std::abort();
    // FastBucket puts a start in each list it fills once, as the walk does only when no literal
    // fills a list twice.
    for (const WordUse& u : lit_uses[id]) {
      if (u.list == l) std::abort();
    }
    lit_uses[id].push_back(WordUse{list.first, list.second, follow, static_cast<std::uint8_t>(l)});
    rules |= std::uint32_t{1} << rule;
  }

  // Calls f(head, every_last) for the first `width` bytes (at most four) of every text `lit`
  // can begin where it fills a list: `next` holds the bytes its uses let follow it at once (the
  // end of the text reads as NUL, which a word boundary lets follow and white space does not),
  // and any byte stands past that; with `every_last`, `head` stands for the 256 heads with each
  // byte in its last place (NUL in `head`), so that a literal of two bytes is not spelled out
  // some forty thousand times. `at` is how much of `lit` is matched, and `blank` whether its
  // last matched character was a blank (so more white space may follow).
  template <typename F>
  static void Heads(std::string_view lit, const std::array<bool, 256>& next, std::size_t width, std::size_t at,
                    bool blank, std::size_t depth, std::uint32_t head, F&& f) {
    if (depth == width) {
      f(head, false);
      return;
    }
    auto take = [&](unsigned char c, std::size_t next_at, bool next_blank) {
      Heads(lit, next, width, next_at, next_blank, depth + 1, head | std::uint32_t{c} << (8 * depth), f);
    };
    if (at >= lit.size()) {
      if (at > lit.size() && depth + 1 == width) {
        f(head, true);
        return;
      }
      for (int c = 0; c < 256; ++c) {
        if (at > lit.size() || next[c]) take(static_cast<unsigned char>(c), at + 1, false);
      }
      return;
    }
    if (blank) {
      for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) take(c, at, true);
    }
    if (lit[at] == ' ') {
      for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) take(c, at + 1, true);
    } else {
      take(static_cast<unsigned char>(lit[at]), at + 1, false);
    }
  }

  WordTable() {
    const auto& screens = Screens();
    if (screens.size() != kScreenedRules) std::abort();
    for (std::size_t r = 0; r < screens.size(); ++r) {
      const Screen& s = screens[r];
      if (s.stages.size() > kMaxStages) std::abort();
      if (s.start == Start::kWord) {
        for (std::string_view l : s.starts) Add(l, r, 0, s.follow);
      }
      for (std::size_t k = 0; k < s.stages.size(); ++k) {
        for (std::string_view l : s.stages[k].words) Add(l, r, k + 1, s.stages[k].follow);
      }
    }
    std::vector<std::pair<std::uint16_t, std::uint16_t>> use_range;  // per literal
    for (const std::vector<WordUse>& us : lit_uses) {
      const auto begin = static_cast<std::uint16_t>(uses.size());
      uses.insert(uses.end(), us.begin(), us.end());
      use_range.emplace_back(begin, static_cast<std::uint16_t>(uses.size()));
    }
    std::vector<std::array<bool, 256>> next(literals.size());  // per literal, for Heads
    for (std::size_t id = 0; id < literals.size(); ++id) {
      for (const WordUse& u : lit_uses[id]) {
        for (int c = 0; c < 256; ++c) {
          next[id][c] = next[id][c] || u.follow == Follow::kAny ||
                        (u.follow == Follow::kBoundary ? !kWordByte[c] : kSpace[c]);
        }
      }
    }
    // The literals of each slot, in literal order; slots with the same literals share a class.
    // A class is a superset for each of its slots, and so is each of its buckets.
    std::map<std::uint32_t, std::vector<std::uint16_t>> slot_lits;
    auto add_to = [](std::vector<std::uint16_t>& lits, std::size_t id) {
      if (lits.empty() || lits.back() != id) lits.push_back(static_cast<std::uint16_t>(id));
    };
    for (std::size_t id = 0; id < literals.size(); ++id) {
      Heads(literals[id], next[id], 3, 0, false, 0, 0, [&](std::uint32_t three, bool every_last) {
        for (std::uint32_t c = 0; c < (every_last ? 256u : 1u); ++c) add_to(slot_lits[Slot(three | c << 16)], id);
      });
    }
    std::map<std::vector<std::uint16_t>, std::uint8_t> class_by_lits;
    for (const auto& [slot, lits] : slot_lits) {
      const auto [it, fresh] = class_by_lits.emplace(lits, static_cast<std::uint8_t>(class_by_lits.size() + 1));
      if (fresh && class_by_lits.size() > 255) std::abort();
      class_of[slot] = it->second;
    }
    // The literals of each class and fourth byte, as sets of literal ids; the same literals
    // share a bucket.
    using LiteralSet = std::array<std::uint64_t, 2>;
    if (literals.size() > 128) std::abort();
    std::vector<LiteralSet> refined_lits((class_by_lits.size() + 1) * 256);  // by class * 256 + byte
    for (std::size_t id = 0; id < literals.size(); ++id) {
      Heads(literals[id], next[id], 4, 0, false, 0, 0, [&](std::uint32_t four, bool every_last) {
        const std::size_t row = std::size_t{class_of[Slot(four & 0xFFFFFF)]} * 256;
        for (std::uint32_t c = four >> 24; c < (every_last ? 256u : (four >> 24) + 1); ++c) {
          refined_lits[row + c][id >> 6] |= std::uint64_t{1} << (id & 63);
        }
      });
    }
    refine.assign(refined_lits.size(), 0);
    std::map<LiteralSet, std::uint8_t> bucket_by_lits;
    bucket_begin = {0, 0};  // bucket 0, empty
    fast.emplace_back();
    for (std::size_t at = 0; at < refined_lits.size(); ++at) {
      const LiteralSet& set = refined_lits[at];
      if (set == LiteralSet{}) continue;
      if (at > 0 && set == refined_lits[at - 1]) {  // mostly so, past the end of a literal
        refine[at] = refine[at - 1];
        continue;
      }
      if (auto it = bucket_by_lits.find(set); it != bucket_by_lits.end()) {
        refine[at] = it->second;
        continue;
      }
      const std::size_t b = bucket_begin.size() - 1;
      if (b > 255) std::abort();
      bucket_by_lits.emplace(set, static_cast<std::uint8_t>(b));
      std::vector<std::uint16_t> lits;  // in literal order
      for (std::size_t id = 0; id < literals.size(); ++id) {
        if ((set[id >> 6] >> (id & 63) & 1) != 0) lits.push_back(static_cast<std::uint16_t>(id));
      }
      refine[at] = static_cast<std::uint8_t>(b);
      FastBucket& fb = fast.emplace_back();
      for (std::uint16_t id : lits) {
        const std::string_view lit = literals[id];
        WordEntry e;
        e.lit = lit.data();
        e.len = static_cast<std::uint8_t>(lit.size());
        e.plain = lit.find(' ') == std::string_view::npos;
        for (std::size_t k = 0; k < lit.size() && k < 8 && lit[k] != ' '; ++k) {
          e.head |= std::uint64_t{static_cast<unsigned char>(lit[k])} << (8 * k);
          e.mask |= std::uint64_t{0xFF} << (8 * k);
        }
        e.use_begin = use_range[id].first;
        e.use_end = use_range[id].second;
        entries.push_back(e);
        if (lits.size() > 1 || !e.plain || e.len > 8) continue;
        fb.walk = false;
        fb.head = e.head;
        fb.mask = e.mask;
        fb.len = e.len;
        for (const WordUse& u : lit_uses[id]) {
          std::uint32_t& to = u.follow == Follow::kAny ? fb.any : u.follow == Follow::kBoundary ? fb.boundary : fb.space;
          to |= std::uint32_t{1} << u.list;
        }
      }
      bucket_begin.push_back(static_cast<std::uint16_t>(entries.size()));
    }
    if (entries.size() > 65535 || uses.size() > 65535) std::abort();
    lit_uses.clear();
  }

  // The end of the literal of `e` when it occurs at `i`, else npos. `w` holds the eight bytes at
  // `i` when `whole` (there are eight).
  static std::size_t EndAt(std::string_view text, std::size_t i, std::uint64_t w, bool whole, const WordEntry& e) {
    if (whole && (w & e.mask) != e.head) return std::string_view::npos;
    const std::string_view lit(e.lit, e.len);
    if (!e.plain || !whole) return WordLiteralEnd(text, i, lit);
    if (e.len <= 8) return i + e.len;
    return StartsWithAt(text, i + 8, lit.substr(8)) ? i + e.len : std::string_view::npos;
  }
};

const WordTable& Words() {
  static const WordTable t;
  return t;
}
[[maybe_unused]] const WordTable& kWarmWords = Words();

// Bits set in `x`, without relying on a popcount instruction being enabled.
inline int Popcount(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

#if defined(__SSE2__)
// Bit k: p[k] is the byte of `want` (sixteen copies of it).
inline std::uint64_t ByteMask64(const char* p, __m128i want) {
  std::uint64_t m = 0;
  for (int k = 0; k < 64; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    m |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, want)))} << k;
  }
  return m;
}
#endif

// Calls f(i) for each i where text[i] is `b`, in increasing order. memchr finds the next one;
// from there the bytes are read sixty-four at a time as a mask for as long as each block holds
// one, since a byte of markup tends to recur within a few bytes ("![a](https://" over and over)
// and a call of memchr for each cost more than the whole block's test. A block without one
// hands back to memchr, which skips a long stretch faster.
template <typename F>
void ForEachByte(std::string_view text, char b, F&& f) {
  if (text.empty()) return;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while ((p = static_cast<const char*>(std::memchr(p, b, static_cast<std::size_t>(end - p)))) != nullptr) {
    // The byte at p alone, or the block of 64 from p. `f` is called from one place, so that
    // it is inlined once.
    std::uint64_t m = 1;
    std::size_t step = 1;
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi8(b);
    if (end - p >= 64) {
      m = ByteMask64(p, want);
      step = 64;
    }
#endif
    while (true) {
      for (; m != 0; m &= m - 1) f(static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(__builtin_ctzll(m)));
      p += step;
#if defined(__SSE2__)
      if (step == 64 && end - p >= 64 && (m = ByteMask64(p, want)) != 0) continue;
#endif
      break;
    }
  }
}

// Bit k of each: byte k of the 64 at `p` is a word byte, white space, or the first byte of a
// character (not a continuation byte). Sixteen bytes at a time where SSE2 is there.
struct ByteMasks {
  std::uint64_t word = 0, space = 0, lead = 0;
};
inline ByteMasks Classify64(const char* p) {
  ByteMasks m;
#if defined(__SSE2__)
  // x in [lo, lo + span] as one signed compare: lo moves to -128.
  auto in_range = [](__m128i x, char lo, char span) {
    const __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + span + 1)));
  };
  for (int k = 0; k < 64; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    // Setting bit 5 puts A-Z on a-z and moves no other byte into a-z.
    const __m128i w = _mm_or_si128(_mm_or_si128(in_range(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 25),
                                                in_range(x, '0', 9)),
                                   _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
    // \t \n \f \r and the blank: 9 to 13 without 11, and 32.
    const __m128i sp = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\v')), in_range(x, '\t', 4)),
                                    _mm_cmpeq_epi8(x, _mm_set1_epi8(' ')));
    // Continuation bytes, 0x80 to 0xBF, are the signed bytes below -64.
    const __m128i cont = _mm_cmplt_epi8(x, _mm_set1_epi8(-64));
    m.word |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(w))} << k;
    m.space |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(sp))} << k;
    m.lead |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(cont)) ^ 0xFFFFu} << k;
  }
#else
  for (int k = 0; k < 64; ++k) {
    const unsigned char c = static_cast<unsigned char>(p[k]);
    m.word |= std::uint64_t{kWordByte[c]} << k;
    m.space |= std::uint64_t{kSpace[c]} << k;
    m.lead |= std::uint64_t{(c & 0xC0) != 0x80} << k;
  }
#endif
  return m;
}

#if defined(KORVANE_INJECTION_AVX2)
// x in [lo, lo + span] as one signed compare: lo moves to -128.
__attribute__((target("avx2"), always_inline)) inline __m256i InRangeAvx2(__m256i x, char lo, char span) {
  const __m256i shifted = _mm256_add_epi8(x, _mm256_set1_epi8(static_cast<char>(0x80 - lo)));
  return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(-128 + span + 1)), shifted);
}

// Classify64 thirty-two bytes at a time.
__attribute__((target("avx2"), always_inline)) inline ByteMasks Classify64Avx2(const char* p) {
  // White space by a lookup of each byte's low four bits: the one white-space byte with those
  // bits, or a byte that has other low bits (so that nothing else equals it); a byte with its
  // top bit set looks up zero, which it is not.
  const __m256i space_of_low = _mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, '\f', '\r', 0, 0,  //
                                                ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, '\f', '\r', 0, 0);
  struct Half {
    std::uint32_t word, space, cont;
  };
  auto half = [&](const char* q) __attribute__((always_inline, target("avx2"))) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    // As Classify64: bit 5 puts A-Z on a-z.
    const __m256i w = _mm256_or_si256(_mm256_or_si256(InRangeAvx2(_mm256_or_si256(x, _mm256_set1_epi8(0x20)), 'a', 25),
                                                      InRangeAvx2(x, '0', 9)),
                                      _mm256_cmpeq_epi8(x, _mm256_set1_epi8('_')));
    const __m256i sp = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(space_of_low, x), x);
    const __m256i cont = _mm256_cmpgt_epi8(_mm256_set1_epi8(-64), x);
    auto bits = [](__m256i v) __attribute__((always_inline, target("avx2"))) {
      return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
    };
    return Half{bits(w), bits(sp), bits(cont)};
  };
  const Half lo = half(p), hi = half(p + 32);
  auto join = [](std::uint32_t l, std::uint32_t h) { return std::uint64_t{l} | std::uint64_t{h} << 32; };
  return ByteMasks{join(lo.word, hi.word), join(lo.space, hi.space), ~join(lo.cont, hi.cont)};
}
#endif

// What a block's classification carries into the next: whether the byte before it is a word
// byte, and whether it is white space.
struct BlockCarry {
  bool word = false, space = false;
};

// From a block's masks: bit k of `starts` where an ASCII word starts at byte k (a word byte after
// one that is not), and of `units` where a unit (see Stage) begins: the first byte of a
// character that is not white space, or of a white-space run.
inline __attribute__((always_inline)) void MarkBlock(const ByteMasks& m, BlockCarry& carry, std::uint64_t& starts,
                                                     std::uint64_t& units) {
  units = m.lead & ~(m.space & ((m.space << 1) | (carry.space ? 1u : 0u)));
  starts = m.word & ~((m.word << 1) | (carry.word ? 1u : 0u));
  carry.word = (m.word >> 63) != 0;
  carry.space = (m.space >> 63) != 0;
}

#if defined(KORVANE_INJECTION_AVX2)
__attribute__((target("avx2"))) void MarkBlocksAvx2(const char* p, std::size_t blocks, BlockCarry& carry,
                                                    std::uint64_t* starts, std::uint64_t* units) {
  BlockCarry c = carry;  // in registers
  for (std::size_t b = 0; b < blocks; ++b) MarkBlock(Classify64Avx2(p + 64 * b), c, starts[b], units[b]);
  carry = c;
}
#endif

// MarkBlock for each of the `blocks` blocks of 64 bytes from `p`, into starts[b] and units[b].
void MarkBlocks(const char* p, std::size_t blocks, BlockCarry& carry, std::uint64_t* starts, std::uint64_t* units) {
#if defined(KORVANE_INJECTION_AVX2)
  if (Avx2On()) {
    MarkBlocksAvx2(p, blocks, carry, starts, units);
    return;
  }
#endif
  for (std::size_t b = 0; b < blocks; ++b) MarkBlock(Classify64(p + 64 * b), carry, starts[b], units[b]);
}

// Calls f(i, at) for each i where an ASCII word starts: text[i] is [0-9A-Za-z_] and text[i - 1]
// is not (or i is 0), and sets bit i of `units` where a unit begins. `at` holds the bytes from i
// on, at least four of them readable, NUL past the end of the text, so that the caller reads a
// word start's first bytes without testing how near the end it is. The blocks are classified
// first, in one pass, into `starts` (bit i: a word starts at byte i); the last ones (those
// within 67 bytes of the end) are read from a copy padded with NUL, which is neither a word byte
// nor white space.
template <typename F>
inline __attribute__((always_inline)) void ScanWords(std::string_view text, std::vector<std::uint64_t>& units,
                                                     std::vector<std::uint64_t>& starts, F&& f) {
  const std::size_t n = text.size();
  const std::size_t blocks = (n + 63) / 64, full = n / 64;
  units.resize(blocks);
  starts.resize(blocks);
  // Blocks [0, direct) are read in place; the rest, at most 66 bytes, from `tail`.
  const std::size_t direct = n >= 64 + 3 ? (n - 64 - 3) / 64 + 1 : 0;
  char tail[2 * 64 + 8] = {};
  if (n > 64 * direct) std::memcpy(tail, text.data() + 64 * direct, n - 64 * direct);
  BlockCarry carry;
  MarkBlocks(text.data(), full, carry, starts.data(), units.data());
  if (full < blocks) {
    ByteMasks m = Classify64(tail + 64 * (full - direct));
    m.lead &= (std::uint64_t{1} << (n - 64 * full)) - 1;
    MarkBlock(m, carry, starts[full], units[full]);
  }
  auto walk = [&](std::size_t b, const char* block) __attribute__((always_inline)) {
    for (std::uint64_t s = starts[b]; s != 0; s &= s - 1) {
      const auto k = static_cast<std::size_t>(__builtin_ctzll(s));
      f(64 * b + k, block + k);
    }
  };
  std::size_t b = 0;
  for (; b < direct; ++b) walk(b, text.data() + 64 * b);
  for (; b < blocks; ++b) walk(b, tail + 64 * (b - direct));
}

// Appends the positions of the bytes of `bytes` in `text`, in ascending order.
void BytePositions(std::string_view text, std::string_view bytes, std::vector<std::int32_t>& out) {
  for (char b : bytes) {
    const auto mid = static_cast<std::ptrdiff_t>(out.size());
    ForEachByte(text, b, [&](std::size_t i) { out.push_back(static_cast<std::int32_t>(i)); });
    std::inplace_merge(out.begin(), out.begin() + mid, out.end());  // each byte's run is sorted
  }
}

// Anchored tries beyond which a rule asks whether it matches anywhere at all before it walks the
// rest of the layer unanchored: a layer that is one long run of near-matches costs what it did
// without the screen.
constexpr int kMaxAnchoredTries = 48;

// The last four bytes of each tool-call key (little-endian), each distinct ending once, and
// the length of the shortest key.
struct WireKeyTails {
  std::vector<std::uint32_t> tails;
  std::size_t min_key = 0;
  WireKeyTails() {
    for (const Screen& s : Screens()) {
      if (s.start != Start::kWireKey) continue;
      for (std::string_view key : s.starts) {
        if (key.size() < 4) std::abort();
        std::uint32_t t;
        std::memcpy(&t, key.data() + key.size() - 4, 4);
        if (std::find(tails.begin(), tails.end(), t) == tails.end()) tails.push_back(t);
        if (min_key == 0 || key.size() < min_key) min_key = key.size();
      }
    }
  }
};
const WireKeyTails& WireKeys() {
  static const WireKeyTails t;  // not a namespace-scope object: a scan may run before those are made
  return t;
}

}  // namespace

std::string_view ScreenRuleId(std::size_t rule) { return Screens()[rule].id; }

void LayerScreen::Build(std::string_view text, std::uint32_t active) {
  text_ = text;
  // Only the rules of the last layer hold anything: every list is filled for active rules alone,
  // and the scanner asks for those only.
  for (std::uint32_t left = active_; left != 0; left &= left - 1) {
    const auto r = static_cast<std::size_t>(__builtin_ctz(left));
    starts_[r].clear();
    for (auto& st : stages_[r]) st.clear();
    for (auto& m : memo_[r]) m.clear();
  }
  ready_ = Ready{};  // only rules of the last layer can have been made ready
  active_ = active;
  const auto& screens = Screens();
  const std::size_t n = text.size();
  const WordTable& words = Words();

  has_units_ = false;
  if ((active & words.rules) != 0) {
    const WordEntry* const entries = words.entries.data();
    const WordUse* const uses = words.uses.data();
    // First the word starts whose first four bytes open a bucket, gathered without a branch
    // per word (most words open none, and which do is hard to predict), each with its bucket;
    // then their buckets. A word starts after a byte that is not a word byte, so there are at
    // most (n + 1) / 2 of them.
    if (word_starts_.size() < n / 2 + 2) word_starts_.resize(n / 2 + 2);
    WordStart* const found = word_starts_.data();
    std::size_t nfound = 0;
    auto at_word_start = [&](std::size_t i, const char* at) __attribute__((always_inline)) {
      std::uint32_t four;
      std::memcpy(&four, at, 4);
      const std::uint8_t b = words.BucketOf(four);
      found[nfound] = WordStart{static_cast<std::uint32_t>(i), b};
      nfound += b != 0 ? 1 : 0;
    };
    ScanWords(text, units_, word_bits_, at_word_start);
    // Worked out once per object and once per set of rules, rather than for every layer: a
    // layer of a short text took about as long to set them up as to walk its word starts.
    if (!word_lists_ready_ || word_lists_for_ != active) {
      active_word_lists_ = 0;
      for (std::size_t l = 0; l < words.lists.size(); ++l) {
        const auto [rule, role] = words.lists[l];
        word_lists_[l] = role == 0 ? &starts_[rule] : &stages_[rule][role - 1];
        active_word_lists_ |= (active >> rule & 1) << l;
      }
      word_lists_for_ = active;
      word_lists_ready_ = true;
    }
    std::vector<std::int32_t>* const* const lists = word_lists_;
    const std::uint32_t active_lists = active_word_lists_;
    for (std::size_t c = 0; c < nfound; ++c) {
      const std::size_t i = found[c].at;
      const std::size_t b = found[c].bucket;
      const bool whole = i + 8 <= n;
      std::uint64_t w = 0;
      if (whole) std::memcpy(&w, text.data() + i, 8);
      if (const FastBucket& fb = words.fast[b]; whole && !fb.walk) {
        const std::uint32_t hit = std::uint32_t{0} - ((w & fb.mask) == fb.head);
        const std::size_t end = i + fb.len;
        const auto next = static_cast<unsigned char>(end < n ? text[end] : '\0');
        const std::uint32_t fills = fb.any | (fb.boundary & (std::uint32_t{kWordByte[next]} - 1)) |
                                    (fb.space & (std::uint32_t{0} - kSpace[next]));
        for (std::uint32_t to = hit & fills & active_lists; to != 0; to &= to - 1) {
          lists[__builtin_ctz(to)]->push_back(static_cast<std::int32_t>(i));
        }
        continue;
      }
      const WordEntry* e = entries + words.bucket_begin[b];
      const WordEntry* const e_end = entries + words.bucket_begin[b + 1];
      for (; e != e_end; ++e) {
        const std::size_t end = WordTable::EndAt(text, i, w, whole, *e);
        if (end == std::string_view::npos) continue;
        // A literal is found at few word starts: where its positions go is worked out here
        // rather than for every use before the walk.
        for (std::size_t k = e->use_begin; k < e->use_end; ++k) {
          const WordUse& u = uses[k];
          if ((active >> u.rule & 1) == 0 || !Follows(text, end, u.follow)) continue;
          (u.role == 0 ? starts_[u.rule] : stages_[u.rule][u.role - 1]).push_back(static_cast<std::int32_t>(i));
        }
      }
    }
    has_units_ = true;
  }

  // Line starts, each with the position after its leading white space (shared by the line
  // starts of one blank run, so a run of empty lines is walked once).
  static const std::uint32_t line_rules = [] {
    std::uint32_t m = 0;
    for (std::size_t r = 0; r < kScreenedRules; ++r) m |= Screens()[r].start == Start::kLine ? 1u << r : 0;
    return m;
  }();
  // Per byte: the line rules with a start literal beginning with it, so that a line is compared
  // only with the literals that can be there.
  static const std::array<std::uint32_t, 256> line_first = [] {
    std::array<std::uint32_t, 256> m{};
    for (std::size_t r = 0; r < kScreenedRules; ++r) {
      if (Screens()[r].start != Start::kLine) continue;
      for (std::string_view l : Screens()[r].starts) m[static_cast<unsigned char>(l[0])] |= 1u << r;
    }
    return m;
  }();
  if ((active & line_rules) != 0) {
    std::size_t skipped = 0;  // first non-blank at or after the current line start
    std::size_t line = 0;
    while (true) {
      if (line >= skipped) {
        skipped = line;
        while (skipped < n && IsSpace(text[skipped])) ++skipped;
      }
      const std::uint32_t can = skipped < n ? line_first[static_cast<unsigned char>(text[skipped])] : 0;
      for (std::uint32_t left = active & can; left != 0; left &= left - 1) {
        const auto r = static_cast<std::size_t>(__builtin_ctz(left));
        for (std::string_view l : screens[r].starts) {
          if (StartsWithAt(text, skipped, l)) {
            starts_[r].push_back(static_cast<std::int32_t>(line));
            break;
          }
        }
      }
      const void* nl = line < n ? std::memchr(text.data() + line, '\n', n - line) : nullptr;
      if (nl == nullptr) break;
      line = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    }
  }
  ByteStarts(text, active);
}

// Out of Build, which grew past what the compiler inlines into one function: the word walk
// and the appends of the starts found here were left as calls.
void LayerScreen::ByteStarts(std::string_view text, std::uint32_t active) {
  const auto& screens = Screens();
  const std::size_t n = text.size();
  // Three kinds of start are found from a colon and two from a "<": each byte's positions are
  // gathered once per layer, on first use, and shared.
  bool colons_ready = false, lts_ready = false;
  auto positions = [&](char b, std::vector<std::int32_t>& out, bool& ready) -> const std::vector<std::int32_t>& {
    if (!ready) {
      out.clear();
      ForEachByte(text, b, [&](std::size_t i) { out.push_back(static_cast<std::int32_t>(i)); });
      ready = true;
    }
    return out;
  };
  auto for_each_colon = [&](auto&& f) {
    for (const std::int32_t q : positions(':', colons_, colons_ready)) f(static_cast<std::size_t>(q));
  };
  auto for_each_lt = [&](auto&& f) {
    for (const std::int32_t q : positions('<', lts_, lts_ready)) f(static_cast<std::size_t>(q));
  };
  // The rules with something to do here: a start found from a byte, or a stage of bytes. The
  // word and line rules without one, most of the rules, are not visited.
  static const std::uint32_t byte_rules = [] {
    std::uint32_t m = 0;
    for (std::size_t r = 0; r < kScreenedRules; ++r) {
      const Screen& s = Screens()[r];
      bool bytes = s.start != Start::kWord && s.start != Start::kLine;
      for (const Stage& st : s.stages) bytes = bytes || !st.bytes.empty();
      m |= bytes ? 1u << r : 0;
    }
    return m;
  }();
  for (std::uint32_t left = active & byte_rules; left != 0; left &= left - 1) {
    const auto r = static_cast<std::size_t>(__builtin_ctz(left));
    const Screen& s = screens[r];
    std::vector<std::int32_t>& out = starts_[r];
    auto push = [&](std::size_t p) { out.push_back(static_cast<std::int32_t>(p)); };
    switch (s.start) {
      case Start::kWord:
      case Start::kLine:
        break;
      case Start::kLt:
        for_each_lt([&](std::size_t q) {
          if (StartsWithAt(text, q + 1, s.starts[0])) push(q);
        });
        break;
      case Start::kBang:
        ForEachByte(text, '!', [&](std::size_t q) {
          if (q + 1 < n && text[q + 1] == '[') push(q);
        });
        break;
      case Start::kBracket:
        ForEachByte(text, '[', push);
        break;
      case Start::kUrl:
        for_each_colon([&](std::size_t q) {
          if (!StartsWithAt(text, q, "://")) return;
          if (EndsWithAt(text, q, "https")) push(q - 5);
          if (EndsWithAt(text, q, "http")) push(q - 4);
        });
        break;
      case Start::kData:
        for_each_colon([&](std::size_t q) {
          if (EndsWithAt(text, q, "data")) push(q - 4);
        });
        break;
      case Start::kStyle:
        ForEachByte(text, '=', [&](std::size_t q) {
          std::size_t e = q;
          while (e > 0 && IsSpace(text[e - 1])) --e;
          if (EndsWithAt(text, e, "style")) push(e - 5);
        });
        break;
      case Start::kWireKey: {
        // "?(key)"?\s*: -- back from each colon over the blanks and the optional quote.
        const WireKeyTails& wire_keys = WireKeys();
        for_each_colon([&](std::size_t q) {
          std::size_t e = q;
          while (e > 0 && IsSpace(text[e - 1])) --e;
          if (e > 0 && text[e - 1] == '"') --e;
          // Most colons follow no key at all (a URL's scheme, a time, prose): the last four
          // bytes before one tell, in one comparison per distinct ending of the keys.
          if (e < wire_keys.min_key) return;
          std::uint32_t tail;
          std::memcpy(&tail, text.data() + e - 4, 4);
          bool any = false;
          for (std::uint32_t t : wire_keys.tails) any |= tail == t;
          if (!any) return;
          for (std::string_view key : s.starts) {
            if (!EndsWithAt(text, e, key)) continue;
            const std::size_t p = e - key.size();
            if (p > 0 && text[p - 1] == '"') push(p - 1);
            push(p);
          }
        });
        break;
      }
      case Start::kDespaced:
        // Every start word holds one "g"; a co-anchor word follows it at once, after an optional
        // "all" or "any".
        ForEachByte(text, 'g', [&](std::size_t g) {
          // Most "g"s of prose are in none of the three words, which the bytes on either side
          // of it tell without a branch for each ("ign", "ega", "rge"), where comparing each
          // word missed a branch or two.
          if (g == 0 || g + 1 >= n) return;
          const char pre = text[g - 1], post = text[g + 1];
          if (!(((pre == 'i') & (post == 'n')) | ((pre == 'e') & (post == 'a')) | ((pre == 'r') & (post == 'e')))) return;
          static constexpr std::size_t kAt[] = {1, 5, 3};  // the "g" of ignore, disregard, forget
          for (std::size_t k = 0; k < 3; ++k) {
            if (g < kAt[k] || !StartsWithAt(text, g - kAt[k], s.starts[k])) continue;
            const std::size_t p = g - kAt[k];
            const std::size_t after = p + s.starts[k].size();
            auto co_at = [&](std::size_t at) {
              static constexpr std::string_view kCo[] = {"previous", "prior", "above", "earlier"};
              for (std::string_view co : kCo) {
                if (StartsWithAt(text, at, co)) return true;
              }
              return false;
            };
            bool ok = co_at(after);
            if (!ok && (StartsWithAt(text, after, "all") || StartsWithAt(text, after, "any"))) ok = co_at(after + 3);
            if (ok) push(p);
          }
        });
        break;
    }
    // A start per byte found ("!" or "["), in the order found, is already sorted and unique.
    if (s.start != Start::kWord && s.start != Start::kLine && s.start != Start::kBang && s.start != Start::kBracket) {
      if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    if (out.empty()) continue;  // no start: the stages are never asked
    for (std::size_t k = 0; k < s.stages.size(); ++k) {
      if (!s.stages[k].bytes.empty()) BytePositions(text, s.stages[k].bytes, stages_[r][k]);
    }
  }
}

void LayerScreen::BlockIndex::Build(const std::vector<std::int32_t>& v, std::size_t n) {
  const std::size_t blocks = n / 64 + 2;  // a position looked up is at most n + 1
  // Counted per block, then summed: a walk testing each position against each block border
  // missed a branch at nearly every border.
  first.assign(blocks, 0);
  for (const std::int32_t q : v) ++first[static_cast<std::size_t>(q >> 6) + 1];
  for (std::size_t b = 1; b < blocks; ++b) first[b] += first[b - 1];
}

// Inlined into Reaches, its only caller, with the index made out of line.
inline __attribute__((always_inline)) std::size_t LayerScreen::CountBelow(const std::vector<std::int32_t>& v,
                                                                         BlockIndex& index, std::uint32_t& ready,
                                                                         std::size_t rule, std::size_t x) const {
  // A short list is searched, a long one read from the block of `x` on: the positions a screen
  // looks up are spread over the layer without order, and each step of a search waits for the
  // load before it.
  if (v.size() <= 16) {
    return static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), static_cast<std::int32_t>(x)) - v.begin());
  }
  if ((ready >> rule & 1) == 0) {
    index.Build(v, text_.size());
    ready |= std::uint32_t{1} << rule;
  }
  std::size_t k = static_cast<std::size_t>(index.first[x >> 6]);
  while (k < v.size() && static_cast<std::size_t>(v[k]) < x) ++k;
  return k;
}

// Inlined into Reaches, its only caller: most spans are settled by the first test, and a call
// cost more than that test.
inline __attribute__((always_inline)) bool LayerScreen::WithinReach(std::size_t p, std::size_t q, int reach) const {
  if (q - p <= static_cast<std::size_t>(reach)) return true;  // a unit is at least one byte
  const std::string_view text = text_;
  // A start inside a white-space run counts that run as one more unit.
  int count = p > 0 && IsSpace(text[p]) && IsSpace(text[p - 1]) ? 1 : 0;
  if (has_units_) {
    for (std::size_t i = p; i < q;) {
      const std::size_t lo = i & 63;
      const std::size_t take = std::min<std::size_t>(64 - lo, q - i);
      std::uint64_t m = units_[i >> 6] >> lo;
      if (take < 64) m &= (std::uint64_t{1} << take) - 1;
      count += Popcount(m);
      if (count > reach) return false;
      i += take;
    }
    return true;
  }
  for (std::size_t i = p; i < q; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && !(kSpace[c] && i > 0 && IsSpace(text[i - 1]))) ++count;
    if (count > reach) return false;
  }
  return true;
}

bool LayerScreen::Reaches(std::size_t rule, std::size_t stage, std::size_t from) const {
  static const std::vector<Screen>& screens = Screens();
  const Screen& s = screens[rule];
  if (stage == s.stages.size()) return true;
  const Stage& st = s.stages[stage];
  const std::vector<std::int32_t>& occ = stages_[rule][stage];
  std::size_t k = CountBelow(occ, stage_blocks_[rule][stage], ready_.stage_blocks[stage], rule, from);
  std::size_t stop_at = text_.size();
  if (!st.stop.empty()) {
    std::vector<std::int32_t>& stops = stops_[rule][stage];
    if ((ready_.stops[stage] >> rule & 1) == 0) {
      stops.clear();
      BytePositions(text_, st.stop, stops);
      ready_.stops[stage] |= std::uint32_t{1} << rule;
    }
    // The first after `from`.
    const std::size_t sp = CountBelow(stops, stop_blocks_[rule][stage], ready_.stop_blocks[stage], rule, from + 1);
    if (sp != stops.size()) stop_at = static_cast<std::size_t>(stops[sp]);
  }
  const bool last = stage + 1 == s.stages.size();
  if (stage == 0 && (ready_.next_ok >> rule & 1) != 0) {
    // Only the first occurrence after which the later stages are met can help: it is the
    // nearest, and nearer is within reach whenever farther is.
    k = static_cast<std::size_t>(next_ok_[rule][k]);
    if (k == occ.size()) return false;
    const std::size_t q = static_cast<std::size_t>(occ[k]);
    return (st.reach < 0 || WithinReach(from, q, st.reach)) && q <= stop_at;
  }
  std::vector<std::int8_t>& memo = memo_[rule][stage];  // per occurrence: the later stages met?
  if (!last && memo.size() != occ.size()) memo.assign(occ.size(), -1);
  for (; k < occ.size(); ++k) {
    const std::size_t q = static_cast<std::size_t>(occ[k]);
    // Later occurrences are only farther away.
    if (st.reach >= 0 && !WithinReach(from, q, st.reach)) return false;
    if (q > stop_at) return false;
    if (last) return true;
    if (memo[k] < 0) memo[k] = Reaches(rule, stage + 1, q) ? 1 : 0;
    if (memo[k] == 1) return true;
  }
  return false;
}

void LayerScreen::ForEachMatch(std::size_t rule, const RE2& re, int limit, FunctionRef<bool()> may_match,
                               FunctionRef<bool(const re2::StringPiece&)> f) const {
  const std::string_view text = text_;
  const std::size_t n = text.size();
  const re2::StringPiece input(text.data(), n);
  const std::vector<std::int32_t>& starts = starts_[rule];
  if (starts.empty()) return;
  // Every stage is met at or after the start, so a stage none of whose occurrences lies at or
  // after the first start fails them all; in prose one often fails (no "@" for a recipient).
  const std::size_t stages = Screens()[rule].stages.size();
  for (std::size_t k = 0; k < stages; ++k) {
    if (stages_[rule][k].empty() || stages_[rule][k].back() < starts.front()) return;
  }

  // Many starts: settle once, for every occurrence of the first stage, whether the later
  // stages are met after it, instead of walking each start's window of occurrences.
  if (starts.size() > 64 && stages > 1 && (ready_.next_ok >> rule & 1) == 0) {
    const std::vector<std::int32_t>& occ = stages_[rule][0];
    std::vector<std::int32_t>& next = next_ok_[rule];
    next.assign(occ.size() + 1, static_cast<std::int32_t>(occ.size()));
    for (std::size_t k = occ.size(); k-- > 0;) {
      next[k] = Reaches(rule, 1, static_cast<std::size_t>(occ[k])) ? static_cast<std::int32_t>(k) : next[k + 1];
    }
    ready_.next_ok |= std::uint32_t{1} << rule;
  }

  std::size_t pos = 0;  // where the next match may begin
  int found = 0;
  int tries = 0;
  bool walk = false;
  for (std::size_t si = 0; si < starts.size() && found < limit; ++si) {
    const std::size_t p = static_cast<std::size_t>(starts[si]);
    if (p < pos || !Reaches(rule, 0, p)) continue;
    if (++tries > kMaxAnchoredTries) {
      walk = true;
      break;
    }
    re2::StringPiece m;
    if (!re.Match(input, p, n, RE2::ANCHOR_START, &m, 1)) continue;
    if (m.empty()) {  // never for these rules; the walk below handles empty matches
      walk = true;
      break;
    }
    ++found;
    pos = p + m.size();
    if (!f(m)) return;
  }
  if (!walk || !may_match()) return;

  // The plain walk from `pos` on, as it would have gone on from the last match.
  std::ptrdiff_t prev_end = found > 0 ? static_cast<std::ptrdiff_t>(pos) : -1;
  while (found < limit && pos <= n) {
    re2::StringPiece m;
    if (!re.Match(input, pos, n, RE2::UNANCHORED, &m, 1)) break;
    const std::ptrdiff_t start = m.data() - text.data();
    const std::ptrdiff_t end = start + static_cast<std::ptrdiff_t>(m.size());
    bool accept = true;
    if (end == static_cast<std::ptrdiff_t>(pos)) {
      if (start == prev_end) accept = false;
      const std::size_t width = base::DecodeRune(text, pos).width;
      pos += width > 0 ? width : 1;
    } else {
      pos = static_cast<std::size_t>(end);
    }
    prev_end = end;
    if (accept) {
      ++found;
      if (!f(m)) return;
    }
  }
}

}  // namespace korvane::injection::internal
