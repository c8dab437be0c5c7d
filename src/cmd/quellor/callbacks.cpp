#include "cmd/quellor/callbacks.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "auditlog/checkpoint.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cloaking/vault.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "json/document.h"
#include "json/record.h"
#include "quellor/quellor.h"

namespace korvane::cmd {

// ---- policy engines ----

EngineInstaller::EngineInstaller(std::shared_ptr<quellor::Quellor> data_plane,
                                 base::Logger& logger, std::int64_t installed_version)
    : data_plane_(std::move(data_plane)), logger_(logger), installed_(installed_version) {}

bool EngineInstaller::Install(policy::EnginePtr engine, std::int64_t version) {
  std::lock_guard<std::mutex> guard(mu_);
  if (version < installed_) return false;
  data_plane_->SetEngine(std::move(engine));
  installed_ = version;
  return true;
}

void EngineInstaller::onPolicyChange(const policy::EnginePtr& engine,
                                     const policystore::VersionMeta& meta) {
  Install(engine, meta.version);
  logger_.Printf("policy -> v%d by %s: %s", meta.version, meta.author, meta.reason);
}

policystore::ChangeCallback EngineInstaller::Callback() {
  return [this](const policy::EnginePtr& engine, const policystore::VersionMeta& meta) {
    onPolicyChange(engine, meta);
  };
}

base::Result<std::int64_t> EngineInstaller::RefreshFromStore(const policystore::Store& store) {
  // The store gives the current text and its number in two steps, and a commit may land between
  // them. The engine is installed as the version read before compiling: the text compiled is of
  // that version or a newer one, and a newer one's own callback installs it under its real number.
  // A few attempts usually find both unchanged, so the number logged is the one compiled.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const std::int64_t before = store.CurrentVersion();
    base::Result<policy::EnginePtr> engine = store.CurrentEngine();
    if (!engine) return std::unexpected(engine.error());
    if (store.CurrentVersion() == before || attempt == kAttempts) {
      Install(std::move(*engine), before);
      return before;
    }
  }
}

std::int64_t EngineInstaller::InstalledVersion() const {
  std::lock_guard<std::mutex> guard(mu_);
  return installed_;
}

base::Result<bool> reloadPolicyFromFile(policystore::Store& store, const std::string& path) {
  if (path.empty()) return false;
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return std::unexpected(base::Errorf("read %s: %w", path, text.error()));
  if (base::TrimSpace(*text) == base::TrimSpace(store.CurrentYAML())) return false;
  base::Result<policystore::VersionMeta> committed =
      store.Commit(*text, "sighup", "policy file reload");
  if (!committed) return std::unexpected(committed.error());
  return true;
}

void handleSighup(policystore::Store& store, const config& cfg, base::Logger& logger,
                  EngineInstaller& installer) {
  base::Result<bool> committed = reloadPolicyFromFile(store, cfg.policyPath);
  if (!committed) {
    logger.Printf("policy reload REJECTED, keeping current policy: %v", committed.error());
    return;
  }
  // A commit's change callback has installed the engine and logged the change already.
  if (*committed) return;
  base::Result<std::int64_t> version = installer.RefreshFromStore(store);
  if (!version) {
    logger.Printf("policy refresh FAILED, keeping current policy: %v", version.error());
    return;
  }
  logger.Printf("policy refreshed from store v%d", *version);
}

std::thread startSighupWatcher(std::shared_ptr<SignalQueue> queue, policystore::Store& store,
                               const config& cfg, base::Logger& logger,
                               std::shared_ptr<EngineInstaller> installer) {
  return std::thread([queue = std::move(queue), &store, &cfg, &logger,
                      installer = std::move(installer)] {
    while (queue->Wait()) handleSighup(store, cfg, logger, *installer);
  });
}

// ---- timers ----

PeriodicTask::PeriodicTask(base::Duration period, std::function<void()> action)
    : period_(period), action_(std::move(action)) {}

base::Result<std::unique_ptr<PeriodicTask>> PeriodicTask::Start(base::Duration period,
                                                                 std::function<void()> action) {
  if (period <= base::Duration()) {
    return base::Fail(base::Sprintf("non-positive interval for a timer: %s", period));
  }
  std::unique_ptr<PeriodicTask> task(new PeriodicTask(period, std::move(action)));
  task->thread_ = std::thread(&PeriodicTask::Run, task.get());
  return task;
}

PeriodicTask::~PeriodicTask() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void PeriodicTask::Stop() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    ticking_ = false;
    stop_ = true;
  }
  cv_.notify_all();
}

