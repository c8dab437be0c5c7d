/*
 * Keeps named secrets encrypted in memory and, when a store path is given, in a JSON file, and
 * swaps them with placeholders in text. Open reads or creates the key, builds the cipher and loads
 * the store; Add and Remove then change the map and write it out. Resolve turns placeholders into
 * values, and NewScrubber decrypts the entries into a byte trie that turns values back into
 * placeholders. write_mu_ orders changes together with their file writes and is taken before mu_,
 * which guards the map alone.
 */
#include "cloaking/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string.h>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "crypto/bytes.h"
#include "crypto/hash.h"
#include "json/document.h"

namespace korvane::cloaking {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// A name holding the suffix would end its own placeholder early, because Resolve reads a name up
// to the first suffix it meets.
bool ValidName(std::string_view name) {
  // A name that is not valid UTF-8 would not survive the JSON store (its bytes would be replaced),
  // and the entry would then no longer open under its own name.
  return !name.empty() && name.find(kPlaceholderSuffix) == std::string_view::npos &&
         base::ValidUTF8(name);
}

// The directory part of `path` to create before writing, or "" when there is nothing to create
// (a bare file name, or "." as the directory).
std::string DirToCreate(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // For "/key" the slash is at 0 and nothing is left before it, so the directory is the root. For
  // "a//key" the part before the last slash is "a/", trimmed to "a".
  if (dir.empty()) return "/";
  if (dir == ".") return "";
  return dir;
}

base::Status EnsureDir(const std::string& path) {
  std::string dir = DirToCreate(path);
  if (dir.empty()) return {};
  return base::MkdirAll(dir, kDirMode);
}

// Surrounding white space, such as a final newline, is accepted. The error names the path and
// leaves out the content, which may be key material.
base::Result<crypto::Bytes> ParseKey(const std::string& path, std::string_view content) {
  base::Result<crypto::Bytes> key = crypto::HexDecode(base::TrimSpace(content));
  if (!key || key->size() != crypto::AesGcm::kKeySize) {
    return base::Fail(base::Sprintf("key file %s does not hold a 32-byte hexadecimal key", path));
  }
  return key;
}

}  // namespace

base::Result<crypto::Bytes> LoadOrCreateKey(const std::string& path) {
  base::Result<std::string> content = base::ReadFile(path);
  if (content) return ParseKey(path, *content);
  // Only a missing file leads to a new key. Another read error is returned, since entries sealed
  // under the existing key would not open with a fresh one.
  if (!base::Is(content.error(), base::ErrNotExist)) return std::unexpected(content.error());

  base::Result<crypto::Bytes> key = crypto::RandomBytes(crypto::AesGcm::kKeySize);
  if (!key) return key;
  if (base::Status s = EnsureDir(path); !s) return std::unexpected(s.error());
  // A concurrent reader sees no file or the whole key, never an empty or partial one.
  base::Status created = base::PublishExclusive(path, crypto::HexEncode(*key), kFileMode);
  if (created) return key;
  if (!base::Is(created.error(), base::ErrExist)) return std::unexpected(created.error());
  // Another process made the key between our read and our create: use its key, so that what it
  // seals and what we seal open under the same key.
  content = base::ReadFile(path);
  if (!content) return std::unexpected(content.error());
  return ParseKey(path, *content);
}

std::string Placeholder(std::string_view name) {
  std::string out;
  out.reserve(kPlaceholderPrefix.size() + name.size() + kPlaceholderSuffix.size());
  out += kPlaceholderPrefix;
  out += name;
  out += kPlaceholderSuffix;
  return out;
}

base::Result<std::unique_ptr<Vault>> Vault::Open(const std::string& store_path,
                                                 const std::string& key_path) {
  base::Result<crypto::Bytes> key = LoadOrCreateKey(key_path);
  if (!key) return base::Fail(base::Wrap("cloaking: key: ", key.error()));
  base::Result<crypto::AesGcm> gcm = crypto::AesGcm::New(*key);
  std::fill(key->begin(), key->end(), 0);
  if (!gcm) return base::Fail(base::Wrap("cloaking: cipher: ", gcm.error()));
  std::unique_ptr<Vault> v(new Vault(std::move(*gcm), store_path));
  // Without a store path the vault lives in memory only; Persist makes the same test.
  if (store_path.empty()) return v;
  if (base::Status s = v->LoadStore(); !s) {
    return base::Fail(base::Wrap("cloaking: load store: ", s.error()));
  }
  return v;
}

