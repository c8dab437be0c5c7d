#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/detect.h"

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
