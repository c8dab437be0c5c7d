/*
 * Turns an argument list into values stored in the callers' variables. Each definition records a
 * Flag in formal_ with a typed pointer; Parse then copies the arguments into args_ and calls
 * parseOne until it reports the end or an error. parseOne takes words off the front of args_,
 * looks the name up, has setValue convert the text by the pointer's type, and notes the name in
 * actual_. Errors pass through failf, which writes the line and the usage through out_. All flags
 * must be defined before Parse, since an unknown name is an error.
 */
#include "cmd/quellor/flags.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/format.h"

namespace korvane::cmd {
namespace {

// The cause texts of a value that does not take, as Go's flag package words them.
const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// Sets bit 0x20, which turns "X" (0x58) into "x" (0x78). Other characters may change too, but none
// that is not a letter lands in a to z, so comparing the result with letters is exact.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// underscoreOK reports whether every underscore of a base-0 literal stands between digits, or
// between the base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // Starting at "^" makes a leading underscore fail, because an underscore is accepted only right
  // after "0".
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" passes while "_1F" does not.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // A second underscore in a row finds "_" here instead of "0", which is how "1__0" fails.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "12_", is still pending when the loop ends.
  return saw != '_';
}

// kSyntax and kRange blame the text, while kBase and kBitSize blame the arguments the caller
// passed. ParseInt turns each group into a different kind of error.
enum class NumFault { kNone, kSyntax, kRange, kBase, kBitSize };

// parseUint is strconv.ParseUint without the error value (0 for `bit_size` means 64).
NumFault parseUint(std::string_view s, int base, int bit_size, std::uint64_t& n) {
  n = 0;
  if (s.empty()) return NumFault::kSyntax;
  const bool base0 = base == 0;
  // Keeps the prefix, which is cut from `s` below, because underscoreOK needs it to accept an
  // underscore right after it.
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // Three characters are required so that a bare "0x" is not taken as a prefix. It drops to
      // the octal branch, where "x" is digit 33 and fails as syntax. A plain "0" also goes there,
      // leaves no digits and yields 0.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return NumFault::kBase;
  }
  if (bit_size == 0) bit_size = 64;
  if (bit_size < 0 || bit_size > 64) return NumFault::kBitSize;
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, whose product with 10 would be 18446744073709551620, just past the
  // maximum of 18446744073709551615.
  const std::uint64_t cutoff = UINT64_MAX / static_cast<std::uint64_t>(base) + 1;
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart. For 8 bits the
  // result is 255.
  const std::uint64_t max_val =
      bit_size == 64 ? UINT64_MAX : (std::uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  for (char c : s) {
    int d;
    // Underscores are skipped here and their placement is judged once after the loop. With an
    // explicit base they drop through to the syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return NumFault::kSyntax;
    }
    // Letters reach 35 whatever the base, so this test rejects both "8" in base 8 and "g" in base
    // 16.
    if (d >= base) return NumFault::kSyntax;
    if (n >= cutoff) {
      n = max_val;
      return NumFault::kRange;
    }
    n *= static_cast<std::uint64_t>(base);
    const std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
    // The product fits thanks to the cutoff, but adding the digit can still wrap. For
    // 18446744073709551616 the product is 18446744073709551610, and adding 6 wraps to 0, which is
    // below n.
    if (n1 < n || n1 > max_val) {
      n = max_val;
      return NumFault::kRange;
    }
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return NumFault::kSyntax;
  return NumFault::kNone;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// The usage's type word for a flag and its usage with a `name` in back quotes unquoted (Go's
// UnquoteUsage).
std::pair<std::string, std::string> unquoteUsage(const FlagSet::Flag& flag) {
  const std::string& usage = flag.usage;
  const std::size_t open = usage.find('`');
  // Both quotes must be present. "read `path` for input" gives the word "path" and the text "read
  // path for input"; a single back quote is left in the text and the type word is used.
  if (open != std::string::npos) {
    const std::size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  struct TypeWord {
    const char* operator()(std::string*) const { return "string"; }
    // A switch takes no separate value, so the empty word makes DefaultsText print the name alone.
    const char* operator()(bool*) const { return ""; }
    const char* operator()(base::Duration*) const { return "duration"; }
    const char* operator()(std::int64_t*) const { return "int"; }
  };
  return {std::visit(TypeWord{}, flag.target), usage};
}

// Whether `def` is the text of the flag type's zero value, which the usage does not print.
bool isZeroDefault(const FlagSet::Flag& flag) {
  struct ZeroText {
    const char* operator()(std::string*) const { return ""; }
    const char* operator()(bool*) const { return "false"; }
    const char* operator()(base::Duration*) const { return "0s"; }
    const char* operator()(std::int64_t*) const { return "0"; }
  };
  // The comparison is between texts, by type: "0" is a zero default for an integer but a real one
  // for a string.
  return flag.def_value == std::visit(ZeroText{}, flag.target);
}

// Stores `value` into the flag's variable; the error is the cause text of Go's flag package.
base::Status setValue(const FlagSet::Flag& flag, const std::string& value) {
  struct Setter {
    // Refers to the caller's string, which is sound because the Setter lives only for the visit
    // below. On a failed conversion the flag's variable keeps its former value.
    const std::string& value;
    base::Status operator()(std::string* p) const {
      *p = value;
      return {};
    }
    base::Status operator()(bool* p) const {
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
          value == "True") {
        *p = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                 value == "FALSE" || value == "False") {
        *p = false;
      } else {
        return base::Fail(kParseError);
      }
      return {};
    }
    base::Status operator()(base::Duration* p) const {
      base::Result<base::Duration> d = base::ParseDuration(value);
      if (!d) return base::Fail(kParseError);
      *p = *d;
      return {};
    }
    base::Status operator()(std::int64_t* p) const {
      // Base 0 lets users write prefixes and underscores: "0x10" stores 16 and "017" stores 15.
      base::Result<std::int64_t> n = ParseInt(value, 0, 64);
      // ParseInt wraps its cause, so base::Is looks through the longer message to tell a range
      // fault from any other.
      if (!n) return base::Fail(base::Is(n.error(), ErrRange) ? kRangeError : kParseError);
      *p = *n;
      return {};
    }
  };
  return std::visit(Setter{value}, flag.target);
}

void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

base::Result<std::int64_t> ParseInt(std::string_view text, int base, int bit_size) {
  // Quotes `text` and not the shortened `s`, so the message shows the sign as it was typed.
  auto fail = [&](const base::Error& cause) {
    return base::Fail(
        base::Errorf("strconv.ParseInt: parsing %s: %w", base::Quote(text), cause));
  };
  if (text.empty()) return fail(ErrSyntax);
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  switch (parseUint(s, base, bit_size, un)) {
    case NumFault::kNone:
    // parseUint has set `un` to its largest value by then. For 8 bits that is 255, beyond the
    // signed limit of 128 for either sign, so the checks below return ErrRange.
    case NumFault::kRange:  // the signed bound below decides
      break;
    case NumFault::kSyntax:
      return fail(ErrSyntax);
    case NumFault::kBase:
      return fail(base::Error(base::Sprintf("invalid base %d", base)));
    case NumFault::kBitSize:
      return fail(base::Error(base::Sprintf("invalid bit size %d", bit_size)));
  }
  // parseUint replaced 0 only in its own copy, and the shift below needs the real width.
  if (bit_size == 0) bit_size = 64;
  // The negative side reaches one further than the positive. With 8 bits the cutoff is 128, so
  // "128" fails and "-128" passes.
  const std::uint64_t cutoff = std::uint64_t{1} << (bit_size - 1);
  if (!neg && un >= cutoff) return fail(ErrRange);
  if (neg && un > cutoff) return fail(ErrRange);
  // Subtracting while unsigned avoids signed overflow for the lowest value, whose magnitude of
  // 2^63 has no positive std::int64_t.
  return neg ? static_cast<std::int64_t>(0 - un) : static_cast<std::int64_t>(un);
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), out_(writeStderr) {}

void FlagSet::define(Flag flag) {
  // Such names could never be matched, since parseOne strips the dashes and cuts the name at the
  // first "=".
  if (flag.name.empty() || flag.name[0] == '-' || flag.name.find('=') != std::string::npos) {
    std::fprintf(stderr, "flag %s: bad flag name \"%s\"\n", name_.c_str(), flag.name.c_str());
    std::abort();
  }
  if (formal_.contains(flag.name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), flag.name.c_str());
    std::abort();
  }
  // The key needs its own copy because the flag, with its name, is moved into the same map entry.
  std::string key = flag.name;
  formal_.emplace(std::move(key), std::move(flag));
}

void FlagSet::String(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  // Moves `def` away, so the store into `*p` has to come first.
  define(Flag{std::move(name), std::move(usage), std::move(def), false, p});
}

void FlagSet::Bool(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  define(Flag{std::move(name), std::move(usage), boolText(def), false, p});
}

void FlagSet::Duration(base::Duration* p, std::string name, base::Duration def,
                       std::string usage) {
  *p = def;
  define(Flag{std::move(name), std::move(usage), def.String(), false, p});
}

void FlagSet::Int(std::int64_t* p, std::string name, std::int64_t def, std::string usage) {
  *p = def;
  define(Flag{std::move(name), std::move(usage), std::to_string(def), false, p});
}

// Affects only the printed list. The text stays in def_value and is still readable through Lookup.
void FlagSet::HideDefault(std::string_view name) {
  auto it = formal_.find(name);
  if (it != formal_.end()) it->second.hide_default = true;
}

void FlagSet::SetOutput(Output out) {
  if (out) {
    out_ = std::move(out);
  } else {
    // failf and usage call out_ without testing it, and calling an empty std::function throws, so
    // a function that does nothing takes its place.
    out_ = [](std::string_view) {};
  }
}

void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

// actual_ is filled only after a value was stored, and Parse does not clear it, so names from an
// earlier Parse on the same set still count.
bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

// The pointer stays good when more flags are defined, because std::map does not move its entries.
const FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    // Marks where this flag's entry begins, so the width test below measures it alone: "  -v" is 4
    // wide and stays on one line, "  -on" is 5 and breaks.
    const std::size_t start = out.size();
    out += "  -";
    out += name;
    auto [type_word, usage] = unquoteUsage(flag);
    if (!type_word.empty()) {
      out += ' ';
      out += type_word;
    }
    // A one-letter switch keeps its usage on the same line; four blanks before the tab align
    // the rest for both 4- and 8-column tab stops.
    out += out.size() - start <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      out += c;
      // Continuation lines of a usage text get the same indent as its first line.
      if (c == '\n') out += "    \t";
    }
    if (!flag.hide_default && !isZeroDefault(flag)) {
      if (std::holds_alternative<std::string*>(flag.target)) {
        out += " (default " + base::Quote(flag.def_value) + ")";
      } else {
        out += " (default " + flag.def_value + ")";
      }
    }
    out += '\n';
  }
  return out;
}

