#include <gtest/gtest.h>

#include <utf8proc.h>

#include <cmath>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "epistemic/epistemic.h"

namespace korvane::epistemic {
namespace {

TEST(Score, Cases) {
  std::string words4001;
  while (words4001.size() < 4001) words4001 += "word ";
  words4001.resize(4001);
  struct Case {
    std::string name, text;
    double want;
  } cases[] = {
      {"empty", "", 0},
      {"blanks", "   \t\n ", 0},
      {"two words", "hello world", 0},
      {"four bangs", "!!!!", 1},
      {"long plain text", words4001, 0.2},
      {"half symbols", "ab!!", 0.7},
      {"unicode letters and digits", "\xC3\xA9t\xC3\xA9 \xD9\xA3", 0},
      {"no-break space is white space", "a\xC2\xA0" "b", 0},
      {"invalid byte is a symbol", "ab\xFF" "c", 1.4 / 4},
      {"high-entropy token", "abcdefghijklmnopqrstuvwxyz0123456789ABCD", 0.5},
      {"repeated token", std::string(40, 'a'), 0},
      {"39-byte token", "abcdefghijklmnopqrstuvwxyz0123456789ABC", 0},
      {"high-entropy token last, no trailing space", "hi abcdefghijklmnopqrstuvwxyz0123456789ABCD", 0.5},
      {"high-entropy token between spaces", " \t abcdefghijklmnopqrstuvwxyz0123456789ABCD\n", 0.5},
      {"token split by a no-break space", "abcdefghijklmnopqrst\xC2\xA0uvwxyz0123456789ABCD", 0},
      {"only an invalid byte", "\xFF", 1},
  };
  for (const Case& c : cases) EXPECT_NEAR(Score(c.text), c.want, 1e-12) << c.name;
}

TEST(Score, BonusGivenOnce) {
  std::string tok = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  EXPECT_NEAR(Score(tok + " " + tok), 0.5, 1e-12);
}

TEST(ShannonEntropyBits, Values) {
  using internal::ShannonEntropyBits;
  EXPECT_EQ(ShannonEntropyBits(""), 0);
  EXPECT_EQ(ShannonEntropyBits("aaaa"), 0);
  EXPECT_NEAR(ShannonEntropyBits("ab"), 1, 1e-12);
  EXPECT_NEAR(ShannonEntropyBits("abcdefghijklmnopqrstuvwxyz0123456789ABCD"), std::log2(40.0), 1e-12);
  EXPECT_NEAR(ShannonEntropyBits("\xC3\xA9\xC3\xA9xx"), 1, 1e-12);  // counted per character
}

// The score as first written: one character at a time, every character classified alike.
double FormerScore(std::string_view text) {
  auto letter_or_digit = [](char32_t r) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
        return true;
      default:
        return false;
    }
  };
  std::size_t runes = 0, symbols = 0;
  bool blank = true;
  double entropy_bonus = 0;
  std::size_t token_start = std::string_view::npos;
  auto end_token = [&](std::size_t end) {
    if (entropy_bonus == 0 && end - token_start >= 40 &&
        internal::ShannonEntropyBits(text.substr(token_start, end - token_start)) >= 4.0) {
      entropy_bonus = 0.5;
    }
    token_start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, i);
    ++runes;
    if (base::IsSpace(d.rune)) {
      if (token_start != std::string_view::npos) end_token(i);
    } else {
      blank = false;
      if (token_start == std::string_view::npos) token_start = i;
      if (!letter_or_digit(d.rune)) ++symbols;
    }
    i += d.width;
  }
  if (token_start != std::string_view::npos) end_token(text.size());
  if (blank) return 0;
  const double symbol_ratio = static_cast<double>(symbols) / static_cast<double>(runes);
  const double s = (1.4 * symbol_ratio + entropy_bonus) + (runes > 4000 ? 0.2 : 0);
  return s > 1 ? 1 : s;
}

// Runs `check` once with the score kept to its SSE2 and plain code and once with its AVX2 code
// where the processor has it, so that both forms are held to the same answers; then leaves the
// AVX2 code on, as a program starts.
template <typename F>
void ForBothForms(F&& check) {
  for (const bool avx2 : {false, true}) {
    SCOPED_TRACE(internal::UseAvx2(avx2) ? "AVX2" : "SSE2");
    check();
  }
}

