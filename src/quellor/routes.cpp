// routes.cpp: the route table (one `surface` per data-plane path, every one run through
// `enforce`) and the health check.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/router.h"
#include "quellor/extract.h"
#include "quellor/gates.h"
#include "quellor/mcp.h"
#include "quellor/pipeline.h"
#include "quellor/reply.h"

namespace korvane::quellor {

namespace asio = boost::asio;

namespace {

// Answers without going through enforce, so the check depends on no policy decision, upstream or
// event sink.
asio::awaitable<void> healthz(net::Request&, net::ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  base::Status written = co_await w.Write("ok\n");
  (void)written;
}

// Fills only the four members that routes have in common. The flags, response gates and credential
// resolver keep the defaults of surface until routeSurfaces sets them. The name does not hide the
// namespace in base::Status, because lookup before :: ignores functions.
surface base(std::string kind, std::function<parsed(std::string_view)> parse, blocker block,
             std::string upstream) {
  surface s;
  s.kind = std::move(kind);
  s.parse = std::move(parse);
  s.block = std::move(block);
  s.upstream = std::move(upstream);
  return s;
}

}  // namespace

// The closures stored in the surfaces hold q by reference, so q must outlive the returned table
// and whatever is copied or moved out of it.
std::vector<std::pair<std::string, surface>> routeSurfaces(const Quellor& q) {
  const Config& cfg = q.cfg();
  const blocker json = [&q](net::ResponseWriter& w, int status, const events::Event& ev,
                            std::string_view body) {
    return blockJSON(q, w, status, ev, body, "");
  };
  const blocker rpc = [&q](net::ResponseWriter& w, int status, const events::Event& ev,
                           std::string_view body) { return blockJSONRPC(q, w, status, ev, body); };
  // The browser parsers judge URLs with the enforcer's egress switch and its current reputation
  // store, read once per request.
  auto browser = [&q](parsed (*parse)(std::string_view, bool, const urlrep::Store*)) {
    // The parser pointer is captured by value because it is a parameter of the outer lambda, which
    // has returned long before a request arrives.
    return [&q, parse](std::string_view body) {
      // The local shared pointer keeps this store alive until parse returns, even if another is
      // swapped in meanwhile. The parser gets a bare pointer that carries no ownership.
      std::shared_ptr<const urlrep::Store> reputation = q.currentURLReputation();
      return parse(body, q.cfg().AllowInternalEgress, reputation.get());
    };
  };

  std::vector<std::pair<std::string, surface>> routes;
  // The block closure copies format as a view, not as text, so callers must pass strings that live
  // as long as the routes, such as the kFormat constants below.
  auto model = [&](std::string path, std::string_view format, parsed (*parse)(std::string_view)) {
    // A model route's refusals carry its API's own error member as well.
    const blocker modelBlock = [&q, format](net::ResponseWriter& w, int status,
                                            const events::Event& ev, std::string_view body) {
      return blockJSON(q, w, status, ev, body, format);
    };
    surface s = base("model", parse, modelBlock, cfg.ModelUpstream);
    s.model = true;
    s.format = std::string(format);
    // The gate is built from s.format, so this has to follow the assignment above and precede the
    // move of s into the table.
    s.respGate = gateModelResponse(q, s.format);
    routes.emplace_back(std::move(path), std::move(s));
  };
  model("/v1/chat/completions", kFormatOpenAI, parseModelCall);
  model("/v1/messages", kFormatAnthropic, parseAnthropicMessages);

  surface call = base("mcp", parseToolCall, json, cfg.MCPUpstream);
  call.respGate = gateMCPResponse(q, false);
  routes.emplace_back("/mcp/call", std::move(call));
  // Shares its upstream with /mcp/call but refuses through blockJSONRPC, and its response gate is
  // built with true where that route passes false.
  surface rpcRoute = base("mcp", parseMCPJSONRPC, rpc, cfg.MCPUpstream);
  rpcRoute.mcpRPC = true;
  rpcRoute.respGate = gateMCPResponse(q, true);
  routes.emplace_back("/mcp/rpc", std::move(rpcRoute));

  routes.emplace_back("/memory/read", base("memory", parseMemoryRead, json, cfg.MemoryUpstream));
  routes.emplace_back("/memory/write", base("memory", parseMemoryWrite, json, cfg.MemoryUpstream));

  // This route and the browser routes below have an empty upstream, and each sets decisionOnly to
  // match.
  surface hook = base("hook", parseHookToolCall, json, "");
  hook.decisionOnly = true;
  hook.delegateEscalation = true;
  routes.emplace_back("/hook/pretooluse", std::move(hook));

  surface navigate = base("browser", browser(parseBrowserNavigate), json, "");
  navigate.decisionOnly = true;
  routes.emplace_back("/browser/navigate", std::move(navigate));
  surface ingest = base("browser", browser(parseBrowserIngest), json, "");
  ingest.decisionOnly = true;
  ingest.postFetch = true;
  routes.emplace_back("/browser/ingest", std::move(ingest));
  surface credential = base("browser", browser(parseBrowserCredential), json, "");
  credential.decisionOnly = true;
  credential.resolveCredential = [&q](const parsed& action) {
    return resolveBrowserCredential(action, q.cfg().Cloak.get());
  };
  routes.emplace_back("/browser/credential", std::move(credential));
  return routes;
}

// The returned closure owns the router, and through it every bound surface. It does not own this
// Quellor, which must outlive the handler.
net::Handler Quellor::Handler() const {
  auto router = std::make_shared<net::Router>();
  base::Status ok = router->Handle("", "/healthz", healthz);
  for (auto& [path, s] : routeSurfaces(*this)) {
    // The loop variable is a non-const reference, so the surface can be moved out of the temporary
    // table. Requests then share one const copy, and copying the handler copies only a pointer.
    auto bound = std::make_shared<const surface>(std::move(s));
    ok = router->Handle("", path, [this, bound](net::Request& r, net::ResponseWriter& w) {
      return enforce(*this, w, r, *bound);
    });
  }
  (void)ok;  // the table's patterns are fixed and distinct
  return [router](net::Request& r, net::ResponseWriter& w) { return router->Serve(r, w); };
}

}  // namespace korvane::quellor