std::string FlagSet::UsageText() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  out += DefaultsText();
  return out;
}

void FlagSet::PrintDefaults() { out_(DefaultsText()); }

void FlagSet::usage() {
  if (usage_) {
    usage_();
  } else {
    out_(UsageText());
  }
}

base::Error FlagSet::failf(std::string message) {
  out_(message + "\n");
  usage();
  return base::Error(std::move(message));
}

// Every word is removed from args_ as it is used, so whatever remains at the end is what Args
// returns.
base::Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, because erasing the front of args_ below would invalidate a reference to it.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // After two dashes are stripped from "---x" the name is "-x", which is refused here before the
  // word is removed from args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Fail(failf("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The name cannot begin with "=", so the search starts at its second byte.
  if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the set has no such flag, so a set may define its own "h" or "help". A
    // value, as in "-help=1", is ignored.
    if (name == "help" || name == "h") {
      usage();
      return base::Fail(ErrHelp);
    }
    return base::Fail(failf("flag provided but not defined: -" + name));
  }
  const Flag& flag = it->second;
  if (std::holds_alternative<bool*>(flag.target)) {
    // A switch never takes the next argument: "-b false" is -b followed by a word.
    if (!has_value) value = "true";
    if (base::Status st = setValue(flag, value); !st) {
      return base::Fail(failf(base::Sprintf("invalid boolean value %q for -%s: %s", value, name,
                                            st.error().message())));
    }
  } else {
    // has_value, not the text, decides whether to read on: "-s=" is complete with an empty value
    // and leaves the next word alone. Otherwise the next word is taken even if it looks like a
    // flag, so "-s -b" stores "-b".
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return base::Fail(failf("flag needs an argument: -" + name));
    if (base::Status st = setValue(flag, value); !st) {
      return base::Fail(failf(base::Sprintf("invalid value %q for flag -%s: %s", value, name,
                                            st.error().message())));
    }
  }
  // Comes after the conversion, so a flag whose value was refused does not count as set.
  actual_.insert(name);
  return true;
}

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  for (;;) {
    // Three outcomes: true means a flag was consumed and the loop goes on, false means the flags
    // have ended, and an error stops the parse. Flags stored before the error keep their new
    // values.
    base::Result<bool> seen = parseOne();
    if (seen && *seen) continue;
    if (seen) return {};
    if (handling_ == ErrorHandling::kExitOnError) {
      std::exit(base::Is(seen.error(), ErrHelp) ? 0 : 2);
    }
    return base::Fail(seen.error());
  }
}

}  // namespace korvane::cmd
