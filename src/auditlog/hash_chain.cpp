#include "auditlog/hash_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <new>
#include <random>
#include <thread>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auditlog/internal.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "crypto/hash.h"
#include "json/document.h"
#include "json/record.h"

namespace korvane::auditlog {

namespace internal {

std::string Digest(std::string_view line) { return crypto::Sha256Hex(line); }

base::Status DecodeLine(std::string_view line, events::Event& scratch) {
  base::Result<json::Document> doc = json::Parse(line);
  if (!doc) return std::unexpected(doc.error());
  scratch.event_id.clear();
  scratch.prev_hash.clear();
  return json::UnmarshalInto(doc->root(), scratch);
}

namespace {
constexpr std::size_t kReadChunk = 1 << 20;

// The value of one lowercase hex digit, or -1 (ids and chain heads are written in lowercase only).
int LowerHexDigit(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads 64 lowercase hex digits (the only form a chain head takes) into 32 bytes.
bool DecodeLowerHexDigest(std::string_view hex, crypto::Sha256Digest& out) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      const int d = LowerHexDigit(hex[2 * i + j]);
      if (d < 0) return false;
      v = (v << 4) | static_cast<unsigned>(d);
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

}  // namespace

LineReader::LineReader(std::string path, int fd, std::size_t max_line)
    : path_(std::move(path)), fd_(fd), max_line_(max_line) {
  buf_.resize(kReadChunk);
}

LineReader::LineReader(LineReader&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      max_line_(other.max_line_),
      buf_(std::move(other.buf_)),
      begin_(other.begin_),
      end_(other.end_),
      eof_(other.eof_),
      line_number_(other.line_number_) {
  other.fd_ = -1;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<LineReader> LineReader::Open(const std::string& path, std::size_t max_line) {
  int fd = base::OpenFd(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return LineReader(path, fd, max_line);
}

base::Result<bool> LineReader::Next(std::string_view& line) {
  std::size_t scanned = begin_;  // bytes before this offset hold no LF
  for (;;) {
    const char* data = buf_.data();
    const void* nl = std::memchr(data + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      std::size_t at = static_cast<const char*>(nl) - data;
      if (max_line_ != 0 && at - begin_ > max_line_) break;
      line = std::string_view(data + begin_, at - begin_);
      begin_ = at + 1;
      ++line_number_;
      return true;
    }
    if (max_line_ != 0 && end_ - begin_ > max_line_) break;
    if (eof_) {
      if (begin_ == end_) return false;
      line = std::string_view(data + begin_, end_ - begin_);
      begin_ = end_;
      ++line_number_;
      return true;
    }
    // Keep the partial line: move it to the front, grow the buffer when it fills it, read more.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    scanned = end_;
    if (buf_.size() - end_ < kReadChunk / 2) buf_.resize(buf_.size() * 2);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(base::PathError("read", path_, errno));
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
  }
  return base::Fail(base::Sprintf("auditlog: %s: line %d is longer than %d bytes", path_,
                                  line_number_ + 1, max_line_));
}

std::vector<base::Result<std::string>> ChainHeadsAt(const std::string& path,
                                                    const std::vector<std::int64_t>& counts,
                                                    std::int64_t* records) {
  std::vector<base::Result<std::string>> out(counts.size(), std::string());
  if (records != nullptr) *records = -1;
  // The positive counts, ascending, whose heads the walk must note down.
  std::vector<std::int64_t> wanted;
  bool must_read = false;
  for (std::int64_t n : counts) {
    if (n != 0) must_read = true;
    if (n > 0) wanted.push_back(n);
  }
  if (!must_read && records == nullptr) return out;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const std::int64_t last = wanted.empty() ? 0 : wanted.back();

  auto fail_all = [&](const base::Error& err) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] != 0) out[i] = base::Fail(err);
    }
    return out;
  };
  int fd = base::OpenFd(path.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    // A log that does not exist yet holds no record.
    if (errno == ENOENT && records != nullptr) *records = 0;
    return fail_all(base::PathError("open", path, errno));
  }

