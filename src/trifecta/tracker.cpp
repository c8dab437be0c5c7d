/*
 * Turns the signals of one action into taint legs and records them for a session, named by
 * principal and session id. Tracker::Mark and MarkExposure run the signals through
 * internal::LegsFor, which yields at most one entry per leg with the reason for it, and store what
 * the session lacks. Evaluate reads that state back; it is armed once private data and untrusted
 * content have both been marked. The Tracker itself keeps no session data, only the shared store,
 * its config and a clock.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "policy/glob.h"
#include "trifecta/internal.h"
#include "trifecta/trifecta.h"

namespace korvane::trifecta {

// External communication does not count: a session with external_comm and untrusted has two legs
// and is still not armed.
bool State::Armed() const {
  if (Legs.size() < 2) return false;  // both legs are needed; no key is built to look for them
  return Legs.contains(std::string(kLegPrivateData)) && Legs.contains(std::string(kLegUntrusted));
}

std::vector<Leg> State::LegNames() const {
  std::vector<Leg> names;
  names.reserve(Legs.size());
  for (const auto& [leg, mark] : Legs) names.push_back(leg);  // std::map keeps byte order
  return names;
}

// The NUL separator keeps pairs apart that would otherwise join to the same text: "a" with "bc"
// and "ab" with "c" give different keys, as long as the principal holds no NUL itself.
std::string Key(std::string_view principal, std::string_view session_id) {
  std::string key;
  key.reserve(principal.size() + 1 + session_id.size());
  key.append(principal);
  key.push_back('\0');
  key.append(session_id);
  return key;
}

namespace internal {
namespace {

// A non-empty host attribute wins over the target and is matched as it stands, while HostOf
// lower-cases. With no configured origins or no host, the answer is false.
bool TrustedOrigin(const Config& config, const Signals& signals) {
  if (config.TrustedRetrievalOrigins.empty()) return false;
  std::string host;
  if (auto it = signals.Attributes.find(std::string_view("egress.url_host"));
      it != signals.Attributes.end() && !it->second.empty()) {
    host = it->second;
  } else {
    host = HostOf(signals.Target);
  }
  if (host.empty()) return false;
  return policy::AnyGlob(config.TrustedRetrievalOrigins, host);
}

std::string EgressSource(const Config& config, const Signals& signals) {
  for (std::string_view name : {"egress.url_host", "egress.recipient", "egress.recipient_domain"}) {
    auto it = signals.Attributes.find(name);
    if (it != signals.Attributes.end() && !it->second.empty()) {
      std::string source(name);
      source.push_back(':');
      source.append(it->second);
      return source;
    }
  }
  if (policy::AnyGlob(config.EgressTools, signals.Target)) return "tool:" + signals.Target;
  return {};
}

}  // namespace

std::string HostOf(std::string_view target) {
  std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = target.substr(scheme_end + 3);
  // "\" counts as a path separator, so "https://evil\@trusted/" names the host "evil".
  if (std::size_t cut = rest.find_first_of("/\\?#"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    // A "]" after the last colon means that colon lies inside an IPv6 address, so "[2001:db8::1]"
    // stays whole while "[2001:db8::1]:443" loses its port.
    if (rest.substr(colon).find(']') == std::string_view::npos) rest = rest.substr(0, colon);
  }
  return base::ToLower(rest);
}

std::vector<Derivation> LegsFor(const Config& config, const Signals& signals) {
  std::vector<Derivation> out;
  if (!signals.DataClasses.empty()) {
    out.push_back({Leg(kLegPrivateData), "detect:" + signals.DataClasses.front()});
  }
  // The first reason that applies wins. A retrieval from a listed origin still falls through to
  // the injection tags and score, and a minimum of 0 turns the score check off.
  std::string untrusted;
  if (signals.ActionType == events::kActionRetrieval && !TrustedOrigin(config, signals)) {
    untrusted = "provenance:untrusted_origin";
  } else if (policy::AnyGlob(config.ContentTools, signals.Target) && !TrustedOrigin(config, signals)) {
    untrusted = "provenance:content_tool";
  } else if (!signals.InjectionTags.empty()) {
    untrusted = "injection:" + signals.InjectionTags.front();
  } else if (config.InjectionArmMin > 0 && signals.InjectionScore >= config.InjectionArmMin) {
    untrusted = "injection:score";
  }
  if (!untrusted.empty()) out.push_back({Leg(kLegUntrusted), std::move(untrusted)});
  std::string egress = EgressSource(config, signals);
  if (!egress.empty()) out.push_back({Leg(kLegExternalComm), std::move(egress)});
  return out;
}

}  // namespace internal

Tracker::Tracker(std::shared_ptr<Store> store, Config config)
    : store_(std::move(store)),
      config_(std::move(config)),
      clock_([] { return base::Now().Local(); }) {}

std::unique_ptr<Tracker> NewTracker(std::shared_ptr<Store> store, Config config) {
  return std::make_unique<Tracker>(std::move(store), std::move(config));
}

State Tracker::Evaluate(std::string_view principal, std::string_view session_id) const {
  if (store_ == nullptr) return State{};
  return store_->Get(Key(principal, session_id));
}

std::vector<Leg> Tracker::Mark(const Signals& signals) const {
  std::vector<Leg> marked;
  if (store_ == nullptr) return marked;
  std::vector<internal::Derivation> derived = internal::LegsFor(config_, signals);
  // Most actions show no leg: the key is built only for one that does.
  if (derived.empty()) return marked;
  const std::string key = Key(signals.Principal, signals.SessionID);
  // The clock is read once, at the first leg that is new: most requests mark nothing, and the
  // local time is a call into the C library's time-zone code under its process-wide lock.
  std::optional<base::Time> now;
  for (internal::Derivation& d : derived) {
    State state = store_->Get(key);
    if (state.Legs.contains(d.leg)) continue;  // a present leg keeps its first mark
    if (!now) now = clock_();
    store_->Mark(key, d.leg, LegMark{*now, std::move(d.source), signals.Target});
    marked.push_back(std::move(d.leg));
  }
  return marked;
}

// Records the untrusted leg alone, ignoring private data and egress in the same signals. The
// ";denied" suffix stays on the mark, because a later Mark finds the leg present and leaves it.
std::vector<Leg> Tracker::MarkExposure(const Signals& signals) const {
  if (store_ == nullptr) return {};
  for (internal::Derivation& d : internal::LegsFor(config_, signals)) {
    if (d.leg != kLegUntrusted) continue;
    const std::string key = Key(signals.Principal, signals.SessionID);
    State state = store_->Get(key);
    if (state.Legs.contains(d.leg)) return {};
    store_->Mark(key, d.leg, LegMark{clock_(), d.source + ";denied", signals.Target});
    return {std::move(d.leg)};
  }
  return {};
}

State Evaluate(const Tracker* tracker, std::string_view principal, std::string_view session_id) {
  if (tracker == nullptr) return State{};
  return tracker->Evaluate(principal, session_id);
}

std::vector<Leg> Mark(const Tracker* tracker, const Signals& signals) {
  if (tracker == nullptr) return {};
  return tracker->Mark(signals);
}

std::vector<Leg> MarkExposure(const Tracker* tracker, const Signals& signals) {
  if (tracker == nullptr) return {};
  return tracker->MarkExposure(signals);
}

}  // namespace korvane::trifecta
