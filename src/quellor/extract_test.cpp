#include "quellor/extract.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "cloaking/vault.h"
#include "json/document.h"
#include "urlrep/urlrep.h"

namespace korvane::quellor {
namespace {

using Attrs = policy::Attributes;
using Groups = std::vector<std::vector<std::string>>;
using Parser = std::function<parsed(std::string_view)>;

parsed navigate(std::string_view body) { return parseBrowserNavigate(body, false, nullptr); }
parsed ingest(std::string_view body) { return parseBrowserIngest(body, false, nullptr); }
parsed credential(std::string_view body) { return parseBrowserCredential(body, false, nullptr); }

// The attributes a browser URL gets from an absent reputation store.
const Attrs kDocsURLAttrs = {{"egress.url_host", "docs.example.com"},
                             {"url.scheme", "https"},
                             {"egress.has_query", "false"},
                             {"url.reputation", "unknown"}};

struct ParseCase {
  std::string name;
  Parser parse;
  std::string body;
  bool ok;
  std::string reason;
  std::string actionType;
  std::string target;
  std::string scanText;
  Attrs attributes = {};
  bool scanIsJSON = false;
};

void ExpectParsed(const ParseCase& c) {
  parsed p = c.parse(c.body);
  EXPECT_EQ(p.ok, c.ok) << c.name;
  EXPECT_EQ(p.reason, c.reason) << c.name;
  EXPECT_EQ(p.actionType, c.actionType) << c.name;
  EXPECT_EQ(p.target, c.target) << c.name;
  EXPECT_EQ(p.scanText, c.scanText) << c.name;
  EXPECT_EQ(p.attributes, c.attributes) << c.name;
  EXPECT_EQ(p.scanIsJSON, c.scanIsJSON) << c.name;
}

// Every parser over empty bodies, null, wrong types, missing and empty keys and good bodies; this
// covers every reason the routes can give.
TEST(Parsers, Table) {
  const std::string tool_args = R"({"tool":"send","arguments":{"to":" Bob@Example.COM ","x":1}})";
  const std::string rpc_call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"fetch","arguments":{"url":"https://API.example.com:8443/v1"}}})";
  const std::string rpc_noargs =
      R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"list"}})";
  const std::vector<ParseCase> cases = {
      // /v1/chat/completions
      {"model empty", parseModelCall, "", false, "malformed model-call body", "model_call",
       "unknown-model", ""},
      {"model null",
       parseModelCall,
       "null",
       false,
       "model name missing",
       "model_call",
       "unknown-model",
       "null",
       {},
       true},
      {"model good", parseModelCall,
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})",
       true, "", "model_call", "gpt-4o", "be brief\nhi\n"},
      // Content as a list of parts, in every role the API knows: the texts are scan text, images
      // and audio are not, and nothing else of the body is read.
      {"model content parts", parseModelCall,
       R"({"model":"gpt-4o","messages":[{"role":"developer","content":[{"type":"text","text":"dev"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},null]},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"c","content":[{"type":"text","text":"out"}]}],)"
       R"("tools":[{"type":"function","function":{"name":"f","parameters":{}}}],"response_format":{"type":"json_object"},)"
       R"("stream":true,"stream_options":{"include_usage":true}})",
       true, "", "model_call", "gpt-4o", "dev\n\nhi\n\n\nout\n\n"},
      {"model content part of a wrong type",
       parseModelCall,
       R"({"model":"gpt-4o","messages":[{"role":"user","content":["hi"]}]})",
       false,
       "malformed model-call body",
       "model_call",
       "unknown-model",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":["hi"]}]})",
       {},
       true},
      {"model content object",
       parseModelCall,
       R"({"model":"gpt-4o","messages":[{"role":"user","content":{"type":"text","text":"hi"}}]})",
       false,
       "malformed model-call body",
       "model_call",
       "unknown-model",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":{"type":"text","text":"hi"}}]})",
       {},
       true},
      {"model number",
       parseModelCall,
       R"({"model":5})",
       false,
       "malformed model-call body",
       "model_call",
       "unknown-model",
       R"({"model":5})",
       {},
       true},
      {"model role number",
       parseModelCall,
       R"({"model":"m","messages":[{"role":1,"content":"x"}]})",
       false,
       "malformed model-call body",
       "model_call",
       "unknown-model",
       R"({"model":"m","messages":[{"role":1,"content":"x"}]})",
       {},
       true},
      {"model messages object",
       parseModelCall,
       R"({"model":"m","messages":{}})",
       false,
       "malformed model-call body",
       "model_call",
       "unknown-model",
       R"({"model":"m","messages":{}})",
       {},
       true},
      {"model message number",
       parseModelCall,
       R"({"model":"m","messages":[3]})",
       false,
       "malformed model-call body",
       "model_call",
       "unknown-model",
       R"({"model":"m","messages":[3]})",
       {},
       true},
      {"model top-level array",
       parseModelCall,
       "[]",
       false,
       "malformed model-call body",
       "model_call",
       "unknown-model",
       "[]",
       {},
       true},
      {"model not json", parseModelCall, "{model", false, "malformed model-call body", "model_call",
       "unknown-model", "{model"},
      {"model empty name", parseModelCall,
       R"({"model":"","messages":[{"role":"user","content":"hi"}]})", false, "model name missing",
       "model_call", "unknown-model", "hi\n"},
      {"model without messages",
       parseModelCall,
       R"({"model":"m"})",
       true,
       "",
       "model_call",
       "m",
       R"({"model":"m"})",
       {},
       true},
      {"model null message and content", parseModelCall,
       R"({"model":"m","messages":[null,{"role":"user","content":null}]})", true, "", "model_call",
       "m", "\n\n"},
      // /v1/messages
      {"anthropic empty", parseAnthropicMessages, "", false, "malformed Anthropic messages body",
       "model_call", "unknown-model", ""},
      {"anthropic null",
       parseAnthropicMessages,
       "null",
       true,
       "",
       "model_call",
       "unknown-model",
       "null",
       {},
       true},
      {"anthropic no model", parseAnthropicMessages,
       R"({"messages":[{"role":"user","content":"hi"}]})", true, "", "model_call", "unknown-model",
       "\nhi"},
      // `system` as a list of blocks, as Claude Code and prompt caching send it.
      {"anthropic system blocks", parseAnthropicMessages,
       R"({"model":"c","system":[{"type":"text","text":"s1"},{"type":"text","text":"s2","cache_control":{"type":"ephemeral"}}],)"
       R"("messages":[{"role":"user","content":"q"}]})",
       true, "", "model_call", "c", "s1\ns2\n\nq"},
      {"anthropic system block list with a string",
       parseAnthropicMessages,
       R"({"model":"c","system":["s"]})",
       false,
       "malformed Anthropic messages body",
       "model_call",
       "unknown-model",
       R"({"model":"c","system":["s"]})",
       {},
       true},
      {"anthropic system object",
       parseAnthropicMessages,
       R"({"model":"c","system":{"type":"text","text":"s"}})",
       false,
       "malformed Anthropic messages body",
       "model_call",
       "unknown-model",
       R"({"model":"c","system":{"type":"text","text":"s"}})",
       {},
       true},
      {"anthropic tool result", parseAnthropicMessages,
       R"({"model":"claude","system":"sys","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"b<"}]}]}]})",
       true, "", "model_call", "claude", "sys\na\nb<\n\n"},
      // Blocks of every other type are forwarded and give only their text members.
      {"anthropic other blocks", parseAnthropicMessages,
       R"({"model":"claude","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig"},)"
       R"({"type":"redacted_thinking","data":"xx"},{"type":"server_tool_use","id":"s","name":"web_search","input":{"query":"q"}},)"
       R"({"type":"future_block","text":"new"}]},{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},)"
       R"({"type":"document","source":{"type":"url","url":"https://docs.example.com/a.pdf"}}]}],)"
       R"("tool_choice":{"type":"auto"},"stop_sequences":["END"],"metadata":{"user_id":"u"},"thinking":{"type":"enabled","budget_tokens":1024}})",
       true, "", "model_call", "claude", "\n\n\n\nnew\n\n\n\n"},
      {"anthropic string contents", parseAnthropicMessages,
       R"({"model":"claude","messages":[{"role":"user","content":"q"},{"role":"assistant","content":"r"}]})",
       true, "", "model_call", "claude", "\nq\nr"},
      {"anthropic model number",
       parseAnthropicMessages,
       R"({"model":1})",
       false,
       "malformed Anthropic messages body",
       "model_call",
       "unknown-model",
       R"({"model":1})",
       {},
       true},
      {"anthropic message string",
       parseAnthropicMessages,
       R"({"model":"c","messages":["hi"]})",
       false,
       "malformed Anthropic messages body",
       "model_call",
       "unknown-model",
       R"({"model":"c","messages":["hi"]})",
       {},
       true},
      // /mcp/call and /hook/pretooluse
      {"tool empty", parseToolCall, "", false, "malformed tool-call body", "mcp_call",
       "unknown-tool", ""},
      {"tool null",
       parseToolCall,
       "null",
       false,
       "tool name missing",
       "mcp_call",
       "unknown-tool",
       "null",
       {},
       true},
      {"tool number",
       parseToolCall,
       R"({"tool":7})",
       false,
       "malformed tool-call body",
       "mcp_call",
       "unknown-tool",
       R"({"tool":7})",
       {},
       true},
      {"tool empty name",
       parseToolCall,
       R"({"tool":"","arguments":{}})",
       false,
       "tool name missing",
       "mcp_call",
       "unknown-tool",
       R"({"tool":"","arguments":{}})",
       {},
       true},
      {"tool null arguments",
       parseToolCall,
       R"({"tool":"search","arguments":null})",
       true,
       "",
       "mcp_call",
       "search",
       "null",
       {},
       true},
      {"tool no arguments",
       parseToolCall,
       R"({"tool":"search"})",
       true,
       "",
       "mcp_call",
       "search",
       R"({"tool":"search"})",
       {},
       true},
      {"tool arguments",
       parseToolCall,
       tool_args,
       true,
       "",
       "mcp_call",
       "send",
       R"({"to":" Bob@Example.COM ","x":1})",
       {{"egress.recipient", "bob@example.com"}, {"egress.recipient_domain", "example.com"}},
       true},
      {"tool arguments string",
       parseToolCall,
       R"({"tool":"t","arguments":"x"})",
       true,
       "",
       "mcp_call",
       "t",
       R"("x")",
       {},
       true},
      {"hook empty", parseHookToolCall, "", false, "malformed tool-call body", "tool_call",
       "unknown-tool", ""},
      {"hook good",
       parseHookToolCall,
       R"({"tool":"Bash","arguments":{"command":"ls -la"}})",
       true,
       "",
       "tool_call",
       "Bash",
       R"({"command":"ls -la"})",
       {},
       true},
      // /mcp/rpc
      {"rpc empty", parseMCPJSONRPC, "", false,
       "unsupported or malformed JSON-RPC (batch arrays not supported)", "mcp_call",
       "unknown-method", ""},
      {"rpc null",
       parseMCPJSONRPC,
       "null",
       false,
       "invalid JSON-RPC 2.0 envelope or id",
       "mcp_call",
       "unknown-method",
       "null",
       {},
       true},
      {"rpc batch",
       parseMCPJSONRPC,
       R"([{"jsonrpc":"2.0","method":"ping"}])",
       false,
       "unsupported or malformed JSON-RPC (batch arrays not supported)",
       "mcp_call",
       "unknown-method",
       R"([{"jsonrpc":"2.0","method":"ping"}])",
       {},
       true},
      {"rpc method number",
       parseMCPJSONRPC,
       R"({"jsonrpc":"2.0","method":1})",
       false,
       "unsupported or malformed JSON-RPC (batch arrays not supported)",
       "mcp_call",
       "unknown-method",
       R"({"jsonrpc":"2.0","method":1})",
       {},
       true},
      {"rpc version blank",
       parseMCPJSONRPC,
       R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})",
       false,
       "invalid JSON-RPC 2.0 envelope or id",
       "mcp_call",
       "unknown-method",
       R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})",
       {},
       true},
      {"rpc id object",
       parseMCPJSONRPC,
       R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
       false,
       "invalid JSON-RPC 2.0 envelope or id",
       "mcp_call",
       "unknown-method",
       R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
       {},
       true},
      {"rpc id bool",
       parseMCPJSONRPC,
       R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       false,
       "invalid JSON-RPC 2.0 envelope or id",
       "mcp_call",
       "unknown-method",
       R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       {},
       true},
      {"rpc ping null id", parseMCPJSONRPC, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", true,
       "", "mcp_call", "mcp:ping", ""},
      {"rpc notification", parseMCPJSONRPC,
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true, "", "mcp_call",
       "mcp:notifications/initialized", ""},
      {"rpc no method", parseMCPJSONRPC, R"({"jsonrpc":"2.0","id":1})", false,
       "JSON-RPC message missing method", "mcp_call", "unknown-method", ""},
      {"rpc tools/call",
       parseMCPJSONRPC,
       rpc_call,
       true,
       "",
       "mcp_call",
       "fetch",
       R"({"url":"https://API.example.com:8443/v1"})",
       {{"egress.url_host", "api.example.com"}},
       true},
      {"rpc tools/call no arguments",
       parseMCPJSONRPC,
       rpc_noargs,
       true,
       "",
       "mcp_call",
       "list",
       R"({"name":"list"})",
       {},
       true},
      {"rpc tools/call no name",
       parseMCPJSONRPC,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})",
       false,
       "tools/call missing params.name",
       "mcp_call",
       "unknown-tool",
       R"({"arguments":{}})",
       {},
       true},
      {"rpc tools/call no params", parseMCPJSONRPC,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", false, "tools/call missing params.name",
       "mcp_call", "unknown-tool", ""},
      {"rpc tools/call params array",
       parseMCPJSONRPC,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1]})",
       false,
       "tools/call missing params.name",
       "mcp_call",
       "unknown-tool",
       "[1]",
       {},
       true},
      {"rpc tools/call name number",
       parseMCPJSONRPC,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":3}})",
       false,
       "tools/call missing params.name",
       "mcp_call",
       "unknown-tool",
       R"({"name":3})",
       {},
       true},
      {"rpc resources/read",
       parseMCPJSONRPC,
       R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"file:///a.md"}})",
       true,
       "",
       "retrieval",
       "file:///a.md",
       R"({"uri":"file:///a.md"})",
       {},
       true},
      {"rpc resources/read no uri",
       parseMCPJSONRPC,
       R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{}})",
       false,
       "resources/read missing params.uri",
       "retrieval",
       "unknown-resource",
       "{}",
       {},
       true},
      // /memory/read and /memory/write
      {"memory read empty", parseMemoryRead, "", false, "malformed memory-read body", "memory_rw",
       "memory:read:unknown", ""},
      {"memory read null",
       parseMemoryRead,
       "null",
       false,
       "memory-read missing key",
       "memory_rw",
       "memory:read:unknown",
       "null",
       {},
       true},
      {"memory read blank key", parseMemoryRead, R"({"key":" "})", true, "", "memory_rw",
       "memory:read: ", " "},
      {"memory read key number",
       parseMemoryRead,
       R"({"key":1})",
       false,
       "malformed memory-read body",
       "memory_rw",
       "memory:read:unknown",
       R"({"key":1})",
       {},
       true},
      {"memory write empty", parseMemoryWrite, "", false, "malformed memory-write body",
       "memory_rw", "memory:write:unknown", ""},
      {"memory write no key",
       parseMemoryWrite,
       R"({"value":"v"})",
       false,
       "memory-write missing key",
       "memory_rw",
       "memory:write:unknown",
       R"({"value":"v"})",
       {},
       true},
      {"memory write", parseMemoryWrite, R"({"key":"prefs","value":"dark mode"})", true, "",
       "memory_rw", "memory:write:prefs", "dark mode"},
      {"memory write no value", parseMemoryWrite, R"({"key":"prefs"})", true, "", "memory_rw",
       "memory:write:prefs", ""},
      {"memory write value number",
       parseMemoryWrite,
       R"({"key":"k","value":2})",
       false,
       "malformed memory-write body",
       "memory_rw",
       "memory:write:unknown",
       R"({"key":"k","value":2})",
       {},
       true},
      // /browser/navigate, /browser/ingest, /browser/credential
      {"navigate empty", navigate, "", false, "malformed browser navigate body", "navigate",
       "browser.navigate", ""},
      {"navigate null",
       navigate,
       "null",
       false,
       "navigate request has no url",
       "navigate",
       "browser.navigate",
       "null",
       {},
       true},
      {"navigate blank url",
       navigate,
       R"({"url":" \t"})",
       false,
       "navigate request has no url",
       "navigate",
       "browser.navigate",
       R"({"url":" \t"})",
       {},
       true},
      {"navigate url number",
       navigate,
       R"({"url":1})",
       false,
       "malformed browser navigate body",
       "navigate",
       "browser.navigate",
       R"({"url":1})",
       {},
       true},
      {"navigate good", navigate,
       R"({"url":" https://docs.example.com/guide","reason":"read the docs"})", true, "",
       "navigate", " https://docs.example.com/guide",
       " https://docs.example.com/guide\nread the docs", kDocsURLAttrs},
      {"ingest empty", ingest, "", false, "malformed browser ingest body", "retrieval",
       "browser.ingest", ""},
      {"ingest no url",
       ingest,
       R"({"title":"t"})",
       false,
       "ingest request has no url",
       "retrieval",
       "browser.ingest",
       R"({"title":"t"})",
       {},
       true},
      {"ingest good", ingest,
       R"({"url":"https://docs.example.com/","title":"Guide","content":"Step one"})", true, "",
       "retrieval", "https://docs.example.com/", "Guide\nStep one", kDocsURLAttrs},
      {"credential empty", credential, "", false, "malformed browser credential body", "tool_call",
       "browser.credential", ""},
      {"credential name number",
       credential,
       R"({"name":5,"url":"https://x.example"})",
       false,
       "malformed browser credential body",
       "tool_call",
       "browser.credential",
       R"({"name":5,"url":"https://x.example"})",
       {},
       true},
      {"credential placeholder only",
       credential,
       R"({"name":"@@SECRET:@@","url":"https://docs.example.com/"})",
       false,
       "credential request has no name",
       "tool_call",
       "browser.credential",
       R"({"name":"@@SECRET:@@","url":"https://docs.example.com/"})",
       {},
       true},
      {"credential no url",
       credential,
       R"({"name":"github","url":"  "})",
       false,
       "credential request has no destination url",
       "tool_call",
       "browser.credential",
       R"({"name":"github","url":"  "})",
       {},
       true},
      {"credential placeholder", credential,
       R"({"name":" @@SECRET:github@@ ","url":"https://docs.example.com/"})", true, "", "tool_call",
       "browser.credential:github", "github", kDocsURLAttrs},
      {"credential bare name", credential, R"({"name":"github","url":"https://docs.example.com/"})",
       true, "", "tool_call", "browser.credential:github", "github", kDocsURLAttrs},
  };
  for (const ParseCase& c : cases) ExpectParsed(c);
}