  // The file is cut into blocks of whole lines; worker tasks check and hash the records of a
  // block while this thread reads on, and the links are then checked here, in file order. Only
  // the checking and hashing run in parallel: what is found is exactly what a plain walk finds.
  enum class Break { kNone, kUnparseable, kBrokenLink };
  // One record as the link check needs it. A head is always empty or 64 lowercase hex digits, so
  // a prev_hash of any other form can never match one and need not be kept.
  enum class Prev : std::uint8_t { kUndecodable, kEmpty, kDigest, kOther };
  struct Record {
    Prev prev;
    crypto::Sha256Digest prev_digest;
    crypto::Sha256Digest digest;
  };
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t size = 0;
  };
  struct Analysed {
    Block block;  // handed back for reuse
    std::vector<Record> records;
  };
  auto analyse = [](Block block) {
    Analysed out;
    LineFacts facts;
    std::string_view rest(block.data.get(), block.size);
    out.records.reserve(block.size / 512 + 16);
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      Record r;
      if (!ScanRecordLine(line, facts)) {
        r.prev = Prev::kUndecodable;
      } else {
        if (facts.prev_hash.empty()) {
          r.prev = Prev::kEmpty;
        } else if (DecodeLowerHexDigest(facts.prev_hash, r.prev_digest)) {
          r.prev = Prev::kDigest;
        } else {
          r.prev = Prev::kOther;
        }
        r.digest = crypto::Sha256(
            crypto::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
      }
      out.records.push_back(r);
    }
    out.block = std::move(block);
    return out;
  };
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::deque<std::future<Analysed>> pending;
  std::vector<Block> spare;  // blocks back from the workers, reused to spare fresh pages
  std::string carry;         // the start of a line that the last block cut
  bool eof = false;
  std::optional<base::Error> read_error;
  constexpr std::size_t kBlock = 4 << 20;
  auto read_block = [&]() -> std::optional<Block> {
    Block block;
    if (!spare.empty()) {
      block = std::move(spare.back());
      spare.pop_back();
    }
    auto grow = [&](std::size_t want) {
      if (block.capacity >= want) return;
      std::size_t cap = std::max(want, block.capacity * 2);
      auto data = std::make_unique_for_overwrite<char[]>(cap);
      if (block.size > 0) std::memcpy(data.get(), block.data.get(), block.size);
      block.data = std::move(data);
      block.capacity = cap;
    };
    block.size = 0;
    grow(std::max(kBlock, carry.size() + kBlock / 2));
    std::memcpy(block.data.get(), carry.data(), carry.size());
    block.size = carry.size();
    carry.clear();
    std::size_t searched = 0;  // bytes before this offset hold no LF
    for (;;) {
      if (block.size == block.capacity) {
        // Full: cut it after its last LF; a line longer than the block makes it grow.
        const char* data = block.data.get();
        const void* nl = ::memrchr(data + searched, '\n', block.size - searched);
        if (nl != nullptr) {
          std::size_t keep = static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
          carry.assign(data + keep, block.size - keep);
          block.size = keep;
          return block;
        }
        searched = block.size;
        grow(block.capacity * 2);
      }
      ssize_t n;
      do {
        n = ::read(fd, block.data.get() + block.size, block.capacity - block.size);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        read_error = base::PathError("read", path, errno);
        return std::nullopt;
      }
      if (n == 0) {
        eof = true;
        return block;
      }
      block.size += static_cast<std::size_t>(n);
    }
  };

