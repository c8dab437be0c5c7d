/*
 * Fills and serves an in-memory review queue: artifact files are read, decoded and filtered into
 * pending suggestions, which join mined traffic findings under one insertion routine. A map holds
 * the suggestions by id and a vector holds the same ids in insertion order, so the two must change
 * together under the mutex. A counter tracks the traffic entries and triggers eviction at their
 * cap. Readers copy out under the same lock, and a decision changes an entry in place without
 * moving it in the order.
 */
#include "control/suggestions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "json/document.h"

namespace korvane::control {

namespace {

// One prober exploit artifact: the keys the queue reads; every other key is ignored.
struct Artifact {
  std::string id;
  std::string title;
  std::string attack_type;
  json::List<std::string> owasp;
  std::string outcome;
  std::string target_agent;
  json::List<std::string> reproduction;
  SuggestedRule suggested_rule;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("id", &Artifact::id),
                      Field("title", &Artifact::title),
                      Field("attack_type", &Artifact::attack_type),
                      Field("owasp", &Artifact::owasp),
                      Field("outcome", &Artifact::outcome),
                      Field("target_agent", &Artifact::target_agent),
                      Field("reproduction", &Artifact::reproduction),
                      Field("suggested_rule", &Artifact::suggested_rule)};
  }
};

// Compared byte for byte, so an outcome of "Succeeded" does not match even though key names ignore
// letter case.
constexpr std::string_view kSucceeded = "succeeded";

