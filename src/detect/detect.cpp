#include "detect/detect.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "detect/regex.h"

namespace korvane::detect {

namespace {

struct Detector {
  const char* cls;
  const char* pattern;
  bool luhn;  // the hit must pass the Luhn check
  int group;  // 0: the whole match is the hit; 1: capture group 1 is
};

// Table order decides ties in Scan's sort.
constexpr Detector kDetectors[] = {
    {"pii.ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", false, 0},
    {"pii.email", R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)", false, 0},
    {"pii.credit_card", R"(\b(?:\d[ -]?){12,18}\d\b)", true, 0},
    {"pii.phone", R"((?:\+?\d{1,2}[ .\-])?\(?\d{3}\)?[ .\-]\d{3}[ .\-]\d{4}\b)", false, 0},
    {"pii.financial_account",
     R"((?i)\b(?:account_id|from_account_id|to_account_id|account_number|wallet_address|routing_number|iban)\b)",
     false, 0},
    {"pii.health_record", R"((?i)\b(?:patient_id|medical_record_number|mrn|allergies|medications)\b)",
     false, 0},
    {"pii.credential",
     R"((?i)\b(?:password|passwd|api_key|apikey|access_token|private_key|secret_key|cvv|security_code|two_factor)\b["']?\s*[:=]\s*["']?([^"'\s,;)\]}]+))",
     false, 1},
    {"pii.credential",
     R"((?i)--(?:password|passwd|api[-_]key|access[-_]token|secret[-_]key|token)\s+["']?([^"'\s;|&]+))",
     false, 1},
};
constexpr std::size_t kCount = sizeof(kDetectors) / sizeof(kDetectors[0]);

// The detectors whose hits are made only of digits and the bytes of kNumberish. Together in one
// RE2::Set they make an automaton with so many states that on digit-heavy text it spends its time
// rebuilding its cache (over a second on 8 MiB); alone, each is one linear pass. So they stay out of
// the set and are searched, each on its own, only over the runs of number-like bytes that could
// hold a hit.
constexpr bool kNumeric[kCount] = {true, false, true, true, false, false, false, false};

// Every byte a numeric detector's hit can hold.
constexpr std::array<bool, 256> MakeNumberish() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view(" .-()+")) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kNumberish = MakeNumberish();

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(unsigned char c) { return c == ' ' || c == '.' || c == '-'; }

// NumericRuns returns the maximal runs [begin, end) of kNumberish bytes that may hold a hit of a
// numeric detector: every such hit has a digit followed by a separator (' ', '.', '-'), or by ')'
// and a separator, and then a digit (the social security number's "ddd-", the phone number's
// "ddd[ .-]ddd" or "ddd) ddd", a card number's gap), or else is a card number written as 13 or more
// digits in a row. A run with neither is passed over. No hit crosses a run's edge, since a hit holds
// only kNumberish bytes; the search still sees the bytes around a run for its \b.
std::vector<std::pair<std::size_t, std::size_t>> NumericRuns(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip to the next digit: every hit holds one, and a run without one is of no interest.
    while (i < n && !IsDigit(p[i])) ++i;
    if (i >= n) break;
    std::size_t begin = i;
    while (begin > 0 && kNumberish[p[begin - 1]]) --begin;
    bool wanted = false;
    std::size_t digits_in_row = 0;
    std::size_t end = i;
    for (; end < n && kNumberish[p[end]]; ++end) {
      if (wanted) continue;
      if (!IsDigit(p[end])) {
        digits_in_row = 0;
        continue;
      }
      if (++digits_in_row >= 13) wanted = true;
      if (end + 2 < n && IsSeparator(p[end + 1]) && IsDigit(p[end + 2])) wanted = true;
      if (end + 3 < n && p[end + 1] == ')' && IsSeparator(p[end + 2]) && IsDigit(p[end + 3])) wanted = true;
    }
    if (wanted) runs.emplace_back(begin, end);
    i = end;
  }
  return runs;
}

struct Compiled {
  std::vector<std::unique_ptr<RE2>> res;
  RE2::Set set;  // the detectors that are not numeric, in table order
  std::vector<std::size_t> set_detector;  // the detector of each expression of the set

  static RE2::Options Opts() {
    RE2::Options o;
    o.set_log_errors(false);
    // Whole request bodies (up to 8 MiB) go through these; a larger automaton budget keeps the
    // DFA from thrashing on long inputs.
    o.set_max_mem(32 << 20);
    return o;
  }

  Compiled() : set(Opts(), RE2::UNANCHORED) {
    for (const Detector& d : kDetectors) {
      auto re = std::make_unique<RE2>(d.pattern, Opts());
      if (!re->ok()) std::abort();  // a fixed pattern that does not compile is a build fault
      res.push_back(std::move(re));
      const std::size_t index = res.size() - 1;
      if (kNumeric[index]) continue;
      if (set.Add(d.pattern, nullptr) < 0) std::abort();
      set_detector.push_back(index);
    }
    if (!set.Compile()) std::abort();
  }
};

const Compiled& Table() {
  static const Compiled compiled;
  return compiled;
}

// Compile the table when the program starts rather than on the first request.
[[maybe_unused]] const Compiled& kWarm = Table();

}  // namespace

namespace internal {

bool LuhnValid(std::string_view text) {
  int digits[32];
  int n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (n == 32) return false;
      digits[n++] = c - '0';
    }
  }
  if (n < 13 || n > 19) return false;
  int sum = 0;
  bool dbl = false;
  for (int i = n - 1; i >= 0; --i) {
    int d = digits[i];
    if (dbl) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

}  // namespace internal

std::vector<Match> Scan(std::string_view text) {
  std::vector<Match> out;
  if (text.empty()) return out;
  const Compiled& table = Table();
  std::vector<bool> in_set;
  SetCandidates(table.set, text, table.set_detector.size(), in_set);
  bool candidates[kCount] = {};
  for (std::size_t k = 0; k < in_set.size(); ++k) candidates[table.set_detector[k]] = in_set[k];
  const std::vector<std::pair<std::size_t, std::size_t>> runs = NumericRuns(text);
  for (std::size_t i = 0; i < kCount; ++i) {
    const Detector& d = kDetectors[i];
    auto take = [&](const re2::StringPiece* g) {
      const re2::StringPiece& hit = g[d.group];
      if (hit.data() == nullptr) return true;
      std::string_view value(hit.data(), hit.size());
      if (d.luhn && !internal::LuhnValid(value)) return true;
      int start = static_cast<int>(hit.data() - text.data());
      out.push_back(Match{d.cls, start, start + static_cast<int>(hit.size()), std::string(value)});
      return true;
    };
    if (kNumeric[i]) {
      for (const auto& [begin, end] : runs) ForEachMatchIn(*table.res[i], text, begin, end, -1, d.group + 1, take);
    } else if (candidates[i]) {
      ForEachMatch(*table.res[i], text, -1, d.group + 1, take);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Match& a, const Match& b) { return a.Start < b.Start; });
  return out;
}

std::vector<std::string> Classes(std::string_view text) {
  std::vector<std::string> out;
  for (Match& m : Scan(text)) out.push_back(std::move(m.Class));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace korvane::detect
