// Package crypto: thin wrappers over OpenSSL 3 (EVP interfaces) for hashing, MACs, signatures,
// AES-GCM, PEM, keys and X.509, with errors as values and no OpenSSL types in the interfaces.
//
// bytes.h: the byte-view type every operation takes, and hexadecimal encoding.
#ifndef KORVANE_CRYPTO_BYTES_H_
#define KORVANE_CRYPTO_BYTES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::crypto {

using Bytes = std::vector<std::uint8_t>;

// ByteView is a non-owning view of bytes, built implicitly from text (std::string, std::string_view,
// string literals) or from byte containers, so that JSON bodies and key arrays pass alike.
class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ByteView(std::string_view s)  // NOLINT(google-explicit-constructor)
      : data_(reinterpret_cast<const std::uint8_t*>(s.data())), size_(s.size()) {}
  ByteView(const std::string& s) : ByteView(std::string_view(s)) {}  // NOLINT
  ByteView(const char* s) : ByteView(std::string_view(s)) {}         // NOLINT
  ByteView(std::span<const std::uint8_t> s) : data_(s.data()), size_(s.size()) {}  // NOLINT
  ByteView(const Bytes& v) : data_(v.data()), size_(v.size()) {}                  // NOLINT
  template <std::size_t N>
  ByteView(const std::array<std::uint8_t, N>& a) : data_(a.data()), size_(N) {}  // NOLINT

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  ByteView subview(std::size_t pos, std::size_t n = static_cast<std::size_t>(-1)) const {
    if (pos > size_) pos = size_;
    if (n > size_ - pos) n = size_ - pos;
    return ByteView(data_ + pos, n);
  }
  std::string_view as_string_view() const {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }
  Bytes ToBytes() const { return Bytes(begin(), end()); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// HexEncode returns the lower-case hexadecimal form of `data`.
std::string HexEncode(ByteView data);

// HexDecode decodes hexadecimal digits of either case. Fails, as Go's encoding/hex does, with
// "encoding/hex: invalid byte: U+0067 'g'" for a non-digit (checked before the length) and
// "encoding/hex: odd length hex string" for an odd count.
base::Result<Bytes> HexDecode(std::string_view text);

}  // namespace korvane::crypto

#endif  // KORVANE_CRYPTO_BYTES_H_
