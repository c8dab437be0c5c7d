// Package urlrep: URL reputation. It answers, for a URL or bare host an agent is about to reach,
// whether a pinned reputation snapshot lists it (and under which category and source), and how
// suspicious the host looks by lexical heuristics (IP literal, punycode, cheap top-level domain,
// brand look-alike, hyphens, depth, digits). The heuristics work without any snapshot.
#ifndef KORVANE_URLREP_URLREP_H_
#define KORVANE_URLREP_URLREP_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/record.h"

namespace korvane::urlrep {

// Wrapped by the LoadSnapshot error for a snapshot that lists one host and path twice with a
// different category or source.
inline const base::Error ErrConflictingEntries =
    base::Error::Fixed("urlrep: conflicting duplicate entries");

// Entry is one listed indicator. With a Path it lists only that path on the host.
struct Entry {
  std::string Host;
  std::string Path;
  std::string Category;  // free text chosen by the feed; "unknown" is used when empty
  std::string Source;    // the feed that listed it

  bool operator==(const Entry&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("host", &Entry::Host),
                      json::Field("path", &Entry::Path, json::kOmitEmpty),
                      json::Field("category", &Entry::Category),
                      json::Field("source", &Entry::Source)};
  }
};

// Snapshot is a decoded reputation file. ID is the content hash of the entries (ComputeID); an
// empty ID means the file is not pinned. FetchedAt and Sources are carried but not used here.
struct Snapshot {
  std::string ID;
  base::Time FetchedAt;
  std::vector<std::string> Sources;
  std::vector<Entry> Entries;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Snapshot::ID),
                      json::Field("fetched_at", &Snapshot::FetchedAt),
                      json::Field("sources", &Snapshot::Sources),
                      json::Field("entries", &Snapshot::Entries)};
  }
};

// HeuristicHit is the heuristics' result: a score from 0 to 1 and the tags that made it up, in
// the order they were found.
struct HeuristicHit {
  double Score = 0;
  std::vector<std::string> Tags;
};

// Verdict is the answer of Lookup.
struct Verdict {
  bool Listed = false;                // exact path, host or a parent domain is listed
  std::string Category;               // the listing's category; "unknown" when not listed
  std::string Source;                 // the listing's source; empty when not listed
  std::string SnapshotID;             // the store's snapshot id whenever a store exists
  double HeuristicScore = 0;
  std::vector<std::string> HeuristicTags;
};

// The brands whose look-alikes are tagged when no list is configured, in matching order.
extern const std::vector<std::string> DefaultProtectedBrands;

class Store;

// Option is a setting applied to a new Store by NewStore.
struct Option {
  std::function<void(Store&)> apply;
};

// WithProtectedBrands makes the store's look-alike heuristic use `brands` in place of
// DefaultProtectedBrands; an empty list protects no brand.
Option WithProtectedBrands(std::vector<std::string> brands);

// Store is the reputation index. Immutable after NewStore, so any number of tasks may call Lookup,
// Len and SnapshotID at once without locks.
class Store {
 public:
  // Lookup judges `raw_url` (a URL, or a bare host or host/path, read as "http://" + text). The
  // heuristics are always computed; a text that cannot be parsed is not listed and scores 0.
  Verdict Lookup(std::string_view raw_url) const;
  // Len is the number of host entries plus the number of host-and-path entries.
  std::size_t Len() const { return hosts_.size() + exact_.size(); }
  const std::string& SnapshotID() const { return snapshot_id_; }

 private:
  friend std::shared_ptr<const Store> NewStore(const Snapshot&, const std::vector<Option>&);
  friend Option WithProtectedBrands(std::vector<std::string>);
  Store() = default;
  const Entry* Find(const std::string& host, const std::string& path) const;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;

  std::string snapshot_id_;
  Index hosts_;  // entries without a path, by trimmed, lower-cased host
  Index exact_;  // entries with a path, by host followed by the normalised path
  // Trimmed and lower-cased; an empty optional means the default list.
  std::optional<std::vector<std::string>> protected_brands_;
};

// NewStore indexes the snapshot's entries in file order (a later entry with the same key replaces
// an earlier one; entries whose host is empty after trimming are skipped) and applies the options.
// Never fails.
std::shared_ptr<const Store> NewStore(const Snapshot& snapshot,
                                      const std::vector<Option>& options = {});

// LoadSnapshot reads the first JSON value of the file at `path` as a Snapshot (keys other than
// "id", "fetched_at", "sources" and "entries" are ignored). Fails with "urlrep: open snapshot:
// <cause>", "urlrep: decode snapshot: <cause>", "urlrep: snapshot id mismatch (file says X,
// contents hash to Y)" when a non-empty id does not match ComputeID, and with an error wrapping
// ErrConflictingEntries when two entries with the same host and path (as written) differ in
// category or source: the id covers the first of them while the store would answer with the last.
base::Result<Snapshot> LoadSnapshot(const std::string& path);

// ComputeID is the snapshot id of `entries`: exact (host, path) duplicates dropped after their
// first occurrence, sorted by host then path, one "host\0path\0category\0source\n" line each into
// SHA-256, the first 16 lower-case hex digits. Independent of entry order and exact duplicates.
std::string ComputeID(const std::vector<Entry>& entries);

// Heuristics scores the host of `raw_url` (the path is not judged). `brands` nullptr means
// DefaultProtectedBrands; a present empty list protects no brand.
HeuristicHit Heuristics(std::string_view raw_url, const std::vector<std::string>* brands = nullptr);

// RiskTier maps a heuristic score to "high" (>= 0.6), "medium" (>= 0.3), "low" (> 0) or "none".
std::string_view RiskTier(double score);

// Lookup, Len and SnapshotID of a possibly absent store: without a store Lookup gives only the
// heuristics over the default brands (not listed, category "unknown", empty snapshot id), Len 0
// and SnapshotID "".
Verdict Lookup(const Store* store, std::string_view raw_url);
std::size_t Len(const Store* store);
std::string SnapshotID(const Store* store);

}  // namespace korvane::urlrep

#endif  // KORVANE_URLREP_URLREP_H_