void PeriodicTask::Run() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(period_.Nanoseconds());
  Clock::time_point next = Clock::now() + period;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const bool stopped = cv_.wait_until(lock, next, [this] { return stop_ || !ticking_; });
    if (stopped) return;
    lock.unlock();
    action_();
    lock.lock();
    next += period;
    const Clock::time_point now = Clock::now();
    if (next <= now) {
      // Ticks fell due while the action ran: keep the latest as the one pending tick (it fires
      // at once) and drop the others.
      next += ((now - next) / period) * period;
    }
  }
}

base::Result<std::unique_ptr<PeriodicTask>> startCheckpointTimer(
    base::Duration period, std::shared_ptr<const auditlog::HashChainSink> sink,
    std::string checkpoint_path, crypto::Ed25519PrivateKey key, const config& cfg,
    base::Logger& logger) {
  return PeriodicTask::Start(
      period, [sink = std::move(sink), path = std::move(checkpoint_path), key = std::move(key),
               key_id = cfg.nodeName, &logger] {
        auditlog::Checkpoint checkpoint;
        base::Status made =
            auditlog::CreateSignedCheckpoint(*sink, path, key, key_id, base::Now(), checkpoint);
        if (!made) logger.Printf("korvane: audit checkpoint: %v", made.error());
      });
}

// ---- the connection file ----

namespace {

// The file's object; the members in the order they are written.
struct ConnectionRecord {
  std::string api_key;
  std::string base_url;
  std::string provider;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("api_key", &ConnectionRecord::api_key),
                      json::Field("base_url", &ConnectionRecord::base_url),
                      json::Field("provider", &ConnectionRecord::provider)};
  }
};

// The additional data of a sealed key: the connection it belongs to, the provider's length first
// so that no two (provider, URL) pairs give the same bytes.
std::string SealingContext(std::string_view provider, std::string_view base_url) {
  std::string aad = "korvane connection key v1\n";
  std::uint64_t n = provider.size();
  for (int shift = 56; shift >= 0; shift -= 8) aad.push_back(static_cast<char>(n >> shift));
  aad += provider;
  aad += base_url;
  return aad;
}

base::Result<crypto::AesGcm> SealingCipher(const std::string& key_path) {
  base::Result<crypto::Bytes> key = cloaking::LoadOrCreateKey(key_path);
  if (!key) return std::unexpected(base::Wrap("sealing key: ", key.error()));
  base::Result<crypto::AesGcm> gcm = crypto::AesGcm::New(*key);
  std::fill(key->begin(), key->end(), 0);
  if (!gcm) return std::unexpected(base::Wrap("sealing key: ", gcm.error()));
  return gcm;
}

