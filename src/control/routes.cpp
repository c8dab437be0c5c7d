// The route table and Handler.

#include <memory>
#include <utility>
#include <vector>

#include "control/api.h"
#include "control/control.h"
#include "net/router.h"

namespace korvane::control {

// In registration order. The suggestion, prober-run, connector, event, session and telemetry
// routes join this table in their places with their components.
const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {"GET", "/api/policy", &api::getPolicy},
      {"POST", "/api/policy", &api::commitPolicy},
      {"GET", "/api/policy/versions", &api::versions},
      {"GET", "/api/policy/versions/{n}", &api::getVersion},
      {"POST", "/api/policy/rollback", &api::rollback},
      {"POST", "/api/simulate", &api::simulate},
      // <suggestion routes>
      // <test-run routes>
      {"GET", "/api/rules", &api::getRules},
      {"POST", "/api/rules", &api::putRules},
      // <connector routes: get, enable, add, remove>
      {"GET", "/api/escalations", &api::listEscalations},
      {"POST", "/api/escalations/resolve", &api::resolveEscalation},
      // <connector routes: attest, revoke, config, attestation>
      // <event routes: export, events, stream>
      // <session routes>
      {"GET", "/api/audit/verify", &api::auditVerify},
      // <telemetry route>
      {"POST", "/api/manifests", &api::submitManifest},
      {"GET", "/api/manifests/{agent_id}", &api::getManifest},
      {"DELETE", "/api/manifests/{agent_id}", &api::deleteManifest},
      {"GET", "/api/manifests", &api::listManifests},
  };
  return routes;
}

net::Handler Handler(Deps d) {
  struct served {
    explicit served(Deps deps) : a(std::move(deps)) {}
    api a;
    net::Router router;
  };
  auto s = std::make_shared<served>(std::move(d));
  for (const Route& route : Routes()) {
    // The table is fixed and well-formed; a refusal here would be a programming error.
    base::Status added = s->router.Handle(route.method, route.path, s->a.auth(route.handler));
    (void)added;
  }
  return [s](net::Request& r, net::ResponseWriter& w) { return s->router.Serve(r, w); };
}

}  // namespace korvane::control