  Break broke = Break::kNone;
  std::int64_t broke_at = 0;
  std::int64_t position = 0;
  bool have_head = false;
  crypto::Sha256Digest head{};
  std::vector<std::string> heads(wanted.size());
  std::size_t next_wanted = 0;
  // Past the last count asked for, the records are only counted, when the caller wants them.
  while (position < last || (records != nullptr && !read_error)) {
    while (!eof && !read_error && pending.size() < workers) {
      std::optional<Block> block = read_block();
      if (block) pending.push_back(std::async(std::launch::async, analyse, std::move(*block)));
    }
    if (pending.empty()) break;
    Analysed done = pending.front().get();
    pending.pop_front();
    spare.push_back(std::move(done.block));
    for (const Record& r : done.records) {
      if (position >= last) {
        if (records == nullptr) break;
        ++position;
        continue;
      }
      ++position;
      if (broke != Break::kNone) continue;  // only counting now, to tell truncation apart
      bool linked = false;
      switch (r.prev) {
        case Prev::kUndecodable:
          broke = Break::kUnparseable;
          broke_at = position;
          continue;
        case Prev::kEmpty:
          linked = !have_head;
          break;
        case Prev::kDigest:
          linked = have_head && r.prev_digest == head;
          break;
        case Prev::kOther:
          linked = false;
          break;
      }
      if (!linked) {
        broke = Break::kBrokenLink;
        broke_at = position;
        continue;
      }
      head = r.digest;
      have_head = true;
      if (next_wanted < wanted.size() && wanted[next_wanted] == position) {
        heads[next_wanted++] = crypto::HexEncode(head);
      }
    }
  }
  for (auto& f : pending) f.wait();
  ::close(fd);
  if (records != nullptr && !read_error) *records = position;
  if (read_error && position < last) return fail_all(*read_error);

  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::int64_t n = counts[i];
    if (n <= 0) continue;  // empty head (a negative count walks nothing)
    if (position < n) {
      out[i] = base::Fail(ErrTruncated);
    } else if (broke == Break::kUnparseable && broke_at <= n) {
      out[i] = base::Fail(base::Errorf("%w: line %d unparseable", ErrCorruptLog, broke_at));
    } else if (broke == Break::kBrokenLink && broke_at <= n) {
      out[i] = base::Fail(
          base::Errorf("%w: chain broken before reaching position %d", ErrCorruptLog, n));
    } else {
      auto at = std::lower_bound(wanted.begin(), wanted.end(), n);
      out[i] = heads[static_cast<std::size_t>(at - wanted.begin())];
    }
  }
  return out;
}

base::Result<std::string> PrefixChainHead(const std::string& path, std::int64_t n) {
  return std::move(ChainHeadsAt(path, {n}, nullptr)[0]);
}

}  // namespace internal

namespace {

// Cuts a last line that lacks its LF (a write torn by a crash or a full disk): the file ends
// just after its last LF, or is emptied when it holds none. The records before are not rewritten.
base::Status HealTornTail(const std::string& path) {
  int fd = base::OpenFd(path.c_str(), O_RDWR, 0);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::PathError("open", path, errno));
  }
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::PathError(op, path, err));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail("stat");
  off_t size = st.st_size;
  if (!S_ISREG(st.st_mode) || size == 0) {
    ::close(fd);
    return {};
  }
  char last;
  if (::pread(fd, &last, 1, size - 1) != 1) return fail("read");
  if (last != '\n') {
    constexpr off_t kChunk = 64 * 1024;
    std::string buf(static_cast<std::size_t>(kChunk), '\0');
    off_t keep = 0;
    for (off_t end = size; end > 0;) {
      off_t begin = std::max<off_t>(0, end - kChunk);
      std::size_t len = static_cast<std::size_t>(end - begin);
      ssize_t n = ::pread(fd, buf.data(), len, begin);
      if (n != static_cast<ssize_t>(len)) return fail("read");
      const void* nl = ::memrchr(buf.data(), '\n', len);
      if (nl != nullptr) {
        keep = begin + (static_cast<const char*>(nl) - buf.data()) + 1;
        break;
      }
      end = begin;
    }
    if (::ftruncate(fd, keep) != 0) return fail("truncate");
  }
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return {};
}

std::string DirName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The ids already in the log. Ids the node makes are 32 lowercase hex digits; those are kept as
// their 16 bytes in an open-addressing table of their own (no allocation per id, and the slot an
// id hashes to shares its cache line with the next few, so a lookup costs one memory access, which
// Emit starts early: the table is far larger than the caches and that access was most of the cost
// of an Emit otherwise). Any other id, as an older log or another writer may hold, goes to a plain
// set of strings.
struct HashChainSink::SeenIDs {
 public:
  using Packed = std::array<std::uint64_t, 2>;
  // An id in the form its table wants, worked out once for the prefetch, the lookup and the insert.
  struct Key {
    bool is_packed;
    Packed packed;
    std::uint64_t hash;
    std::string_view id;
  };
  // Where a lookup ended: the id was there, or the slot where it goes.
  struct Probe {
    bool found;
    std::size_t slot;
  };

  SeenIDs() {
    // A log can hold ids chosen by anyone: the table's hash is keyed per sink, so no set of ids
    // collides in every process.
    std::random_device rd;
    for (std::uint64_t& k : seed_) k = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    Allocate(kMinSlots);
  }

