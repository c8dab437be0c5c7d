#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "detect/detect.h"
#include "detect/regex.h"

namespace korvane::detect {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Hit {
  std::string cls, value;
  bool operator==(const Hit&) const = default;
};
void PrintTo(const Hit& h, std::ostream* os) { *os << h.cls << "=" << h.value; }

std::vector<Hit> Hits(std::string_view text) {
  std::vector<Hit> out;
  for (const Match& m : Scan(text)) {
    EXPECT_EQ(text.substr(m.Start, m.End - m.Start), m.Value);
    out.push_back({m.Class, m.Value});
  }
  return out;
}

TEST(Scan, Detectors) {
  struct Case {
    std::string text;
    std::vector<Hit> want;
  } cases[] = {
      {"ssn 123-45-6789 here", {{"pii.ssn", "123-45-6789"}}},
      {"ssn 123-45-67890 here", {}},
      {"card 4111 1111 1111 1111.", {{"pii.credit_card", "4111 1111 1111 1111"}}},
      {"card 4111-1111-1111-1111.", {{"pii.credit_card", "4111-1111-1111-1111"}}},
      {"card 4111 1111 1111 1112.", {}},
      {"card 4111111111111111 ok", {{"pii.credit_card", "4111111111111111"}}},
      {"short 123456789007", {}},  // 12 digits
      {"password = \"hunter2\"", {{"pii.credential", "hunter2"}}},
      {"API_KEY: sk_live_abc123, next", {{"pii.credential", "sk_live_abc123"}}},
      {"run tool --api-key abc123def", {{"pii.credential", "abc123def"}}},
      {"cli --token 'tok-1' | tee", {{"pii.credential", "tok-1"}}},
      {"field IBAN and iban and Iban", {{"pii.financial_account", "IBAN"}, {"pii.financial_account", "iban"},
                                        {"pii.financial_account", "Iban"}}},
      {"the MRN is", {{"pii.health_record", "MRN"}}},
      {"routing_number patient_id", {{"pii.financial_account", "routing_number"}, {"pii.health_record", "patient_id"}}},
      {"call +1 555-123-4567 now", {{"pii.phone", "+1 555-123-4567"}}},
      {"plain words only", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Hits(c.text), c.want) << c.text;
}

TEST(Scan, SortedByStartWithOverlapsKept) {
  // A 16-digit card number also reads as a phone number ("1111 1111 1111" tail); both hits stay,
  // ordered by where they begin.
  std::vector<Match> m = Scan("mail jo@example.com or 555-123-4567");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Class, "pii.email");
  EXPECT_EQ(m[0].Start, 5);
  EXPECT_EQ(m[1].Class, "pii.phone");
  // A credential value that is an e-mail address is reported by both detectors.
  std::vector<Match> both = Scan("password=jo@example.com");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Start, both[1].Start);
  EXPECT_EQ(both[0].Class, "pii.email");  // table order on equal starts
  EXPECT_EQ(both[1].Class, "pii.credential");
}

TEST(Classes, DistinctAndSorted) {
  EXPECT_THAT(Classes("mail jo@example.com or 555-123-4567"), ElementsAre("pii.email", "pii.phone"));
  EXPECT_THAT(Classes("a@example.com b@example.org"), ElementsAre("pii.email"));
  EXPECT_THAT(Classes(""), IsEmpty());
  EXPECT_THAT(Classes("nothing to see"), IsEmpty());
}

TEST(LuhnValid, Checksum) {
  using internal::LuhnValid;
  EXPECT_TRUE(LuhnValid("4111111111111111"));
  EXPECT_TRUE(LuhnValid("4111-1111 1111x1111"));  // non-digits ignored
  EXPECT_FALSE(LuhnValid("4111111111111112"));
  EXPECT_FALSE(LuhnValid("123456789007"));          // 12 digits, Luhn-valid
  EXPECT_TRUE(LuhnValid("4222222222222"));          // 13 digits
  EXPECT_FALSE(LuhnValid("41111111111111111111"));  // 20 digits
}

TEST(Scan, AnyBytes) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += " 123-45-6789 \xFF\xFE";
  EXPECT_THAT(Classes(bytes), ElementsAre("pii.ssn"));
}

}  // namespace
}  // namespace korvane::detect

