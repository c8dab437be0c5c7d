/*
 * Holds the operator's custom connectors, per-connector configurations and signed attestations in
 * maps and mirrors them to JSON files in one directory. NewRegistry creates the directory, obtains
 * the signing key and loads the maps, logging and skipping entries it cannot use. After that, each
 * change takes the mutex, alters the map, writes files from the map and, if that fails, puts the
 * map back and returns an error built on ErrPersist. effectiveConfig supplies the configuration
 * that Attest signs and that Decorate and AttestationDetail later judge the attestation against.
 * With an empty directory name everything, the key included, lives in memory only.
 */
#include "connectors/registry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "crypto/bytes.h"
#include "json/indent.h"

namespace korvane::connectors {

namespace {

// Owner access only, because the file holding the private key's seed is created with this mode
// too.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

constexpr std::string_view kNameRequired = "connector name is required";
constexpr std::string_view kTargetRequired =
    "connector target (the tool/endpoint the agent calls) is required";
constexpr std::string_view kNoSlug = "connector name has no usable letters or digits";

// The result wraps ErrPersist, so callers can tell a storage failure from refused input; the cause
// itself survives only as text in the message.
base::Error persistError(const base::Error& cause) {
  return base::WrapWithMessage(ErrPersist.message() + ": " + cause.message(), ErrPersist);
}

// The content of `path`, nothing when it does not exist.
base::Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (data) return std::optional<std::string>(std::move(*data));
  if (base::Is(data.error(), base::ErrNotExist)) return std::optional<std::string>();
  return base::Fail(data.error());
}

// fileBatch makes the file changes of one operation and puts them all back when a later one
// fails, so that the files keep matching the registry in memory.
class fileBatch {
 public:
  explicit fileBatch(base::Logger* logger) : logger_(logger) {}

  // Write replaces `path` with `data` (temporary file, sync, rename).
  base::Status Write(const std::string& path, std::string_view data) {
    // Read before anything changes. If the old content cannot be read it could not be restored
    // either, so the write is refused.
    base::Result<std::optional<std::string>> old = readIfPresent(path);
    if (!old) return base::Fail(old.error());
    base::Status st = base::AtomicReplace(path, data, kFileMode);
    if (!st) return st;
    // Recorded only after the replacement succeeded, so Undo never touches a file that this batch
    // did not change.
    done_.push_back({path, std::move(*old)});
    return {};
  }

  // Remove removes `path`; one that is not there is no error.
  base::Status Remove(const std::string& path) {
    base::Result<std::optional<std::string>> old = readIfPresent(path);
    if (!old) return base::Fail(old.error());
    if (!*old) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::PathError("remove", path, errno));
    }
    done_.push_back({path, std::move(*old)});
    return {};
  }

  // Undo puts back every change made so far, newest first.
  void Undo() {
    // Newest first matters when one path was changed twice: the oldest content is then restored
    // last and stays. A restore that fails is logged and the others are still tried.
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      if (it->old) {
        base::Status st = base::AtomicReplace(it->path, *it->old, kFileMode);
        if (!st) logger_->Printf("connector registry: restore %s: %v", it->path, st.error());
      } else if (::unlink(it->path.c_str()) != 0 && errno != ENOENT) {
        logger_->Printf("connector registry: restore %s: %v", it->path,
                        base::PathError("remove", it->path, errno));
      }
    }
    done_.clear();
  }

 private:
  struct change {
    std::string path;
    std::optional<std::string> old;  // nothing: the file was not there
  };
  base::Logger* logger_;
  std::vector<change> done_;
};

// The registry's JSON file form: indented by two spaces, keys sorted, no final newline.
template <typename T>
base::Result<std::string> fileText(const std::map<std::string, T>& entries) {
  // Marshalled from the live map, so callers must change the map before they ask for the text.
  base::Result<std::string> compact = json::Marshal(entries);
  if (!compact) return compact;
  return json::Indent(*compact);
}

}  // namespace