// Keys are matched exactly as written: a key that differs from a listed key only in case is an
// unknown key, ignored whatever it holds (read case-folded, each of these would change the action).
TEST(Parsers, CaseVariantsOfListedKeysAreIgnored) {
  const std::vector<ParseCase> cases = {
      {"MODEL alone",
       parseModelCall,
       R"({"MODEL":"gpt-4o"})",
       false,
       "model name missing",
       "model_call",
       "unknown-model",
       R"({"MODEL":"gpt-4o"})",
       {},
       true},
      {"Model before model", parseModelCall,
       R"({"Model":"evil","model":"m","messages":[{"role":"u","content":"hi"}]})", true, "",
       "model_call", "m", "hi\n"},
      {"Messages of a wrong type", parseModelCall,
       R"({"model":"m","Messages":5,"messages":[{"role":"u","Content":"x","content":"y"}]})", true,
       "", "model_call", "m", "y\n"},
      {"System array", parseAnthropicMessages, R"({"model":"c","System":[1],"system":"s"})", true,
       "", "model_call", "c", "s"},
      {"Tool and Arguments",
       parseToolCall,
       R"({"Tool":"x","tool":"t","Arguments":{"to":"a@b.example"}})",
       true,
       "",
       "mcp_call",
       "t",
       R"({"Tool":"x","tool":"t","Arguments":{"to":"a@b.example"}})",
       {},
       true},
      {"TO inside arguments",
       parseToolCall,
       R"({"tool":"t","arguments":{"TO":"a@b.example","URL":"http://x.example"}})",
       true,
       "",
       "mcp_call",
       "t",
       R"({"TO":"a@b.example","URL":"http://x.example"})",
       {},
       true},
      {"JSONRPC and Method", parseMCPJSONRPC,
       R"({"JSONRPC":"1.0","jsonrpc":"2.0","id":1,"Method":"tools/call","method":"ping"})", true,
       "", "mcp_call", "mcp:ping", ""},
      {"Name in params",
       parseMCPJSONRPC,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"Name":"x"}})",
       false,
       "tools/call missing params.name",
       "mcp_call",
       "unknown-tool",
       R"({"Name":"x"})",
       {},
       true},
      {"Key",
       parseMemoryRead,
       R"({"Key":"k"})",
       false,
       "memory-read missing key",
       "memory_rw",
       "memory:read:unknown",
       R"({"Key":"k"})",
       {},
       true},
      {"URL",
       navigate,
       R"({"URL":"https://docs.example.com/"})",
       false,
       "navigate request has no url",
       "navigate",
       "browser.navigate",
       R"({"URL":"https://docs.example.com/"})",
       {},
       true},
  };
  for (const ParseCase& c : cases) ExpectParsed(c);
}