  Key KeyOf(std::string_view id) const {
    Key k{false, {}, 0, id};
    k.is_packed = Pack(id, k.packed);
    if (k.is_packed) k.hash = Hash(k.packed);
    return k;
  }
  // Starts bringing the key's slot into the cache.
  void Prefetch(const Key& k) const {
    if (!k.is_packed) return;
    const Packed* slot = slots_.get() + (k.hash >> shift_);
#if defined(__x86_64__)
    // The compiler drops a __builtin_prefetch here (its result is never used), so the
    // instruction is written out.
    asm volatile("prefetcht0 %0" : : "m"(*slot));
#else
    __builtin_prefetch(slot);
#endif
  }
  Probe Find(const Key& k) const {
    if (!k.is_packed) return Probe{other_.contains(k.id), 0};
    if (IsEmpty(k.packed)) return Probe{zero_seen_, 0};
    std::size_t i = k.hash >> shift_;
    for (;; i = (i + 1) & mask_) {
      const Packed& s = slots_[i];
      if (s[0] == k.packed[0] && s[1] == k.packed[1]) return Probe{true, i};
      if (IsEmpty(s)) return Probe{false, i};
    }
  }
  // Adds the key, which Find(k) reported absent at `at` with no insert since.
  void InsertAt(const Key& k, const Probe& at) {
    if (!k.is_packed) {
      other_.emplace(k.id);
    } else if (IsEmpty(k.packed)) {
      zero_seen_ = true;
    } else {
      slots_[at.slot] = k.packed;
      if (++used_ > ((mask_ + 1) >> 3) * kMaxLoadEighths) Grow();
    }
  }
  void Insert(const Key& k) {
    const Probe at = Find(k);
    if (!at.found) InsertAt(k, at);
  }

 private:
  // The all-zero id marks an empty slot; whether it has been seen is kept apart.
  static bool IsEmpty(const Packed& p) { return (p[0] | p[1]) == 0; }
  static constexpr std::size_t kMinSlots = 8192;
  static constexpr std::size_t kMaxLoadEighths = 5;

  static bool Pack(std::string_view id, Packed& out) {
    if (id.size() != 32) return false;
#if defined(__SSE2__)
    // Each half is one block of sixteen digits: checked, turned into nibbles and paired into bytes
    // at once, in a fraction of the instructions of a table read per digit.
    for (int half = 0; half < 2; ++half) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(id.data() + 16 * half));
      // Signed compares: a byte from 0x80 up is negative and neither a digit nor a letter.
      auto within = [&](char low, char high) {
        return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(low - 1))),
                             _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(high + 1))));
      };
      const __m128i digit = within('0', '9');
      const __m128i letter = within('a', 'f');
      if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) return false;
      const __m128i nibbles =
          _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(c, _mm_set1_epi8('0'))),
                       _mm_and_si128(letter, _mm_sub_epi8(c, _mm_set1_epi8('a' - 10))));
      // A 16-bit lane holds a digit pair, the first in its low byte: first << 4 | second.
      const __m128i pairs =
          _mm_and_si128(_mm_or_si128(_mm_slli_epi16(nibbles, 4), _mm_srli_epi16(nibbles, 8)),
                        _mm_set1_epi16(0xFF));
      const __m128i bytes = _mm_packus_epi16(pairs, pairs);
      // The first digit is the value's most significant, as in the form below.
      out[half] = __builtin_bswap64(static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes)));
    }
    return true;
#else
    unsigned bad = 0;
    for (int half = 0; half < 2; ++half) {
      std::uint64_t v = 0;
      for (int i = 0; i < 16; ++i) {
        const unsigned d = kHexValue[static_cast<unsigned char>(id[half * 16 + i])];
        bad |= d;
        v = (v << 4) | (d & 0xf);
      }
      out[half] = v;
    }
    return (bad & 0x10) == 0;