// Every run of other characters between letters or digits becomes one hyphen, with none at either
// end. " My  CRM! " is trimmed and lowered to "my  crm!", grows to "my-crm-" and ends as "my-crm".
// Non-ASCII letters count as separators too: "Café 2" gives "caf-2". A name without ASCII letters
// or digits gives an empty string, which AddConnector refuses.
std::string slugify(std::string_view s) {
  const std::string lower = base::ToLower(base::TrimSpace(s));
  std::string out;
  bool last_hyphen = false;
  for (std::size_t i = 0; i < lower.size();) {
    base::DecodedRune r = base::DecodeRune(lower, i);
    i += r.width;
    const char32_t c = r.rune;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      last_hyphen = false;
    } else if (!out.empty() && !last_hyphen) {
      out.push_back('-');
      last_hyphen = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// An empty `now` falls back to the system clock and a null logger to the default one. The registry
// does not own the logger, so a logger passed in must outlive it.
Registry::Registry(std::string dir, std::function<base::Time()> now, base::Logger* logger)
    : dir_(std::move(dir)),
      now_(now ? std::move(now) : [] { return base::Now(); }),
      logger_(logger ? logger : &base::DefaultLogger()) {}

base::Result<std::shared_ptr<Registry>> NewRegistry(std::string dir,
                                                    std::function<base::Time()> now,
                                                    base::Logger* logger) {
  std::shared_ptr<Registry> r(new Registry(std::move(dir), std::move(now), logger));
  if (!r->dir_.empty()) {
    // Creating the attestations directory creates its parent as well, and this has to come before
    // the key, which is written into that parent.
    base::Status made = base::MkdirAll(r->attestationsDir(), kDirMode);
    if (!made) return base::Fail(made.error());
  }
  base::Status key = r->loadOrCreateKey();
  if (!key) return base::Fail(key.error());
  // Unlike a key failure, unusable data files do not stop the start: load returns nothing and only
  // logs what it left out.
  if (!r->dir_.empty()) r->load();
  return r;
}

std::string Registry::keyPath() const { return dir_ + "/attestation-key"; }
std::string Registry::configsPath() const { return dir_ + "/connector-config.json"; }
std::string Registry::customPath() const { return dir_ + "/custom-connectors.json"; }
std::string Registry::attestationsDir() const { return dir_ + "/attestations"; }
std::string Registry::attestationPath(std::string_view file) const {
  return attestationsDir() + "/" + std::string(file);
}

// Reads the stored key or makes one. An existing file that cannot be used is an error and is not
// replaced, because a new key would no longer match the signatures already stored. With an empty
// dir_ the key is new in every registry.
base::Status Registry::loadOrCreateKey() {
  auto install = [this](const crypto::Ed25519PrivateKey& k) {
    priv_ = k;
    pub_ = k.PublicKey();
  };
  auto readExisting = [&]() -> base::Status {
    base::Result<std::string> text = base::ReadFile(keyPath());
    if (!text) return base::Fail(base::Wrap("read attestation key: ", text.error()));
    // The whole content, untrimmed: a key file with anything around the hex is not ours to guess.
    base::Result<std::string> seed = base::HexDecode(*text);
    if (!seed || seed->size() != crypto::kEd25519SeedSize) {
      return base::Fail("attestation key " + keyPath() +
                        " does not hold a 32-byte seed in hexadecimal");
    }
    base::Result<crypto::Ed25519PrivateKey> k = crypto::Ed25519PrivateKey::FromSeed(*seed);
    if (!k) return base::Fail(base::Wrap("attestation key: ", k.error()));
    install(*k);
    return {};
  };
  if (!dir_.empty() && base::Exists(keyPath())) return readExisting();
  base::Result<crypto::Ed25519PrivateKey> k = crypto::GenerateEd25519();
  if (!k) return base::Fail(base::Wrap("generate attestation key: ", k.error()));
  if (!dir_.empty()) {
    const auto seed = k->Seed();
    // Only the seed is stored, in hexadecimal; FromSeed rebuilds the whole key from it. The write
    // fails if the file already exists, which settles a race between two processes: the loser
    // reads the winner's key and drops its own.
    base::Status st = base::PublishExclusive(keyPath(), crypto::HexEncode(seed), kFileMode);
    // Another process made one meanwhile: that one is the key, never replaced.
    if (!st && base::Is(st.error(), base::ErrExist)) return readExisting();
    if (!st) return base::Fail(base::Wrap("write attestation key: ", st.error()));
  }
  // Reached only once the key is on disk, or when there is no disk, so nothing is signed with a
  // key that would be lost at the next start.
  install(*k);
  return {};
}

// Runs before the registry is handed out, so it takes no lock.
void Registry::load() {
  auto skip = [this](const std::string& path, std::string_view reason) {
    logger_->Printf("connector registry: skipped %s: %s", path, reason);
  };
  // A file of id -> record; entries whose id could not be a file name are skipped one by one.
  auto loadMap = [&](const std::string& path, auto& into) {
    base::Result<std::string> data = base::ReadFile(path);
    if (!data) {
      if (!base::Is(data.error(), base::ErrNotExist)) skip(path, data.error().message());
      return;
    }
    using M = std::remove_reference_t<decltype(into)>;
    // A file that does not decode is skipped as a whole, while a bad id inside a good file costs
    // only its own entry.
    base::Result<M> entries = json::Unmarshal<M>(*data);
    if (!entries) {
      skip(path, entries.error().message());
      return;
    }
    for (auto& [id, v] : *entries) {
      if (!ValidID(id)) {
        skip(path, base::Sprintf("invalid connector id %q", id));
        continue;
      }
      into.insert_or_assign(id, std::move(v));
    }
  };
  loadMap(configsPath(), configs_);
  loadMap(customPath(), custom_);
  // The map key and the id inside the record are separate text in the file, and loadMap checked
  // only the key.
  for (auto it = custom_.begin(); it != custom_.end();) {
    if (!ValidID(it->second.id)) {
      skip(customPath(), base::Sprintf("invalid connector id %q", it->second.id));
      it = custom_.erase(it);
    } else {
      ++it;
    }
  }

  std::vector<std::string> names;
  if (DIR* d = ::opendir(attestationsDir().c_str())) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  } else {
    skip(attestationsDir(), base::PathError("open", attestationsDir(), errno).message());
  }
  // Directory order is unspecified. Sorting makes the choice between two files for the same
  // connector the same at every start.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::size_t dot = name.rfind('.');
    // Leaves out "." and ".." as well as names such as "x.json.tmp", whose last suffix is ".tmp".
    if (dot == std::string::npos || name.substr(dot) != ".json") continue;
    const std::string path = attestationPath(name);
    struct stat st;
    // A directory may carry a ".json" name, and a file may vanish after it was listed; both are
    // passed over without a log line.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    base::Result<std::string> data = base::ReadFile(path);
    if (!data) {
      skip(path, data.error().message());
      continue;
    }
    base::Result<attestation::Attestation> a = attestation::Unmarshal(*data);
    if (!a) {
      skip(path, a.error().message());
      continue;
    }
    // The id comes from the file's content, not from its name. The empty case is tested by itself
    // because ValidID accepts an empty string.
    if (a->connector_id.empty() || !ValidID(a->connector_id)) {
      skip(path, base::Sprintf("invalid connector id %q", a->connector_id));
      continue;
    }
    // Later names win; every file stays known so that revoking removes all of them.
    att_files_[a->connector_id].insert(name);
    atts_.insert_or_assign(a->connector_id, std::move(*a));
  }
}