base::Result<std::string> SealKey(const crypto::AesGcm& gcm, std::string_view api_key,
                                  std::string_view provider, std::string_view base_url) {
  base::Result<crypto::Bytes> nonce = crypto::RandomBytes(crypto::AesGcm::kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  base::Result<crypto::Bytes> sealed =
      gcm.Seal(*nonce, api_key, SealingContext(provider, base_url));
  if (!sealed) return std::unexpected(sealed.error());
  std::string raw(nonce->begin(), nonce->end());
  raw.append(sealed->begin(), sealed->end());
  std::string out(kSealedKeyPrefix);
  base::kBase64Std.Encode(out, raw);
  return out;
}

std::optional<std::string> OpenKey(const crypto::AesGcm& gcm, std::string_view sealed_text,
                                   std::string_view provider, std::string_view base_url) {
  base::Result<std::string> raw =
      base::kBase64Std.DecodeString(sealed_text.substr(kSealedKeyPrefix.size()));
  if (!raw || raw->size() < crypto::AesGcm::kNonceSize + crypto::AesGcm::kTagSize) {
    return std::nullopt;
  }
  std::string_view all(*raw);
  base::Result<crypto::Bytes> opened =
      gcm.Open(all.substr(0, crypto::AesGcm::kNonceSize),
               all.substr(crypto::AesGcm::kNonceSize), SealingContext(provider, base_url));
  if (!opened) return std::nullopt;
  return std::string(opened->begin(), opened->end());
}

// The member names the reader takes, in the record's order.
constexpr std::string_view kConnectionMembers[] = {"api_key", "base_url", "provider"};

// Which of kConnectionMembers the file's member `key` fills: the one it names exactly, else one it
// names regardless of letter case (the control API reads its bodies by the same rule); -1 for none.
int connectionMember(std::string_view key) {
  for (int i = 0; i < 3; ++i) {
    if (key == kConnectionMembers[i]) return i;
  }
  for (int i = 0; i < 3; ++i) {
    if (json::FoldEqual(key, kConnectionMembers[i])) return i;
  }
  return -1;
}

// Whether the record read from `root` took every member of the file: each names one of the three
// members, and no two name the same one (only the last of those would have been kept).
bool tookEverything(json::View root) {
  bool filled[3] = {false, false, false};
  for (const auto& member : root.Members()) {
    int i = connectionMember(member.key.GetString());
    if (i < 0 || filled[i]) return false;
    filled[i] = true;
  }
  return true;
}

std::optional<PersistedConnection> parseConnection(std::string_view text,
                                                   const std::string& key_path) {
  base::Result<json::Document> doc = json::Parse(text);
  if (!doc) return std::nullopt;
  json::DecodeOptions options;
  options.fold_keys = true;
  base::Result<ConnectionRecord> record = json::Unmarshal<ConnectionRecord>(doc->root(), options);
  if (!record || record->base_url.empty()) return std::nullopt;
  PersistedConnection out{record->provider, record->base_url, std::string(), false,
                          tookEverything(doc->root())};
  if (record->api_key.starts_with(kSealedKeyPrefix)) {
    // Reading must not make a key: a new one could never open what the file holds.
    if (!base::Exists(key_path)) return std::nullopt;
    base::Result<crypto::AesGcm> gcm = SealingCipher(key_path);
    if (!gcm) return std::nullopt;
    std::optional<std::string> key =
        OpenKey(*gcm, record->api_key, record->provider, record->base_url);
    if (!key) return std::nullopt;
    out.api_key = std::move(*key);
  } else {
    out.api_key = std::move(record->api_key);
  }
  out.had_key = !out.api_key.empty();
  return out;
}

class ConnectionPersister {
 public:
  ConnectionPersister(std::string path, base::Logger& logger)
      : path_(std::move(path)), key_path_(connectionKeyPath(path_)), logger_(logger) {}

  void operator()(const std::string& provider, const std::string& base_url,
                  const std::string& api_key) {
    base::Status written = Write(provider, base_url, api_key);
    if (!written) logger_.Printf("could not persist model connection: %v", written.error());
  }

 private:
  base::Status Write(const std::string& provider, const std::string& base_url,
                     const std::string& api_key) {
    // One writer at a time: each write replaces the whole file, and the last to finish stands.
    std::lock_guard<std::mutex> guard(mu_);
    // Writing back the connection a file already holds must not lose what else it holds (a
    // member under another name, a second spelling of one): such a file is left as it is.
    if (base::Result<std::string> current = base::ReadFile(path_)) {
      std::optional<PersistedConnection> held = parseConnection(*current, key_path_);
      if (held && !held->complete && held->provider == provider && held->base_url == base_url &&
          held->api_key == api_key) {
        logger_.Printf(
            "model connection file %s left as it is: it holds members besides api_key, base_url "
            "and provider",
            path_);
        return {};
      }
    }
    ConnectionRecord record{std::string(), base_url, provider};
    if (!api_key.empty()) {
      // The key file is read on every write, so one removed while the daemon runs is made again
      // and what the file holds always opens with the key file beside it.
      base::Result<crypto::AesGcm> gcm = SealingCipher(key_path_);
      if (!gcm) return std::unexpected(gcm.error());
      base::Result<std::string> sealed = SealKey(*gcm, api_key, provider, base_url);
      if (!sealed) return std::unexpected(base::Wrap("seal api key: ", sealed.error()));
      record.api_key = std::move(*sealed);
    }
    base::Result<std::string> text = json::Marshal(record);
    if (!text) return std::unexpected(text.error());
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;
    return base::AtomicReplace(path_, *text, mode);
  }

  const std::string path_;
  const std::string key_path_;
  base::Logger& logger_;
  std::mutex mu_;
};

}  // namespace

std::string connectionKeyPath(const std::string& connection_file) {
  return connection_file + ".key";
}

std::optional<PersistedConnection> readConnectionFile(const std::string& path,
                                                      const std::string& key_path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return std::nullopt;
  return parseConnection(*text, key_path);
}

ConnectionHook persistConnection(const config& cfg, base::Logger& logger) {
  auto persister = std::make_shared<ConnectionPersister>(cfg.connectionFile, logger);
  return [persister](const std::string& provider, const std::string& base_url,
                     const std::string& api_key) { (*persister)(provider, base_url, api_key); };
}

}  // namespace korvane::cmd
