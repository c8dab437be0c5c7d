#include "yaml/emit.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "yaml/resolve.h"

// The layout follows libyaml's emitter as yaml.v3 configures it (indent 4, unicode on, no line
// width), written as a recursive walk over the tree instead of an event state machine. Column,
// `whitespace_` (the last thing written was blank) and `indention_` (the line holds only
// indentation and indicators such as "- ") drive the same decisions libyaml makes.

namespace korvane::yaml {

namespace {

constexpr int kIndent = 4;

int Width(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

unsigned char At(std::string_view s, std::size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

// libyaml's is_printable, byte for byte (4-byte sequences count as not printable and get escaped).
bool IsPrintable(std::string_view s, std::size_t i) {
  unsigned char b = At(s, i), b1 = At(s, i + 1), b2 = At(s, i + 2);
  return b == 0x0A || (b >= 0x20 && b <= 0x7E) || (b == 0xC2 && b1 >= 0xA0) || (b > 0xC2 && b < 0xED) ||
         (b == 0xED && b1 < 0xA0) || b == 0xEE ||
         (b == 0xEF && !(b1 == 0xBB && b2 == 0xBF) && !(b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF)));
}

// Line breaks other than LF (CR, NEL, LS, PS). libyaml writes LS and PS raw inside quoted and block
// scalars, where a reader that does not fold them would see the indentation that follows as text;
// writing all of them as escapes in double quotes keeps the value exact.
bool IsOtherBreak(std::string_view s, std::size_t i) {
  unsigned char b = At(s, i), b1 = At(s, i + 1), b2 = At(s, i + 2);
  return b == '\r' || (b == 0xC2 && b1 == 0x85) || (b == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9));
}

bool IsBlankAt(std::string_view s, std::size_t i) { return i < s.size() && (s[i] == ' ' || s[i] == '\t'); }

struct Analysis {
  bool multiline = false;
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = true;
  bool leading_blank_or_break = false;
};

// libyaml's yaml_emitter_analyze_scalar, for block context (no flow collections are written).
Analysis Analyze(std::string_view v) {
  Analysis a;
  if (v.empty()) {
    a.block_allowed = false;
    return a;
  }
  bool block_indicators = false, line_breaks = false, special = false, tabs = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;
  if (v.size() >= 3 && (v.substr(0, 3) == "---" || v.substr(0, 3) == "...")) block_indicators = true;
  bool preceded_by_whitespace = true;
  for (std::size_t i = 0; i < v.size();) {
    const std::size_t w = static_cast<std::size_t>(Width(At(v, i)));
    const bool followed_by_whitespace = i + w >= v.size() || IsBlankAt(v, i + w);
    const char c = v[i];
    if (i == 0) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
        case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          block_indicators = true;
          break;
        case '?': case ':':
          if (followed_by_whitespace) block_indicators = true;
          break;
        case '-':
          if (followed_by_whitespace) block_indicators = true;
          break;
        default:
          break;
      }
    } else {
      if (c == ':' && followed_by_whitespace) block_indicators = true;
      if (c == '#' && preceded_by_whitespace) block_indicators = true;
    }
    const bool is_break = c == '\n' || IsOtherBreak(v, i);
    if (c == '\t') {
      tabs = true;
    } else if (!IsPrintable(v, i) || IsOtherBreak(v, i)) {
      special = true;
    }
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (i + w == v.size()) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (i + w == v.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    preceded_by_whitespace = c == ' ' || c == '\t' || is_break || c == '\0';
    i += w;
  }
  a.multiline = line_breaks;
  a.leading_blank_or_break = leading_space || leading_break;
  if (leading_space || leading_break || trailing_space || trailing_break) a.block_plain_allowed = false;
  if (trailing_space) a.block_allowed = false;
  if (break_space) {
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
  }
  if (space_break || tabs || special) {
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
  }
  if (space_break || special) a.block_allowed = false;
  if (line_breaks) a.block_plain_allowed = false;
  if (block_indicators) a.block_plain_allowed = false;
  return a;
}

bool IsBase60Float(std::string_view s) {
  // ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
  if (s.empty() || s.find(':') == std::string_view::npos) return false;
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  ++i;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 2) ++i;
    std::size_t n = i - start;
    if (n == 0) return false;
    if (n == 2 && s[start] > '5') return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
  }
  return i == s.size();
}