// The catalog comes first, so an entry in the custom file cannot take over a built-in id. Like
// effectiveConfig and the persist methods it does not lock: callers hold mu_, which is not
// recursive.
std::optional<Connector> Registry::resolve(std::string_view id) const {
  if (std::optional<Connector> c = findCatalog(id)) return c;
  auto it = custom_.find(std::string(id));
  if (it == custom_.end()) return std::nullopt;
  return it->second;
}

// A stored configuration replaces endpoint, tools and scope together; nothing is merged with the
// connector's own values. SetConfig therefore starts from this result and stores all three.
ConnConfig Registry::effectiveConfig(const Connector& c) const {
  auto it = configs_.find(c.id);
  if (it != configs_.end()) return it->second;
  return ConnConfig{c.target, c.tools, c.scope};
}

std::string Registry::PublicKeyHex() const { return crypto::HexEncode(pub_); }

base::Status Registry::persistConfigs() const {
  if (dir_.empty()) return {};
  base::Result<std::string> text = fileText(configs_);
  if (!text) return base::Fail(text.error());
  // A single write needs no Undo: when it fails, nothing has been recorded in the batch.
  fileBatch batch(logger_);
  return batch.Write(configsPath(), *text);
}

base::Status Registry::persistCustom() const {
  if (dir_.empty()) return {};
  base::Result<std::string> text = fileText(custom_);
  if (!text) return base::Fail(text.error());
  fileBatch batch(logger_);
  return batch.Write(customPath(), *text);
}

