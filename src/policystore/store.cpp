#include "policystore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "crypto/hash.h"
#include "json/record.h"

namespace korvane::policystore {
namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
// The lock that serialises writers of one store directory across processes.
constexpr std::string_view kLockFile = ".lock";

std::string VersionFileName(std::int64_t version) { return base::Sprintf("v%05d.yaml", version); }

// Reads `path` from byte `offset` to its end. A missing file reads as empty. `size` is set to the
// file's size, which may be below `offset` when the file was cut short.
base::Result<std::string> ReadFrom(const std::string& path, std::uint64_t offset,
                                   std::uint64_t& size) {
  size = 0;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::PathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("read", path, err));
  }
  size = static_cast<std::uint64_t>(st.st_size);
  std::string out;
  if (size > offset) out.resize(size - offset);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, err));
    }
    if (n == 0) break;  // the file shrank while being read
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  size = offset + done;
  ::close(fd);
  return out;
}

}  // namespace

bool Exists(const std::string& dir) { return base::Exists(dir + "/" + std::string(kHistoryFile)); }

Store::Store(std::string dir, policy::Grants grants, Clock clock)
    : dir_(std::move(dir)), grants_(std::move(grants)), now_(std::move(clock)) {}

Store::~Store() = default;

std::string Store::Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

base::Result<Opened> Store::Open(const std::string& dir, std::string_view seed,
                                 policy::Grants grants, Clock clock) {
  base::Status made = base::MkdirAll(dir, kDirMode);
  if (!made) return std::unexpected(base::Wrap("policystore: mkdir: ", made.error()));
  Opened out;
  out.store.reset(new Store(dir, std::move(grants), std::move(clock)));
  Store& s = *out.store;

  std::lock_guard<std::mutex> guard(s.mu_);
  // Loading and seeding hold the directory lock, so that two processes opening an empty store at
  // once do not both write version 1, and no reader sees a half-written history line.
  base::Result<base::FileLock> lock = base::FileLock::Acquire(s.Path(kLockFile), kFileMode);
  if (!lock) return std::unexpected(base::Wrap("policystore: lock: ", lock.error()));
  base::Status loaded = s.RefreshLocked();
  if (!loaded) return std::unexpected(loaded.error());
  if (s.metas_.empty()) {
    base::Result<policy::EnginePtr> checked = policy::Parse(seed);
    if (!checked) {
      return std::unexpected(base::Wrap("policystore: seed policy invalid: ", checked.error()));
    }
    base::Result<VersionMeta> meta = s.AppendLocked(seed, "system", "seed from boot policy", 0);
    if (!meta) return std::unexpected(meta.error());
    out.seeded = true;
  }
  return out;
}

base::Status Store::RefreshLocked() {
  const std::string path = Path(kHistoryFile);
  std::uint64_t size = 0;
  base::Result<std::string> data = ReadFrom(path, history_read_, size);
  if (!data) return std::unexpected(data.error());
  if (size < history_read_) {
    // The history was cut short or replaced behind our back: read it again from the start.
    history_read_ = 0;
    data = ReadFrom(path, 0, size);
    if (!data) return std::unexpected(data.error());
    yamls_.clear();
    metas_.clear();
    current_ = 0;
    history_ends_in_lf_ = true;
  }
  if (data->empty()) return {};

  // Lines of any length are read whole. The last line may lack its line feed (a crash during an
  // append); it is read like the others, and the next append starts with a line feed.
  std::vector<VersionMeta> fresh;
  std::map<std::int64_t, std::string> texts;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    base::Result<VersionMeta> meta = json::Unmarshal<VersionMeta>(line);
    if (!meta) continue;  // not a record: skipped
    if (!yamls_.contains(meta->version) && !texts.contains(meta->version)) {
      base::Result<std::string> text = base::ReadFile(Path(VersionFileName(meta->version)));
      if (!text) {
        return base::Fail(base::Errorf("policystore: missing version file v%d: %w", meta->version,
                                       text.error()));
      }
      texts.emplace(meta->version, std::move(*text));
    }
    fresh.push_back(std::move(*meta));
  }
  for (auto& [v, text] : texts) yamls_.emplace(v, std::move(text));
  metas_.insert(metas_.end(), std::make_move_iterator(fresh.begin()),
                std::make_move_iterator(fresh.end()));
  std::stable_sort(metas_.begin(), metas_.end(),
                   [](const VersionMeta& a, const VersionMeta& b) { return a.version < b.version; });
  if (!metas_.empty()) current_ = metas_.back().version;
  history_read_ = size;
  history_ends_in_lf_ = data->back() == '\n';
  return {};
}

base::Result<VersionMeta> Store::AppendLocked(std::string_view yaml, std::string_view author,
                                              std::string_view reason, std::int64_t parent) {
  VersionMeta meta;
  meta.version = current_ + 1;
  meta.author = std::string(author);
  meta.reason = std::string(reason);
  meta.at = (now_ ? now_() : base::Now()).UTC();
  meta.parent = parent;
  meta.sha256 = crypto::Sha256Hex(yaml);

  // The version file reaches the disk before the history names it, so a crash never leaves a
  // history line without its text.
  base::Status wrote =
      base::AtomicReplace(Path(VersionFileName(meta.version)), yaml, kFileMode);
  if (!wrote) return std::unexpected(base::Wrap("policystore: write version: ", wrote.error()));

  std::string line;
  if (!history_ends_in_lf_) line.push_back('\n');  // keep the torn fragment on a line of its own
  base::Status encoded = json::MarshalTo(line, meta);
  if (!encoded) return std::unexpected(encoded.error());
  line.push_back('\n');
  base::Status appended = base::AppendFile(Path(kHistoryFile), line, kFileMode);
  if (!appended) return std::unexpected(appended.error());

  history_read_ += line.size();
  history_ends_in_lf_ = true;
  yamls_.insert_or_assign(meta.version, std::string(yaml));
  metas_.push_back(meta);
  current_ = meta.version;
  return meta;
}