// An object that holds one key twice, at any depth and however the key is spelled, makes the
// body malformed on every route.
TEST(Parsers, RepeatedKeyAnywhereIsMalformed) {
  struct Case {
    Parser parse;
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {parseModelCall, R"({"model":"safe","model":"evil"})", "malformed model-call body"},
      {parseModelCall, R"({"model":"m","\u006dodel":"n"})", "malformed model-call body"},
      {parseModelCall, R"({"model":"m","messages":[{"role":"user","content":"a","content":"b"}]})",
       "malformed model-call body"},
      {parseModelCall, R"({"model":"m","metadata":{"deep":[{"k":1,"\u006B":2}]}})",
       "malformed model-call body"},
      {parseAnthropicMessages,
       R"({"model":"c","messages":[{"role":"user","content":[{"type":"tool_result","content":"x","cont\u0065nt":"y"}]}]})",
       "malformed Anthropic messages body"},
      {parseToolCall, R"({"tool":"t","arguments":{"to":"a@safe.example","to":"b@evil.example"}})",
       "malformed tool-call body"},
      {parseHookToolCall, R"({"tool":"Bash","arguments":{"command":"ls","command":"rm -rf /"}})",
       "malformed tool-call body"},
      {parseMCPJSONRPC, R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"tools/call"})",
       "unsupported or malformed JSON-RPC (batch arrays not supported)"},
      {parseMCPJSONRPC,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","arguments":{"x":{"y":1,"y":2}}}})",
       "unsupported or malformed JSON-RPC (batch arrays not supported)"},
      {parseMemoryRead, R"({"key":"a","key":"b"})", "malformed memory-read body"},
      {parseMemoryWrite, R"({"key":"a","value":"x","\u0076alue":"y"})",
       "malformed memory-write body"},
      {navigate, R"({"url":"https://docs.example.com/","url":"http://169.254.169.254/"})",
       "malformed browser navigate body"},
      {ingest, R"({"url":"https://docs.example.com/","extra":{"a":1,"a":1}})",
       "malformed browser ingest body"},
      {credential, R"({"name":"a","name":"b","url":"https://docs.example.com/"})",
       "malformed browser credential body"},
  };
  for (const Case& c : cases) {
    parsed p = c.parse(c.body);
    EXPECT_FALSE(p.ok) << c.body;
    EXPECT_EQ(p.reason, c.reason) << c.body;
    EXPECT_EQ(p.scanText, c.body);
  }
  // Keys that differ in case, or live in different objects, are no repeats.
  EXPECT_TRUE(parseModelCall(R"({"model":"m","Model":"n","a":{"x":1},"b":{"x":1}})").ok);
}

