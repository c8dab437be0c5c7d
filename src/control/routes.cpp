// The route table and Handler.

#include <memory>
#include <utility>
#include <vector>

#include "control/api.h"
#include "control/control.h"
#include "net/router.h"

namespace korvane::control {

// In registration order: every route of the control API.
const std::vector<Route>& Routes() {
  // The table is built on the first call and kept until the program ends, so the returned
  // reference stays good for callers such as Handler and the tests. Registration follows the order
  // written here, and route_table_test.cpp pins the row count and the first and last paths, so a
  // new row changes those expectations too.
  static const std::vector<Route> routes = {
      {"GET", "/api/policy", &api::getPolicy},
      {"POST", "/api/policy", &api::commitPolicy},
      {"GET", "/api/policy/versions", &api::versions},
      {"GET", "/api/policy/versions/{n}", &api::getVersion},
      {"POST", "/api/policy/rollback", &api::rollback},
      {"POST", "/api/simulate", &api::simulate},
      {"GET", "/api/suggestions", &api::listSuggestions},
      {"POST", "/api/suggestions/approve", &api::approve},
      {"POST", "/api/suggestions/reject", &api::reject},
      {"POST", "/api/suggestions/reprove", &api::reprove},
      {"POST", "/api/tests/run", &api::runTests},
      {"GET", "/api/tests/status", &api::testStatus},
      {"GET", "/api/rules", &api::getRules},
      {"POST", "/api/rules", &api::putRules},
      {"GET", "/api/connectors", &api::getConnectors},
      {"POST", "/api/connectors/enable", &api::enableConnector},
      {"POST", "/api/connectors/add", &api::addConnector},
      {"POST", "/api/connectors/remove", &api::removeConnector},
      {"GET", "/api/escalations", &api::listEscalations},
      {"POST", "/api/escalations/resolve", &api::resolveEscalation},
      {"POST", "/api/connectors/attest", &api::attestConnector},
      {"POST", "/api/connectors/revoke", &api::revokeConnector},
      {"POST", "/api/connectors/config", &api::setConnectorConfig},
      {"GET", "/api/connectors/attestation", &api::connectorAttestation},
      {"GET", "/api/audit/export", &api::auditExport},
      {"GET", "/api/events", &api::listEvents},
      {"GET", "/api/events/stream", &api::eventsStream},
      {"GET", "/api/sessions", &api::listSessions},
      {"GET", "/api/sessions/{id}", &api::sessionDetail},
      {"GET", "/api/audit/verify", &api::auditVerify},
      {"GET", "/api/telemetry", &api::telemetry},
      {"POST", "/api/manifests", &api::submitManifest},
      {"GET", "/api/manifests/{agent_id}", &api::getManifest},
      {"DELETE", "/api/manifests/{agent_id}", &api::deleteManifest},
      {"GET", "/api/manifests", &api::listManifests},
  };
  return routes;
}

// Turns the table into one request handler: the dependencies move into a single api object, each
// row is bound to it, and the returned closure hands every request to the router.
net::Handler Handler(Deps d) {
  struct served {
    explicit served(Deps deps) : a(std::move(deps)) {}
    api a;
    net::Router router;
  };
  // The api object and the router share one heap object because the bound handlers are made from
  // `a` and must not outlive it. Members are destroyed in reverse order, so the router goes before
  // `a`.
  auto s = std::make_shared<served>(std::move(d));
  // Each handler is wrapped by auth here, in one place, so a new row gets the operator check
  // without asking for it.
  for (const Route& route : Routes()) {
    // The table is fixed and well-formed; a refusal here would be a programming error.
    base::Status added = s->router.Handle(route.method, route.path, s->a.auth(route.handler));
    (void)added;
  }
  // Capturing `s` by value keeps the api object and router alive for as long as any copy of the
  // handler exists.
  return [s](net::Request& r, net::ResponseWriter& w) { return s->router.Serve(r, w); };
}

}  // namespace korvane::control