// A missing file means an empty vault, but one that does not parse is an error, so a later Add
// cannot replace it with a nearly empty store. Entries stay sealed here, so a wrong key shows only
// when one is opened.
base::Status Vault::LoadStore() {
  base::Result<std::string> data = base::ReadFile(path_);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return {};
    return std::unexpected(data.error());
  }
  base::Result<std::map<std::string, SealedEntry>> parsed =
      json::Unmarshal<std::map<std::string, SealedEntry>>(std::string_view(*data));
  if (!parsed) return base::Fail(base::Wrap("parse: ", parsed.error()));
  std::unique_lock lock(mu_);
  entries_ = std::move(*parsed);
  // size_ repeats the entry count so that NewScrubber can see an empty vault without locking. Code
  // that changes entries_ must update it under the same lock.
  size_.store(entries_.size(), std::memory_order_release);
  return {};
}

// Add and Remove call this while holding write_mu_. Otherwise two writers could save their
// snapshots in the wrong order and leave the older one on disk.
base::Status Vault::Persist() {
  if (path_.empty()) return {};
  base::Result<std::string> data;
  {
    // The shared lock covers just the serialization, so readers do not wait for the disk.
    std::shared_lock lock(mu_);
    data = json::Marshal(entries_);
  }
  if (!data) return std::unexpected(data.error());
  if (base::Status s = EnsureDir(path_); !s) return s;
  // Temporary file beside the store, flushed, then renamed over it: a crash or a failed write
  // leaves the previous store in place.
  return base::AtomicReplace(path_, *data, kFileMode);
}

base::Status Vault::Add(std::string_view name, std::string_view value) {
  if (!ValidName(name)) return base::Fail(ErrInvalidName);
  // Each Add draws a new nonce, also when it replaces a name, because AES-GCM loses its protection
  // if a nonce is used twice under one key.
  base::Result<crypto::Bytes> nonce = crypto::RandomBytes(crypto::AesGcm::kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  // The name is bound in as associated data. A ciphertext moved to another name in the store file
  // then fails verification in OpenEntry.
  base::Result<crypto::Bytes> sealed = gcm_.Seal(*nonce, value, name);
  if (!sealed) return std::unexpected(sealed.error());
  std::lock_guard write(write_mu_);
  {
    std::unique_lock lock(mu_);
    entries_.insert_or_assign(std::string(name),
                              SealedEntry{crypto::HexEncode(*nonce), crypto::HexEncode(*sealed)});
    size_.store(entries_.size(), std::memory_order_release);
  }
  return Persist();
}

base::Status Vault::Remove(std::string_view name) {
  std::lock_guard write(write_mu_);
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(std::string(name));
    // An unknown name returns before Persist, so the file is not rewritten.
    if (it == entries_.end()) return base::Fail(ErrNotFound);
    entries_.erase(it);
    size_.store(entries_.size(), std::memory_order_release);
  }
  return Persist();
}

std::vector<std::string> Vault::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

// Takes no lock, so callers pass an entry they copied out of the map. Each failure names the entry
// and the stage: nonce, ciphertext or seal.
base::Result<std::string> Vault::OpenEntry(std::string_view name, const SealedEntry& entry) const {
  base::Result<crypto::Bytes> nonce = crypto::HexDecode(entry.Nonce);
  if (!nonce) {
    return base::Fail(base::Errorf("cloaking: corrupt nonce for %q: %w", name, nonce.error()));
  }
  if (nonce->size() != crypto::AesGcm::kNonceSize) {
    return base::Fail(base::Errorf("cloaking: corrupt nonce for %q: %d bytes, want %d", name,
                                   nonce->size(), crypto::AesGcm::kNonceSize));
  }
  base::Result<crypto::Bytes> sealed = crypto::HexDecode(entry.Ciphertext);
  if (!sealed) {
    return base::Fail(base::Errorf("cloaking: corrupt ciphertext for %q: %w", name, sealed.error()));
  }
  base::Result<crypto::Bytes> plain = gcm_.Open(*nonce, *sealed, name);
  if (!plain) {
    return base::Fail(
        base::Errorf("cloaking: seal verification failed for %q: %w", name, plain.error()));
  }
  return std::string(plain->begin(), plain->end());
}

