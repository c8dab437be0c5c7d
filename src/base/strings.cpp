/*
 * Trims, splits, searches and changes the case of UTF-8 text. Trimming finds a left edge and then
 * a right edge by asking a predicate about one decoded rune at a time, so a multi-byte character
 * is kept or dropped whole. Cut sets go through one membership type with a quick path for ASCII.
 * The trimming and splitting functions return views into the input, while the case functions build
 * new strings.
 */
#include "base/strings.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

#include <utf8proc.h>

namespace korvane::base {

namespace {

// A cut set: a bitmap when all of it is ASCII (the common case), else its text, scanned per rune.
class RuneSet {
 public:
  // Stops at the first non-ASCII byte and leaves the bitmap half filled; Has then ignores it and
  // reads the text. The set is kept as a view, so its text must outlive this object.
  explicit RuneSet(std::string_view set) : set_(set) {
    for (unsigned char c : set) {
      if (c >= 0x80) {
        ascii_ = false;
        return;
      }
      // The high bits pick the word and the low six the bit: 'A' is 65, so word 1, bit 1.
      bits_[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }

  bool Has(char32_t r) const {
    // The range test comes first because bits_ has two words, enough for runes below 0x80.
    if (ascii_) return r < 0x80 && (bits_[r >> 6] >> (r & 63) & 1);
    for (std::size_t i = 0; i < set_.size();) {
      DecodedRune d = DecodeRune(set_, i);
      if (d.rune == r) return true;
      i += d.width;
    }
    return false;
  }

 private:
  std::string_view set_;
  bool ascii_ = true;
  std::array<std::uint64_t, 2> bits_{};
};

std::size_t LeftEdge(std::string_view s, const auto& cut) {
  std::size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    if (!cut(d.rune)) break;
    i += d.width;
  }
  return i;
}

// The scan stops at `lo`: when LeftEdge has consumed the whole text, both edges equal s.size() and
// the caller gets an empty view.
std::size_t RightEdge(std::string_view s, std::size_t lo, const auto& cut) {
  std::size_t end = s.size();
  while (end > lo) {
    DecodedRune d = DecodeLastRune(s, end);
    if (!cut(d.rune)) break;
    end -= d.width;
  }
  return end;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char32_t r) { return IsSpace(r); };
  std::size_t lo = LeftEdge(s, space);
  std::size_t hi = RightEdge(s, lo, space);
  return s.substr(lo, hi - lo);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  RuneSet set(cutset);
  auto in = [&set](char32_t r) { return set.Has(r); };
  std::size_t lo = LeftEdge(s, in);
  std::size_t hi = RightEdge(s, lo, in);
  return s.substr(lo, hi - lo);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  RuneSet set(cutset);
  return s.substr(LeftEdge(s, [&set](char32_t r) { return set.Has(r); }));
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  RuneSet set(cutset);
  return s.substr(0, RightEdge(s, 0, [&set](char32_t r) { return set.Has(r); }));
}

bool ContainsAny(std::string_view s, std::string_view chars) {
  if (chars.empty()) return false;
  RuneSet set(chars);
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (set.Has(d.rune)) return true;
    i += d.width;
  }
  return false;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no field is open; otherwise this is where the current field began.
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator is handled apart because find would match it at `start` again and again,
  // and the loop below would not advance.
  if (sep.empty()) {
    for (std::size_t i = 0; i < s.size();) {
      std::size_t w = DecodeRune(s, i).width;
      out.push_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // The rest after the last separator is added even when empty: "a,b," gives "a", "b" and "".
  out.push_back(s.substr(start));
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= kRuneSelf) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ToLowerASCII(s);
  std::string out;
  // This size is a hint: a mapped rune can take more or fewer bytes than the original, so the loop
  // advances by the width read, not the width written.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    EncodeRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    i += d.width;
  }
  return out;
}

}  // namespace korvane::base
