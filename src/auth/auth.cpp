/*
 * Takes a credential from a request and turns it into an Identity, or into one shared refusal. For
 * tokens, a YAML file is decoded and checked into a map, the map is hashed into two parallel
 * vectors, and each request's token is hashed and matched against them. The client certificate and
 * trusted header paths keep no state and read the principal straight from the request. Loading
 * reports detailed errors to whoever starts the service, while authentication never says why it
 * refused.
 */
#include "auth/auth.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "auth/internal.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/x509.h"
#include "yaml/record.h"

namespace korvane::auth {

namespace internal {

// The "Bearer " prefix alone decides the source, and it is case-sensitive. "Bearer   " therefore
// yields an empty token without trying X-Korvane-Token, while "bearer x" falls through to it. The
// result is a view, so the headers must outlive it.
std::string_view BearerToken(const net::Header& headers) {
  std::string_view authz = headers.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (authz.size() >= kBearer.size() && authz.starts_with(kBearer)) {
    return base::TrimSpace(authz.substr(kBearer.size()));
  }
  return base::TrimSpace(headers.Get("X-Korvane-Token"));
}

}  // namespace internal

namespace {

struct TokenEntry {
  std::string token;
  std::string principal;
};

struct TokenFile {
  std::vector<TokenEntry> tokens;
};

// The pointer is never read; its type selects the overload. The record is built once, on first
// use, and its type name appears in decode errors.
const yaml::Record<TokenEntry>& YamlRecord(const TokenEntry*) {
  static const yaml::Record<TokenEntry> r = yaml::Record<TokenEntry>("auth.TokenEntry")
                                                .Field("token", &TokenEntry::token)
                                                .Field("principal", &TokenEntry::principal);
  return r;
}

const yaml::Record<TokenFile>& YamlRecord(const TokenFile*) {
  static const yaml::Record<TokenFile> r =
      yaml::Record<TokenFile>("auth.TokenFile").Field("tokens", &TokenFile::tokens);
  return r;
}

base::Result<Identity> Refused() { return std::unexpected(ErrUnauthenticated); }

}  // namespace

// Both vectors are filled in the same loop, which keeps a digest and its principal at the same
// index. Map keys are unique, so a token is stored once.
TokenAuthenticator::TokenAuthenticator(const std::map<std::string, std::string>& token_to_principal) {
  digests_.reserve(token_to_principal.size());
  principals_.reserve(token_to_principal.size());
  for (const auto& [token, principal] : token_to_principal) {
    digests_.push_back(crypto::Sha256(token));
    principals_.push_back(principal);
  }
}

base::Result<Identity> TokenAuthenticator::Lookup(std::string_view token) const {
  // An absent or blank credential ends here, before any hashing, and so can never match an entry.
  if (token.empty()) return Refused();
  const crypto::Sha256Digest presented = crypto::Sha256(token);
  // Every stored digest is compared over all its bytes and the loop never stops early, so the time
  // taken says nothing about which entry (if any) matched. The match is picked with masks.
  std::uint32_t found = 0;
  // Starts at 0, which is also a real position, so it means nothing until found is set.
  std::size_t index = 0;
  for (std::size_t i = 0; i < digests_.size(); ++i) {
    const crypto::Sha256Digest& d = digests_[i];
    // Only bytes are OR-ed in, so diff stays within 0 to 255, and the step below depends on that.
    // For 0 the subtraction wraps to 0xFFFFFFFF, whose bit 8 is 1; for 1 to 255 it gives 0 to 254,
    // whose bit 8 is 0.
    std::uint32_t diff = 0;
    for (std::size_t b = 0; b < d.size(); ++b) diff |= static_cast<std::uint32_t>(d[b] ^ presented[b]);
    // 1 when diff == 0, else 0, without a comparison the compiler could turn into a branch.
    const std::uint32_t equal = ((diff - 1u) >> 8) & 1u;
    // Wraps to all ones when equal is 1 and stays 0 otherwise, so the next line either takes i or
    // keeps index.
    const std::size_t mask = static_cast<std::size_t>(0) - static_cast<std::size_t>(equal);
    index = (index & ~mask) | (i & mask);
    found |= equal;
  }
  // Must come before principals_ is read: without a match index is still 0, which would name the
  // first principal, or lie out of range when there are no entries.
  if (found == 0) return Refused();
  return Identity{principals_[index], Mode(), ""};
}

boost::asio::awaitable<base::Result<Identity>> TokenAuthenticator::Authenticate(
    const net::Request& request) {
  co_return Lookup(internal::BearerToken(request.Headers()));
}

std::shared_ptr<TokenAuthenticator> NewTokenAuthenticator(
    const std::map<std::string, std::string>& token_to_principal) {
  return std::make_shared<TokenAuthenticator>(token_to_principal);
}

base::Result<std::shared_ptr<TokenAuthenticator>> LoadTokenAuthenticator(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Errorf("auth: read token file %s: %w", path, text.error()));
  TokenFile file;
  if (auto st = yaml::Decode(*text, file); !st) {
    return base::Fail(base::Errorf("auth: decode token file: %w", st.error()));
  }
  std::map<std::string, std::string> pairs;
  for (std::size_t i = 0; i < file.tokens.size(); ++i) {
    const TokenEntry& e = file.tokens[i];
    // Checked before the duplicate test and in file order, so the first faulty entry is the one
    // reported.
    if (e.token.empty() || e.principal.empty()) {
      return base::Fail(base::Errorf("auth: token entry %d missing token or principal", i));
    }
    // emplace keeps the existing pair and reports false, so a repeated token is refused even with
    // the same principal. Different tokens may share a principal.
    if (!pairs.emplace(e.token, e.principal).second) {
      return base::Fail(base::Errorf("auth: duplicate token at entry %d", i));
    }
  }
  if (pairs.empty()) return base::Fail(base::Errorf("auth: token file %s defines no tokens", path));
  return NewTokenAuthenticator(pairs);
}

boost::asio::awaitable<base::Result<Identity>> MTLSAuthenticator::Authenticate(
    const net::Request& request) {
  // The server hands over the leaf only when the handshake verified its chain against the client
  // CA pool, so a present certificate is a verified one.
  if (!request.Tls() || request.PeerCertificateDer().empty()) co_return Refused();
  auto cert = crypto::ParseCertificate(request.PeerCertificateDer());
  if (!cert) co_return Refused();
  std::string principal = cert->subject_common_name();
  // Only the first DNS name is considered. If it is empty the next check refuses, without trying
  // later names.
  if (principal.empty() && !cert->dns_names().empty()) principal = cert->dns_names().front();
  if (principal.empty()) co_return Refused();
  co_return Identity{std::move(principal), Mode(), ""};
}

boost::asio::awaitable<base::Result<Identity>> TrustedHeaderAuthenticator::Authenticate(
    const net::Request& request) {
  std::string_view principal = base::TrimSpace(request.Headers().Get("X-Korvane-Principal"));
  if (principal.empty()) co_return Refused();
  // The principal is a view into the request's headers, so it is copied for an Identity that may
  // outlive the request.
  co_return Identity{std::string(principal), Mode(), ""};
}

}  // namespace korvane::auth