base::Result<policy::EnginePtr> Store::EngineForYAML(std::string_view yaml) const {
  base::Result<policy::Policy> p = policy::DecodePolicy(yaml);
  if (!p) return std::unexpected(p.error());
  return policy::NewEngine(p->WithGrants(grants_));
}

base::Result<policy::EnginePtr> Store::CurrentEngine() const {
  std::string text = CurrentYAML();
  return EngineForYAML(text);
}

std::string Store::CurrentYAML() const {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = yamls_.find(current_);
  return it == yamls_.end() ? std::string() : it->second;
}

std::int64_t Store::CurrentVersion() const {
  std::lock_guard<std::mutex> guard(mu_);
  return current_;
}

std::vector<VersionMeta> Store::History() const {
  std::lock_guard<std::mutex> guard(mu_);
  return metas_;
}

std::optional<std::string> Store::VersionYAML(std::int64_t version) const {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = yamls_.find(version);
  if (it == yamls_.end()) return std::nullopt;
  return it->second;
}

Snapshot Store::Current() const {
  std::lock_guard<std::mutex> guard(mu_);
  Snapshot out;
  out.version = current_;
  if (auto it = yamls_.find(current_); it != yamls_.end()) out.yaml = it->second;
  return out;
}

base::Result<VersionMeta> Store::Commit(std::string_view yaml, std::string_view author,
                                        std::string_view reason) {
  return commit(yaml, author, reason, std::nullopt);
}

base::Result<VersionMeta> Store::CommitIfCurrent(std::int64_t from, std::string_view yaml,
                                                 std::string_view author,
                                                 std::string_view reason) {
  return commit(yaml, author, reason, from);
}

base::Result<VersionMeta> Store::commit(std::string_view yaml, std::string_view author,
                                        std::string_view reason,
                                        std::optional<std::int64_t> from) {
  // Validate before taking the lock: the lock is held only for the writes.
  base::Result<policy::EnginePtr> engine = EngineForYAML(yaml);
  if (!engine) {
    return std::unexpected(base::Wrap("policystore: rejected invalid policy: ", engine.error()));
  }
  VersionMeta meta;
  {
    std::lock_guard<std::mutex> guard(mu_);
    base::Result<base::FileLock> lock = base::FileLock::Acquire(Path(kLockFile), kFileMode);
    if (!lock) return std::unexpected(base::Wrap("policystore: lock: ", lock.error()));
    // Another process may have committed since we last looked: number after its versions.
    base::Status refreshed = RefreshLocked();
    if (!refreshed) return std::unexpected(refreshed.error());
    // Checked here, under both locks, so that no writer of this process or another can land
    // between the check and the write.
    if (from && *from != current_) return base::Fail(ErrChanged);
    base::Result<VersionMeta> appended = AppendLocked(yaml, author, reason, current_);
    if (!appended) return std::unexpected(appended.error());
    meta = std::move(*appended);
  }
  // The engine validated above was built from exactly the stored text and the same grants.
  Deliver(*engine, meta);
  return meta;
}

base::Result<VersionMeta> Store::Rollback(std::int64_t version, std::string_view author,
                                          std::string_view reason) {
  std::optional<std::string> text = VersionYAML(version);
  if (!text) {
    return std::unexpected(base::WrapWithMessage(
        base::Sprintf("policystore: version %d not found", version), ErrVersionNotFound));
  }
  std::string why = reason.empty() ? base::Sprintf("rollback to v%d", version) : std::string(reason);
  return Commit(*text, author, why);
}

void Store::Deliver(const policy::EnginePtr& engine, const VersionMeta& meta) {
  if (!on_change_) return;
  std::unique_lock<std::mutex> lock(delivery_mu_);
  if (meta.version <= delivered_) return;  // a newer version is installed already
  if (!pending_ || pending_->meta.version < meta.version) pending_ = Pending{engine, meta};
  if (delivering_) {
    // A callback that commits again: the outer delivery loop hands this change on when the
    // callback returns.
    if (deliverer_ == std::this_thread::get_id()) return;
    // Another task is delivering; it takes this change (or a newer one) next. Wait for that, so
    // that the change is installed when Commit returns.
    delivery_cv_.wait(lock, [&] { return delivered_ >= meta.version; });
    return;
  }
  delivering_ = true;
  deliverer_ = std::this_thread::get_id();
  while (pending_) {
    Pending next = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    on_change_(next.engine, next.meta);
    lock.lock();
    delivered_ = std::max(delivered_, next.meta.version);
    delivery_cv_.notify_all();
  }
  delivering_ = false;
  deliverer_ = std::thread::id();
}

}  // namespace korvane::policystore
