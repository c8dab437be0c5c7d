// extract.cpp: the per-surface parsers and the routines that read tool arguments, JSON-RPC ids and
// browser URLs. Each body is parsed once; every field is read from that one document.
#include "quellor/extract.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "events/types.h"
#include "json/writer.h"
#include "net/url.h"

namespace korvane::quellor {
namespace {

using json::View;

constexpr std::string_view kUnknownModel = "unknown-model";
constexpr std::string_view kUnknownTool = "unknown-tool";
constexpr std::string_view kUnknownMethod = "unknown-method";
constexpr std::string_view kSecretPrefix = "@@SECRET:";
constexpr std::string_view kSecretSuffix = "@@";
constexpr std::string_view kCredentialTargetPrefix = "browser.credential:";

// Lower-casing as Go's strings.ToLower: hosts and addresses may hold any Unicode letter.
std::string lower(std::string_view s) { return base::ToLower(s); }

// parseBody parses a request body and refuses one whose top level is neither an object nor null or
// in which some object repeats a key; `is_json` tells whether the body is one JSON value.
std::optional<json::Document> parseBody(std::string_view body, bool& is_json) {
  base::Result<json::Document> doc = json::ParseInPlace(body);
  is_json = doc.has_value();
  if (!doc || doc->HasRepeatedKey()) return std::nullopt;
  View root = doc->root();
  if (!root.is_object() && !root.is_null()) return std::nullopt;
  return std::move(*doc);
}

// readString reads the listed string key `key` of `object` into `out`: absent or null leave `out`
// empty; another JSON type is a type fault (false). `object` may be null.
bool readString(View object, std::string_view key, std::string& out) {
  out.clear();
  std::optional<View> v = object.Find(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  v->AppendString(out);
  return true;
}

// stringMember is the decoded value of `key` when it is a JSON string; nullopt otherwise.
std::optional<std::string> stringMember(View object, std::string_view key) {
  std::optional<View> v = object.Find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->GetString();
}

// makeParsed builds a parsed action; it is usable exactly when `reason` is empty.
parsed makeParsed(std::string_view action_type, std::string target, std::string scan_text,
                  bool scan_is_json, std::string_view reason) {
  parsed p;
  p.actionType = std::string(action_type);
  p.target = std::move(target);
  p.scanText = std::move(scan_text);
  p.scanIsJSON = scan_is_json;
  p.reason = std::string(reason);
  p.ok = reason.empty();
  return p;
}

// A parsed record whose body was unusable: the whole body is the scan text.
parsed unusable(std::string_view action_type, std::string_view target, std::string_view body,
                std::string_view reason, bool body_is_json) {
  return makeParsed(action_type, std::string(target), std::string(body), body_is_json, reason);
}

// recipientDomain is the part after the last "@" when that is followed by at least one character.
std::optional<std::string_view> recipientDomain(std::string_view address) {
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 >= address.size()) return std::nullopt;
  return address.substr(at + 1);
}

// urlHost is the host of a URL reference (port and brackets removed) in lower case; nullopt when
// the text does not parse, empty when it has no host.
std::optional<std::string> urlHost(std::string_view raw) {
  base::Result<net::Url> u = net::Parse(raw);
  if (!u) return std::nullopt;
  return lower(u->Hostname());
}

// ---- browser URLs ----

bool isC0OrSpace(char c) { return static_cast<unsigned char>(c) <= 0x20; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// percentDecodeHost decodes %XX escapes of a host; nullopt when an escape is malformed or the
// decoded host holds a byte no browser accepts in a host name (so the host stays unreadable).
std::optional<std::string> percentDecodeHost(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= host.size()) return std::nullopt;
    int hi = hexValue(host[i + 1]);
    int lo = hexValue(host[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  for (char c : out) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return std::nullopt;
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
  }
  return out;
}

// A browser URL judged cleaned, parsed once for its attributes and its guard verdict.
struct browserURL {
  std::string cleaned;
  std::optional<net::Url> url;  // absent when the cleaned URL does not parse
};

browserURL readBrowserURL(std::string_view raw) {
  browserURL b{cleanBrowserURL(raw), std::nullopt};
  base::Result<net::Url> u = net::Parse(b.cleaned);
  if (u) b.url = std::move(*u);
  return b;
}

policy::Attributes attributesOf(const browserURL& b, const urlrep::Store* reputation) {
  policy::Attributes attrs;
  if (b.url) {
    std::string host = lower(b.url->Hostname());
    if (!host.empty()) attrs["egress.url_host"] = std::move(host);
    attrs["url.scheme"] = lower(b.url->scheme);
    bool query = !b.url->raw_query.empty() || !b.url->fragment.empty();
    attrs["egress.has_query"] = query ? "true" : "false";
  }
  urlrep::Verdict v = urlrep::Lookup(reputation, b.cleaned);
  attrs["url.reputation"] = v.Category;
  if (v.Listed) {
    attrs["url.reputation_source"] = v.Source;
    attrs["url.reputation_snapshot"] = v.SnapshotID;
  }
  std::string_view tier = urlrep::RiskTier(v.HeuristicScore);
  if (tier != "none") {
    attrs["url.heuristic_risk"] = std::string(tier);
    if (!v.HeuristicTags.empty()) attrs["url.heuristic_tags"] = base::Join(v.HeuristicTags, ",");
  }
  return attrs;
}

netguard::Verdict guardOf(const browserURL& b, bool allow_internal) {
  std::string host = b.url ? b.url->Hostname() : std::string();
  if (host.empty()) {
    netguard::Verdict blocked;
    blocked.Blocked = true;
    blocked.Rule = std::string(kInvalidURLRule);
    blocked.Reason = std::string(kInvalidURLReason);
    return blocked;
  }
  netguard::Attempt attempt;
  auto [ip, is_ip] = netguard::ParseHostIP(host);
  if (is_ip) attempt.IP = ip;
  attempt.Host = std::move(host);
  attempt.Scheme = lower(b.url->scheme);
  return netguard::Check(attempt, allow_internal);
}

// The fields every browser body shares once it is usable.
void finishBrowser(parsed& p, std::string_view url, bool allow_internal,
                   const urlrep::Store* reputation) {
  browserURL b = readBrowserURL(url);
  p.attributes = attributesOf(b, reputation);
  p.guard = guardOf(b, allow_internal);
  p.ok = true;
}

// ---- message content ----

// A list of content blocks: an array whose members are all objects (or nulls).
bool isBlockList(View v) {
  if (!v.is_array()) return false;
  for (View member : v.Elements()) {
    if (!member.is_object() && !member.is_null()) return false;
  }
  return true;
}

// Block lists nested deeper than this (a tool result's content inside a block's content, and so
// on) are scanned as their JSON encoding instead of block by block: nothing goes unscanned, and
// the walk never recurses as deep as the parser nests.
constexpr int kMaxNestedBlockLists = 8;

void appendBlocks(View blocks, std::string& out, bool& json_encoded, int depth);

// The nested `content` of a block: a string itself, a block list block by block, anything else
// its compact JSON with sorted keys (nothing when that cannot be written).
void appendNestedContent(View inner, std::string& out, bool& json_encoded, int depth) {
  if (inner.is_string()) {
    inner.AppendString(out);
    return;
  }
  if (depth < kMaxNestedBlockLists && isBlockList(inner)) {
    appendBlocks(inner, out, json_encoded, depth + 1);
    return;
  }
  if (base::Result<std::string> encoded = json::SortedJSON(inner)) {
    out.append(*encoded);
    json_encoded = true;
  }
}

// Every block of a list, whatever its type: its string `text`, then its nested `content`, then a
// line feed. Other members (images, documents, cache_control, signatures...) are not text.
void appendBlocks(View blocks, std::string& out, bool& json_encoded, int depth) {
  for (View member : blocks.Elements()) {
    if (std::optional<View> text = member.Find("text"); text && text->is_string()) {
      text->AppendString(out);
    }
    if (std::optional<View> inner = member.Find("content")) {
      appendNestedContent(*inner, out, json_encoded, depth);
    }
    out.push_back('\n');
  }
}

void appendContentText(View content, std::string& out, bool& json_encoded) {
  if (content.is_string()) {
    content.AppendString(out);
    return;
  }
  if (content.is_null()) return;
  if (!isBlockList(content)) {
    out.append(content.raw());
    json_encoded = true;
    return;
  }
  appendBlocks(content, out, json_encoded, 0);
}

// ---- JSON-RPC ----

// paramsString reads a string member of `params` when `params` decodes as a record of that key:
// an object or null whose member is a string or null. Anything else counts as an empty value.
std::string paramsString(std::optional<View> params, std::string_view key) {
  std::string out;
  if (!params || !(params->is_object() || params->is_null())) return out;
  if (!readString(*params, key, out)) out.clear();
  return out;
}

}  // namespace

// ---- parsers ----

namespace {

// readMessages hands every member of the `messages` array (absent or null: none) to `each`; each
// member must be an object or null with a string or null `role`. False on a type fault, also when
// `each` reports one.
template <typename F>
bool readMessages(View root, F&& each) {
  std::optional<View> messages = root.Find("messages");
  if (!messages || messages->is_null()) return true;
  if (!messages->is_array()) return false;
  std::string role;
  for (View message : messages->Elements()) {
    if (!message.is_object() && !message.is_null()) return false;
    if (!readString(message, "role", role) || !each(message)) return false;
  }
  return true;
}

// readTextOrBlocks reads the listed key `key` of `object` that holds a string or a list of blocks
// (objects or nulls): a string is appended to `scan`, a list handed to `blocks`; absent or null
// add nothing. False on any other type.
template <typename F>
bool readTextOrBlocks(View object, std::string_view key, std::string& scan, F&& blocks) {
  std::optional<View> v = object.Find(key);
  if (!v || v->is_null()) return true;
  if (v->is_string()) {
    v->AppendString(scan);
    return true;
  }
  if (!isBlockList(*v)) return false;
  blocks(*v);
  return true;
}

// The `content` of a chat-completions message: a string or a list of content parts (text,
// images, audio, files, refusals...). A part's string `text` is scan text, followed by a line
// feed; other members are not text.
bool appendChatContent(View message, std::string& scan) {
  return readTextOrBlocks(message, "content", scan, [&](View parts) {
    for (View part : parts.Elements()) {
      if (std::optional<View> text = part.Find("text"); text && text->is_string()) {
        text->AppendString(scan);
        scan.push_back('\n');
      }
    }
  });
}

// The `system` of a messages request: a string or a list of blocks (text blocks with
// cache_control and the like), whose texts are taken as message content's are.
bool appendSystemText(View root, std::string& scan, bool& json_encoded) {
  return readTextOrBlocks(root, "system", scan,
                          [&](View blocks) { appendContentText(blocks, scan, json_encoded); });
}

// A model call's scan text: the text gathered from its messages, or the whole body when that is
// empty.
void setModelScan(parsed& p, std::string scan, bool scan_is_json, std::string_view body) {
  if (scan.empty()) {
    p.scanText = std::string(body);
    p.scanIsJSON = true;
  } else {
    p.scanText = std::move(scan);
    p.scanIsJSON = scan_is_json;
  }
}

// A usable model call. Built here, in a function with one result, so that it is made in the
// caller's place: a named result beside another return statement is moved out.
parsed usableModelCall(std::string target, std::string scan, bool scan_is_json,
                       std::string_view body) {
  parsed p;
  p.actionType = std::string(events::kActionModelCall);
  p.target = std::move(target);
  setModelScan(p, std::move(scan), scan_is_json, body);
  p.ok = true;
  return p;
}

}  // namespace

parsed parseModelCall(std::string_view body) {
  constexpr std::string_view kMalformed = "malformed model-call body";
  bool is_json = false;
  std::optional<json::Document> doc = parseBody(body, is_json);
  std::string model;
  std::string scan;
  bool typed = doc && readString(doc->root(), "model", model) &&
               readMessages(doc->root(), [&](View message) {
                 if (!appendChatContent(message, scan)) return false;
                 scan.push_back('\n');
                 return true;
               });
  if (!typed) return unusable(events::kActionModelCall, kUnknownModel, body, kMalformed, is_json);
  parsed p;
  p.actionType = std::string(events::kActionModelCall);
  p.target = std::string(kUnknownModel);
  setModelScan(p, std::move(scan), false, body);
  if (model.empty()) {
    p.reason = "model name missing";
  } else {
    p.target = std::move(model);
    p.ok = true;
  }
  return p;
}

parsed parseAnthropicMessages(std::string_view body) {
  constexpr std::string_view kMalformed = "malformed Anthropic messages body";
  bool is_json = false;
  std::optional<json::Document> doc = parseBody(body, is_json);
  std::string model;
  std::string scan;
  bool json_encoded = false;
  bool typed = doc && readString(doc->root(), "model", model) &&
               appendSystemText(doc->root(), scan, json_encoded) &&
               readMessages(doc->root(), [&](View message) {
                 scan.push_back('\n');
                 if (std::optional<View> content = message.Find("content")) {
                   appendContentText(*content, scan, json_encoded);
                 }
                 return true;
               });
  if (!typed) return unusable(events::kActionModelCall, kUnknownModel, body, kMalformed, is_json);
  return usableModelCall(model.empty() ? std::string(kUnknownModel) : std::move(model),
                         std::move(scan), json_encoded, body);
}

parsed parseToolCallAs(std::string_view body, std::string_view action_type,
                       std::string_view fallback_target) {
  constexpr std::string_view kMalformed = "malformed tool-call body";
  bool is_json = false;
  std::optional<json::Document> doc = parseBody(body, is_json);
  if (!doc) return unusable(action_type, fallback_target, body, kMalformed, is_json);
  View root = doc->root();
  std::string tool;
  if (!readString(root, "tool", tool)) {
    return unusable(action_type, fallback_target, body, kMalformed, true);
  }
  if (tool.empty()) return unusable(action_type, fallback_target, body, "tool name missing", true);
  parsed p;
  p.actionType = std::string(action_type);
  p.target = std::move(tool);
  p.ok = true;
  p.scanIsJSON = true;
  if (std::optional<View> arguments = root.Find("arguments")) {
    p.scanText = std::string(arguments->raw());
    p.attributes = extractAttributes(*arguments);
  } else {
    p.scanText = std::string(body);
  }
  return p;
}

parsed parseToolCall(std::string_view body) {
  return parseToolCallAs(body, events::kActionMCPCall, kUnknownTool);
}

parsed parseHookToolCall(std::string_view body) {
  return parseToolCallAs(body, events::kActionToolCall, kUnknownTool);
}

parsed parseMCPJSONRPC(std::string_view body) {
  const std::string_view mcp = events::kActionMCPCall;
  bool is_json = false;
  std::optional<json::Document> doc = parseBody(body, is_json);
  std::optional<jsonRPCRequest> req;
  if (doc) req = decodeJSONRPCRequest(doc->root());
  if (!req) {
    return makeParsed(mcp, std::string(kUnknownMethod), std::string(body), is_json,
                      "unsupported or malformed JSON-RPC (batch arrays not supported)");
  }
  if (req->jsonrpc != "2.0" || !validRPCID(req->id)) {
    return makeParsed(mcp, std::string(kUnknownMethod), std::string(body), true,
                      "invalid JSON-RPC 2.0 envelope or id");
  }
  std::optional<View> params = doc->root().Find("params");
  std::string params_raw = params ? std::string(params->raw()) : std::string();
  if (req->method == "tools/call") {
    std::string name = paramsString(params, "name");
    if (name.empty()) {
      return makeParsed(mcp, std::string(kUnknownTool), std::move(params_raw), params.has_value(),
                        "tools/call missing params.name");
    }
    std::optional<View> arguments = params->Find("arguments");
    parsed p =
        makeParsed(mcp, std::move(name),
                   arguments ? std::string(arguments->raw()) : std::move(params_raw), true, "");
    if (arguments) p.attributes = extractAttributes(*arguments);
    return p;
  }
  if (req->method == "resources/read") {
    std::string uri = paramsString(params, "uri");
    bool has_params = params.has_value();
    if (uri.empty()) {
      return makeParsed(events::kActionRetrieval, "unknown-resource", std::move(params_raw),
                        has_params, "resources/read missing params.uri");
    }
    return makeParsed(events::kActionRetrieval, std::move(uri), std::move(params_raw), has_params,
                      "");
  }
  if (req->method.empty()) {
    return makeParsed(mcp, std::string(kUnknownMethod), "", false,
                      "JSON-RPC message missing method");
  }
  return makeParsed(mcp, "mcp:" + req->method, "", false, "");
}

namespace {

// parseMemory is the one routine of both memory routes.
parsed parseMemory(std::string_view body, bool write) {
  const std::string_view op = write ? "write" : "read";
  const std::string target_prefix = "memory:" + std::string(op) + ":";
  const std::string malformed = "malformed memory-" + std::string(op) + " body";
  bool is_json = false;
  std::optional<json::Document> doc = parseBody(body, is_json);
  if (!doc) {
    return unusable(events::kActionMemoryRW, target_prefix + "unknown", body, malformed, is_json);
  }
  std::string key;
  std::string value;
  if (!readString(doc->root(), "key", key) || !readString(doc->root(), "value", value)) {
    return unusable(events::kActionMemoryRW, target_prefix + "unknown", body, malformed, true);
  }
  if (key.empty()) {
    return unusable(events::kActionMemoryRW, target_prefix + "unknown", body,
                    "memory-" + std::string(op) + " missing key", true);
  }
  parsed p;
  p.actionType = std::string(events::kActionMemoryRW);
  p.target = target_prefix + key;
  p.scanText = write ? std::move(value) : std::move(key);
  p.ok = true;
  return p;
}

}  // namespace

parsed parseMemoryRead(std::string_view body) { return parseMemory(body, false); }
parsed parseMemoryWrite(std::string_view body) { return parseMemory(body, true); }

namespace {

// parseBrowserPage is the one routine of the navigate and ingest routes: (url, first, second)
// strings, the scan text `first` + "\n" + `second` where `first` is the url for navigate.
parsed parseBrowserPage(std::string_view body, bool ingest, bool allow_internal,
                        const urlrep::Store* reputation) {
  const std::string_view action = ingest ? events::kActionRetrieval : events::kActionNavigate;
  const std::string_view target = ingest ? "browser.ingest" : "browser.navigate";
  const std::string_view malformed =
      ingest ? "malformed browser ingest body" : "malformed browser navigate body";
  bool is_json = false;
  std::optional<json::Document> doc = parseBody(body, is_json);
  if (!doc) return unusable(action, target, body, malformed, is_json);
  View root = doc->root();
  std::string url;
  std::string first;
  std::string second;
  bool typed = readString(root, "url", url) &&
               (ingest ? readString(root, "title", first) && readString(root, "content", second)
                       : readString(root, "reason", second));
  if (!typed) return unusable(action, target, body, malformed, true);
  if (base::TrimSpace(url).empty()) {
    return unusable(action, target, body,
                    ingest ? "ingest request has no url" : "navigate request has no url", true);
  }
  parsed p;
  p.actionType = std::string(action);
  p.target = url;
  p.scanText = ingest ? std::move(first) : url;
  p.scanText.push_back('\n');
  p.scanText.append(second);
  finishBrowser(p, url, allow_internal, reputation);
  return p;
}

}  // namespace

parsed parseBrowserNavigate(std::string_view body, bool allow_internal,
                            const urlrep::Store* reputation) {
  return parseBrowserPage(body, false, allow_internal, reputation);
}

parsed parseBrowserIngest(std::string_view body, bool allow_internal,
                          const urlrep::Store* reputation) {
  return parseBrowserPage(body, true, allow_internal, reputation);
}

parsed parseBrowserCredential(std::string_view body, bool allow_internal,
                              const urlrep::Store* reputation) {
  const std::string_view action = events::kActionToolCall;
  constexpr std::string_view kTarget = "browser.credential";
  bool is_json = false;
  std::optional<json::Document> doc = parseBody(body, is_json);
  if (!doc) {
    return unusable(action, kTarget, body, "malformed browser credential body", is_json);
  }
  std::string name;
  std::string url;
  if (!readString(doc->root(), "name", name) || !readString(doc->root(), "url", url)) {
    return unusable(action, kTarget, body, "malformed browser credential body", true);
  }
  std::string_view clean = base::TrimSpace(name);
  clean = base::TrimPrefix(clean, kSecretPrefix);
  clean = base::TrimSuffix(clean, kSecretSuffix);
  if (clean.empty()) return unusable(action, kTarget, body, "credential request has no name", true);
  if (base::TrimSpace(url).empty()) {
    return unusable(action, kTarget, body, "credential request has no destination url", true);
  }
  parsed p;
  p.actionType = std::string(action);
  p.target = std::string(kCredentialTargetPrefix) + std::string(clean);
  p.scanText = std::string(clean);
  finishBrowser(p, url, allow_internal, reputation);
  return p;
}

// ---- JSON-RPC ----

std::optional<jsonRPCRequest> decodeJSONRPCRequest(View message) {
  if (!message.is_object() && !message.is_null()) return std::nullopt;
  jsonRPCRequest req;
  if (!readString(message, "jsonrpc", req.jsonrpc) || !readString(message, "method", req.method)) {
    return std::nullopt;
  }
  if (std::optional<View> id = message.Find("id")) req.id = std::string(id->raw());
  if (std::optional<View> params = message.Find("params")) req.params = std::string(params->raw());
  return req;
}

std::optional<jsonRPCRequest> decodeJSONRPCRequest(std::string_view body) {
  bool is_json = false;
  std::optional<json::Document> doc = parseBody(body, is_json);
  if (!doc) return std::nullopt;
  return decodeJSONRPCRequest(doc->root());
}

bool validRPCID(std::string_view raw_id) {
  if (raw_id.empty() || raw_id == "null") return true;
  // Only a string or a number, written without surrounding white space, is an id.
  char first = raw_id.front();
  if (first != '"' && first != '-' && !(first >= '0' && first <= '9')) return false;
  base::Result<json::Document> doc = json::Parse(raw_id);
  if (!doc) return false;
  View root = doc->root();
  return (root.is_string() || root.is_number()) && root.raw().size() == raw_id.size();
}

std::string rpcCorrelation(std::string_view raw_id) {
  if (raw_id.empty() || raw_id == "null") return "";
  if (raw_id.front() == '"') {
    if (base::Result<json::Document> doc = json::Parse(raw_id); doc && doc->root().is_string()) {
      return doc->root().GetString();
    }
  }
  return std::string(raw_id);
}

std::string jsonRPCID(std::string_view body) {
  std::optional<jsonRPCRequest> req = decodeJSONRPCRequest(body);
  if (!req || req->id.empty()) return "null";
  return std::move(req->id);
}

bool isJSONArray(std::string_view body) {
  std::string_view trimmed = base::TrimSpace(body);
  return !trimmed.empty() && trimmed.front() == '[';
}

// ---- argument and content routines ----

std::string anthropicContentText(View content, bool* json_encoded) {
  std::string out;
  bool encoded = false;
  appendContentText(content, out, encoded);
  if (json_encoded != nullptr) *json_encoded = encoded;
  return out;
}

std::string anthropicContentText(std::string_view content) {
  if (content.empty()) return "";
  base::Result<json::Document> doc = json::Parse(content);
  if (!doc) return std::string(content);
  return anthropicContentText(doc->root(), nullptr);
}

policy::Attributes extractAttributes(View arguments) {
  policy::Attributes attrs;
  if (!arguments.is_object()) return attrs;
  for (std::string_view key : recipientKeys) {
    std::optional<std::string> value = stringMember(arguments, key);
    if (!value) continue;
    std::string_view trimmed = base::TrimSpace(*value);
    if (trimmed.empty()) continue;
    std::string recipient = lower(trimmed);
    if (std::optional<std::string_view> domain = recipientDomain(recipient)) {
      attrs["egress.recipient_domain"] = std::string(*domain);
    }
    attrs["egress.recipient"] = std::move(recipient);
    break;
  }
  for (std::string_view key : urlKeys) {
    std::optional<std::string> value = stringMember(arguments, key);
    if (!value) continue;
    std::string_view trimmed = base::TrimSpace(*value);
    if (trimmed.empty()) continue;
    // The first usable URL key decides, whether or not it yields a host.
    if (std::optional<std::string> host = urlHost(trimmed); host && !host->empty()) {
      attrs["egress.url_host"] = std::move(*host);
    }
    break;
  }
  return attrs;
}

policy::Attributes extractAttributes(std::string_view arguments) {
  base::Result<json::Document> doc = json::Parse(arguments);
  if (!doc) return {};
  return extractAttributes(doc->root());
}

std::vector<std::vector<std::string>> destinationGroups(std::string_view arguments) {
  std::vector<std::vector<std::string>> groups;
  base::Result<json::Document> doc = json::Parse(arguments);
  if (!doc || !doc->root().is_object()) return groups;
  View root = doc->root();
  // Each value of `key`: the string itself, or the string members of an array in order.
  auto each_value = [&](std::string_view key, auto&& fn) {
    std::optional<View> v = root.Find(key);
    if (!v) return;
    if (v->is_string()) {
      fn(v->GetString());
    } else if (v->is_array()) {
      for (View member : v->Elements()) {
        if (member.is_string()) fn(member.GetString());
      }
    }
  };
  for (std::string_view key : recipientKeys) {
    each_value(key, [&](const std::string& value) {
      std::string recipient = lower(base::TrimSpace(value));
      if (recipient.empty()) return;
      std::vector<std::string> group{recipient};
      if (std::optional<std::string_view> domain = recipientDomain(recipient)) {
        group.emplace_back(*domain);
      }
      groups.push_back(std::move(group));
    });
  }
  for (std::string_view key : urlKeys) {
    each_value(key, [&](const std::string& value) {
      if (std::optional<std::string> host = urlHost(value); host && !host->empty()) {
        groups.push_back({std::move(*host)});
      }
    });
  }
  return groups;
}

// ---- browser URLs ----

std::string cleanBrowserURL(std::string_view raw_url) {
  std::size_t begin = 0;
  std::size_t end = raw_url.size();
  while (begin < end && isC0OrSpace(raw_url[begin])) ++begin;
  while (end > begin && isC0OrSpace(raw_url[end - 1])) --end;
  std::string url;
  url.reserve(end - begin);
  for (char c : raw_url.substr(begin, end - begin)) {
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  }

  // The scheme, when the text starts with one.
  std::size_t colon = url.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 &&
                    ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'));
  for (std::size_t i = 1; has_scheme && i < colon; ++i) {
    char c = url[i];
    has_scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '-' || c == '.';
  }
  std::string scheme = has_scheme ? base::ToLowerASCII(std::string_view(url).substr(0, colon)) : "";
  if (scheme == "http" || scheme == "https") {
    // Browsers read "\" as "/" everywhere before the query and the fragment of these schemes.
    std::size_t stop = url.find_first_of("?#");
    if (stop == std::string::npos) stop = url.size();
    std::replace(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(stop), '\\', '/');
  }

  // The authority follows "//" right after the scheme (or at the start of a reference).
  std::size_t authority = has_scheme ? colon + 1 : 0;
  if (url.compare(authority, 2, "//") != 0) return url;
  authority += 2;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string::npos) authority_end = url.size();
  std::string_view auth = std::string_view(url).substr(authority, authority_end - authority);
  std::size_t at = auth.rfind('@');
  std::size_t host_begin = at == std::string_view::npos ? 0 : at + 1;
  std::string_view hostport = auth.substr(host_begin);
  if (hostport.empty() || hostport.front() == '[' || hostport.find('%') == std::string_view::npos) {
    return url;
  }
  std::size_t port = hostport.rfind(':');
  std::string_view host = hostport.substr(0, port);
  std::optional<std::string> decoded = percentDecodeHost(host);
  if (!decoded) return url;
  url.replace(authority + host_begin, host.size(), *decoded);
  return url;
}

policy::Attributes browserAttributes(std::string_view raw_url, const urlrep::Store* reputation) {
  return attributesOf(readBrowserURL(raw_url), reputation);
}

netguard::Verdict guardURL(std::string_view raw_url, bool allow_internal) {
  return guardOf(readBrowserURL(raw_url), allow_internal);
}

std::pair<std::string, bool> resolveBrowserCredential(const parsed& action,
                                                      const cloaking::Vault* vault) {
  if (vault == nullptr) return {"", false};
  std::string_view name = base::TrimPrefix(action.target, kCredentialTargetPrefix);
  std::string placeholder = cloaking::Placeholder(name);
  cloaking::Resolved resolved = vault->Resolve(placeholder);
  // Only the secret named whole counts: a name such as "a@@x" would otherwise resolve the
  // secret "a" inside a longer text under a target no policy rule names.
  if (resolved.used.size() != 1 || resolved.used.front() != name) return {"", false};
  return {std::move(resolved.text), true};
}

}  // namespace korvane::quellor