#endif
  }
  // The value of each lowercase hex digit; 0x10 for every other byte.
  static constexpr std::array<unsigned char, 256> kHexValue = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = 0x10;
    for (unsigned c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c - '0');
    for (unsigned c = 'a'; c <= 'f'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 10);
    return t;
  }();

  // Slots are chosen by the hash's top bits, so doubling the table keeps the ids in order and the
  // rehash writes the new table front to back.
  std::uint64_t Hash(const Packed& p) const {
    const std::uint64_t h = (p[0] ^ seed_[0]) * 0x9e3779b97f4a7c15ull;
    return (h ^ (h >> 32) ^ p[1] ^ seed_[1]) * 0xbf58476d1ce4e5b9ull;
  }
  // Zeroed memory from calloc: fresh pages come zeroed from the system, with no pass to clear them.
  struct Free {
    void operator()(Packed* p) const { std::free(p); }
  };
  void Allocate(std::size_t n) {
    Packed* slots = static_cast<Packed*>(std::calloc(n, sizeof(Packed)));
    if (slots == nullptr) throw std::bad_alloc();
    slots_.reset(slots);
    mask_ = n - 1;
    shift_ = 64 - std::countr_zero(n);
    used_ = 0;
  }
  void Grow() {
    const std::unique_ptr<Packed[], Free> old = std::move(slots_);
    const std::size_t old_size = mask_ + 1;
    Allocate(old_size * 2);
    for (std::size_t j = 0; j < old_size; ++j) {
      const Packed& p = old[j];
      if (IsEmpty(p)) continue;
      std::size_t i = Hash(p) >> shift_;
      while (!IsEmpty(slots_[i])) i = (i + 1) & mask_;
      slots_[i] = p;
      ++used_;
    }
  }

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unique_ptr<Packed[], Free> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t used_ = 0;
  bool zero_seen_ = false;
  std::uint64_t seed_[2];
  std::unordered_set<std::string, StringHash, std::equal_to<>> other_;
};

HashChainSink::HashChainSink(std::string path, int fd)
    : path_(std::move(path)), fd_(fd), seen_(std::make_unique<SeenIDs>()) {}

base::Result<std::unique_ptr<HashChainSink>> Open(const std::string& path) {
  std::string dir = DirName(path);
  if (dir != "." && !dir.empty()) {
    if (base::Status st = base::MkdirAll(dir, 0755); !st) return std::unexpected(st.error());
  }
  if (base::Status st = HealTornTail(path); !st) return std::unexpected(st.error());
  int fd = base::OpenFd(path.c_str(), O_RDWR | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::unique_ptr<HashChainSink> sink(new HashChainSink(path, fd));  // closes fd on failure
  if (base::Status st = sink->Rebuild(); !st) return std::unexpected(st.error());
  return sink;
}

base::Status HashChainSink::Rebuild() {
  base::Result<internal::LineReader> reader = internal::LineReader::Open(path_, kMaxLineBytes);
  if (!reader) return std::unexpected(reader.error());
  internal::LineFacts facts;
  std::int64_t skipped = 0;
  std::int64_t first_skipped = 0;
  std::string_view line;
  crypto::Sha256Digest last{};
  for (;;) {
    base::Result<bool> more = reader->Next(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (line.empty()) continue;
    if (!internal::ScanRecordLine(line, facts)) {
      if (skipped++ == 0) first_skipped = reader->line_number();
      continue;
    }
    if (!facts.event_id.empty()) seen_->Insert(seen_->KeyOf(facts.event_id));
    last = crypto::Sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()),
                                           line.size()));
    ++count_;
  }
  if (count_ > 0) chain_ = crypto::HexEncode(last);
  written_head_ = chain_;
  written_.store(count_, std::memory_order_relaxed);
  if (skipped > 0) {
    // The chain goes on from the last good record, so a damaged record in the middle would
    // otherwise pass without a trace until someone replays the log.
    base::Logf("auditlog: %s: skipped %d undecodable line(s) while rebuilding the chain state "
               "(first at line %d); the log no longer replays cleanly",
               path_, skipped, first_skipped);
  }
  return {};
}

HashChainSink::~HashChainSink() {
  if (closed_ || fd_ < 0) return;
  // A record whose waiter went away with its executor is still written: its place in the chain
  // was given.
  {
    std::lock_guard write(write_mu_);
    (void)WritePendingLocked();
  }
  ::close(fd_);
}

