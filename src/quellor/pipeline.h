// pipeline.h: the request's road from the route to the upstream and back (not for other
// packages): `enforce`, the one pipeline every route runs; `forward`, which sends an admitted
// action to its upstream with brokered credentials and relays or gates the answer; and the route
// table that binds every data-plane path to its `surface`.
//
// Nothing is forwarded before its event has been handed to the sink. The agent's own credentials
// never travel upstream: only an allow list of its headers passes (with the authenticated
// principal in place of any X-Korvane-Principal it sent), vault placeholders in the body become
// the secrets, and the model connection's key or the surface's brokered credential is added. On
// the way back every answer the node reads (gated, receipted or scrubbed) is read whole or not at
// all: one that is cut short, compressed or longer than 16 MiB is refused with 502, never relayed
// in part.
#ifndef KORVANE_QUELLOR_PIPELINE_H_
#define KORVANE_QUELLOR_PIPELINE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/time.h"
#include "events/event.h"
#include "net/header.h"
#include "net/server.h"
#include "quellor/internal.h"
#include "quellor/quellor.h"

namespace korvane::quellor {

// Longest request body read; one byte more refuses the request.
inline constexpr std::size_t maxRequestBodyBytes = 8388608;
// Longest upstream answer the node reads to gate, scrub or receipt; one byte more refuses it.
inline constexpr std::size_t maxInspectedResponseBytes = 16777216;

// Agent request headers that reveal an upstream credential, in the order they are looked for.
inline constexpr net::HeaderName credentialHeaders[] = {"X-Api-Key", "Api-Key", "Openai-Organization"};

// The fixed answer of an exception on the enforcement path (followed by a line feed).
inline constexpr std::string_view kInternalErrorBody =
    R"({"korvane":{"decision":"deny","reason":"internal error; failed closed"}})";


// enforce runs one request through the pipeline for surface `s`: authenticate, read (at most
// maxRequestBodyBytes), parse, evaluate, record, then refuse, answer or forward. Writes exactly one
// answer. An exception anywhere on the way is logged as a PANIC line and answered 500 with
// kInternalErrorBody when no status was written yet; otherwise the connection is aborted, so the
// agent sees a cut answer. Nothing is recorded for it.
boost::asio::awaitable<void> enforce(const Quellor& q, net::ResponseWriter& response,
                                     net::Request& request, const surface& s);

// rejectUnauthenticated records the authentication failure (principal "unauthenticated") and
// answers 401 with the block object for the route's `format`, on every route.
boost::asio::awaitable<void> rejectUnauthenticated(const Quellor& q, net::ResponseWriter& response,
                                                   std::string_view actionType, base::Time start,
                                                   std::string_view sessionID,
                                                   std::string_view format);

// forward sends `body` to the surface's upstream (the model connection's base URL on model
// routes, when set) on the request's own path and query, and writes the whole answer: gated by the
// surface's gate (buffered or streamed), relayed with a receipt, or relayed as it comes; vault
// secrets are scrubbed from every answer. `ev` is the request's recorded event: its id and
// decision go upstream and onto the answer. `ctx.target` is set to the event's target; on the
// JSON-RPC route a single message's id (or its being a notification) is noted in the context
// unless the caller filled `mcpTargets` already. Failures answer 502 with a reply-only record
// (nothing is recorded); an answer that fails mid-body aborts the agent's connection. The agent's
// disconnect cancels the upstream exchange. `body` and `ctx` are the caller's, used and moved from
// in place (the context goes on to the gate without a move into every frame on the way): like the
// other references they must stay alive until the awaitable completes.
boost::asio::awaitable<void> forward(const Quellor& q, net::ResponseWriter& response,
                                     net::Request& request, const surface& s, std::string&& body,
                                     const events::Event& ev, gateCtx&& ctx);

// upstreamURL joins a base URL without its trailing "/" characters, the request path and, when
// not empty, "?" and the raw query.
std::string upstreamURL(std::string_view base, std::string_view path, std::string_view rawQuery);

// copyHeaders appends every value of every header of `src` whose name is neither a hop header nor
// listed by a Connection field of `src` to `dst`.
void copyHeaders(net::Header& dst, const net::Header& src);

// flagForeignCredential logs the credential-hygiene warning when the agent's request carries one
// of credentialHeaders, or an "Authorization" the node's own authentication does not use. Never
// logs a value; changes nothing.
void flagForeignCredential(const Quellor& q, const net::Header& incoming,
                           std::string_view principal);

// routeSurfaces is the route table: every data-plane path with its surface, built from the
// configuration as it stands now.
std::vector<std::pair<std::string, surface>> routeSurfaces(const Quellor& q);

}  // namespace korvane::quellor

#endif  // KORVANE_QUELLOR_PIPELINE_H_