// Makes the files match atts_, so the caller changes the map first: an entry means attested, no
// entry means revoked. If gmail was read from "a.json" and "b.json", attesting writes "gmail.json"
// and removes those two, while revoking removes all three. The caller restores the map on failure.
base::Status Registry::persistAttestation(std::string_view id) {
  if (dir_.empty()) return {};
  const std::string key(id);
  const std::string own = key + ".json";
  fileBatch batch(logger_);
  auto stored = atts_.find(key);
  if (stored != atts_.end()) {
    base::Result<std::string> text = attestation::Marshal(stored->second);
    if (!text) return base::Fail(text.error());
    base::Status st = batch.Write(attestationPath(own), *text);
    if (!st) return st;
  }
  // Every other file that held an attestation of this id would be read again at the next start
  // (and could win over the new one by its name): remove them, and the own file on a revoke.
  std::set<std::string> remove = att_files_[key];
  if (stored == atts_.end()) remove.insert(own);
  for (const std::string& name : remove) {
    // This file was written a moment ago and holds the new attestation.
    if (stored != atts_.end() && name == own) continue;
    base::Status st = batch.Remove(attestationPath(name));
    if (!st) {
      batch.Undo();
      return st;
    }
  }
  if (stored != atts_.end()) {
    // Updated only after every file change succeeded, so after a failure the old names are still
    // known for the next attempt.
    att_files_[key] = {own};
  } else {
    att_files_.erase(key);
  }
  return {};
}

// Input errors are returned before anything changes. The duplicate check works on the id: "My CRM"
// and "my-crm" both become "my-crm", so the second is refused although the names differ.
base::Result<Connector> Registry::AddConnector(Connector c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (base::TrimSpace(c.name).empty()) return base::Fail(std::string(kNameRequired));
  if (base::TrimSpace(c.target).empty()) return base::Fail(std::string(kTargetRequired));
  std::string id = c.id.empty() ? slugify(c.name) : c.id;
  if (id.empty()) return base::Fail(std::string(kNoSlug));
  if (!ValidID(id)) return base::Fail(ErrInvalidID);
  if (findCatalog(id)) return base::Fail("a built-in connector already uses id " + id);
  if (custom_.contains(id)) return base::Fail("a connector named " + c.name + " already exists");
  c.id = id;
  if (c.category.empty()) c.category = "custom";
  if (c.risk.empty()) c.risk = "medium";
  if (c.desc.empty()) c.desc = "Operator-registered connector.";
  // State that is derived elsewhere is cleared, so a caller cannot register a connector that
  // already claims to be verified or attested.
  c.enabled = false;
  c.verified = false;
  c.observed = false;
  c.custom = true;
  c.attest_status.clear();
  c.attested_by.clear();
  c.attested_at.reset();
  c.expires_at.reset();
  // The id was found to be free above, so erasing it after a failed write removes exactly this
  // entry.
  custom_.emplace(id, c);
  base::Status st = persistCustom();
  if (!st) {
    custom_.erase(id);
    return base::Fail(persistError(st.error()));
  }
  return c;
}

std::vector<Connector> Registry::CustomConnectors() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Connector> out;
  out.reserve(custom_.size());
  for (const auto& [id, c] : custom_) out.push_back(c);  // the map keeps byte order
  return out;
}

