// forward.cpp: the upstream request, brokered credentials, and the relay or gate of the answer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auditlog/receipt.h"
#include "base/strings.h"
#include "net/client.h"
#include "net/url.h"
#include "quellor/extract.h"
#include "quellor/mcp.h"
#include "quellor/pipeline.h"
#include "quellor/reply.h"
#include "quellor/sse.h"
#include "quellor/stream_gates.h"

namespace korvane::quellor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPrincipalHeader = "X-Korvane-Principal";

bool isEventStream(const net::Header& h) {
  return h.Get("Content-Type").find("text/event-stream") != std::string_view::npos;
}

// An answer whose bytes are not the content itself: neither a gate nor the scrubber can read it.
bool isEncoded(const net::Header& h) {
  for (const std::string& value : h.Values("Content-Encoding")) {
    std::string_view v = base::TrimSpace(value);
    if (!v.empty() && !base::EqualFoldASCII(v, "identity")) return true;
  }
  return false;
}

// The URL can be sent at all: it parses, is http or https and names a host.
bool sendableURL(std::string_view url) {
  const base::Result<net::Url>& u = net::ParseRepeated(url);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

asio::awaitable<void> refuse(const Quellor& q, net::ResponseWriter& response, const surface& s,
                             const events::Event& ev, std::string_view reason, bool failClosed) {
  events::Event record = replyOnly(ev.action_type, ev.target, reason, failClosed);
  co_await writeBlock(q, response, 502, record, s.format);
}

// An answer the node had to read and could not: refused, the upstream's bytes not relayed. On the
// JSON-RPC route the refusal is a JSON-RPC error (and a recorded fail-closed event).
asio::awaitable<void> refuseUninspectable(const Quellor& q, net::ResponseWriter& response,
                                          const surface& s, const events::Event& ev,
                                          const gateCtx& ctx) {
  net::Header& h = response.Headers();
  h.Set("Content-Type", "application/json");
  h.Set("X-Korvane-Decision", std::string(events::kDecisionDeny));
  h.Del("Content-Length");
  if (s.mcpRPC) {
    std::string failure = mcpResultFailure(q, kReasonMCPUninspectable, ctx);
    response.WriteHeader(502);
    base::Status written = co_await response.Write(failure);
    (void)written;
    co_return;
  }
  co_await refuse(q, response, s, ev, kReasonUninspectable, true);
}

// Sends a whole answer, taking `bytes`; the caller awaits the write of `bytes`, which must outlive
// it. A plain function around the awaited write rather than a coroutine of its own, so every
// answer does not set up and resume one more frame.
asio::awaitable<base::Status> writeWhole(net::ResponseWriter& response, int status,
                                         std::string&& bytes) {
  response.Headers().Set("Content-Length", std::to_string(bytes.size()));
  response.WriteHeader(status);
  return response.WriteOwned(std::move(bytes));
}

// Copies an ungated answer as it arrives, scrubbing vault secrets when the vault holds any: a tail
// that could still grow into a secret is held back until the next read. A read that fails aborts
// the agent's connection, so a cut answer never looks complete.
asio::awaitable<void> relay(net::ResponseWriter& response, net::ClientResponse& upstream,
                            const cloaking::Scrubber& scrubber) {
  textHolds holds(scrubber);
  response.WriteHeader(upstream.status);
  for (;;) {
    auto read = upstream.ReadChunk();
    base::Result<std::optional<std::string>> chunk = co_await std::move(read);
    if (!chunk) {
      response.Abort();
      co_return;
    }
    bool last = !chunk->has_value();
    std::string piece = last ? std::string() : std::move(**chunk);
    if (holds.active()) piece = holds.take(0, piece, last);
    if (!piece.empty()) {
      base::Status written = co_await response.Write(piece);
      if (!written) co_return;  // the agent went away; the upstream answer is dropped
      if (!response.Sent()) {
        base::Status flushed = co_await response.Flush();
        if (!flushed) co_return;
      }
    }
    if (last) co_return;
  }
}

}  // namespace

std::string upstreamURL(std::string_view base, std::string_view path, std::string_view rawQuery) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  if (!rawQuery.empty()) {
    url += '?';
    url += rawQuery;
  }
  return url;
}