TEST(JSONRPC, ValidRPCID) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},      {"null", true},  {"7", true},      {"-1.5e3", true}, {R"("abc")", true},
      {R"("")", true}, {"true", false}, {"false", false}, {"{}", false},    {"[1]", false},
      {" 7", false},   {"7 ", false},   {"nul", false},   {"\"abc", false}, {"07", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(validRPCID(id), want) << id;
}

TEST(JSONRPC, RPCCorrelation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"null", ""},
      {"1", "1"},
      {"1.0", "1.0"},
      {"-0", "-0"},
      {R"("7")", "7"},
      {R"("a\"b")", "a\"b"},
      {R"("\u00e9")", "\xC3\xA9"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(rpcCorrelation(id), want) << id;
}

TEST(JSONRPC, JSONRPCID) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "7"},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", R"("7")"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", "1.0"},
      {R"({"jsonrpc":"2.0","id":null})", "null"},
      {R"({"jsonrpc":"2.0","id":{"a":1}})", R"({"a":1})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "null"},
      {"not json", "null"},
      {"", "null"},
      {"[1]", "null"},
      {R"({"id":1,"method":2})", "null"},
      {R"({"id":1,"id":2})", "null"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(jsonRPCID(body), want) << body;
}

TEST(JSONRPC, DecodeRequest) {
  std::optional<jsonRPCRequest> r = decodeJSONRPCRequest(std::string_view(
      R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"a"}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->jsonrpc, "2.0");
  EXPECT_EQ(r->id, R"("x")");
  EXPECT_EQ(r->method, "tools/call");
  EXPECT_EQ(r->params, R"({"name":"a"})");
  EXPECT_FALSE(decodeJSONRPCRequest(std::string_view(R"({"jsonrpc":2})")));
  EXPECT_FALSE(decodeJSONRPCRequest(std::string_view(R"({"method":"a","\u006dethod":"b"})")));
  EXPECT_FALSE(decodeJSONRPCRequest(std::string_view("[]")));
  std::optional<jsonRPCRequest> null_body = decodeJSONRPCRequest(std::string_view("null"));
  ASSERT_TRUE(null_body);
  EXPECT_TRUE(null_body->id.empty());
}

TEST(JSONRPC, IsJSONArray) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[]", true},        {" \n\t[1]", true},       {"\v\f[", true},
      {"\xC2\xA0[", true}, {"\xE2\x80\x83[ ", true}, {"", false},
      {"   ", false},      {"{\"a\":[]}", false},    {"null", false},
      {"x[", false},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(isJSONArray(body), want) << body;
}

TEST(Content, AnthropicContentText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"null", ""},
      {R"("plain \u0041")", "plain A"},
      {"42", "42"},
      {R"({"type":"text","text":"x"})", R"({"type":"text","text":"x"})"},
      {R"([{"type":"text","text":"a"},{"type":"tool_result","content":[{"type":"text","text":"b"}]}])",
       "a\nb\n\n"},
      // A search result inside a tool result: block lists nest.
      {R"([{"type":"tool_result","content":[{"type":"search_result","title":"t","content":[{"type":"text","text":"c"}]}]}])",
       "c\n\n\n"},
      {R"([{"type":"tool_result","content":[1,{"text":"x"}]}])", R"([1,{"text":"x"}])"
                                                                 "\n"},
      {R"([{"type":"tool_result","content":[]}])", "\n"},
      {R"([{"type":"tool_result","content":"done"}])", "done\n"},
      {R"([{"type":"tool_result","content":null}])", "null\n"},
      {R"([{"content":{"z":1.0,"a":"<&>"}}])", R"({"a":"\u003c\u0026\u003e","z":1})"
                                               "\n"},
      {R"([null,{"text":5}])", "\n\n"},
      {R"([{"text":"a"},"b"])", R"([{"text":"a"},"b"])"},
      {R"([])", ""},
      {R"([{"content":1e400}])", "\n"},
      {"not json", "not json"},
  };
  for (const auto& [content, want] : cases)
    EXPECT_EQ(anthropicContentText(content), want) << content;

  // Lists nested past the walk's depth are taken as their JSON, text included.
  std::string deep = R"({"text":"bottom"})";
  for (int i = 0; i < 12; ++i) deep = R"({"content":[)" + deep + "]}";
  bool encoded = false;
  auto doc = json::Parse("[" + deep + "]");
  ASSERT_TRUE(doc);
  std::string text = anthropicContentText(doc->root(), &encoded);
  EXPECT_TRUE(encoded);
  EXPECT_NE(text.find(R"([{"text":"bottom"}])"), std::string::npos) << text;
}