base::Result<std::string> Vault::OpenSecret(std::string_view name) const {
  SealedEntry entry;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return base::Fail(ErrNotFound);
    // Copied so that decryption runs after the lock is released.
    entry = it->second;
  }
  return OpenEntry(name, entry);
}

// Makes one pass from left to right. Text between placeholders is copied as it is, and a
// placeholder whose name is unknown or whose entry does not open stays in the output unchanged.
Resolved Vault::Resolve(std::string_view text) const {
  Resolved out;
  std::size_t start = text.find(kPlaceholderPrefix);
  if (start == std::string_view::npos) {
    out.text = std::string(text);
    return out;
  }
  out.text.reserve(text.size());
  std::size_t pos = 0;
  while (start != std::string_view::npos) {
    out.text.append(text.substr(pos, start - pos));
    const std::size_t name_begin = start + kPlaceholderPrefix.size();
    const std::size_t end = text.find(kPlaceholderSuffix, name_begin);
    if (end == std::string_view::npos) {
      // A prefix with no suffix after it is plain text; setting pos back to it lets the final
      // append copy it with the rest.
      pos = start;
      break;
    }
    const std::string_view name = text.substr(name_begin, end - name_begin);
    const std::size_t after = end + kPlaceholderSuffix.size();
    if (base::Result<std::string> value = OpenSecret(name)) {
      out.text += *value;
      out.used.emplace_back(name);
    } else {
      out.text.append(text.substr(start, after - start));
    }
    // The search goes on in the input, not the output, so a placeholder inside a secret's value is
    // not expanded.
    pos = after;
    start = text.find(kPlaceholderPrefix, pos);
  }
  out.text.append(text.substr(pos));
  // std::unique drops only adjacent repeats, hence the sort. A name used twice is listed once.
  std::sort(out.used.begin(), out.used.end());
  out.used.erase(std::unique(out.used.begin(), out.used.end()), out.used.end());
  return out;
}

// The result is a snapshot: entries added or removed later do not affect it.
Scrubber Vault::NewScrubber() const {
  if (size_.load(std::memory_order_acquire) == 0) return Scrubber();
  std::vector<std::pair<std::string, SealedEntry>> sealed;
  {
    std::shared_lock lock(mu_);
    sealed.assign(entries_.begin(), entries_.end());
  }
  Scrubber s;
  s.secrets_.reserve(sealed.size());
  for (const auto& [name, entry] : sealed) {
    base::Result<std::string> value = OpenEntry(name, entry);
    // An entry that does not open is left out. An empty value has no first byte to record and
    // nothing to replace.
    if (!value || value->empty()) continue;
    s.first_byte_[static_cast<unsigned char>(value->front())] = true;
    s.secrets_.push_back(Scrubber::Secret{name, std::move(*value)});
  }
  // Must come before BuildTrie, which stores positions in secrets_. The stable sort keeps entries
  // of equal length in map order, which decides the name used when two secrets have the same
  // value.
  std::stable_sort(s.secrets_.begin(), s.secrets_.end(),
                   [](const Scrubber::Secret& a, const Scrubber::Secret& b) {
                     return a.value.size() > b.value.size();
                   });
  s.BuildTrie();
  return s;
}

// Decrypts the entries and builds a trie on each call; one scrubber from NewScrubber can serve
// many texts.
std::string Vault::Scrub(std::string_view text) const {
  if (text.empty()) return std::string();
  return NewScrubber().Scrub(text);
}

Scrubber::~Scrubber() {
  // explicit_bzero is used because the compiler may drop an ordinary clear of memory that is about
  // to be freed.
  for (Secret& s : secrets_) ::explicit_bzero(s.value.data(), s.value.size());
}