void copyHeaders(net::Header& dst, const net::Header& src) {
  // The fields the upstream's Connection names concern its connection to us only. Its tokens are
  // split once here, not once for every field of the answer.
  const net::ConnectionTokens named(src);
  for (const auto& [name, values] : src) {
    if (hopHeaders.Has(net::HeaderName::Canonical(name))) continue;
    if (named.Has(name)) continue;
    for (const std::string& value : values) dst.AddCopy(net::HeaderName::Canonical(name), value);
  }
}

void flagForeignCredential(const Quellor& q, const net::Header& incoming,
                           std::string_view principal) {
  std::string_view found;
  for (net::HeaderName name : credentialHeaders) {
    if (!incoming.Get(name).empty()) {
      found = name.view();
      break;
    }
  }
  if (found.empty() && !q.cfg().AuthUsesAuthorizationHeader &&
      !incoming.Get("Authorization").empty()) {
    found = "Authorization";
  }
  if (found.empty()) return;
  q.cfg().Logger->Printf(
      "korvane: SECURITY credential-hygiene: agent %q presented a foreign upstream credential "
      "(%s) — Korvane scrubbed it, but agents should be provisioned with a Korvane token ONLY; "
      "holding an upstream credential lets an agent bypass Korvane out-of-band (lock down "
      "network egress so Korvane is the only route).",
      principal, found);
}