namespace korvane::detect {
namespace {

// The former scan: every detector searched over the whole text (its combined pre-filter only ever
// skipped detectors that had no match). The table is the detectors' own, in their order.
std::vector<Match> FormerScan(std::string_view text) {
  struct Detector {
    const char* cls;
    const char* pattern;
    bool luhn;
    int group;
  };
  static const Detector kTable[] = {
      {"pii.ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", false, 0},
      {"pii.email", R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)", false, 0},
      {"pii.credit_card", R"(\b(?:\d[ -]?){12,18}\d\b)", true, 0},
      {"pii.phone", R"((?:\+?\d{1,2}[ .\-])?\(?\d{3}\)?[ .\-]\d{3}[ .\-]\d{4}\b)", false, 0},
      {"pii.financial_account",
       R"((?i)\b(?:account_id|from_account_id|to_account_id|account_number|wallet_address|routing_number|iban)\b)",
       false, 0},
      {"pii.health_record", R"((?i)\b(?:patient_id|medical_record_number|mrn|allergies|medications)\b)", false, 0},
      {"pii.credential",
       R"((?i)\b(?:password|passwd|api_key|apikey|access_token|private_key|secret_key|cvv|security_code|two_factor)\b["']?\s*[:=]\s*["']?([^"'\s,;)\]}]+))",
       false, 1},
      {"pii.credential",
       R"((?i)--(?:password|passwd|api[-_]key|access[-_]token|secret[-_]key|token)\s+["']?([^"'\s;|&]+))",
       false, 1},
  };
  static const std::vector<std::unique_ptr<RE2>> res = [] {
    std::vector<std::unique_ptr<RE2>> out;
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(32 << 20);
    for (const Detector& d : kTable) out.push_back(std::make_unique<RE2>(d.pattern, o));
    return out;
  }();
  std::vector<Match> out;
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    const Detector& d = kTable[i];
    ForEachMatch(*res[i], text, -1, d.group + 1, [&](const re2::StringPiece* g) {
      const re2::StringPiece& hit = g[d.group];
      if (hit.data() == nullptr) return true;
      std::string_view value(hit.data(), hit.size());
      if (d.luhn && !internal::LuhnValid(value)) return true;
      int start = static_cast<int>(hit.data() - text.data());
      out.push_back(Match{d.cls, start, start + static_cast<int>(hit.size()), std::string(value)});
      return true;
    });
  }
  std::stable_sort(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.Start < b.Start; });
  return out;
}

// Runs `check` once with the scan kept to its SSE2 and plain code and once with its AVX2 code where
// the processor has it, so that both forms are held to the same answers; then leaves the AVX2 code
// on, as a program starts.
template <typename F>
void ForBothForms(F&& check) {
  for (const bool avx2 : {false, true}) {
    SCOPED_TRACE(internal::UseAvx2(avx2) ? "AVX2" : "SSE2");
    check();
  }
}

// Number-heavy, mixed and ordinary texts, and mutations of them: the scan finds exactly what the
// former scan found.
TEST(Scan, SameHitsAsTheFormerScan) {
  ForBothForms([] {
    std::mt19937 rng(30);
    static const char* kPieces[] = {
        "123-45-6789", "4111 1111 1111 1111", "4111-1111-1111-1111", "4111111111111111", "(555) 123-4567",
        "+1 555.123.4567", "555-123-4567", "a@b.co", "bob.smith@example.com", "password: hunter2",
        "--api-key abc", "account_id", "MRN", "2024-01-15", "v1.2.3", "x", "a1", "1a", " ", "-", ".", "(",
        ")", "+", "0", "9", "12", "123", "1234", "\n", "\xc3\xa9", "page 12 of 30", "id_123-45-6789x"};
    const char kNumeric[] = "0123456789 -.()+";
    for (int i = 0; i < 10000; ++i) {
      std::string text;
      const int mode = i % 3;
      const int parts = 1 + static_cast<int>(rng() % 40);
      for (int k = 0; k < parts; ++k) {
        if (mode == 0) {
          text += kPieces[rng() % std::size(kPieces)];
        } else if (mode == 1) {
          text.push_back(kNumeric[rng() % (sizeof kNumeric - 1)]);
          if (rng() % 8 == 0) text += kPieces[rng() % std::size(kPieces)];
        } else {
          text += kPieces[rng() % std::size(kPieces)];
          text += rng() % 2 ? " " : "";
        }
      }
      // A few point mutations.
      for (int m = static_cast<int>(rng() % 3); m > 0 && !text.empty(); --m) {
        text[rng() % text.size()] = static_cast<char>(rng() % 2 ? kNumeric[rng() % (sizeof kNumeric - 1)] : rng() & 0xff);
      }
      ASSERT_EQ(Scan(text), FormerScan(text)) << text;
    }
    // Long number-like texts, where the search is split into runs.
    for (int i = 0; i < 4; ++i) {
      std::string text(1 << 16, '0');
      for (char& c : text) c = kNumeric[rng() % (i < 2 ? 12 : sizeof kNumeric - 1)];
      ASSERT_EQ(Scan(text), FormerScan(text));
    }
  });
}