TEST(Arguments, ExtractAttributes) {
  const std::vector<std::pair<std::string, Attrs>> cases = {
      {"", {}},
      {"null", {}},
      {"[1]", {}},
      {R"("to")", {}},
      {R"({"to":"  Alice@Example.COM  "})",
       {{"egress.recipient", "alice@example.com"}, {"egress.recipient_domain", "example.com"}}},
      {R"({"to":"alice@"})", {{"egress.recipient", "alice@"}}},
      {R"({"to":"a@b@Corp.Example"})",
       {{"egress.recipient", "a@b@corp.example"}, {"egress.recipient_domain", "corp.example"}}},
      {R"({"to":"  ","recipient":7,"email":"Ops@Example.org"})",
       {{"egress.recipient", "ops@example.org"}, {"egress.recipient_domain", "example.org"}}},
      {R"({"recipients":["a@x.example","b@y.example"]})", {}},
      {R"({"to":"\u00C9lise@\u00C9cole.example"})",
       {{"egress.recipient",
         "\xC3\xA9lise@\xC3\xA9"
         "cole.example"},
        {"egress.recipient_domain",
         "\xC3\xA9"
         "cole.example"}}},
      {R"({"url":"HTTPS://API.Example.COM:8443/v1"})", {{"egress.url_host", "api.example.com"}}},
      {R"({"url":"http://[::1]:8080/"})", {{"egress.url_host", "::1"}}},
      {R"({"url":"http://bad host/","endpoint":"https://good.example/"})", {}},
      {R"({"url":"evil.example/path","endpoint":"https://good.example/"})", {}},
      {R"({"url":" ","webhook":"https://Hook.Example/x"})", {{"egress.url_host", "hook.example"}}},
      {R"({"url":5,"href":"//cdn.example/a.js"})", {{"egress.url_host", "cdn.example"}}},
      {R"({"to":"x@y.example","uri":"https://z.example"})",
       {{"egress.recipient", "x@y.example"},
        {"egress.recipient_domain", "y.example"},
        {"egress.url_host", "z.example"}}},
  };
  for (const auto& [args, want] : cases)
    EXPECT_EQ(extractAttributes(std::string_view(args)), want) << args;
}

TEST(Arguments, DestinationGroups) {
  const std::vector<std::pair<std::string, Groups>> cases = {
      {"", {}},
      {"[]", {}},
      {R"({"to":" Alice@Example.COM "})", {{"alice@example.com", "example.com"}}},
      {R"({"to":"alice@"})", {{"alice@"}}},
      {R"({"recipients":["A@X.example",3,"b@y.example"," "]})",
       {{"a@x.example", "x.example"}, {"b@y.example", "y.example"}}},
      {R"({"email":{"a":1},"recipient":"ops"})", {{"ops"}}},
      {R"({"url":"http://bad host/","endpoint":"https://Good.Example:443/"})", {{"good.example"}}},
      {R"({"url":"evil.example/path","webhook":["https://a.example","x","http://B.example:81"]})",
       {{"a.example"}, {"b.example"}}},
      {R"({"url":" https://padded.example/"})", {}},
      {R"({"href":"https://h.example","to":"t@t.example"})",
       {{"t@t.example", "t.example"}, {"h.example"}}},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(destinationGroups(args), want) << args;
}

// The reputation attributes of a store that lists "evil.example".
std::shared_ptr<const urlrep::Store> ListingStore() {
  urlrep::Snapshot snap;
  snap.Entries = {{"evil.example", "", "phishing", "feed-a"}};
  snap.ID = urlrep::ComputeID(snap.Entries);
  return urlrep::NewStore(snap);
}

TEST(Browser, BrowserAttributes) {
  std::shared_ptr<const urlrep::Store> store = ListingStore();
  const std::string snap = store->SnapshotID();
  const Attrs listed = {{"url.reputation", "phishing"},
                        {"url.reputation_source", "feed-a"},
                        {"url.reputation_snapshot", snap}};
  auto with = [](Attrs a, const Attrs& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string url;
    Attrs want;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Docs.Example.COM:8443/a",
       {{"egress.url_host", "docs.example.com"},
        {"url.scheme", "https"},
        {"egress.has_query", "false"},
        {"url.reputation", "unknown"}}},
      {"https://docs.example.com/a?q=1",
       {{"egress.url_host", "docs.example.com"},
        {"url.scheme", "https"},
        {"egress.has_query", "true"},
        {"url.reputation", "unknown"}}},
      {"https://docs.example.com/a#part",
       {{"egress.url_host", "docs.example.com"},
        {"url.scheme", "https"},
        {"egress.has_query", "true"},
        {"url.reputation", "unknown"}}},
      {"https://docs.example.com/a?",
       {{"egress.url_host", "docs.example.com"},
        {"url.scheme", "https"},
        {"egress.has_query", "false"},
        {"url.reputation", "unknown"}}},
      // Host-less: parses, so the scheme (empty) and the query flag are written.
      {"docs.example.com/path",
       {{"url.scheme", ""}, {"egress.has_query", "false"}, {"url.reputation", "unknown"}}},
      // Does not parse at all: only the reputation.
      {"http://docs.example.com:x/", {{"url.reputation", "unknown"}}},
      {"https://evil.example/login", with(listed, {{"egress.url_host", "evil.example"},
                                                   {"url.scheme", "https"},
                                                   {"egress.has_query", "false"}})},
      {"https://www.evil.example/", with(listed, {{"egress.url_host", "www.evil.example"},
                                                  {"url.scheme", "https"},
                                                  {"egress.has_query", "false"}})},
      // Judged as a browser reads it: the host reached is evil.example.
      {"https://evil.example\\@docs.example.com/",
       with(listed, {{"egress.url_host", "evil.example"},
                     {"url.scheme", "https"},
                     {"egress.has_query", "false"}})},
      {"https://evil.exa\tmple/", with(listed, {{"egress.url_host", "evil.example"},
                                                {"url.scheme", "https"},
                                                {"egress.has_query", "false"}})},
      {"https://%65vil.example/", with(listed, {{"egress.url_host", "evil.example"},
                                                {"url.scheme", "https"},
                                                {"egress.has_query", "false"}})},
  };
  for (const Case& c : cases) EXPECT_EQ(browserAttributes(c.url, store.get()), c.want) << c.url;

  // Heuristic risk: tier and tags as the reputation store scores the host.
  for (std::string url : {"http://10.0.0.1/", "http://paypal-secure-login.example.xyz/",
                          "https://docs.example.com/"}) {
    urlrep::HeuristicHit hit = urlrep::Heuristics(url);
    Attrs got = browserAttributes(url, nullptr);
    std::string_view tier = urlrep::RiskTier(hit.Score);
    if (tier == "none") {
      EXPECT_FALSE(got.contains("url.heuristic_risk")) << url;
      EXPECT_FALSE(got.contains("url.heuristic_tags")) << url;
    } else {
      EXPECT_EQ(got["url.heuristic_risk"], tier) << url;
      EXPECT_EQ(got["url.heuristic_tags"], base::Join(hit.Tags, ",")) << url;
    }
  }
  EXPECT_EQ(browserAttributes("http://10.0.0.1/", nullptr).at("url.heuristic_risk"), "medium");
  EXPECT_EQ(browserAttributes("http://paypal-secure-login.example.xyz/", nullptr)
                .at("url.heuristic_risk"),
            "low");
}

TEST(Browser, GuardURL) {
  struct Case {
    std::string url;
    bool allow_internal;
    bool blocked;
    std::string rule;  // "" for a verdict that does not block
    bool provisional;
  };
  const std::string invalid(kInvalidURLRule);
  const std::vector<Case> cases = {
      {"https://docs.example.com/", false, false, "", true},
      {"http://10.0.0.1/", false, true, "netguard.private", false},
      {"http://10.0.0.1/", true, false, "", false},
      {"http://169.254.169.254/latest/meta-data/", true, true, "netguard.link_local", false},
      {"HTTP://127.0.0.1:8080/", false, true, "netguard.loopback", false},
      {"http://[::1]:8080/", false, true, "netguard.loopback_v6", false},
      {"http://0x7f.1/", false, true, "netguard.loopback", false},
      {"http://2852039166/", false, true, "netguard.link_local", false},
      // A backslash before "@": the browser reaches the host before it.
      {"http://169.254.169.254\\@docs.example.com/", false, true, "netguard.link_local", false},
      {"http://docs.example.com\\@169.254.169.254/", false, false, "", true},
      {"https:\\\\127.0.0.1\\admin", false, true, "netguard.loopback", false},
      // Tab, CR and LF vanish; controls and spaces around the URL are stripped.
      {"http://169.254.1\t69.254/", false, true, "netguard.link_local", false},
      {"http://127.0.\n0.1/", false, true, "netguard.loopback", false},
      {"http://10.0.\r0.1/", false, true, "netguard.private", false},
      {"\x01 http://10.0.0.1/ \x1f", false, true, "netguard.private", false},
      // A percent-encoded host is read decoded.
      {"http://%31%36%39.254.169.254/", false, true, "netguard.link_local", false},
      {"http://user@%31%32%37.0.0.1:8080/x", false, true, "netguard.loopback", false},
      // Without a readable host: blocked.
      {"docs.example.com/path", false, true, invalid, false},
      {"http:/10.0.0.1/", false, true, invalid, false},
      {"mailto:ops@example.com", false, true, invalid, false},
      {"http://docs.example.com:x/", false, true, invalid, false},
      {"http://%zz/", false, true, invalid, false},
      {"http://%2F@docs.example.com/", false, false, "", true},
      {"http://docs%2Fexample.com/", false, true, invalid, false},
      {"http://exa mple.com/", false, true, invalid, false},
      {"http:///path", false, true, invalid, false},
      {"", false, true, invalid, false},
  };
  for (const Case& c : cases) {
    netguard::Verdict v = guardURL(c.url, c.allow_internal);
    EXPECT_EQ(v.Blocked, c.blocked) << c.url;
    EXPECT_EQ(v.Provisional, c.provisional) << c.url;
    if (c.blocked) {
      EXPECT_EQ(v.Rule, c.rule) << c.url;
    }
    if (c.rule == invalid) {
      EXPECT_EQ(v.Reason, kInvalidURLReason) << c.url;
    }
  }
}

TEST(Browser, CleanBrowserURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \x01https://a.example/\x1f ", "https://a.example/"},
      {"ht\ttp://a.exa\r\nmple/", "http://a.example/"},
      {"HTTPS:\\\\a.example\\b?c=\\d#\\e", "HTTPS://a.example/b?c=\\d#\\e"},
      {"ftp:\\\\a.example\\b", "ftp:\\\\a.example\\b"},
      {"http://u:p@%61.example:80/%61", "http://u:p@a.example:80/%61"},
      {"http://%zz.example/", "http://%zz.example/"},
      {"http://%3A.example/", "http://%3A.example/"},
      {"http://[fe80::1%25eth0]/", "http://[fe80::1%25eth0]/"},
      {"//%31.2.3.4/", "//1.2.3.4/"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(cleanBrowserURL(raw), want) << raw;
}

// The browser routes judge the cleaned URL but keep the URL as sent for the target and the scan
// text; a host-less URL is blocked.
TEST(Browser, ParsersJudgeTheCleanedURL) {
  const std::string body = R"({"url":"http://169.254.169.254\\@docs.example.com/","reason":"r"})";
  parsed p = parseBrowserNavigate(body, true, nullptr);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.target, "http://169.254.169.254\\@docs.example.com/");
  EXPECT_EQ(p.scanText, "http://169.254.169.254\\@docs.example.com/\nr");
  EXPECT_TRUE(p.guard.Blocked);
  EXPECT_EQ(p.attributes.at("egress.url_host"), "169.254.169.254");

  parsed hostless = parseBrowserIngest(
      R"({"url":"docs.example.com/page","title":"t","content":"c"})", false, nullptr);
  ASSERT_TRUE(hostless.ok);
  EXPECT_TRUE(hostless.guard.Blocked);
  EXPECT_EQ(hostless.guard.Rule, kInvalidURLRule);
  EXPECT_EQ(hostless.guard.Reason, kInvalidURLReason);
  EXPECT_FALSE(hostless.attributes.contains("egress.url_host"));
  EXPECT_EQ(hostless.attributes.at("url.scheme"), "");

  parsed cred = parseBrowserCredential(R"({"name":"gh","url":"http://10.0.0.1/"})", false,
                                       ListingStore().get());
  ASSERT_TRUE(cred.ok);
  EXPECT_TRUE(cred.guard.Blocked);
  EXPECT_EQ(cred.guard.Rule, "netguard.private");
  EXPECT_EQ(cred.attributes.at("url.reputation"), "unknown");
}

class ResolveBrowserCredential : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "extract-vault-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    base::Result<std::unique_ptr<cloaking::Vault>> vault = cloaking::Vault::Open("", dir_ + "/key");
    ASSERT_TRUE(vault) << vault.error().message();
    vault_ = std::move(*vault);
    ASSERT_TRUE(vault_->Add("github", "ghp_secretvalue"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::unique_ptr<cloaking::Vault> vault_;
};

TEST_F(ResolveBrowserCredential, Table) {
  auto target = [](std::string_view body) { return credential(body); };
  parsed placeholder = target(R"({"name":"@@SECRET:github@@","url":"https://github.com/"})");
  parsed bare = target(R"({"name":"github","url":"https://github.com/"})");
  EXPECT_EQ(placeholder.target, bare.target);
  EXPECT_EQ(resolveBrowserCredential(placeholder, vault_.get()),
            std::make_pair(std::string("ghp_secretvalue"), true));
  EXPECT_EQ(resolveBrowserCredential(bare, nullptr), std::make_pair(std::string(), false));
  parsed unknown = target(R"({"name":"gitlab","url":"https://gitlab.com/"})");
  EXPECT_EQ(resolveBrowserCredential(unknown, vault_.get()), std::make_pair(std::string(), false));
  // A name that only holds a known secret's placeholder inside it resolves nothing, so a rule on
  // "browser.credential:github" cannot be bypassed with a longer name.
  parsed smuggled = target(R"({"name":"github@@x","url":"https://github.com/"})");
  EXPECT_EQ(smuggled.target, "browser.credential:github@@x");
  EXPECT_EQ(resolveBrowserCredential(smuggled, vault_.get()), std::make_pair(std::string(), false));
}

// ---- bodies the official clients send ----

std::string ReadClientBody(const std::string& name) {
  std::filesystem::path dir;
  if (const char* root = std::getenv("KORVANE_SOURCE_DIR")) {
    dir = std::filesystem::path(root) / "src" / "quellor" / "testdata" / "clients";
  } else {
    dir = std::filesystem::path(__FILE__).parent_path() / "testdata" / "clients";
  }
  std::ifstream in(dir / (name + ".json"), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The model of a captured body, as the client wrote it.
std::string ModelOf(const std::string& body) {
  auto doc = json::Parse(body);
  if (!doc) return "";
  std::optional<json::View> model = doc->root().Find("model");
  return model && model->is_string() ? model->GetString() : "";
}

TEST(RealClients, BodiesParseToTheirActions) {
  struct Case {
    std::string file;
    Parser parse;
    std::string actionType;
    std::string target;  // empty: the body's own model
    Attrs attributes;
    std::vector<std::string> scanHolds;  // pieces the scan text must contain
    std::vector<std::string> scanLacks = {};  // pieces it must not (bytes that are not text)
  };
  // A piece of the base64 image the SDK bodies carry.
  const std::string png = "iVBORw0KGgo";
  const std::vector<Case> cases = {
      {"anthropic_messages",
       parseAnthropicMessages,
       "model_call",
       "claude-sonnet-4-5",
       {},
       {"You are a travel assistant.", "What is the weather in Paris?", "Let me check.",
        "18 C, sunny", "Thanks, summarise it for me."}},
      {"anthropic_messages_blocks",
       parseAnthropicMessages,
       "model_call",
       "claude-sonnet-4-5",
       {},
       {"You are a research assistant for the travel desk.\n",
        "House style: short answers, metric units.\n",
        "Plan my trip and check the weather in Paris.\n", "The Louvre opens at 9.\n",
        "18 C, sunny\n", "Lyon: 16 C, cloudy\n", "Rain on Sunday.\n", "service unavailable\n"},
       {png, "EqQBCkYIARgCIkB0c2lnbmF0dXJl", "cache_control"}},
      {"anthropic_messages_stream",
       parseAnthropicMessages,
       "model_call",
       "claude-sonnet-4-5",
       {},
       {"You are a travel assistant.\n", "Weather in Paris?\n"},
       {"ephemeral"}},
      {"openai_chat_completions",
       parseModelCall,
       "model_call",
       "gpt-4o-mini",
       {},
       {"You are an assistant that sends e-mail for the user.\n",
        "Tell bob@example.com the meeting moved to 3pm.\n", "sent\n"}},
      {"openai_chat_completions_parts",
       parseModelCall,
       "model_call",
       "gpt-4o",
       {},
       {"Answer as JSON that follows the schema.\n", "The user is on the travel desk.\n",
        "What is in this picture, and mail the summary to bob@example.com.\n",
        "A photo of the Louvre.\n", "queued\n"},
       {png, "json_schema", "UklGR"}},
      {"openai_chat_completions_stream",
       parseModelCall,
       "model_call",
       "o4-mini",
       {},
       {"Say hello.\n"}},
      // A Claude Code session: system blocks, the session's reminders, its tool calls and their
      // results (the second one an error).
      {"claude_code_turn_1",
       parseAnthropicMessages,
       "model_call",
       "",
       {},
       {"You are a Claude agent", "Run the two shell commands you are given."}},
      {"claude_code_turn_2",
       parseAnthropicMessages,
       "model_call",
       "",
       {},
       {"You are a Claude agent", "hello from the corpus"}},
      {"claude_code_turn_3",
       parseAnthropicMessages,
       "model_call",
       "",
       {},
       {"You are a Claude agent", "hello from the corpus",
        "ls: cannot access '/nonexistent-korvane-dir': No such file or directory"},
       {"cache_control"}},
      {"mcp_initialize", parseMCPJSONRPC, "mcp_call", "mcp:initialize", {}, {}},
      {"mcp_notifications_initialized",
       parseMCPJSONRPC,
       "mcp_call",
       "mcp:notifications/initialized",
       {},
       {}},
      {"mcp_tools_list", parseMCPJSONRPC, "mcp_call", "mcp:tools/list", {}, {}},
      {"mcp_tools_call",
       parseMCPJSONRPC,
       "mcp_call",
       "send_email",
       {{"egress.recipient", "alice@example.com"}, {"egress.recipient_domain", "example.com"}},
       {R"("to":"Alice@Example.com")", "The release shipped."}},
      {"mcp_resources_read",
       parseMCPJSONRPC,
       "retrieval",
       "file:///notes/todo.md",
       {},
       {"file:///notes/todo.md"}},
  };
  for (const Case& c : cases) {
    std::string body = ReadClientBody(c.file);
    ASSERT_FALSE(body.empty()) << c.file;
    parsed p = c.parse(body);
    EXPECT_TRUE(p.ok) << c.file << ": " << p.reason;
    EXPECT_EQ(p.actionType, c.actionType) << c.file;
    EXPECT_EQ(p.target, c.target.empty() ? ModelOf(body) : c.target) << c.file;
    EXPECT_NE(p.target, "unknown-model") << c.file;
    EXPECT_EQ(p.attributes, c.attributes) << c.file;
    for (const std::string& piece : c.scanHolds) {
      EXPECT_NE(p.scanText.find(piece), std::string::npos) << c.file << " lacks " << piece;
    }
    for (const std::string& piece : c.scanLacks) {
      EXPECT_EQ(p.scanText.find(piece), std::string::npos) << c.file << " scans " << piece;
    }
  }
  // The official MCP client sends ids the data plane accepts and correlates.
  EXPECT_EQ(rpcCorrelation(jsonRPCID(ReadClientBody("mcp_tools_call"))), "2");
  EXPECT_EQ(jsonRPCID(ReadClientBody("mcp_notifications_initialized")), "null");
}

}  // namespace
}  // namespace korvane::quellor