// Returns false for an id that is not a custom connector, built-in ones included. Otherwise the
// connector, its configuration and its attestation go together, or all stay.
base::Result<bool> Registry::RemoveConnector(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ValidID(id)) return base::Fail(ErrInvalidID);
  const std::string key(id);
  auto it = custom_.find(key);
  if (it == custom_.end()) return false;

  // Kept to put back when a file cannot follow.
  const Connector old_custom = it->second;
  std::optional<ConnConfig> old_config;
  if (auto c = configs_.find(key); c != configs_.end()) old_config = c->second;
  std::optional<attestation::Attestation> old_att;
  if (auto a = atts_.find(key); a != atts_.end()) old_att = a->second;
  const auto old_files = att_files_.find(key) == att_files_.end()
                             ? std::optional<std::set<std::string>>()
                             : std::optional<std::set<std::string>>(att_files_[key]);

  // Erased before the files are written because fileText takes the maps as they stand.
  custom_.erase(key);
  configs_.erase(key);
  atts_.erase(key);
  auto restoreMemory = [&] {
    custom_.insert_or_assign(key, old_custom);
    if (old_config) configs_.insert_or_assign(key, *old_config);
    if (old_att) atts_.insert_or_assign(key, *old_att);
    if (old_files) att_files_.insert_or_assign(key, *old_files);
  };

  if (!dir_.empty()) {
    fileBatch batch(logger_);
    base::Result<std::string> custom_text = fileText(custom_);
    base::Result<std::string> config_text = fileText(configs_);
    base::Status st = custom_text ? batch.Write(customPath(), *custom_text)
                                  : base::Status(base::Fail(custom_text.error()));
    if (st) {
      // If this step fails, the custom connectors file has already been replaced; the Undo below
      // brings its old content back.
      st = config_text ? batch.Write(configsPath(), *config_text)
                       : base::Status(base::Fail(config_text.error()));
    }
    if (st) {
      std::set<std::string> names = old_files ? *old_files : std::set<std::string>();
      // The usual file name is added in case it is not among the remembered ones; removing a file
      // that is absent counts as success.
      names.insert(key + ".json");
      for (const std::string& name : names) {
        st = batch.Remove(attestationPath(name));
        if (!st) break;
      }
    }
    if (!st) {
      batch.Undo();
      restoreMemory();
      return base::Fail(persistError(st.error()));
    }
  }
  // Left until the files are gone, since these names are what a repeated attempt would need.
  att_files_.erase(key);
  return true;
}

// Changes the caller's list in place and returns the same list. Scope and tools are replaced by
// the configured values, but target is not, so rules compiled from the list still use the
// connector's own target.
std::vector<Connector>& Registry::Decorate(std::vector<Connector>& conns) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Read once, so that every connector in the list is judged at the same moment.
  const base::Time now = now_();
  for (Connector& c : conns) {
    ConnConfig eff = effectiveConfig(c);
    c.scope = eff.scope;
    c.tools = eff.tools;
    // Hashes the configuration in force now, not the one that was signed, which is how a change
    // made after attesting can show in the status.
    const std::string hash = attestation::ConfigHash(eff.endpoint, eff.tools.items(), eff.scope);
    auto a = atts_.find(c.id);
    if (a != atts_.end()) {
      c.attest_status = std::string(a->second.Status(hash, now, pub_));
      c.verified = c.attest_status == attestation::kVerified;
      c.attested_by = a->second.attested_by;
      c.attested_at = a->second.attested_at;
      c.expires_at = a->second.expires_at;
    } else {
      c.attest_status = std::string(attestation::kUnverified);
      c.verified = false;
    }
  }
  return conns;
}