// Texts of every mix of ASCII letters, digits, symbols, white space (ASCII and not), non-ASCII
// characters, malformed bytes and long tokens, at every alignment: the score is exactly the
// former one's.
TEST(Score, SameAsTheFormerScore) {
  ForBothForms([] {
    static const std::vector<std::string_view> kPieces = {
        "a", "Z", "0", "9", "!", "~", "_", " ", "\t", "\n", "\v", "\f", "\r", "\x7f", std::string_view("\0", 1),
        "\xC3\xA9", "\xC2\xA0", "\xE2\x80\x83", "\xE3\x80\x80", "\xC2\x85", "\xE6\x97\xA5", "\xD9\xA3",
        "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xE2\x80", "word", "the team will run the report",
        "abcdefghijklmnopqrstuvwxyz0123456789ABCD", "abcdefghijklmnopqrstuvwxyz0123456789ABC",
        "QUFBQUJCQkNDQ0RERA==x1y2z3w4v5u6t7s8r9q0p", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")};
    std::mt19937 rng(41);
    for (int i = 0; i < 10000; ++i) {
      std::string text;
      const int parts = static_cast<int>(rng() % (i % 10 == 0 ? 2000 : 60));
      for (int k = 0; k < parts; ++k) text += kPieces[rng() % kPieces.size()];
      // A long token made of many pieces without white space, now and then.
      if (rng() % 4 == 0) {
        std::string tok;
        while (tok.size() < 40 + rng() % 40) tok.push_back(static_cast<char>('!' + rng() % 94));
        text.insert(rng() % (text.size() + 1), tok);
      }
      for (std::size_t skip = 0; skip < 3 && skip <= text.size(); ++skip) {
        const std::string_view t = std::string_view(text).substr(skip);
        ASSERT_EQ(Score(t), FormerScore(t)) << t;
      }
    }
    // Every character alone, and after sixteen ASCII letters, in every plane's first block: the
    // letters and digits of the table are those of the categories.
    for (char32_t c = 0; c < 0x20000; ++c) {
      if (c >= 0xD800 && c < 0xE000) continue;
      std::string one;
      base::EncodeRune(one, c);
      ASSERT_EQ(Score(one), FormerScore(one)) << static_cast<unsigned>(c);
      const std::string after = "abcdefghijklmnop" + one;
      ASSERT_EQ(Score(after), FormerScore(after)) << static_cast<unsigned>(c);
    }
  });
}

// The block loops tell letters, digits, white space and symbols apart by the bytes' values (with
// AVX2, by their halves): every ASCII byte at every place of two blocks, and all of them together
// at every offset, score as the former score does.
TEST(Score, EveryAsciiByteInBlocksSameAsTheFormerScore) {
  ForBothForms([] {
    for (int c = 0; c < 128; ++c) {
      for (const char filler : {'a', ' ', '!'}) {
        for (std::size_t at = 0; at < 64; ++at) {
          std::string text(64, filler);
          text[at] = static_cast<char>(c);
          ASSERT_EQ(Score(text), FormerScore(text)) << c << " at " << at;
        }
      }
    }
    std::string all;
    for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
    for (std::size_t skip = 0; skip < 32; ++skip) {
      const std::string text = std::string(skip, 'a') + all + all;
      ASSERT_EQ(Score(text), FormerScore(text)) << skip;
    }
  });
}

// Each text of `filler` repeated to one of `sizes` bytes, with one of `inserts` put in at each
// place of places(size), scores as the former score does.
template <typename Places>
void InsertsScoreAsTheFormer(std::initializer_list<std::size_t> sizes, std::initializer_list<const char*> fillers,
                             const std::vector<std::string>& inserts, Places&& places) {
  for (const std::size_t size : sizes) {
    for (const char* filler : fillers) {
      std::string base;
      while (base.size() < size) base += filler;
      base.resize(size);
      for (const std::string& insert : inserts) {
        for (const std::size_t at : places(size)) {
          std::string text = base;
          text.insert(at, insert);
          ASSERT_EQ(Score(text), FormerScore(text)) << size << " " << filler << " " << at << " " << insert;
        }
      }
    }
  }
}

// The block loops take 32 ASCII bytes at a time and 16 near the end: a weighed token, a symbol
// and a non-ASCII character at every place around those edges score as the former score does.
TEST(Score, BlockEdgesSameAsTheFormerScore) {
  ForBothForms([] {
    const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    InsertsScoreAsTheFormer({31u, 32u, 47u, 48u, 63u, 64u, 65u, 96u, 100u}, {"a", " ", "a b "},
                            {token, token + "!", "!", "\xC3\xA9", "\xC2\xA0", "\xFF", " ", "\t\t"},
                            [](std::size_t size) {
                              std::vector<std::size_t> all(size + 1);
                              for (std::size_t at = 0; at <= size; ++at) all[at] = at;
                              return all;
                            });
  });
}

// The symbols of runs of ASCII blocks are counted per byte lane and summed every 254 blocks of
// sixteen: long texts of symbols, tokens and non-ASCII characters at every place around those sums
// and around a change between ASCII and other bytes score as the former score does.
TEST(Score, LongAsciiRunsSameAsTheFormerScore) {
  ForBothForms([] {
    const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    InsertsScoreAsTheFormer({4063u, 4064u, 4065u, 8128u, 8129u, 12200u}, {"a", "a!b ", "!"},
                            {"", "!", token, " " + token + " ", "\xC3\xA9", "\xC2\xA0", "\xFF!"},
                            [](std::size_t size) {
                              std::vector<std::size_t> places;
                              for (std::size_t at : {0u, 15u, 16u, 31u, 32u, 4031u, 4047u, 4048u, 4063u, 4064u,
                                                     4080u, 8127u, 8128u}) {
                                if (at <= size) places.push_back(at);
                              }
                              return places;
                            });
  });
}

}  // namespace
}  // namespace korvane::epistemic
