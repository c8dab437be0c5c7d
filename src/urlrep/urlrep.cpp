/*
 * Judges a URL in two independent ways: by looking it up in an index built from a snapshot, and by
 * scoring the shape of its host. Both start from SplitURL, which reduces the input to a
 * lower-cased host and a normalised path. NewStore builds its index keys with the same host and
 * path rules, so entries and lookups meet on equal strings. LoadSnapshot comes before NewStore: it
 * cuts out one JSON value, decodes it, compares the id with ComputeID and refuses conflicting
 * duplicates, none of which NewStore repeats.
 */
#include "urlrep/urlrep.h"


#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "crypto/hash.h"
#include "json/document.h"
#include "net/netip.h"
#include "net/url.h"

namespace korvane::urlrep {

// LookalikeBrand returns the first brand that matches, so the order decides which name ends up in
// the tag.
const std::vector<std::string> DefaultProtectedBrands = {
    "paypal", "google", "microsoft", "apple",         "amazon",   "github",
    "docusign", "chase", "wellsfargo", "bankofamerica", "coinbase", "binance"};

namespace {

// Written in lower case and without the dot, because they are compared with the last label of a
// host that is already lower-cased.
constexpr std::array<std::string_view, 11> kSuspiciousTLDs = {
    "tk", "ml", "ga", "cf", "gq", "top", "xyz", "work", "click", "link", "loan"};

bool IsSuspiciousTLD(std::string_view label) {
  return std::find(kSuspiciousTLDs.begin(), kSuspiciousTLDs.end(), label) != kSuspiciousTLDs.end();
}

std::string NormalizeHost(std::string_view host) { return base::ToLower(base::TrimSpace(host)); }

// Gives index keys and looked-up paths one spelling: "pages/bad/" becomes "/pages/bad", and both
// "" and "/" become "/". The leading slash also separates host from path in the joined key of
// exact_. One trailing slash is dropped and letter case is kept.
std::string NormalizePath(std::string_view p) {
  if (p.empty() || p == "/") return "/";
  std::string out;
  if (!p.starts_with('/')) out.push_back('/');
  out.append(p);
  if (out.ends_with('/')) out.pop_back();
  return out;
}

struct HostPath {
  std::string host;
  std::string path;
};

// An empty host in the result means there is nothing to judge; blank text and text that does not
// parse both end that way, so callers need no separate error path.
HostPath SplitURL(std::string_view raw) {
  std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return {};
  std::string text(trimmed);
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  base::Result<net::Url> u = net::Parse(text);
  if (!u) return {};
  return HostPath{base::ToLower(u->Hostname()), NormalizePath(u->path)};
}

// The labels are views into `host`, which must outlive them.
std::vector<std::string_view> SplitLabels(std::string_view host) { return base::Split(host, "."); }

// Levenshtein distance over bytes with two rows (on the stack for brand-sized inputs).
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  // A row needs b.size() + 1 cells, so a `b` of up to 63 bytes stays on the stack; a longer one
  // puts both rows in a single heap block.
  constexpr std::size_t kStack = 64;
  std::size_t stack_rows[2][kStack];
  std::vector<std::size_t> heap;
  std::size_t* prev = stack_rows[0];
  std::size_t* cur = stack_rows[1];
  if (b.size() + 1 > kStack) {
    heap.resize(2 * (b.size() + 1));
    prev = heap.data();
    cur = heap.data() + b.size() + 1;
  }
  // Row 0: turning an empty prefix of `a` into the first j bytes of `b` takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three candidates are dropping a byte of `a`, inserting a byte of `b`, and keeping or
      // substituting. "paypa1" against "paypal" costs a single substitution, so the distance is 1.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The swap leaves the last finished row in `prev`. With an empty `a` the loop never runs and row
  // 0 gives b.size().
  return prev[b.size()];
}

// The edits allowed grow with the brand: "chase" (5) and "paypal" (6) allow one, "microsoft" (9)
// allows two. With a limit of 0 only an equal label could pass, and the caller has already skipped
// that one.
std::size_t MaxTypoDistance(std::size_t brand_len) {
  if (brand_len <= 4) return 0;
  if (brand_len <= 7) return 1;
  return 2;
}

// Brands trimmed and lower-cased once, in list order.
std::vector<std::string> NormalizeBrands(const std::vector<std::string>& brands) {
  std::vector<std::string> out;
  out.reserve(brands.size());
  for (const std::string& b : brands) out.push_back(NormalizeHost(b));
  return out;
}

// Built on the first call and then shared; initialisation of a local static is thread-safe, so
// concurrent lookups need no lock.
const std::vector<std::string>& NormalizedDefaultBrands() {
  static const std::vector<std::string> brands = NormalizeBrands(DefaultProtectedBrands);
  return brands;
}

// The brand whose look-alike the second-to-last label is, or "". `brands` are normalised.
std::string LookalikeBrand(const std::vector<std::string_view>& labels,
                           const std::vector<std::string>& brands) {
  if (labels.size() < 2) return "";
  std::string_view candidate = labels[labels.size() - 2];
  // An empty brand has to be skipped, since find("") succeeds at position 0 and would tag every
  // host with two or more labels.
  for (const std::string& b : brands) {
    // The brand's own domain is not a look-alike of itself.
    if (b.empty() || b == candidate) continue;
    // Containment is tried before the edit limit, so "mychase" matches "chase" although it is two
    // edits away and the limit is one.
    if (candidate.find(b) != std::string_view::npos) return b;
    // The distance is at least the length difference; skip the table when that already fails.
    std::size_t max = MaxTypoDistance(b.size());
    // The sizes are unsigned, so the smaller is taken from the larger to avoid wrapping round.
    std::size_t diff = candidate.size() > b.size() ? candidate.size() - b.size()
                                                   : b.size() - candidate.size();
    if (diff <= max && Levenshtein(candidate, b) <= max) return b;
  }
  return "";
}

// `brands` are normalised (NormalizeBrands).
HeuristicHit HostHeuristics(const std::string& host, const std::vector<std::string>& brands) {
  HeuristicHit hit;
  // Blank and unparseable URLs leave here with score 0 and no tags.
  if (host.empty()) return hit;
  const std::vector<std::string_view> labels = SplitLabels(host);
  auto add = [&hit](std::string tag, double weight) {
    hit.Tags.push_back(std::move(tag));
    hit.Score += weight;
  };
  if (net::ParseAddr(host)) add("ip-literal-host", 0.35);
  // Stops at the first punycode label, so the weight counts once however many there are.
  for (std::string_view l : labels) {
    if (l.starts_with("xn--")) {
      add("idn-punycode", 0.2);
      break;
    }
  }
  if (labels.size() > 1 && IsSuspiciousTLD(labels.back())) add("suspicious-tld", 0.15);
  if (std::string brand = LookalikeBrand(labels, brands); !brand.empty()) {
    add("brand-lookalike:" + brand, 0.45);
  }
  // Hyphens are counted within one label and not summed over the host: "a-b.c-d.e-f.com" gets no
  // tag.
  for (std::string_view l : labels) {
    if (std::count(l.begin(), l.end(), '-') >= 3) {
      add("excessive-hyphens", 0.15);
      break;
    }
  }
  // The count includes the top-level domain: "a.b.c.d.com" has five labels and is tagged,
  // "a.b.c.com" has four and is not.
  if (labels.size() >= 5) add("deep-subdomain", 0.15);
  std::string_view first = labels.front();
  if (first.size() >= 6) {
    std::size_t digits = 0;
    // Digits are counted per decoded character but divided by the label's bytes, so multi-byte
    // characters lower the ratio. "abc123" gives 3/6 and is tagged; "abcd12" gives 2/6 and is not.
    for (std::size_t i = 0; i < first.size();) {
      base::DecodedRune r = base::DecodeRune(first, i);
      if (r.rune >= U'0' && r.rune <= U'9') ++digits;
      i += r.width;
    }
    if (static_cast<double>(digits) / static_cast<double>(first.size()) >= 0.4) {
      add("high-digit-ratio", 0.15);
    }
  }
  // The weights add up to 1.6, so the sum can pass the documented maximum.
  if (hit.Score > 1) hit.Score = 1;
  return hit;
}

// The end offset of the first JSON value in `text` (after leading white space), so that what
// follows it is ignored; the value itself is checked by the parser.
std::size_t FirstValueEnd(std::string_view text) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size() && is_ws(text[i])) ++i;
  if (i == text.size()) return i;
  auto skip_string = [&](std::size_t pos) {  // pos at the opening quote; returns past the closing
    for (++pos; pos < text.size(); ++pos) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string.
      if (text[pos] == '\\') {
        ++pos;
      } else if (text[pos] == '"') {
        return pos + 1;
      }
    }
    return text.size();
  };
  char c = text[i];
  if (c == '"') return skip_string(i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds; a mismatch such as "[}" still ends the value here and
    // is left for the parser to reject.
    int depth = 0;
    while (i < text.size()) {
      char d = text[i];
      // Strings are jumped over whole, so that a bracket inside one, as in {"a":"}"}, does not
      // change the depth.
      if (d == '"') {
        i = skip_string(i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    // The value never closes, so the whole text goes to the parser, which reports the error.
    return text.size();
  }
  // A number or literal runs up to white space or a structural character: "null {}" ends after
  // "null".
  while (i < text.size() && !is_ws(text[i]) && std::string_view(",:[]{}\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

// The NUL keeps the two parts apart, so host "a" with path "b" differs from host "ab" with no
// path. Both are taken as written.
std::string PairKey(const Entry& e) {
  std::string key = e.Host;
  key.push_back('\0');
  key += e.Path;
  return key;
}

}  // namespace

// The brands are normalised once, when the option is made. Assigning even an empty list fills the
// optional, which is how "no brands" differs from "use the defaults".
Option WithProtectedBrands(std::vector<std::string> brands) {
  return Option{[brands = NormalizeBrands(brands)](Store& s) { s.protected_brands_ = brands; }};
}

std::shared_ptr<const Store> NewStore(const Snapshot& snapshot, const std::vector<Option>& options) {
  // The constructor is private and open to this friend, so std::make_shared could not call it.
  std::shared_ptr<Store> s(new Store());
  s->snapshot_id_ = snapshot.ID;
  for (const Option& o : options) {
    if (o.apply) o.apply(*s);
  }
  for (const Entry& e : snapshot.Entries) {
    std::string host = NormalizeHost(e.Host);
    if (host.empty()) continue;
    // Only the key is normalised; the stored entry keeps its host and path as written.
    Entry stored = e;
    if (stored.Category.empty()) stored.Category = "unknown";
    // An entry with a path goes into exact_ alone, so it does not list the rest of its host.
    if (!e.Path.empty()) {
      s->exact_.insert_or_assign(host + NormalizePath(e.Path), std::move(stored));
    } else {
      s->hosts_.insert_or_assign(std::move(host), std::move(stored));
    }
  }
  return s;
}

// Goes from the most specific listing to the least: host with path, host, then parents from the
// nearest up. "a.b.evil.example" tries "b.evil.example", then "evil.example", and stops before
// "example". Parents are sought in hosts_ only, so a path entry does not reach subdomains. The
// pointer refers into the store's own maps.
const Entry* Store::Find(const std::string& host, const std::string& path) const {
  if (auto it = exact_.find(host + path); it != exact_.end()) return &it->second;
  if (auto it = hosts_.find(std::string_view(host)); it != hosts_.end()) return &it->second;
  std::string_view h = host;
  while (true) {
    std::size_t dot = h.find('.');
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
    // A bare top-level domain is never looked up as a parent.
    if (h.find('.') == std::string_view::npos) break;
    if (auto it = hosts_.find(h); it != hosts_.end()) return &it->second;
  }
  return nullptr;
}

Verdict Store::Lookup(std::string_view raw_url) const {
  const HostPath hp = SplitURL(raw_url);
  const HeuristicHit hit =
      HostHeuristics(hp.host, protected_brands_ ? *protected_brands_ : NormalizedDefaultBrands());
  Verdict v;
  v.Category = "unknown";
  v.SnapshotID = snapshot_id_;
  v.HeuristicScore = hit.Score;
  v.HeuristicTags = hit.Tags;
  // Nothing is looked up without a host, but the verdict already carries the snapshot id.
  if (hp.host.empty()) return v;
  if (const Entry* e = Find(hp.host, hp.path)) {
    v.Listed = true;
    v.Category = e->Category;
    v.Source = e->Source;
  }
  return v;
}

// A list passed here is normalised on each call; a Store does that work once.
HeuristicHit Heuristics(std::string_view raw_url, const std::vector<std::string>* brands) {
  if (brands == nullptr) return HostHeuristics(SplitURL(raw_url).host, NormalizedDefaultBrands());
  return HostHeuristics(SplitURL(raw_url).host, NormalizeBrands(*brands));
}

std::string_view RiskTier(double score) {
  if (score >= 0.6) return "high";
  if (score >= 0.3) return "medium";
  if (score > 0) return "low";
  return "none";
}

std::string ComputeID(const std::vector<Entry>& entries) {
  std::vector<const Entry*> unique;
  unique.reserve(entries.size());
  std::map<std::string, bool> seen;
  for (const Entry& e : entries) {
    if (seen.emplace(PairKey(e), true).second) unique.push_back(&e);
  }
  // No two remaining entries share host and path, so this order is total and an unstable sort
  // still gives one result.
  std::sort(unique.begin(), unique.end(), [](const Entry* a, const Entry* b) {
    if (a->Host != b->Host) return a->Host < b->Host;
    return a->Path < b->Path;
  });
  crypto::Sha256Hasher h;
  std::string line;
  for (const Entry* e : unique) {
    line.clear();
    line += e->Host;
    line.push_back('\0');
    line += e->Path;
    line.push_back('\0');
    // The category is hashed as the file has it; the "unknown" that NewStore fills in does not
    // affect the id.
    line += e->Category;
    line.push_back('\0');
    line += e->Source;
    line.push_back('\n');
    h.Update(line);
  }
  crypto::Sha256Digest d = h.Final();
  return crypto::HexEncode(crypto::ByteView(d)).substr(0, 16);
}

base::Result<Snapshot> LoadSnapshot(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) return base::Fail(base::Wrap("urlrep: open snapshot: ", data.error()));
  std::string_view text = *data;
  base::Result<Snapshot> snap = json::Unmarshal<Snapshot>(text.substr(0, FirstValueEnd(text)));
  if (!snap) return base::Fail(base::Wrap("urlrep: decode snapshot: ", snap.error()));
  std::string want = ComputeID(snap->Entries);
  // An empty id skips the comparison, but the duplicate check below still runs.
  if (!snap->ID.empty() && snap->ID != want) {
    return base::Fail(base::Errorf("urlrep: snapshot id mismatch (file says %s, contents hash to %s)",
                                   snap->ID, want));
  }
  // Holds the first entry seen for each pair, and later ones are compared with it. The pointers
  // stay valid because snap->Entries is not changed here.
  std::map<std::string, const Entry*> first;
  for (const Entry& e : snap->Entries) {
    auto [it, inserted] = first.emplace(PairKey(e), &e);
    if (inserted) continue;
    const Entry& prev = *it->second;
    if (prev.Category != e.Category || prev.Source != e.Source) {
      return base::Fail(base::WrapWithMessage(
          base::Sprintf("urlrep: snapshot lists host %q path %q twice with different category or "
                        "source (%q/%q, then %q/%q)",
                        e.Host, e.Path, prev.Category, prev.Source, e.Category, e.Source),
          ErrConflictingEntries));
    }
  }
  return snap;
}

Verdict Lookup(const Store* store, std::string_view raw_url) {
  if (store != nullptr) return store->Lookup(raw_url);
  const HeuristicHit hit = Heuristics(raw_url, nullptr);
  Verdict v;
  v.Category = "unknown";
  v.HeuristicScore = hit.Score;
  v.HeuristicTags = hit.Tags;
  return v;
}

std::size_t Len(const Store* store) { return store ? store->Len() : 0; }

std::string SnapshotID(const Store* store) { return store ? store->SnapshotID() : std::string(); }

}  // namespace korvane::urlrep