// For "ab", "abc" and "b" the root gets edges a and b to nodes 1 and 2, and node 1 gets edge b to
// node 3. Node 3 holds "ab" and leads by c to node 4, which holds "abc".
void Scrubber::BuildTrie() {
  nodes_.clear();
  edge_byte_.clear();
  edge_child_.clear();
  if (secrets_.empty()) return;
  // Built breadth first from the values in byte order: the values below a node form one range of
  // that order, split by the byte at the node's depth, so every node's edges are made together.
  std::vector<std::uint32_t> order(secrets_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = secrets_[a].value.compare(secrets_[b].value);
    return c != 0 ? c < 0 : a < b;
  });
  // The values at order[lo] up to but not including order[hi] share their first depth bytes, which
  // spell the path to node.
  struct Pending {
    std::uint32_t node;
    std::size_t lo, hi, depth;
  };
  std::vector<Pending> queue{{0, 0, order.size(), 0}};
  nodes_.emplace_back();
  for (std::size_t q = 0; q < queue.size(); ++q) {
    // Taken by copy, as the push_back below may move the queue's storage.
    auto [node, lo, hi, depth] = queue[q];
    // Values that end here sort first; of equal values the one first in secrets_ is the one the
    // former longest-first replacement used.
    while (lo < hi && secrets_[order[lo]].value.size() == depth) {
      if (nodes_[node].secret < 0) nodes_[node].secret = static_cast<std::int32_t>(order[lo]);
      ++lo;
    }
    // A node's edges are appended in one go and in rising byte order, so Scrub can find them by
    // start and count and search them by halves.
    nodes_[node].edges = static_cast<std::uint32_t>(edge_byte_.size());
    for (std::size_t i = lo; i < hi;) {
      const unsigned char b = static_cast<unsigned char>(secrets_[order[i]].value[depth]);
      std::size_t j = i + 1;
      while (j < hi && static_cast<unsigned char>(secrets_[order[j]].value[depth]) == b) ++j;
      const auto child = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      edge_byte_.push_back(b);
      edge_child_.push_back(child);
      // Indexed afresh because emplace_back may have moved the nodes.
      ++nodes_[node].count;
      queue.push_back(Pending{child, i, j, depth + 1});
      i = j;
    }
  }
}

// Replaces the longest secret at the leftmost place where one starts, then continues after it.
// With secrets "ab" and "abc", "abcd" loses "abc" and "abd" loses "ab".
std::string Scrubber::Scrub(std::string_view text) const {
  if (nodes_.empty()) return std::string(text);
  std::string out;
  const std::size_t n = text.size();
  std::size_t copied = 0;  // text before this offset is in `out`
  std::size_t i = 0;
  while (i < n) {
    if (!first_byte_[static_cast<unsigned char>(text[i])]) {
      ++i;
      continue;
    }
    std::int32_t best = -1;
    std::size_t best_len = 0;
    std::uint32_t node = 0;
    for (std::size_t j = i; j < n;) {
      const Node& at = nodes_[node];
      const unsigned char b = static_cast<unsigned char>(text[j]);
      const unsigned char* first = edge_byte_.data() + at.edges;
      const unsigned char* last = first + at.count;
      const unsigned char* e = std::lower_bound(first, last, b);
      if (e == last || *e != b) break;
      node = edge_child_[at.edges + static_cast<std::uint32_t>(e - first)];
      ++j;
      // The walk goes on after a match, since a longer secret may share this beginning; best keeps
      // the last one completed.
      if (nodes_[node].secret >= 0) {
        best = nodes_[node].secret;
        best_len = j - i;
      }
    }
    if (best < 0) {
      ++i;
      continue;
    }
    if (out.empty()) out.reserve(n + n / 8);
    out.append(text, copied, i - copied);
    out += kPlaceholderPrefix;
    out += secrets_[static_cast<std::size_t>(best)].name;
    out += kPlaceholderSuffix;
    i += best_len;
    copied = i;
  }
  // A match is at least one byte long, so copied is still 0 only if nothing was replaced.
  if (copied == 0) return std::string(text);
  out.append(text, copied, std::string_view::npos);
  return out;
}

// Returns how many bytes at the end of text could be the start of a secret that continues beyond
// it. With the secret "abcd" and text "xxab", the starts from offset 1 are tried and "ab" gives 2.
std::size_t Scrubber::OpenTail(std::string_view text) const {
  std::size_t longest = LongestSecret();
  if (longest < 2 || text.empty()) return 0;
  std::size_t n = text.size();
  // The earliest start wins: its tail is the longest.
  for (std::size_t at = n > longest - 1 ? n - (longest - 1) : 0; at < n; ++at) {
    unsigned char b = static_cast<unsigned char>(text[at]);
    // A tail that began on a continuation byte would let a caller cutting there split a character.
    if (!first_byte_[b] || (b & 0xC0) == 0x80) continue;
    std::string_view tail = text.substr(at);
    for (const Secret& s : secrets_) {
      // The secret must be longer than the tail: one that is already complete is not open, unless
      // a longer secret begins with it.
      if (s.value.size() > tail.size() && s.value.compare(0, tail.size(), tail) == 0) {
        return tail.size();
      }
    }
  }
  return 0;
}

}  // namespace korvane::cloaking
