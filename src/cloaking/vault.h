// Package cloaking: the sealed credential vault. Operators register named secrets, sealed with
// AES-256-GCM under a master key and kept in a JSON store file; agents write placeholders
// ("@@SECRET:" + name + "@@") that Resolve turns into the values on the way out, and Scrub turns
// every value back into its placeholder on the way in, so agents, events and logs see only
// placeholders.
#ifndef KORVANE_CLOAKING_VAULT_H_
#define KORVANE_CLOAKING_VAULT_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "crypto/aead.h"
#include "json/record.h"

namespace korvane::cloaking {

inline const base::Error ErrNotFound = base::Error::Fixed("cloaking: no such secret");
inline const base::Error ErrInvalidName = base::Error::Fixed("cloaking: invalid secret name");

inline constexpr std::string_view kPlaceholderPrefix = "@@SECRET:";
inline constexpr std::string_view kPlaceholderSuffix = "@@";

// Placeholder is the text agents write in place of the secret `name`: "@@SECRET:" + name + "@@".
std::string Placeholder(std::string_view name);

// LoadOrCreateKey reads the 32-byte AES-256-GCM key kept as 64 hex digits in `path` (surrounding
// white space ignored). Only when the file does not exist, a random key is written (mode 0600, its
// directory created with mode 0700); a file another process creates first is read instead. An
// existing file that is unreadable or does not hold such a key is an error ("key file <path> does
// not hold a 32-byte hexadecimal key", or the read error) and is left untouched.
base::Result<crypto::Bytes> LoadOrCreateKey(const std::string& path);

// One sealed secret as stored: hex nonce (12 bytes) and hex ciphertext (value, then 16-byte tag),
// sealed with the secret's name as additional data so an entry moved to another name fails.
struct SealedEntry {
  std::string Nonce;
  std::string Ciphertext;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("nonce", &SealedEntry::Nonce),
                      json::Field("ciphertext", &SealedEntry::Ciphertext)};
  }
};

// What Resolve gives back: the text with known placeholders replaced, and the distinct names it
// replaced, sorted.
struct Resolved {
  std::string text;
  std::vector<std::string> used;
};

// Scrubber holds the opened values of a vault's secrets for a short task (one answer), so a text
// written in many pieces is scrubbed without opening every secret again for each piece. It sees
// the secrets as they were when it was made; the values are wiped when it is destroyed. Not for
// concurrent use.
class Scrubber {
 public:
  Scrubber() = default;  // knows no secret
  Scrubber(Scrubber&&) noexcept = default;
  Scrubber& operator=(Scrubber&&) noexcept = default;
  Scrubber(const Scrubber&) = delete;
  Scrubber& operator=(const Scrubber&) = delete;
  ~Scrubber();

  // Scrub is Vault::Scrub over the secrets this scrubber holds.
  std::string Scrub(std::string_view text) const;
  // Empty is true when the scrubber holds no secret (every text then scrubs to itself).
  bool Empty() const { return secrets_.empty(); }
  // LongestSecret is the byte length of the longest value held (0 when empty).
  std::size_t LongestSecret() const { return secrets_.empty() ? 0 : secrets_.front().value.size(); }
  // OpenTail is the length of the longest tail of `text` that is a proper prefix of a secret and
  // begins on a UTF-8 character boundary (never at a continuation byte): the part that may turn
  // into a secret once more text follows. 0 when there is none; always below LongestSecret().
  std::size_t OpenTail(std::string_view text) const;

 private:
  friend class Vault;
  struct Secret {
    std::string name;
    std::string value;
  };
  // Builds the trie over secrets_ (already in their final order).
  void BuildTrie();

  std::vector<Secret> secrets_;   // longest value first
  bool first_byte_[256] = {};     // bytes a value begins with
  // A trie of the values: Scrub walks it from each position of the text to find the longest value
  // starting there. A node's edges are contiguous in edge_byte_/edge_child_, sorted by byte.
  struct Node {
    std::uint32_t edges = 0;  // first edge
    std::uint32_t count = 0;  // number of edges
    std::int32_t secret = -1; // index in secrets_ of the value ending here, or -1
  };
  std::vector<Node> nodes_;
  std::vector<unsigned char> edge_byte_;
  std::vector<std::uint32_t> edge_child_;
};

// Vault is safe for concurrent use: Resolve, Scrub and List run in parallel under a read lock;
// Add and Remove are serialised with each other so the store file reflects the last change.
// Plaintext values are never kept: each Resolve and Scrub decrypts what it needs.
class Vault {
 public:
  // Open loads the master key from `key_path` (creating a random one, mode 0600, when the file
  // does not exist; a file another process creates first is read instead) and the store from
  // `store_path` (missing: empty vault; empty path: memory only, never written). An existing key
  // file that is unreadable or not 64 hex digits is an error and is left untouched. Errors:
  // "cloaking: key: ...", "cloaking: cipher: ...", "cloaking: load store: ..." (a store that is
  // not a JSON object of entries: "cloaking: load store: parse: ...").
  static base::Result<std::unique_ptr<Vault>> Open(const std::string& store_path,
                                                    const std::string& key_path);

  // Add seals `value` under `name` (replacing an existing entry) and writes the store. Fails with
  // ErrInvalidName (nothing changes) for an empty name, one containing "@@" or one that is not
  // valid UTF-8; otherwise returns the random source's or the store write's error (the in-memory
  // change stays; the previous store file is left in place).
  base::Status Add(std::string_view name, std::string_view value);

  // Remove deletes `name` and writes the store; ErrNotFound (file untouched) when it is unknown.
  base::Status Remove(std::string_view name);

  // List returns the registered names in ascending byte order; values are never listed.
  std::vector<std::string> List() const;

  // Resolve replaces each "@@SECRET:name@@" of a known secret by its value. Placeholders of
  // unknown names or entries that fail to open, and an unterminated "@@SECRET:", stay as written.
  Resolved Resolve(std::string_view text) const;

  // Scrub replaces the secrets' values by their placeholders in one pass over the text: at each
  // position the longest value starting there is replaced (so a value containing another is
  // replaced whole), and the scan goes on after it, never looking into a placeholder it wrote.
  // Secrets that fail to open or are empty are left out.
  std::string Scrub(std::string_view text) const;

  // NewScrubber opens every secret once and returns a scrubber over them (secrets that fail to
  // open or are empty are left out, as in Scrub).
  Scrubber NewScrubber() const;

 private:
  friend class VaultTestPeer;
  // One secret's value: ErrNotFound, or "cloaking: corrupt nonce for "name": ...",
  // "cloaking: corrupt ciphertext for ...", "cloaking: seal verification failed for ...".
  base::Result<std::string> OpenSecret(std::string_view name) const;
  Vault(crypto::AesGcm gcm, std::string path) : gcm_(std::move(gcm)), path_(std::move(path)) {}
  base::Status LoadStore();
  base::Status Persist();
  base::Result<std::string> OpenEntry(std::string_view name, const SealedEntry& entry) const;

  const crypto::AesGcm gcm_;
  const std::string path_;
  // Held across a change and its write, so concurrent Add/Remove reach the file in order.
  std::mutex write_mu_;
  mutable std::shared_mutex mu_;
  std::map<std::string, SealedEntry> entries_;
  // entries_.size(), stored under mu_ after each change: a vault with nothing in it (the usual
  // case) answers without the lock, whose reader count every I/O thread would otherwise write.
  std::atomic<std::size_t> size_{0};
};

}  // namespace korvane::cloaking

#endif  // KORVANE_CLOAKING_VAULT_H_
