// extract.h: the per-surface parsers that turn a request body into the `parsed` action
// (internal.h), and the routines that read tool arguments, JSON-RPC ids and browser URLs.
//
// Parsers never fail: an unusable body gives `ok` false, a fixed reason (which the pipeline turns
// into a "fail-closed: " denial) and, as a rule, the whole body as scan text. Common rules of every
// body:
// - A body is one JSON value whose top level is an object or null (null leaves every field empty).
// - Listed keys are matched exactly as written (after decoding escapes); a key differing only in
//   case is an unknown key and is ignored, as the upstream APIs read it.
// - A listed key holding another JSON type than its own makes the body malformed; a JSON null
//   leaves the field empty.
// - Any object, at any depth, that holds the same key twice (compared after decoding escapes)
//   makes the body malformed: the node never judges one copy while a peer acts on another.
//
// Browser URLs are judged as a browser reads them (`cleanBrowserURL`); a browser URL without a
// readable host is blocked by `guardURL`. Internal to the package.
#ifndef KORVANE_QUELLOR_EXTRACT_H_
#define KORVANE_QUELLOR_EXTRACT_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloaking/vault.h"
#include "json/document.h"
#include "netguard/netguard.h"
#include "policy/engine.h"
#include "quellor/internal.h"
#include "urlrep/urlrep.h"

