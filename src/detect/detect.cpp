#include "detect/detect.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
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

struct Compiled {
  std::vector<std::unique_ptr<RE2>> res;
  RE2::Set set;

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
      if (set.Add(d.pattern, nullptr) < 0) std::abort();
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
  std::vector<bool> candidates;
  SetCandidates(table.set, text, kCount, candidates);
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!candidates[i]) continue;
    const Detector& d = kDetectors[i];
    ForEachMatch(*table.res[i], text, -1, d.group + 1, [&](const re2::StringPiece* g) {
      const re2::StringPiece& hit = g[d.group];
      if (hit.data() == nullptr) return true;
      std::string_view value(hit.data(), hit.size());
      if (d.luhn && !internal::LuhnValid(value)) return true;
      int start = static_cast<int>(hit.data() - text.data());
      out.push_back(Match{d.cls, start, start + static_cast<int>(hit.size()), std::string(value)});
      return true;
    });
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