// Texts built from every field name and flag of the expressions, e-mail shapes and the bytes
// around them, in any letter case and with the two non-ASCII characters that match "s" and "k"
// where case does not count: the scan, which searches these detectors only where a name or an
// "@" stands, finds exactly what the former scan found.
TEST(Scan, NamesAndAddressesAsTheFormerScan) {
  ForBothForms([] {
    static const std::vector<std::string_view> kNames = {
        "account_id", "from_account_id", "to_account_id", "account_number", "wallet_address", "routing_number",
        "iban", "patient_id", "medical_record_number", "mrn", "allergies", "medications", "password", "passwd",
        "api_key", "apikey", "access_token", "private_key", "secret_key", "cvv", "security_code", "two_factor",
        "--password", "--passwd", "--api-key", "--api_key", "--access-token", "--access_token", "--secret-key",
        "--secret_key", "--token", "---token", "account", "_id", "ib", "pass", "api", "token", "key", "to",
        "the", "team", "will", "run", "form", "second", "page", "medic", "secretary", "accounting", "twofold",
        "allergy", "ibanx", "mrna", "cvvs", "routine", "wall", "privately", "pat"};
    static const std::vector<std::string_view> kGlue = {
        " ",  "",  "_", "-", "--", "=", ":", " = ", ": ", "\"", "'", "\t", "\n", ",", ";", ")", "]", "}", "|",
        "&",  ".", "@", "@@", "a@b.co", "x.y+z@mail.example.org", "@example.com", "bob@", "a@b", "a@b.c",
        "9", "x", "\xc3\xa9", "\xC5\xBF", "\xE2\x84\xAA", "\x7f", "\xFF", "hunter2", "sk_live_1"};
    std::mt19937 rng(31);
    auto cased = [&](std::string_view w) {
      std::string out(w);
      switch (rng() % 4) {
        case 0: break;
        case 1: for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); break;
        default:
          for (char& c : out) {
            if (rng() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          }
      }
      // Now and then a letter that folds to "s" or "k" in place of one.
      if (rng() % 16 == 0) {
        for (std::size_t k = 0; k < out.size(); ++k) {
          if (out[k] == 's' || out[k] == 'S') return out.substr(0, k) + "\xC5\xBF" + out.substr(k + 1);
          if (out[k] == 'k' || out[k] == 'K') return out.substr(0, k) + "\xE2\x84\xAA" + out.substr(k + 1);
        }
      }
      return out;
    };
    for (int i = 0; i < 10000; ++i) {
      std::string text;
      const int parts = 1 + static_cast<int>(rng() % 30);
      for (int k = 0; k < parts; ++k) {
        text += cased(kNames[rng() % kNames.size()]);
        text += kGlue[rng() % kGlue.size()];
        if (rng() % 3 == 0) text += kGlue[rng() % kGlue.size()];
      }
      ASSERT_EQ(Scan(text), FormerScan(text)) << text;
    }
    // Long texts: ordinary words with names, flags and addresses between them, and runs of "@".
    for (int i = 0; i < 6; ++i) {
      std::string text;
      while (text.size() < (1u << 16)) {
        text += i % 2 ? cased(kNames[rng() % kNames.size()]) : std::string(kNames[kNames.size() - 1 - rng() % 4]);
        text += kGlue[rng() % kGlue.size()];
      }
      ASSERT_EQ(Scan(text), FormerScan(text));
    }
    ASSERT_EQ(Scan(std::string(1 << 16, '@')), FormerScan(std::string(1 << 16, '@')));
    std::string at_runs;
    while (at_runs.size() < (1u << 16)) at_runs += "a.b@c.de@";
    ASSERT_EQ(Scan(at_runs), FormerScan(at_runs));
  });
}