std::string EncodeBase64Lines(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    std::uint32_t v = (At(s, i) << 16) | (At(s, i + 1) << 8) | At(s, i + 2);
    for (int k = 18; k >= 0; k -= 6) enc.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (i < s.size()) {
    std::uint32_t v = At(s, i) << 16;
    if (i + 1 < s.size()) v |= At(s, i + 1) << 8;
    enc.push_back(kAlphabet[(v >> 18) & 63]);
    enc.push_back(kAlphabet[(v >> 12) & 63]);
    enc.push_back(i + 1 < s.size() ? kAlphabet[(v >> 6) & 63] : '=');
    enc.push_back('=');
  }
  // yaml.v3 cuts the text into lines of 70 and ends every line with a break once there is more than
  // one line's worth.
  constexpr std::size_t kLine = 70;
  if (enc.size() / kLine + 1 <= 1) return enc;
  std::string out;
  for (std::size_t k = 0; k < enc.size(); k += kLine) {
    out.append(enc, k, kLine);
    out.push_back('\n');
  }
  return out;
}

// A tag as it is written: the short form ("!!int", "!local") when its suffix can stand there, else
// the verbatim form ("!<tag:yaml.org,2002:>", "!<urn:x>").
std::string TagText(std::string_view tag) {
  auto plain_suffix = [](std::string_view suffix) {
    if (suffix.empty()) return false;
    for (char c : suffix) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-#;/?:@&=+$_.~*'()%").find(c) != std::string_view::npos;
      if (!ok) return false;
    }
    return true;
  };
  if (tag.starts_with("!!")) {
    if (plain_suffix(tag.substr(2))) return std::string(tag);
    return "!<tag:yaml.org,2002:" + std::string(tag.substr(2)) + ">";
  }
  if (tag.starts_with('!') && plain_suffix(tag.substr(1))) return std::string(tag);
  return "!<" + std::string(tag) + ">";
}

enum class Ctx { kRoot, kSeqItem, kMapKey, kMapValue };
enum class ScalarStyle { kPlain, kSingle, kDouble, kLiteral };

class Emitter {
 public:
  std::string Run(const Node& root) {
    EmitNode(root, Ctx::kRoot, false);
    WriteIndent();
    return std::move(out_);
  }

