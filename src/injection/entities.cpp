// HTML character-reference unescaping with the rules of the HTML5 tokenizer as Go's
// html.UnescapeString applies them (text content, not attribute values).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "injection/internal.h"

namespace korvane::injection::internal {

namespace {

struct Entity {
  const char* name;
  char32_t first;
  char32_t second;
};

constexpr Entity kEntities[] = {
#include "injection/html_entities.inc"
};

// The longest legacy name that is recognised without its ";" ("AElig", "middot", ...).
constexpr std::size_t kLongestWithoutSemicolon = 6;

const Entity* Lookup(std::string_view name) {
  const Entity* begin = std::begin(kEntities);
  const Entity* end = std::end(kEntities);
  const Entity* it = std::lower_bound(begin, end, name, [](const Entity& e, std::string_view n) {
    return std::string_view(e.name) < n;
  });
  if (it != end && std::string_view(it->name) == name) return it;
  return nullptr;
}

// Windows-1252 meanings of the C1 range, which numeric references in that range stand for.
constexpr char32_t kC1Replacement[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void Encode(std::string& out, std::int32_t x) {
  if (x < 0) {
    base::EncodeRune(out, base::kRuneError);
  } else {
    base::EncodeRune(out, static_cast<char32_t>(x));
  }
}

// Unescapes the reference that starts with the "&" at s[0]; returns the bytes consumed.
std::size_t UnescapeOne(std::string_view s, std::string& out) {
  std::size_t i = 1;
  if (s.size() <= 1) {
    out.push_back(s[0]);
    return 1;
  }
  if (s[i] == '#') {
    if (s.size() <= 3) {  // at least "&#." is needed
      out.push_back(s[0]);
      return 1;
    }
    ++i;
    bool hex = false;
    if (s[i] == 'x' || s[i] == 'X') {
      hex = true;
      ++i;
    }
    // The value wraps like a 32-bit signed integer, so an absurdly long reference decodes to
    // whatever its low bits say, as the reference tokenizer this follows does.
    std::uint32_t x = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      ++i;
      if (hex) {
        if (c >= '0' && c <= '9') {
          x = 16 * x + (c - '0');
          continue;
        }
        if (c >= 'a' && c <= 'f') {
          x = 16 * x + (c - 'a' + 10);
          continue;
        }
        if (c >= 'A' && c <= 'F') {
          x = 16 * x + (c - 'A' + 10);
          continue;
        }
      } else if (c >= '0' && c <= '9') {
        x = 10 * x + (c - '0');
        continue;
      }
      if (c != ';') --i;
      break;
    }
    if (i <= 3) {  // no digit
      out.push_back(s[0]);
      return 1;
    }
    auto v = static_cast<std::int32_t>(x);
    if (v >= 0x80 && v <= 0x9F) {
      v = static_cast<std::int32_t>(kC1Replacement[v - 0x80]);
    } else if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
      v = 0xFFFD;
    }
    Encode(out, v);
    return i;
  }
  // Named: take the longest run of letters and digits, with a closing ";" when there is one.
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    ++i;
    if (IsAlnum(c)) continue;
    if (c != ';') --i;
    break;
  }
  std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    if (const Entity* e = Lookup(name)) {
      base::EncodeRune(out, e->first);
      if (e->second != 0) base::EncodeRune(out, e->second);
      return i;
    }
    // A legacy reference written without ";" may be followed by more letters ("&ampx").
    std::size_t max_len = name.size() - 1;
    if (max_len > kLongestWithoutSemicolon) max_len = kLongestWithoutSemicolon;
    for (std::size_t j = max_len; j > 1; --j) {
      const Entity* e = Lookup(name.substr(0, j));
      if (e != nullptr && e->second == 0) {
        base::EncodeRune(out, e->first);
        return j + 1;
      }
    }
  }
  out.append(s.substr(0, i));
  return i;
}

}  // namespace

std::string unescapeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    pos = amp + UnescapeOne(text.substr(amp), out);
  }
  return out;
}

}  // namespace korvane::injection::internal