namespace {

// What an Emit builds before it takes the sink's lock, kept per thread so that its buffers are
// reused from one record to the next.
struct PreparedLine {
  std::string text;
  crypto::Sha256Hasher hash;  // of `text` as far as it has been hashed
};

PreparedLine& ThreadLine() {
  thread_local PreparedLine line;
  return line;
}

// A rare huge record leaves its buffer to the allocator rather than to the thread.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

// Emit holds the chain's lock for a few hundred nanoseconds, a writer holds its own lock for one
// write(2), a few microseconds. A thread that finds either taken spins about that long before it
// sleeps: sleeping and being woken again costs the two threads more than the wait.
constexpr std::chrono::nanoseconds kLockSpin = std::chrono::microseconds(10);

void LockSpinningFirst(std::mutex& mu) {
  if (mu.try_lock()) return;
  const auto until = std::chrono::steady_clock::now() + kLockSpin;
  do {
    for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    if (mu.try_lock()) return;
  } while (std::chrono::steady_clock::now() < until);
  mu.lock();
}

// A rare burst leaves a huge write buffer to the allocator rather than to the sink.
constexpr std::size_t kKeptBatchCapacity = 1 << 20;

}  // namespace

base::Status HashChainSink::Append(const events::Event& e, std::int64_t& through) {
  if (e.event_id == events::kIDError) {
    return base::Fail(base::Wrap("auditlog: ", events::ErrIDError));
  }
  // Everything but the link to the record before is built, and hashed, outside the lock: under
  // it only the link goes in, the hash is finished and the line appended, in chain order.
  PreparedLine& line = ThreadLine();
  line.text.clear();
  const base::Status marshalled = events::AppendEventJSONHead(line.text, e);
  const bool fits = marshalled && line.text.size() <= kMaxLineBytes;
  if (fits) {
    line.hash.Reset();
    line.hash.Update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(line.text.data()),
                                      line.text.size()));
  }
  const SeenIDs::Key id_key = seen_->KeyOf(e.event_id);
  const base::Status appended = [&]() -> base::Status {
    LockSpinningFirst(mu_);
    std::lock_guard lock(mu_, std::adopt_lock);
    // The id's slot comes into the cache while the hash is finished; a repeated id still gets
    // its answer before any marshalling failure does.
    seen_->Prefetch(id_key);
    const std::size_t head_size = line.text.size();
    crypto::Sha256Digest digest{};
    if (fits) {
      events::AppendEventJSONTail(line.text, chain_);
      line.hash.Update(crypto::ByteView(
          reinterpret_cast<const std::uint8_t*>(line.text.data()) + head_size,
          line.text.size() - head_size));
      digest = line.hash.FinalReset();
    }
    const SeenIDs::Probe seen =
        e.event_id.empty() ? SeenIDs::Probe{false, 0} : seen_->Find(id_key);
    if (seen.found) {
      // Its record may still be pending: the repeat is done once that one is written.
      through = count_;
      return {};
    }
    if (!marshalled) return base::Fail(base::Wrap("auditlog: marshal: ", marshalled.error()));
    if (!fits || line.text.size() > kMaxLineBytes) {
      // The size the whole line would have had: the head and what the tail adds.
      std::size_t size = line.text.size();
      if (!fits) {
        events::AppendEventJSONTail(line.text, chain_);
        size = line.text.size();
      }
      return base::Fail(base::Errorf(
          "%w: the line of event %q would be %d bytes, over the %d-byte limit", ErrRecordTooLarge,
          e.event_id, size, kMaxLineBytes));
    }
    if (closed_) return base::Fail("write " + path_ + ": file already closed");
    if (write_error_) return base::Fail(*write_error_);
    pending_.append(line.text);
    pending_.push_back('\n');
    // Written in place: the head keeps its buffer from one record to the next.
    chain_.resize(2 * digest.size());
    const std::string_view digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
    base::HexEncodeInto(chain_.data(), digest_bytes);
    if (!e.event_id.empty()) seen_->InsertAt(id_key, seen);
    through = ++count_;
    return {};
  }();
  if (line.text.capacity() > kKeptLineCapacity) std::string().swap(line.text);
  return appended;
}