 private:
  void Put(char c) {
    out_.push_back(c);
    ++column_;
  }
  void PutBreak() {
    out_.push_back('\n');
    column_ = 0;
    indention_ = true;
  }
  // Writes bytes counting one column per character.
  void Write(std::string_view s) {
    out_.append(s);
    for (char c : s) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column_;
    }
  }
  void WriteIndicator(std::string_view ind, bool need_whitespace, bool is_whitespace, bool is_indention) {
    if (need_whitespace && !whitespace_) Put(' ');
    Write(ind);
    whitespace_ = is_whitespace;
    indention_ = indention_ && is_indention;
  }
  void WriteIndent() {
    const int indent = indent_ < 0 ? 0 : indent_;
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) PutBreak();
    while (column_ < indent) Put(' ');
    whitespace_ = true;
    indention_ = true;
  }
  void IncreaseIndent(bool flow, Ctx ctx) {
    indents_.push_back(indent_);
    if (indent_ < 0) {
      indent_ = flow ? kIndent : 0;
    } else if (ctx == Ctx::kSeqItem) {
      indent_ += 2;  // the first level inside a sequence item only steps over "- "
    } else {
      indent_ = kIndent * ((indent_ + kIndent) / kIndent);
    }
  }
  void PopIndent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  void EmitNode(const Node& n, Ctx ctx, bool simple_key) {
    switch (n.kind) {
      case Kind::kNull:
      case Kind::kScalar:
        EmitScalar(n, ctx, simple_key);
        return;
      case Kind::kSequence:
        WriteTag(CollectionTag(n));
        if (n.items.empty()) {
          WriteIndicator("[", true, true, false);
          WriteIndicator("]", false, false, false);
          return;
        }
        IncreaseIndent(false, ctx);
        for (const Node& item : n.items) {
          WriteIndent();
          WriteIndicator("-", true, false, true);
          EmitNode(item, Ctx::kSeqItem, false);
        }
        PopIndent();
        return;
      case Kind::kMapping:
        WriteTag(CollectionTag(n));
        if (n.entries.empty()) {
          WriteIndicator("{", true, true, false);
          WriteIndicator("}", false, false, false);
          return;
        }
        IncreaseIndent(false, ctx);
        for (const Entry& e : n.entries) {
          WriteIndent();
          if (IsSimpleKey(e.key)) {
            EmitNode(e.key, Ctx::kMapKey, true);
            WriteIndicator(":", false, false, false);
          } else {
            WriteIndicator("?", true, false, true);
            EmitNode(e.key, Ctx::kMapKey, false);
            WriteIndent();
            WriteIndicator(":", true, false, true);
          }
          EmitNode(e.value, Ctx::kMapValue, false);
        }
        PopIndent();
        return;
    }
  }

  // What is written for a scalar: its text, the tag to show, and the style asked for.
  struct Plan {
    std::string text;
    std::string tag;
    ScalarStyle style = ScalarStyle::kPlain;
  };

  static Plan StringPlan(std::string_view s) {
    Plan p;
    if (!base::ValidUTF8(s)) {
      p.tag = "!!binary";
      p.text = EncodeBase64Lines(s);
    } else {
      p.text = std::string(s);
      bool old_bool;
      const bool can_plain =
          ResolvePlain(s).type == Type::kString && !IsBase60Float(s) && !OldBool(s, old_bool);
      p.style = can_plain ? ScalarStyle::kPlain : ScalarStyle::kDouble;
    }
    if (p.text.find('\n') != std::string::npos) p.style = ScalarStyle::kLiteral;
    return p;
  }

  static Plan PlanFor(const Node& n) {
    if (n.kind == Kind::kNull) return Plan{"null", "", ScalarStyle::kPlain};
    // A !!binary value that is not UTF-8 cannot be base64 text; it is written as the bytes it holds.
    if (n.tag == "!!binary" && base::ValidUTF8(n.value)) {
      Plan p{n.value, "!!binary", ScalarStyle::kPlain};
      if (p.text.find('\n') != std::string::npos) p.style = ScalarStyle::kLiteral;
      if (p.text.empty()) p.style = ScalarStyle::kDouble;  // a tag alone reads as a null
      return p;
    }
    // A tag of the document's own (`!custom`), a standard one the text does not imply (`!!float
    // 1`), one outside the standard set (`!!set`) or one the text does not fit (`!!int abc`) is
    // kept, as yaml.v3 keeps it.
    if (n.tag.empty() || n.tag.rfind("!!", 0) == 0) {
      auto r = Resolve(n);
      if (r && (r->type == Type::kString || r->type == Type::kBinary)) return StringPlan(n.value);
      if (r && r->type == Type::kNull) return Plan{"null", "", ScalarStyle::kPlain};
      // A typed value whose plain text reads back as the same type (`!!int 1`) needs no tag.
      if (r && r->type == ResolvePlain(n.value).type) return Plan{n.value, "", ScalarStyle::kPlain};
    }
    // The tag gives the type, so the text needs no quotes of its own unless it is empty (a tag
    // alone reads as a null).
    Plan p = StringPlan(n.value);
    if (p.tag.empty()) {
      p.tag = n.tag;
      if (p.style == ScalarStyle::kDouble && !p.text.empty()) p.style = ScalarStyle::kPlain;
    }
    return p;
  }

  // The tag written before a collection: none for the standard tag of its kind.
  static std::string CollectionTag(const Node& n) {
    if (n.tag.empty() || n.tag == (n.kind == Kind::kSequence ? "!!seq" : "!!map")) return "";
    return n.tag;
  }

  void WriteTag(std::string_view tag) {
    if (tag.empty()) return;
    if (!whitespace_) Put(' ');
    Write(TagText(tag));
    whitespace_ = false;
    indention_ = false;
  }

  bool IsSimpleKey(const Node& key) const {
    if (key.kind == Kind::kSequence) return key.items.empty();
    if (key.kind == Kind::kMapping) return key.entries.empty();
    Plan p = PlanFor(key);
    if (Analyze(p.text).multiline) return false;
    return p.tag.size() + p.text.size() <= 128;
  }

  void EmitScalar(const Node& n, Ctx ctx, bool simple_key) {
    Plan p = PlanFor(n);
    const Analysis a = Analyze(p.text);
    ScalarStyle style = p.style;
    if (simple_key && a.multiline) style = ScalarStyle::kDouble;
    if (style == ScalarStyle::kPlain) {
      if (!a.block_plain_allowed) style = ScalarStyle::kSingle;
      if (p.text.empty() && simple_key) style = ScalarStyle::kSingle;
    }
    if (style == ScalarStyle::kSingle && !a.single_quoted_allowed) style = ScalarStyle::kDouble;
    // A block scalar that starts with a blank or a break needs an indentation indicator whose
    // meaning depends on the reader's notion of the parent indent; double quotes say the same
    // thing without that ambiguity.
    if (style == ScalarStyle::kLiteral && (!a.block_allowed || simple_key || a.leading_blank_or_break)) {
      style = ScalarStyle::kDouble;
    }
    WriteTag(p.tag);
    IncreaseIndent(true, ctx);
    switch (style) {
      case ScalarStyle::kPlain: WritePlain(p.text); break;
      case ScalarStyle::kSingle: WriteSingle(p.text); break;
      case ScalarStyle::kDouble: WriteDouble(p.text); break;
      case ScalarStyle::kLiteral: WriteLiteral(p.text); break;
    }
    PopIndent();
  }

  void WritePlain(std::string_view v) {
    if (!v.empty() && !whitespace_) Put(' ');
    Write(v);
    if (!v.empty()) whitespace_ = false;
    indention_ = false;
  }

  void WriteSingle(std::string_view v) {
    WriteIndicator("'", true, false, false);
    for (char c : v) {
      if (c == '\'') Put('\'');
      Write(std::string_view(&c, 1));
    }
    WriteIndicator("'", false, false, false);
  }

  void WriteDouble(std::string_view v) {
    WriteIndicator("\"", true, false, false);
    for (std::size_t i = 0; i < v.size();) {
      const unsigned char c = At(v, i);
      const std::size_t w = static_cast<std::size_t>(Width(c));
      const bool bom = c == 0xEF && At(v, i + 1) == 0xBB && At(v, i + 2) == 0xBF;
      if (!IsPrintable(v, i) || bom || c == '\n' || IsOtherBreak(v, i) || c == '"' || c == '\\') {
        std::uint32_t cp = w == 1 ? c : (c & (0x7F >> w));
        for (std::size_t k = 1; k < w; ++k) cp = (cp << 6) | (At(v, i + k) & 0x3F);
        i += w;
        Put('\\');
        // NEL and NBSP have the short escapes \N and \_, which some readers (yaml-cpp among them)
        // turn into a single Latin-1 byte; the \u form means the same to every reader.
        switch (cp) {
          case 0x00: Put('0'); break;
          case 0x07: Put('a'); break;
          case 0x08: Put('b'); break;
          case 0x09: Put('t'); break;
          case 0x0A: Put('n'); break;
          case 0x0B: Put('v'); break;
          case 0x0C: Put('f'); break;
          case 0x0D: Put('r'); break;
          case 0x1B: Put('e'); break;
          case 0x22: Put('"'); break;
          case 0x5C: Put('\\'); break;
          case 0x2028: Put('L'); break;
          case 0x2029: Put('P'); break;
          default: {
            int digits;
            if (cp <= 0xFF) {
              Put('x');
              digits = 2;
            } else if (cp <= 0xFFFF) {
              Put('u');
              digits = 4;
            } else {
              Put('U');
              digits = 8;
            }
            for (int k = (digits - 1) * 4; k >= 0; k -= 4) Put("0123456789ABCDEF"[(cp >> k) & 0x0F]);
          }
        }
        continue;
      }
      Write(v.substr(i, w));
      i += w;
    }
    WriteIndicator("\"", false, false, false);
  }

  void WriteLiteral(std::string_view v) {
    WriteIndicator("|", true, false, false);
    // Chomping: "-" without a final break, none with exactly one, "+" to keep several.
    std::size_t n = v.size();
    if (n == 0 || v[n - 1] != '\n') {
      WriteIndicator("-", false, false, false);
    } else if (n == 1 || v[n - 2] == '\n') {
      WriteIndicator("+", false, false, false);
    }
    PutBreak();
    whitespace_ = true;
    bool breaks = true;
    for (std::size_t i = 0; i < v.size();) {
      if (v[i] == '\n') {
        PutBreak();
        ++i;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        std::size_t w = static_cast<std::size_t>(Width(At(v, i)));
        Write(v.substr(i, w));
        i += w;
        indention_ = false;
        breaks = false;
      }
    }
  }

  std::string out_;
  int column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
  int indent_ = -1;
  std::vector<int> indents_;
};

}  // namespace

std::string Emit(const Node& node) { return Emitter().Run(node); }

}  // namespace korvane::yaml
