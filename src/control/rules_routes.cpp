// The plain-language rules routes: the console's switches over the policy. The compiler owns the
// rules whose ids begin "plain:"; an update replaces exactly those and leaves every other rule as
// it stands, in the compiler's precedence order.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "control/api.h"
#include "json/record.h"
#include "net/server.h"
#include "plainpolicy/plainpolicy.h"
#include "policy/policy.h"
#include "policystore/store.h"

namespace korvane::control {

std::function<void()> rulesBuiltForTest;

namespace {

constexpr std::string_view kDefaultRulesReason = "updated plain-language rules";
constexpr std::string_view kRulesSummary = "rules updated via plain-language controls";

struct RulesUpdate {
  plainpolicy::Controls controls;
  std::string preset;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("controls", &RulesUpdate::controls),
                      json::Field("preset", &RulesUpdate::preset),
                      json::Field("reason", &RulesUpdate::reason)};
  }
};

// Answer records, keys declared in sorted order like every answer object of the API.

struct RulesView {
  std::vector<std::string> action_keys;
  std::int64_t advanced_only = 0;
  plainpolicy::Controls controls;
  std::vector<std::string> protection_keys;
  std::int64_t version = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("action_keys", &RulesView::action_keys),
                      json::Field("advanced_only", &RulesView::advanced_only),
                      json::Field("controls", &RulesView::controls),
                      json::Field("protection_keys", &RulesView::protection_keys),
                      json::Field("version", &RulesView::version)};
  }
};

struct RulesUpdated {
  plainpolicy::Controls controls;
  std::int64_t version = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("controls", &RulesUpdated::controls),
                      json::Field("version", &RulesUpdated::version)};
  }
};

// A build that has answered the request itself: nothing to commit.
BuiltChange answeredChange() {
  BuiltChange change;
  change.answered = true;
  return change;
}

// One build of the update from the text it starts from; run again from the newer text when
// another writer committed in between. `merged` is left holding the policy of the last build.

asio::awaitable<BuiltChange> buildRulesChange(net::ResponseWriter& w,
                                              const plainpolicy::Controls& controls,
                                              const std::string& reason, std::string yaml,
                                              policy::Policy& merged) {
  base::Result<policy::Policy> current = policy::DecodePolicy(yaml);
  if (!current) {
    auto answer = api::writeError(w, 500, current.error().message());
    co_await std::move(answer);
    co_return answeredChange();
  }
  merged = plainpolicy::MergeControls(*current, controls);
  base::Result<std::string> text = policy::Encode(merged);
  if (!text) {
    auto answer = api::writeError(w, 500, text.error().message());
    co_await std::move(answer);
    co_return answeredChange();
  }
  if (rulesBuiltForTest) rulesBuiltForTest();
  BuiltChange change;
  change.yaml = std::move(*text);
  change.reason = reason;
  co_return change;
}

}  // namespace

asio::awaitable<void> api::getRules(net::ResponseWriter& w, net::Request& r,
                                    const std::string& op) {
  // The text and its number come from one read, so the controls shown are those of the version
  // the answer names even while commits land.
  policystore::Snapshot current = d.Store->Current();
  base::Result<policy::Policy> p = policy::DecodePolicy(current.yaml);
  if (!p) {
    auto answer = writeError(w, 500, p.error().message());
    co_await std::move(answer);
    co_return;
  }
  RulesView view;
  view.action_keys = plainpolicy::ActionKeys();
  view.advanced_only = static_cast<std::int64_t>(plainpolicy::AdvancedOnlyRules(*p).size());
  view.controls = plainpolicy::Decompile(*p);
  view.protection_keys = plainpolicy::ProtectionKeys();
  view.version = current.version;
  auto answer = writeJSON(w, 200, view);
  co_await std::move(answer);
}

asio::awaitable<void> api::putRules(net::ResponseWriter& w, net::Request& r,
                                    const std::string& op) {
  RulesUpdate body;
  auto decoding = decode(w, r, body);
  const bool decoded = co_await std::move(decoding);
  if (!decoded) co_return;

  auto locking = mutation.Lock();
  AsyncMutex::Guard guard = co_await std::move(locking);

  // A preset name the compiler does not know is no error: the body's controls stay in force.
  plainpolicy::Controls controls = std::move(body.controls);
  if (!body.preset.empty()) {
    if (std::optional<plainpolicy::Controls> preset = plainpolicy::Preset(body.preset)) {
      controls = std::move(*preset);
    }
  }
  const std::string reason =
      body.reason.empty() ? std::string(kDefaultRulesReason) : std::move(body.reason);

  policy::Policy merged;
  ChangeBuilder build = [&w, &controls, &reason, &merged](std::int64_t, std::string yaml) {
    return buildRulesChange(w, controls, reason, std::move(yaml), merged);
  };
  auto committing = commitRebuilt(w, op, std::move(build));
  base::Result<std::optional<policystore::VersionMeta>> committed =
      co_await std::move(committing);
  if (!committed) {
    auto answer = writeError(w, 400, committed.error().message());
    co_await std::move(answer);
    co_return;
  }
  if (!*committed) co_return;  // answered already
  const policystore::VersionMeta& meta = **committed;

  // The new version stands whether or not its evidence reaches the log.
  auto evidence = audit(op, meta, std::string(kRulesSummary));
  base::Status written = co_await std::move(evidence);
  (void)written;

  RulesUpdated updated;
  updated.controls = plainpolicy::Decompile(merged);
  updated.version = meta.version;
  auto answer = writeJSON(w, 200, updated);
  co_await std::move(answer);
}

}  // namespace korvane::control