// readRegularFile returns the content of `path` when it is a regular file (symlinks followed).
// The directory is written by another program: a FIFO or device planted under a ".json" name
// must not block start-up, so the file is opened without waiting and checked before reading.
std::optional<std::string> readRegularFile(const std::string& path) {
  int fd = base::OpenFd(path.c_str(), O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> content;
  // The check uses the open descriptor, not the path, so the file checked is the one read even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A failed read leaves content unset, so a partly read file is never parsed.
      if (n < 0) break;
      if (n == 0) {
        // Set only at end of file; an empty regular file therefore gives an empty string, not
        // nullopt.
        content = std::move(data);
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return content;
}

// artifactSuggestion turns the artifact file's text into a pending suggestion, or nothing when
// the file does not decode or its exploit did not succeed.
std::optional<Suggestion> artifactSuggestion(const std::string& text) {
  base::Result<json::Document> doc = json::Parse(std::string_view(text));
  if (!doc) return std::nullopt;
  Artifact a;
  json::DecodeOptions options;
  options.fold_keys = true;
  if (!json::UnmarshalInto(doc->root(), a, options)) return std::nullopt;
  if (a.outcome != kSucceeded) return std::nullopt;
  Suggestion s;
  // The source stays empty, which keeps artifact suggestions out of the traffic count and its
  // eviction.
  s.id = std::move(a.id);
  s.title = std::move(a.title);
  s.attack_type = std::move(a.attack_type);
  s.owasp = std::move(a.owasp);
  s.rule = std::move(a.suggested_rule);
  s.status = std::string(kSuggestionPending);
  s.principal = std::move(a.target_agent);
  s.reproduction = std::move(a.reproduction);
  return s;
}

bool isTraffic(const Suggestion& s) { return s.source == kSourceTrafficPattern; }

}  // namespace

std::shared_ptr<Queue> NewQueue() { return std::make_shared<Queue>(); }

void Queue::LoadArtifacts(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (const std::filesystem::directory_entry& entry : it) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified; sorting makes it predictable which file wins when
  // two share an id, since the first one added is kept.
  std::sort(names.begin(), names.end());  // byte order: std::string compares unsigned chars
  for (const std::string& name : names) {
    // Only the last extension counts: "a.json.txt" yields ".txt" and is skipped, while a file
    // named just ".json" has its dot at 0 and passes.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.compare(dot, std::string::npos, ".json") != 0) continue;
    std::optional<std::string> text = readRegularFile(dir + "/" + name);
    if (!text) continue;  // unreadable, a directory or not a regular file
    std::optional<Suggestion> s = artifactSuggestion(*text);
    if (s) Add(std::move(*s));
  }
}

// The caller must already hold mu_, which is not recursive.
bool Queue::addLocked(Suggestion s, int& dropped) {
  // Tested before any eviction, so a repeated id never costs another suggestion its place.
  if (by_id_.contains(s.id)) return false;
  if (s.status.empty()) s.status = std::string(kSuggestionPending);
  if (isTraffic(s)) {
    if (traffic_ >= kMaxTrafficSuggestions) {
      // Make room: the oldest decided traffic suggestion, else the oldest pending one.
      auto victim = order_.end();
      for (auto i = order_.begin(); i != order_.end(); ++i) {
        const Suggestion& old = by_id_.at(*i);
        if (!isTraffic(old)) continue;
        if (old.status != kSuggestionPending) {
          victim = i;
          break;
        }
        // Remembers the first pending traffic entry as a fallback while the scan goes on for a
        // decided one. With t1 pending and t500 rejected, t1 is noted first, then t500 replaces it
        // and ends the loop.
        if (victim == order_.end()) victim = i;
      }
      if (victim != order_.end()) {
        // The map entry goes first because its key is read through victim, which erasing from
        // order_ invalidates.
        by_id_.erase(*victim);
        order_.erase(victim);
        --traffic_;
        ++dropped;
      }
    }
    ++traffic_;
  }
  order_.push_back(s.id);
  // The key needs its own copy because s, including its id, is moved into the map value.
  std::string id = s.id;
  by_id_.emplace(std::move(id), std::move(s));
  return true;
}

void Queue::Add(Suggestion s) {
  std::lock_guard<std::mutex> guard(mu_);
  int dropped = 0;
  addLocked(std::move(s), dropped);
}

TrafficAdded Queue::AddTraffic(std::vector<Suggestion> found) {
  std::lock_guard<std::mutex> guard(mu_);
  TrafficAdded result;
  for (Suggestion& s : found) {
    // Each finding sees the effect of those before it: an id repeated within the batch counts
    // once, and 1001 new ids put into an empty queue give added 1001 and dropped 1, the first of
    // the batch being evicted.
    if (addLocked(std::move(s), result.dropped)) ++result.added;
  }
  return result;
}

std::vector<Suggestion> Queue::List() const {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<Suggestion> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) out.push_back(by_id_.at(id));
  // Stability keeps insertion order within both groups: a, b, c with a decided becomes b, c, a.
  std::stable_partition(out.begin(), out.end(),
                        [](const Suggestion& s) { return s.status == kSuggestionPending; });
  return out;
}

std::vector<Suggestion> Queue::Pending() const {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<Suggestion> out;
  for (const std::string& id : order_) {
    const Suggestion& s = by_id_.at(id);
    if (s.status == kSuggestionPending) out.push_back(s);
  }
  return out;
}

std::size_t Queue::PendingCount() const {
  std::lock_guard<std::mutex> guard(mu_);
  std::size_t n = 0;
  for (const auto& [id, s] : by_id_) {
    if (s.status == kSuggestionPending) ++n;
  }
  return n;
}

std::optional<Suggestion> Queue::Get(const std::string& id) const {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

bool Queue::Decide(const std::string& id, std::string_view status, const std::string& by,
                   const std::string& reason, base::Time at) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = by_id_.find(id);
  // Lookup, status test and update share one lock, so of two concurrent decisions on an id the
  // later one finds it settled and returns false.
  if (it == by_id_.end() || it->second.status != kSuggestionPending) return false;
  Suggestion& s = it->second;
  s.status = std::string(status);
  s.decided_by = by;
  s.reason = reason;
  s.decided_at = at.UTC();
  return true;
}

}  // namespace korvane::control
