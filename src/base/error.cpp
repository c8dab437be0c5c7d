/*
 * Gives each fixed error a number of its own and copies those numbers through wrapping, so that
 * matching survives a changed message.
 */
#include "base/error.h"

#include <algorithm>
#include <atomic>

namespace korvane::base {

namespace {
// Starts at 1 because 0 means no identity. Constant initialization makes it ready before fixed
// errors defined in other source files call Fixed.
std::atomic<std::uint64_t> next_identity{1};
}  // namespace

Error Error::Fixed(std::string message) {
  Error err(std::move(message));
  err.id_ = next_identity.fetch_add(1, std::memory_order_relaxed);
  err.chain_.push_back(err.id_);
  return err;
}

bool Is(const Error& err, const Error& target) {
  if (target.identity() == 0) {
    return err.identities().empty() && err.message() == target.message();
  }
  const auto& chain = err.identities();
  return std::find(chain.begin(), chain.end(), target.identity()) != chain.end();
}

Error WrapWithMessage(std::string message, const Error& cause) {
  Error err(std::move(message));
  err.chain_ = cause.chain_;
  return err;
}

}  // namespace korvane::base
