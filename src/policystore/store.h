// Package policystore: the enforced policy kept on disk as a numbered series of versions.
//
// Each version is one YAML file ("v00001.yaml", ...) holding the text exactly as committed, and
// `history.jsonl` holds one JSON record per version (who, why, when, parent, digest). Every text is
// checked together with the least-privilege grants given at opening, and after each commit the new
// engine is handed to a change callback. Several processes may share one store directory (the
// daemon and `quellor policy apply`): commits take an exclusive lock on the directory and number
// themselves after the highest version the history names at that moment.
#ifndef KORVANE_POLICYSTORE_STORE_H_
#define KORVANE_POLICYSTORE_STORE_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/record.h"
#include "policy/engine.h"
#include "policy/policy.h"

namespace korvane::policystore {

// Wrapped by the error of a rollback to a version the store does not hold.
inline const base::Error ErrVersionNotFound = base::Error::Fixed("policystore: version not found");

// Returned by CommitIfCurrent when the store's current version is no longer the one the change was
// built from.
inline const base::Error ErrChanged =
    base::Error::Fixed("policystore: policy changed since the version the change was built from");

// One history record; all six keys are always written, in this order.
struct VersionMeta {
  std::int64_t version = 0;
  std::string author;
  std::string reason;
  base::Time at;  // UTC
  std::int64_t parent = 0;
  std::string sha256;  // lower-case hex SHA-256 of the version's text

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &VersionMeta::version),
                      json::Field("author", &VersionMeta::author),
                      json::Field("reason", &VersionMeta::reason),
                      json::Field("at", &VersionMeta::at),
                      json::Field("parent", &VersionMeta::parent),
                      json::Field("sha256", &VersionMeta::sha256)};
  }
  bool operator==(const VersionMeta&) const = default;
};

// The source of commit times; the system clock when empty.
using Clock = std::function<base::Time()>;

// Called after a commit or rollback with the new engine and record, outside the store's lock. It
// may call back into the store (reads, even another commit) without deadlocking.
using ChangeCallback = std::function<void(const policy::EnginePtr&, const VersionMeta&)>;

// The name of the history file in a store directory.
inline constexpr std::string_view kHistoryFile = "history.jsonl";

// Exists reports whether `dir` holds a history file. It creates nothing.
bool Exists(const std::string& dir);

class Store;

struct Opened {
  std::unique_ptr<Store> store;
  bool seeded = false;  // this call stored the seed as version 1
};

// The current version and its text, read together.
struct Snapshot {
  std::int64_t version = 0;
  std::string yaml;
};

class Store {
 public:
  // Open creates the directory (and missing parents, mode 0750) when needed and loads the stored
  // versions. An empty store gets `seed` as version 1 (author "system", reason "seed from boot
  // policy", parent 0) after checking it alone, without the grants; a store that holds versions
  // ignores the seed. Fails with "policystore: mkdir: ...", the history read error as it is,
  // "policystore: missing version file v<n>: ...", "policystore: seed policy invalid: ..." or the
  // error of writing the seed.
  static base::Result<Opened> Open(const std::string& dir, std::string_view seed,
                                   policy::Grants grants, Clock clock = nullptr);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // CurrentEngine builds a new engine of the current version with the grant rules first; the
  // decode or validation error as it is.
  base::Result<policy::EnginePtr> CurrentEngine() const;
  // EngineForYAML builds an engine for `yaml` exactly as a commit would; nothing is stored.
  base::Result<policy::EnginePtr> EngineForYAML(std::string_view yaml) const;

  std::string CurrentYAML() const;
  std::int64_t CurrentVersion() const;
  // Current returns the current version and its text in one read.
  Snapshot Current() const;
  // History returns a copy of every record, oldest first.
  std::vector<VersionMeta> History() const;
  // VersionYAML returns the text of `version`, or nullopt when the store does not hold it.
  std::optional<std::string> VersionYAML(std::int64_t version) const;

  // Commit stores `yaml` as a new version (one above the highest the history names, parent the
  // version current before it) and then calls the change callback. Fails with "policystore:
  // rejected invalid policy: ..." (nothing written), "policystore: lock: ...", "policystore: write
  // version: ..." or the history append error (the current version stays).
  base::Result<VersionMeta> Commit(std::string_view yaml, std::string_view author,
                                   std::string_view reason);
  // CommitIfCurrent is Commit for a change built from version `from`: it commits only if, once the
  // directory lock is held and the history lines other processes wrote have been taken in, the
  // current version is still `from`; otherwise it fails with ErrChanged and writes nothing.
  base::Result<VersionMeta> CommitIfCurrent(std::int64_t from, std::string_view yaml,
                                            std::string_view author, std::string_view reason);
  // Rollback commits the text of an earlier version again as a new version; an empty reason
  // becomes "rollback to v<n>". Fails with "policystore: version <n> not found" (wrapping
  // ErrVersionNotFound) or as Commit does.
  base::Result<VersionMeta> Rollback(std::int64_t version, std::string_view author,
                                     std::string_view reason);

  const policy::Grants& Grants() const { return grants_; }
  // SetOnChange replaces the change callback; set it before the store is shared.
  void SetOnChange(ChangeCallback callback) { on_change_ = std::move(callback); }

 private:
  Store(std::string dir, policy::Grants grants, Clock clock);

  std::string Path(std::string_view name) const;
  // Under mu_ and the directory lock: take in the history lines written since the last read.
  base::Status RefreshLocked();
  // Commit, and with `from` set CommitIfCurrent.
  base::Result<VersionMeta> commit(std::string_view yaml, std::string_view author,
                                   std::string_view reason, std::optional<std::int64_t> from);
  // Under mu_ and the directory lock: write the next version and its history line.
  base::Result<VersionMeta> AppendLocked(std::string_view yaml, std::string_view author,
                                         std::string_view reason, std::int64_t parent);
  // Hands the change to the callback so that the engine left installed is the highest version's.
  void Deliver(const policy::EnginePtr& engine, const VersionMeta& meta);

  const std::string dir_;
  const policy::Grants grants_;
  const Clock now_;

  mutable std::mutex mu_;  // guards the members below up to on_change_
  std::map<std::int64_t, std::string> yamls_;
  std::vector<VersionMeta> metas_;
  std::int64_t current_ = 0;
  std::uint64_t history_read_ = 0;  // bytes of the history file already taken in
  bool history_ends_in_lf_ = true;  // false after a torn last line

  ChangeCallback on_change_;

  // Callback delivery: one task delivers at a time, newest first; older changes are dropped.
  std::mutex delivery_mu_;
  std::condition_variable delivery_cv_;
  bool delivering_ = false;
  std::thread::id deliverer_;
  std::int64_t delivered_ = 0;
  struct Pending {
    policy::EnginePtr engine;
    VersionMeta meta;
  };
  std::optional<Pending> pending_;
};

}  // namespace korvane::policystore

#endif  // KORVANE_POLICYSTORE_STORE_H_