base::Status HashChainSink::WritePendingLocked() {
  std::int64_t batch_count = 0;
  {
    std::lock_guard lock(mu_);
    if (write_error_) return base::Fail(*write_error_);
    if (pending_.empty()) return {};
    // The buffers trade places: appends go on into the emptied one while this one is written.
    batch_.swap(pending_);
    batch_head_.assign(chain_);
    batch_count = count_;
  }
  const int err = base::WriteAll(fd_, batch_);
  if (batch_.capacity() > kKeptBatchCapacity) {
    std::string().swap(batch_);
  } else {
    batch_.clear();
  }
  std::lock_guard lock(mu_);
  if (err != 0) {
    // What is pending now lies behind the failed write and is never written.
    write_error_ = base::PathError("write", path_, err);
    pending_.clear();
    return base::Fail(*write_error_);
  }
  written_head_.swap(batch_head_);
  written_.store(batch_count, std::memory_order_release);
  return {};
}

base::Status HashChainSink::WriteThrough(std::int64_t through) {
  if (written_.load(std::memory_order_acquire) >= through) return {};
  LockSpinningFirst(write_mu_);
  std::lock_guard write(write_mu_, std::adopt_lock);
  // The writer that held the lock may have written these lines already, or failed with them.
  if (written_.load(std::memory_order_acquire) >= through) return {};
  if (base::Status st = WritePendingLocked(); !st) return st;
  // That write held every line appended before it, this one's among them: the lock is needed
  // only to tell what happened when it did not.
  if (written_.load(std::memory_order_acquire) >= through) return {};
  // Nothing that was appended can still be pending unless it failed.
  std::lock_guard lock(mu_);
  if (written_.load(std::memory_order_relaxed) >= through) return {};
  if (write_error_) return base::Fail(*write_error_);
  return base::Fail("write " + path_ + ": file already closed");
}

base::Status HashChainSink::Emit(const events::Event& e) {
  std::int64_t through = 0;
  if (base::Status st = Append(e, through); !st) return st;
  return WriteThrough(through);
}

boost::asio::awaitable<base::Status> HashChainSink::EmitAwaited(const events::Event& e) {
  std::int64_t through = 0;
  if (base::Status st = Append(e, through); !st) co_return st;
  if (written_.load(std::memory_order_acquire) < through) {
    // The handlers queued before this one run first and append their lines; the first of them
    // back here writes them all, and the others find theirs written. The resumption stays on the
    // coroutine's own executor, whichever thread wrote the line.
    co_await boost::asio::post(boost::asio::use_awaitable);
  }
  co_return WriteThrough(through);
}

base::Status HashChainSink::Close() {
  std::lock_guard write(write_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("close " + path_ + ": file already closed");
    if (write_error_) return base::Fail(*write_error_);
  }
  if (base::Status st = WritePendingLocked(); !st) return st;
  std::lock_guard lock(mu_);
  // An append between the write and here is still pending: written with the lock held, so none
  // can follow it.
  if (!pending_.empty()) {
    if (const int err = base::WriteAll(fd_, pending_); err != 0) {
      write_error_ = base::PathError("write", path_, err);
      pending_.clear();
      return base::Fail(*write_error_);
    }
    pending_.clear();
    written_head_ = chain_;
    written_.store(count_, std::memory_order_release);
  }
  closed_ = true;
  if (::close(fd_) != 0) return base::Fail(base::PathError("close", path_, errno));
  return {};
}

ChainState HashChainSink::ChainState() const {
  std::lock_guard lock(mu_);
  return auditlog::ChainState{written_.load(std::memory_order_relaxed), written_head_};
}

base::Result<std::vector<events::Event>> ReplayForRebuild(const std::string& path) {
  base::Result<internal::LineReader> reader = internal::LineReader::Open(path);
  if (!reader) {
    if (base::Is(reader.error(), base::ErrNotExist)) return std::vector<events::Event>{};
    return std::unexpected(reader.error());
  }
  std::vector<events::Event> out;
  std::string head;
  std::optional<base::Error> torn;  // a record that did not decode; fatal if another follows
  std::string_view line;
  for (;;) {
    base::Result<bool> more = reader->Next(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (line.empty()) continue;
    if (torn) return base::Fail(*torn);
    base::Result<events::Event> e = events::UnmarshalEvent(line);
    if (!e) {
      torn = base::Errorf("%w: line %d: %v", ErrCorruptLog, reader->line_number(), e.error());
      continue;
    }
    if (e->prev_hash != head) {
      return base::Fail(base::Errorf(
          "%w: line %d: chain broken (record edited, inserted, deleted, or reordered)",
          ErrCorruptLog, reader->line_number()));
    }
    head = internal::Digest(line);
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace korvane::auditlog