// There are three outcomes: an error for an invalid id, a failed signing or a failed write; an
// empty optional for an id that no connector has; otherwise the new attestation, which replaces an
// earlier one.
base::Result<std::optional<attestation::Attestation>> Registry::Attest(std::string_view id,
                                                                       std::string attested_by,
                                                                       base::Duration ttl) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ValidID(id)) return base::Fail(ErrInvalidID);
  std::optional<Connector> c = resolve(id);
  if (!c) return std::optional<attestation::Attestation>();
  ConnConfig eff = effectiveConfig(*c);
  base::Result<attestation::Attestation> made =
      attestation::New(c->id, c->name, eff.endpoint, eff.tools.items(), eff.scope, c->risk,
                       std::move(attested_by), now_(), ttl, *priv_);
  if (!made) return base::Fail(made.error());

  const std::string key(id);
  std::optional<attestation::Attestation> old;
  if (auto a = atts_.find(key); a != atts_.end()) old = a->second;
  // Inserted as a copy, because `made` is still needed for the return value.
  atts_.insert_or_assign(key, *made);
  base::Status st = persistAttestation(key);
  if (!st) {
    if (old) {
      atts_.insert_or_assign(key, *old);
    } else {
      atts_.erase(key);
    }
    return base::Fail(persistError(st.error()));
  }
  return std::optional<attestation::Attestation>(std::move(*made));
}

base::Result<bool> Registry::Revoke(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ValidID(id)) return base::Fail(ErrInvalidID);
  const std::string key(id);
  auto a = atts_.find(key);
  if (a == atts_.end()) return false;
  // Copied before the erase, which invalidates the iterator, so that a failed write can put it
  // back.
  attestation::Attestation old = a->second;
  atts_.erase(a);
  base::Status st = persistAttestation(key);
  if (!st) {
    atts_.insert_or_assign(key, std::move(old));
    return base::Fail(persistError(st.error()));
  }
  return true;
}

base::Result<bool> Registry::SetConfig(std::string_view id, std::string_view scope,
                                       const json::List<std::string>& tools) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Connector> c = resolve(id);
  if (!c) return false;
  ConnConfig next = effectiveConfig(*c);
  // An empty scope means "leave as it is", so this method cannot blank the scope. For tools, an
  // unset list leaves them alone while a set but empty list removes them all. The endpoint is
  // carried over unchanged.
  if (!scope.empty()) next.scope = std::string(scope);
  if (tools.is_set()) next.tools = tools;
  const std::string key(id);
  std::optional<ConnConfig> old;
  if (auto it = configs_.find(key); it != configs_.end()) old = it->second;
  configs_.insert_or_assign(key, std::move(next));
  base::Status st = persistConfigs();
  if (!st) {
    if (old) {
      configs_.insert_or_assign(key, std::move(*old));
    } else {
      configs_.erase(key);
    }
    return base::Fail(persistError(st.error()));
  }
  return true;
}

// Returns nothing for an unknown connector. One without an attestation gets only its id, the
// current hash, the public key, attested false and the status.
std::optional<json::Value> Registry::AttestationDetail(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Connector> c = resolve(id);
  if (!c) return std::nullopt;
  ConnConfig eff = effectiveConfig(*c);
  const std::string hash = attestation::ConfigHash(eff.endpoint, eff.tools.items(), eff.scope);
  json::Value v;
  v.Set("connector_id", json::Value(std::string(id)));
  v.Set("current_config_sha", json::Value(hash));
  v.Set("public_key", json::Value(crypto::HexEncode(pub_)));
  auto a = atts_.find(std::string(id));
  v.Set("attested", json::Value(a != atts_.end()));
  if (a == atts_.end()) {
    v.Set("status", json::Value(attestation::kUnverified));
    return v;
  }
  v.Set("status", json::Value(a->second.Status(hash, now_(), pub_)));
  v.Set("attested_by", json::Value(a->second.attested_by));
  v.Set("attested_at", json::Value(base::FormatRFC3339Nano(a->second.attested_at)));
  v.Set("expires_at", json::Value(base::FormatRFC3339Nano(a->second.expires_at)));
  // Stands beside current_config_sha, so a reader can see whether the configuration has changed
  // since it was attested.
  v.Set("attested_config_sha", json::Value(a->second.config_sha));
  v.Set("signature", json::Value(a->second.signature));
  return v;
}

}  // namespace korvane::connectors