asio::awaitable<void> forward(const Quellor& q, net::ResponseWriter& response,
                              net::Request& request, const surface& s, std::string&& body,
                              const events::Event& ev, gateCtx&& ctx) {
  const Config& cfg = q.cfg();
  ctx.target = ev.target;

  // 1. Which answer belongs to which request on the JSON-RPC route.
  if (s.mcpRPC && request.Method() == "POST" && ctx.mcpTargets.empty() && !isJSONArray(body)) {
    if (std::optional<jsonRPCRequest> msg = decodeJSONRPCRequest(std::string_view(body))) {
      if (!msg->id.empty()) {
        ctx.mcpTargets.emplace(msg->id, ev.target);
      } else {
        ctx.mcpNoResponse = true;
      }
    }
  }

  // 2. Placeholders become the secrets only on the way out, and never toward a model: a secret
  // in a prompt is handed to the model, which can repeat it in a form the scrub does not know.
  if (cfg.Cloak && !s.model) body = cfg.Cloak->Resolve(body).text;

  // 3-4. The upstream: the model connection replaces the model upstream when it has a base URL.
  std::string_view upstream = s.upstream;  // `conn`, when kept, holds the one it names
  std::shared_ptr<const connInfo> conn;
  if (s.model) {
    conn = q.currentConnection();
    if (conn && !conn->BaseURL.empty()) {
      upstream = conn->BaseURL;
    } else {
      conn.reset();
    }
  }
  if (upstream.empty()) {
    cfg.Logger->Printf("korvane: no upstream configured for %s", ev.action_type);
    co_await refuse(q, response, s, ev, kReasonNoUpstream, true);
    co_return;
  }

  // 5-6. The request, bound to the agent's connection.
  net::ClientRequest out;
  out.method = request.Method();
  out.url = upstreamURL(upstream, request.RawPath(), request.RawQuery());
  if (!sendableURL(out.url)) {
    co_await refuse(q, response, s, ev, kReasonBadUpstreamRequest, true);
    co_return;
  }
  out.body = std::move(body);
  out.cancel = request.Cancel();
  // The JSON-RPC notification stream may stay silent for minutes.
  out.event_stream_without_idle_limit = s.mcpRPC && request.Method() == "GET";

  // 7-10. Headers: the allow list only, then the node's own.
  flagForeignCredential(q, request.Headers(), ev.principal);
  for (const auto& [name, values] : request.Headers()) {
    if (!forwardHeaderAllowlist.Has(net::HeaderName::Canonical(name))) continue;
    if (name == kPrincipalHeader) {
      // Never the agent's own claim.
      out.header.SetCopy(net::HeaderName::Canonical(name), ev.principal);
      continue;
    }
    for (const std::string& value : values) out.header.AddCanonical(name, value);
  }
  // The gates, the scrubber and receipts read the answer's bytes: ask for them uncompressed.
  out.header.SetCopy("Accept-Encoding", "identity");
  if (!(std::string_view(out.method) == "GET" && out.body.empty())) {
    out.header.SetCopy("Content-Type", "application/json");
  }
  out.header.SetCopy("X-Korvane-Event-Id", ev.event_id);
  out.header.SetCopy("X-Korvane-Decision", ev.decision);

  // 11. Brokered credentials.
  if (s.model) {
    if (conn && !conn->APIKey.empty()) {
      if (std::string_view(conn->Provider) == "anthropic") {
        out.header.SetCopy("X-Api-Key", conn->APIKey);
        if (!out.header.Has("Anthropic-Version")) {
          out.header.SetCopy("Anthropic-Version", "2023-06-01");
        }
        out.header.Del("Authorization");
      } else {
        out.header.Set("Authorization", "Bearer " + conn->APIKey);
      }
    } else {
      cfg.Logger->Printf(
          "korvane: model call has no brokered credential (agent key is scrubbed by design) — "
          "the provider will reject it; configure a model connection. principal=%q",
          ev.principal);
    }
  } else if (auto it = cfg.UpstreamCredentials.find(s.kind);
             it != cfg.UpstreamCredentials.end() && !it->second.Header.empty() &&
             !it->second.Value.empty()) {
    out.header.Set(it->second.Header, it->second.Value);
  }

  // 12. Send.
  auto exchange = cfg.Client->Do(std::move(out));
  base::Result<net::ClientResponse> sent = co_await std::move(exchange);
  if (!sent) {
    cfg.Logger->Printf("korvane: upstream error: %s", sent.error().message());
    co_await refuse(q, response, s, ev, kReasonUpstreamUnreachable, false);
    co_return;
  }
  net::ClientResponse& up = *sent;
  struct CloseOnExit {
    net::ClientResponse& r;
    ~CloseOnExit() { r.Close(); }
  } close_on_exit{up};

  // 13. The answer's headers, with the request event's id and decision.
  copyHeaders(response.Headers(), up.header);
  response.Headers().SetCopy("X-Korvane-Event-Id", ev.event_id);
  response.Headers().SetCopy("X-Korvane-Decision", ev.decision);

  // 14. Gate, receipt or relay.
  const bool stream = isEventStream(up.header);
  const bool gated = s.respGate != nullptr;
  cloaking::Scrubber scrubber = newScrubber(q);
  const bool mustRead = gated || (!stream && cfg.SignReceipts) || !scrubber.Empty();
  if (mustRead && isEncoded(up.header)) {
    co_await refuseUninspectable(q, response, s, ev, ctx);
    co_return;
  }

  if (stream && s.model) {
    auto gate = gateModelStream(q, s.format, response, request, up, std::move(ctx), ev.target);
    co_await std::move(gate);
    co_return;
  }
  if (stream && s.mcpRPC && s.respGate) {
    response.Headers().Del("Content-Length");
    auto gate = gateMCPStream(q, response, request, up, std::move(ctx));
    co_await std::move(gate);
    co_return;
  }
  if (!stream && (s.respGate || cfg.SignReceipts)) {
    // A whole answer of at most maxInspectedResponseBytes: one byte more tells a longer one.
    auto read = up.ReadAtMost(maxInspectedResponseBytes + 1);
    base::Result<std::string> answer = co_await std::move(read);
    if (!answer || answer->size() > maxInspectedResponseBytes) {
      co_await refuseUninspectable(q, response, s, ev, ctx);
      co_return;
    }
    std::string bytes;
    if (s.respGate) {
      auto gate = s.respGate(std::move(*answer), std::move(ctx));
      bytes = co_await std::move(gate);
    } else {
      // Scrubbed first, so the receipt covers the bytes the agent gets.
      bytes = scrubber.Empty() ? std::move(*answer) : scrubber.Scrub(*answer);
    }
    std::string receipt = signReceiptHeader(q, bytes, ev.event_id, ev.decision);
    if (!receipt.empty()) response.Headers().Set(auditlog::kReceiptHeader, receipt);
    auto writing = writeWhole(response, up.status, std::move(bytes));
    base::Status written = co_await std::move(writing);
    (void)written;  // an agent that has gone away loses the answer
    co_return;
  }
  co_await relay(response, up, scrubber);
}

}  // namespace korvane::quellor