namespace korvane::quellor {

// Keys of tool arguments read for recipients and for URLs, in the order they are tried.
inline constexpr std::array<std::string_view, 4> recipientKeys = {"to", "recipient", "email",
                                                                  "recipients"};
inline constexpr std::array<std::string_view, 5> urlKeys = {"url", "endpoint", "uri", "href",
                                                            "webhook"};

// Rule and reason of the guard verdict for a browser URL that has no readable host.
inline constexpr std::string_view kInvalidURLRule = "netguard.invalid_url";
inline constexpr std::string_view kInvalidURLReason = "blocked url with no readable host";

// ---- parsers of the routes ----

// /v1/chat/completions: `model` string; `messages` array of objects with string `role` and a
// `content` that is a string or a list of content parts (objects). Usable with a non-empty model
// ("model_call", target = model); the scan text is every message content followed by a line feed
// (for a list of parts, the string `text` of each part followed by a line feed), or the whole
// body when that is empty. Every other key (tools, response_format, stream_options, tool calls of
// assistant messages...) is forwarded as sent and never read.
// Reasons: "malformed model-call body", "model name missing".
parsed parseModelCall(std::string_view body);

// /v1/messages: `model` string, `system` a string or a list of blocks (objects), `messages`
// array of objects with string `role` and raw `content`. Usable without a model too (target
// "unknown-model"); the scan text is the system text (`anthropicContentText` of a list), then
// per message a line feed and `anthropicContentText` of its content, or the whole body when that
// is empty. Every other key and block member (cache_control, metadata, thinking, images,
// documents, server-tool blocks...) is forwarded as sent and never read.
// Reason: "malformed Anthropic messages body".
parsed parseAnthropicMessages(std::string_view body);

// /mcp/call and /hook/pretooluse: `tool` string, raw `arguments`. Usable with a non-empty tool
// (target = tool); the scan text and attributes come from `arguments` when present (null
// included), else the scan text is the whole body. `fallback_target` is the target of an
// unusable body. Reasons: "malformed tool-call body", "tool name missing".
parsed parseToolCallAs(std::string_view body, std::string_view action_type,
                       std::string_view fallback_target);
// parseToolCallAs with ("mcp_call", "unknown-tool").
parsed parseToolCall(std::string_view body);
// parseToolCallAs with ("tool_call", "unknown-tool").
parsed parseHookToolCall(std::string_view body);

// /mcp/rpc, one message (a batch is split by the caller and each member parsed alone).
// "tools/call" gives "mcp_call" on params.name, "resources/read" gives "retrieval" on params.uri,
// any other method "mcp:" + method with an empty scan text. Reasons: "unsupported or malformed
// JSON-RPC (batch arrays not supported)", "invalid JSON-RPC 2.0 envelope or id", "tools/call
// missing params.name", "resources/read missing params.uri", "JSON-RPC message missing method".
parsed parseMCPJSONRPC(std::string_view body);

// /memory/read and /memory/write: `key` and `value` strings; "memory_rw" on
// "memory:read:" / "memory:write:" + key (key compared as sent). The scan text is the key (read)
// or the value (write). Reasons: "malformed memory-read body", "memory-read missing key" and the
// write forms.
parsed parseMemoryRead(std::string_view body);
parsed parseMemoryWrite(std::string_view body);

// The browser routes read the data plane's AllowInternalEgress switch and its current
// URL-reputation store (`reputation` may be null: an empty store); the route table passes
// `cfg().AllowInternalEgress` and `currentURLReputation().get()`, loaded once per request.
//
// /browser/navigate: `url`, `reason` strings; "navigate" on the url as sent, scan text
// url + "\n" + reason. Reasons: "malformed browser navigate body", "navigate request has no url".
parsed parseBrowserNavigate(std::string_view body, bool allow_internal,
                            const urlrep::Store* reputation);
// /browser/ingest: `url`, `title`, `content` strings; "retrieval" on the url as sent, scan text
// title + "\n" + content. Reasons: "malformed browser ingest body", "ingest request has no url".
parsed parseBrowserIngest(std::string_view body, bool allow_internal,
                          const urlrep::Store* reputation);
// /browser/credential: `name`, `url` strings; "tool_call" on "browser.credential:" + the name
// (trimmed, one leading "@@SECRET:" and one trailing "@@" removed), scan text the name.
// Reasons: "malformed browser credential body", "credential request has no name", "credential
// request has no destination url".
parsed parseBrowserCredential(std::string_view body, bool allow_internal,
                              const urlrep::Store* reputation);

// ---- JSON-RPC ----

// jsonRPCRequest is one JSON-RPC message as the data plane reads it. Raw fields hold the value's
// JSON text exactly as written (a JSON null gives "null"); empty means the key was absent.
struct jsonRPCRequest {
  std::string jsonrpc;
  std::string id;  // raw
  std::string method;
  std::string params;  // raw
};

// decodeJSONRPCRequest decodes a parsed value: nullopt when it is neither an object nor null or
// when `jsonrpc` or `method` is neither a string nor null. Does not look for repeated keys: the
// caller checks its document's HasRepeatedKey.
std::optional<jsonRPCRequest> decodeJSONRPCRequest(json::View message);
// decodeJSONRPCRequest of a text: nullopt also when the text is not one JSON value or holds a
// repeated key anywhere.
std::optional<jsonRPCRequest> decodeJSONRPCRequest(std::string_view body);

// validRPCID: an id is acceptable when absent (empty), the literal null, a JSON string or a JSON
// number; booleans, objects, arrays and anything else are not. Ids are never normalised.
bool validRPCID(std::string_view raw_id);

// rpcCorrelation is the correlation id of a message's events: empty for an absent or null id, the
// decoded text of a string id, otherwise the raw text as written (1.0 and 1 differ).
std::string rpcCorrelation(std::string_view raw_id);

// jsonRPCID is the body's raw `id` text when the body decodes as a jsonRPCRequest with an id,
// otherwise "null" (for the id of a JSON-RPC error reply).
std::string jsonRPCID(std::string_view body);

// isJSONArray: the body, trimmed of white space (Unicode white space, vertical tab and form feed
// included), is not empty and begins with "[".
bool isJSONArray(std::string_view body);

// ---- argument and content routines ----

// anthropicContentText is the text of an Anthropic `content` value given as its raw JSON text
// (empty: absent): a string gives itself, null nothing; an array of objects (or nulls), a list of
// blocks of any type, gives per block its string `text`, then its `content` (a string itself, a
// list of blocks block by block in the same way, anything else its compact JSON with sorted keys),
// then a line feed; anything else its raw text. Lists nested deeper than a few levels are taken
// as their compact JSON. A text that is not JSON is returned as it is.
std::string anthropicContentText(std::string_view content);
// The same on a parsed value; sets `*json_encoded` when the text holds JSON encodings or raw JSON
// (anything but plain strings).
std::string anthropicContentText(json::View content, bool* json_encoded);

// extractAttributes reads tool arguments (a JSON object) for "egress.recipient",
// "egress.recipient_domain" (first non-blank string of recipientKeys) and "egress.url_host" (host
// of the first non-blank string of urlKeys, when it parses with a host). Empty when the arguments
// are no object or nothing was found.
policy::Attributes extractAttributes(std::string_view arguments);
policy::Attributes extractAttributes(json::View arguments);

// destinationGroups lists the candidate destinations of a tool call, one group per value: per
// recipient value [address] or [address, domain] (trimmed, lower case; strings and string members
// of arrays), then per URL value with a host [host]. Empty when the arguments are no object.
std::vector<std::vector<std::string>> destinationGroups(std::string_view arguments);

// ---- browser URLs ----

// cleanBrowserURL is the URL a browser would load for `raw_url`: leading and trailing C0 controls
// and spaces stripped, ASCII tab, CR and LF removed; in http and https URLs "\" read as "/" before
// the query; a percent-encoded host decoded. A URL that cannot be cleaned is returned with only the
// first two steps applied.
std::string cleanBrowserURL(std::string_view raw_url);

// browserAttributes of a browser URL (judged cleaned): "egress.url_host" (lower case, when there is
// a host), "url.scheme" and "egress.has_query" when it parses; always "url.reputation" from
// `reputation` (null: an empty store), with "url.reputation_source" and "url.reputation_snapshot"
// when listed, and "url.heuristic_risk" / "url.heuristic_tags" for a non-zero heuristic score.
policy::Attributes browserAttributes(std::string_view raw_url, const urlrep::Store* reputation);

// guardURL is the egress verdict for a browser URL (judged cleaned): the netguard Check of its host
// (as an address when it reads as one); Blocked with kInvalidURLRule and kInvalidURLReason when
// the cleaned URL does not parse or has no host.
netguard::Verdict guardURL(std::string_view raw_url, bool allow_internal);

// resolveBrowserCredential resolves the secret a credential action names (its target after
// "browser.credential:") through `vault`: (value, true) when the vault holds it; ("", false)
// when it does not or `vault` is null.
std::pair<std::string, bool> resolveBrowserCredential(const parsed& action,
                                                      const cloaking::Vault* vault);

}  // namespace korvane::quellor

#endif  // KORVANE_QUELLOR_EXTRACT_H_