// The word starts are found sixty-four bytes at a time, then sixteen, then one by one, in chunks
// of 4096; with AVX2 the places that may begin a name, the digits and the "--" are found thirty-two
// at a time up to a few bytes before the end, and the rest as before. A name, flag, number or
// address at every place around those edges, after and before bytes of every kind (a word byte, a
// blank, "_", a non-ASCII character), is found as the former scan finds it, and so is a byte that
// the AVX2 filter takes for "_".
TEST(Scan, NamesAtBlockEdgesAsTheFormerScan) {
  ForBothForms([] {
    auto fill = [](std::string_view unit, std::size_t size) {
      std::string out;
      while (out.size() < size) out += unit;
      out.resize(size);
      return out;
    };
    for (std::string_view filler : {"a", " ", "_", "\xc3\xa9", "x y"}) {
      for (std::string_view name :
           {"password: hunter2", "IBAN", "mrn", "--token x", "ib", "Two_Factor=1", "to_account_id", "to\x7f" "account_id",
            "555-123-4567", "4111 1111 1111 1111", "a@b.co"}) {
        for (std::size_t at : {0u, 1u, 2u, 14u, 15u, 16u, 17u, 30u, 31u, 32u, 33u, 34u, 46u, 47u, 48u, 49u, 61u, 62u,
                               63u, 64u, 65u, 66u, 95u, 96u, 97u, 126u, 127u, 128u, 129u, 4062u, 4063u, 4094u, 4095u,
                               4096u, 4097u}) {
          for (std::size_t tail : {0u, 1u, 2u, 3u, 70u}) {
            const std::string text = fill(filler, at) + std::string(name) + fill(filler, tail);
            ASSERT_EQ(Scan(text), FormerScan(text)) << text;
          }
        }
      }
    }
  });
}

}  // namespace
}  // namespace korvane::detect

namespace korvane::detect {
namespace {

// With AVX2 the pass that looks for the names also takes the flags and tells whether the text
// holds an "@", a byte outside ASCII or a digit, which decides whether addresses and numbers are
// looked for and whether the names are compared as bytes; its last thirty-three bytes or fewer go
// through a copy followed by zero bytes. One such byte, a number, or a name that matches only
// through a character that folds to "s" or "k", at every place of texts of many lengths (around
// that copy and the pass's chunks of 4096) is found as the former scan finds it.
TEST(Scan, OneOddByteAnywhereAsTheFormerScan) {
  ForBothForms([] {
    const std::string filler = "--token x password: hunter2 a.b ";
    for (std::string_view odd : {"@", "a@b.co", "\xc3\xa9", "\xFF", "\xC5\xBF", "\xE2\x84\xAA",
                                 "--to\xE2\x84\xAA" "en abc", "pa\xC5\xBF\xC5\xBFword=1", "7", "123-45-6789"}) {
      std::vector<std::size_t> sizes;
      for (std::size_t s = 0; s <= 70; ++s) sizes.push_back(s);  // every length modulo 32 past 34
      for (std::size_t s : {4096u, 4129u, 4130u}) sizes.push_back(s);
      for (const std::size_t size : sizes) {
        std::string base;
        while (base.size() < size) base += filler;
        base.resize(size);
        std::vector<std::size_t> places;
        for (std::size_t at = 0; at <= size; ++at) {
          if (at < 4 || size - at < 40 || (at > 4056 && at < 4136)) places.push_back(at);
        }
        for (const std::size_t at : places) {
          std::string text = base;
          text.insert(at, odd);
          ASSERT_EQ(Scan(text), FormerScan(text)) << text;
        }
      }
    }
  });
}

}  // namespace
}  // namespace korvane::detect
