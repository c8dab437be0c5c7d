// gate_model.cpp: the buffered model-response gate (chat-completions and messages shapes) and
// evalToolCall, the judgement of one model-requested call that the stream gates share.
#include <cstddef>
#include <utility>

#include "base/error.h"
#include "cloaking/vault.h"
#include "events/event.h"
#include "json/document.h"
#include "json/value.h"
#include "json/writer.h"
#include "net/executor.h"
#include "quellor/evaluate.h"
#include "quellor/extract.h"
#include "quellor/gates.h"
#include "quellor/reply.h"

namespace korvane::quellor {

namespace {

constexpr std::string_view kActionModelCall = events::kActionModelCall;
constexpr std::string_view kActionToolCall = events::kActionToolCall;

// What one judged call leaves behind: its verdict and, for the marks after all calls are judged,
// its signals.
struct judgedCall {
  toolCallVerdict verdict;
  signals sig;
};

// Calls are judged on their arguments with JSON escapes decoded (what the tool will read) and
// without the vault scrub the request path applies, so a secret the model put into a call still
// raises its data class.
signals callSignals(const Quellor& q, const modelToolCall& call, const gateCtx& ctx) {
  policy::Attributes attrs = extractAttributes(call.args);
  std::string text = decodeJSONEscapes(call.args);
  return scanSignals(q, text, std::move(attrs), ctx.tri, false);
}

// The event fields shared by every event of the gate.
events::Event gateEvent(const Quellor& q, const gateCtx& ctx) {
  events::Event ev = newRecordedEvent(q, q.cfg().now());
  ev.mode = "enforce";
  ev.trace_id = ctx.traceID;
  ev.session_id = ctx.sessionID;
  ev.tenant_id = ctx.tenantID;
  ev.principal = ctx.principal;
  return ev;
}

// Summary and digest of a call's event, over the arguments with vault secrets scrubbed.
void describeCall(const Quellor& q, const modelToolCall& call, events::Event& ev) {
  std::string args = scrubJSONText(q, call.args);
  std::string text = decodeJSONEscapes(args);
  ev.request_summary = summarize(kActionToolCall, call.name, text);
  ev.request_summary += kModelRequestedSuffix;
  ev.content_sha256 = sha256hex(args);
}

judgedCall judge(const Quellor& q, const modelToolCall& call, const gateCtx& ctx,
                 const policy::EnginePtr& eng) {
  judgedCall out;
  out.sig = callSignals(q, call, ctx);
  const signals& sig = out.sig;

  if (ctx.mp) {
    policy::ToolCallContext tc;
    tc.tool = call.name;
    tc.destination_groups = destinationGroups(call.args);
    tc.data_classes = sig.classes;
    policy::ManifestDecision md = ctx.mp->AuthorizeToolCall(ctx.tenantID, ctx.principal, tc);
    if (!md.allowed) {
      events::Event ev = gateEvent(q, ctx);
      ev.action_type = std::string(kActionToolCall);
      ev.target = call.name;
      describeCall(q, call, ev);
      ev.data_classes = json::List<std::string>(sig.classes);
      ev.decision = std::string(events::kDecisionDeny);
      ev.decision_reason = "manifest (model-requested tool): " + md.reason;
      ev.policy_id = "manifest";
      ev.fail_closed = true;
      base::Status recorded = recordEvent(q, ev);
      (void)recorded;  // the call is refused whether or not its event was recorded
      out.verdict = {true, std::string(events::kDecisionDeny)};
      return out;
    }
  }

  policy::Result res = policy::Evaluate(
      eng, action(sig, std::string(kActionToolCall), call.name, ctx.principal));
  events::Event ev = gateEvent(q, ctx);
  ev.action_type = std::string(kActionToolCall);
  ev.target = call.name;
  describeCall(q, call, ev);
  stamp(sig, ev);
  ev.decision = res.decision;
  ev.decision_reason = "model-requested tool call: " + res.reason;
  ev.policy_id = res.policy_id;
  ev.rule_id = res.rule_id;
  ev.owasp_categories = json::List<std::string>(res.owasp_categories);
  if (base::Status recorded = recordEvent(q, ev); !recorded) {
    if (!(eng && eng->FailOpen())) {
      q.cfg().Logger->Printf("korvane: FAIL-CLOSED: model-requested tool call could not be audited: %v",
                             recorded.error().message());
      out.verdict = {true, std::string(events::kDecisionDeny)};
      return out;
    }
    q.cfg().Logger->Printf(
        "korvane: FAIL-OPEN: model-requested tool-call audit emit failed (%v) \xE2\x80\x94 response "
        "follows policy on_error=allow",
        recorded.error().message());
  }
  out.verdict = {res.decision != events::kDecisionAllow, res.decision};
  return out;
}

// A judged call list plus the signals of the calls that were let through, for the marks.
struct gateRun {
  modelGateResult result;
  std::vector<signals> allowedSignals;  // one per call that is not neutralised, in order
};

void addJudged(gateRun& run, modelToolCall call, judgedCall judged) {
  call.neutralized = judged.verdict.neutralize;
  if (!call.neutralized) run.allowedSignals.push_back(std::move(judged.sig));
  run.result.calls.push_back(std::move(call));
}

// Re-encoding: untouched values are written from their parsed form with sorted keys and numbers
// as doubles; the objects on the path to a change are rebuilt as values.
base::Result<json::Value> sortedRaw(json::View v) {
  base::Result<std::string> text = json::SortedJSON(v);
  if (!text) return std::unexpected(text.error());
  return json::Value::Raw(std::move(*text));
}

// Copies the members of `object` into a value, skipping the keys in `skip`, each
// written sorted; the caller then edits the members it changes.
base::Result<json::Value> rebuildObject(json::View object, const std::vector<std::string_view>& skip) {
  json::Value out = json::Value(json::Value::Object{});
  for (json::View::Member m : object.Members()) {
    std::string key = m.key.GetString();
    bool skipped = false;
    for (std::string_view s : skip) skipped = skipped || key == s;
    if (skipped) continue;
    base::Result<json::Value> value = sortedRaw(m.value);
    if (!value) return value;
    out.Set(std::move(key), std::move(*value));
  }
  return out;
}

base::Result<std::string> encodeSorted(const json::Value& v) { return v.ToJSON(true); }

bool nonEmptyString(std::optional<json::View> v) {
  return v && v->is_string() && !v->StringEquals("");
}

std::string nameOrEmpty(std::optional<json::View> v) {
  return (v && v->is_string()) ? v->GetString() : std::string();
}

// ---- chat-completions ----

// How one message of a choice changes.
struct messageEdit {
  std::size_t choice = 0;
  bool rewriteToolCalls = false;         // set `tool_calls` to the kept elements
  std::vector<json::View> keptToolCalls;  // in order
  bool dropFunctionCall = false;
  bool notice = false;  // `content` becomes the notice
};

// Judges a legacy `function_call`: nullopt when there is none (absent or null); otherwise whether
// it is kept.
std::optional<bool> judgeFunctionCall(const Quellor& q, json::View message, const gateCtx& ctx,
                                      const policy::EnginePtr& eng, gateRun& run) {
  std::optional<json::View> fc = message.Find("function_call");
  if (!fc || fc->is_null()) return std::nullopt;
  std::optional<json::View> name = fc->Find("name");
  std::optional<json::View> args = fc->Find("arguments");
  bool valid = fc->is_object() && nonEmptyString(name) && args && args->is_string() &&
               json::Valid(args->GetString());
  if (!valid) {
    recordMalformedModelResponse(q, ctx, kActionToolCall, nameOrEmpty(name),
                                 "structurally invalid OpenAI tool call");
    return false;
  }
  modelToolCall call{name->GetString(), args->GetString(), false};
  judgedCall judged = judge(q, call, ctx, eng);
  bool kept = !judged.verdict.neutralize;
  addJudged(run, std::move(call), std::move(judged));
  return kept;
}

base::Result<std::string> rewriteOpenAI(json::View root, json::View choices,
                                        const std::vector<messageEdit>& edits) {
  json::Value::Array newChoices;
  std::size_t next = 0, index = 0;
  for (json::View choice : choices.Elements()) {
    if (next < edits.size() && edits[next].choice == index) {
      const messageEdit& e = edits[next++];
      json::View message = *choice.Find("message");
      std::vector<std::string_view> skip{"tool_calls"};
      if (e.dropFunctionCall) skip.push_back("function_call");
      base::Result<json::Value> msg = rebuildObject(message, skip);
      if (!msg) return std::unexpected(msg.error());
      if (e.rewriteToolCalls) {
        json::Value::Array kept;
        for (json::View call : e.keptToolCalls) {
          base::Result<json::Value> v = sortedRaw(call);
          if (!v) return std::unexpected(v.error());
          kept.push_back(std::move(*v));
        }
        msg->Set("tool_calls", json::Value(std::move(kept)));
      } else if (std::optional<json::View> tc = message.Find("tool_calls")) {
        base::Result<json::Value> v = sortedRaw(*tc);
        if (!v) return std::unexpected(v.error());
        msg->Set("tool_calls", std::move(*v));
      }
      if (e.notice) msg->Set("content", json::Value(kOpenAIToolNotice));
      base::Result<json::Value> c = rebuildObject(choice, {"message"});
      if (!c) return std::unexpected(c.error());
      c->Set("message", std::move(*msg));
      newChoices.push_back(std::move(*c));
    } else {
      base::Result<json::Value> v = sortedRaw(choice);
      if (!v) return std::unexpected(v.error());
      newChoices.push_back(std::move(*v));
    }
    ++index;
  }
  base::Result<json::Value> top = rebuildObject(root, {"choices"});
  if (!top) return std::unexpected(top.error());
  top->Set("choices", json::Value(std::move(newChoices)));
  return encodeSorted(*top);
}

gateRun runOpenAI(const Quellor& q, std::string_view answer, const gateCtx& ctx,
                  const policy::EnginePtr& eng) {
  gateRun run;
  auto replace = [&](std::string_view actionType, std::string_view reason) {
    recordMalformedModelResponse(q, ctx, actionType, ctx.target, reason);
    gateRun replaced;
    replaced.result.rewritten = std::string(kOpenAIReplacement);
    return replaced;
  };
  base::Result<json::Document> doc = json::ParseInPlace(answer);
  if (!doc || doc->HasRepeatedKey() || !(doc->root().is_object() || doc->root().is_null())) {
    return replace(kActionModelCall, "invalid OpenAI response JSON");
  }
  json::View root = doc->root();
  std::optional<json::View> choices = root.Find("choices");
  if (!choices || !choices->is_array()) {
    if (root.Find("tool_calls")) {
      return replace(kActionModelCall, "unsupported OpenAI tool-call response shape");
    }
    return run;
  }

  std::vector<messageEdit> edits;
  std::size_t index = 0;
  for (json::View choice : choices->Elements()) {
    if (!choice.is_object()) return replace(kActionModelCall, "invalid OpenAI choice");
    std::optional<json::View> message = choice.Find("message");
    if (!message || !message->is_object()) {
      ++index;
      continue;
    }
    messageEdit edit;
    edit.choice = index++;
    bool changed = false, hadCall = false;
    std::size_t kept = 0;

    if (std::optional<json::View> toolCalls = message->Find("tool_calls")) {
      edit.rewriteToolCalls = true;
      if (!toolCalls->is_array()) {
        recordMalformedModelResponse(q, ctx, kActionToolCall, "malformed-tool-call",
                                     "OpenAI tool_calls was not an array");
        edit.notice = true;
        changed = true;
      } else {
        for (json::View element : toolCalls->Elements()) {
          hadCall = true;
          std::optional<json::View> fn = element.Find("function");
          std::optional<json::View> name = fn ? fn->Find("name") : std::nullopt;
          std::optional<json::View> args = fn ? fn->Find("arguments") : std::nullopt;
          std::optional<json::View> type = element.Find("type");
          bool valid = element.is_object() && fn && fn->is_object() &&
                       nonEmptyString(element.Find("id")) && type && type->is_string() &&
                       type->StringEquals("function") && nonEmptyString(name) && args &&
                       args->is_string() && json::Valid(args->GetString());
          if (!valid) {
            recordMalformedModelResponse(q, ctx, kActionToolCall, nameOrEmpty(name),
                                         "structurally invalid OpenAI tool call");
            changed = true;
            continue;
          }
          modelToolCall call{name->GetString(), args->GetString(), false};
          judgedCall judged = judge(q, call, ctx, eng);
          if (judged.verdict.neutralize) {
            changed = true;
          } else {
            edit.keptToolCalls.push_back(element);
            ++kept;
          }
          addJudged(run, std::move(call), std::move(judged));
        }
      }
    }
    if (std::optional<bool> fcKept = judgeFunctionCall(q, *message, ctx, eng, run)) {
      hadCall = true;
      if (*fcKept) {
        ++kept;
      } else {
        edit.dropFunctionCall = true;
        changed = true;
      }
    }
    if (hadCall && kept == 0) edit.notice = true;
    if (changed) edits.push_back(std::move(edit));
  }
  if (edits.empty()) return run;
  base::Result<std::string> out = rewriteOpenAI(root, *choices, edits);
  // Only a number beyond the double range fails re-encoding; the client could not read it
  // either, so the answer counts as one that does not decode.
  if (!out) return replace(kActionModelCall, "invalid OpenAI response JSON");
  run.result.rewritten = std::move(*out);
  return run;
}

// ---- messages ----

json::Value textBlock(std::string_view text) {
  json::Value block = json::Value(json::Value::Object{});
  block.Set("type", json::Value("text"));
  block.Set("text", json::Value(text));
  return block;
}

gateRun runAnthropic(const Quellor& q, std::string_view answer, const gateCtx& ctx,
                     const policy::EnginePtr& eng) {
  gateRun run;
  auto replace = [&](std::string_view reason) {
    recordMalformedModelResponse(q, ctx, kActionModelCall, ctx.target, reason);
    gateRun replaced;
    replaced.result.rewritten = std::string(kAnthropicReplacement);
    return replaced;
  };
  base::Result<json::Document> doc = json::ParseInPlace(answer);
  if (!doc || doc->HasRepeatedKey() || !(doc->root().is_object() || doc->root().is_null())) {
    return replace("invalid Anthropic response JSON");
  }
  json::View root = doc->root();
  std::optional<json::View> content = root.Find("content");
  if (!content || !content->is_array()) {
    std::optional<json::View> type = root.Find("type");
    if (type && type->is_string() && type->StringEquals("tool_use")) {
      return replace("unsupported Anthropic tool-use response shape");
    }
    return run;
  }

  // Index of each replaced block and its text; blocks not listed are kept.
  std::vector<std::pair<std::size_t, std::string_view>> replaced;
  std::size_t index = 0;
  std::size_t toolBlocks = 0, keptToolBlocks = 0;
  for (json::View block : content->Elements()) {
    std::size_t at = index++;
    if (!block.is_object()) {
      recordMalformedModelResponse(q, ctx, kActionModelCall, ctx.target,
                                   "invalid Anthropic content block");
      replaced.emplace_back(at, kMalformedBlocked);
      continue;
    }
    std::optional<json::View> type = block.Find("type");
    if (!type || !type->is_string() || !type->StringEquals("tool_use")) continue;
    ++toolBlocks;
    std::optional<json::View> name = block.Find("name");
    std::optional<json::View> input = block.Find("input");
    if (!nonEmptyString(block.Find("id")) || !nonEmptyString(name) || !input ||
        !input->is_object()) {
      recordMalformedModelResponse(q, ctx, kActionToolCall, nameOrEmpty(name),
                                   "structurally invalid Anthropic tool_use block");
      replaced.emplace_back(at, kAnthropicToolBlocked);
      continue;
    }
    base::Result<std::string> args = json::SortedJSON(*input);
    if (!args) return replace("invalid Anthropic response JSON");
    modelToolCall call{name->GetString(), std::move(*args), false};
    judgedCall judged = judge(q, call, ctx, eng);
    if (judged.verdict.neutralize) {
      replaced.emplace_back(at, kAnthropicToolBlocked);
    } else {
      ++keptToolBlocks;
    }
    addJudged(run, std::move(call), std::move(judged));
  }
  if (replaced.empty()) return run;
  // With every tool call removed the turn has ended: an agent loop told "tool_use" would look for
  // a call that is not there.
  std::optional<json::View> stop = root.Find("stop_reason");
  const bool endTurn = toolBlocks > 0 && keptToolBlocks == 0 && stop && stop->is_string() &&
                       stop->StringEquals("tool_use");

  json::Value::Array blocks;
  std::size_t next = 0;
  index = 0;
  for (json::View block : content->Elements()) {
    if (next < replaced.size() && replaced[next].first == index) {
      blocks.push_back(textBlock(replaced[next++].second));
    } else {
      base::Result<json::Value> v = sortedRaw(block);
      if (!v) return replace("invalid Anthropic response JSON");
      blocks.push_back(std::move(*v));
    }
    ++index;
  }
  base::Result<json::Value> top =
      endTurn ? rebuildObject(root, {"content", "stop_reason"}) : rebuildObject(root, {"content"});
  if (!top) return replace("invalid Anthropic response JSON");
  top->Set("content", json::Value(std::move(blocks)));
  if (endTurn) top->Set("stop_reason", json::Value("end_turn"));
  base::Result<std::string> out = encodeSorted(*top);
  if (!out) return replace("invalid Anthropic response JSON");
  run.result.rewritten = std::move(*out);
  return run;
}

// A literal can spell a secret with escapes ("ops\u0040corp"), which the reader decodes back
// into the secret, and a literal can hold JSON text (tool arguments) whose own literals do the
// same one level down. Levels of decoding looked at before the text counts as free of spelled
// secrets.
constexpr int kSpelledLevels = 4;

bool holdsSpelledSecret(const cloaking::Vault& vault, const std::string& text) {
  std::string_view current = text;
  std::string held;
  for (int level = 0; level < kSpelledLevels && current.find('\\') != std::string_view::npos;
       ++level) {
    std::string decoded = decodeJSONEscapes(current);
    if (decoded == current) break;
    if (vault.Scrub(decoded) != decoded) return true;
    held = std::move(decoded);
    current = held;
  }
  return false;
}

// scrubSpelled takes a text whose bytes are already scrubbed and, when it is JSON that spells a
// secret with escapes, writes every string literal (keys too) that decodes to a secret again from
// its scrubbed text, nested JSON texts included; every other byte stays.
std::string scrubSpelled(const cloaking::Vault& vault, std::string text) {
  if (!holdsSpelledSecret(vault, text)) return text;
  base::Result<json::Document> doc = json::Parse(text);
  if (!doc) return text;
  const std::string_view src = doc->text();
  std::string rewritten;
  std::size_t copied = 0;
  std::vector<json::View> stack{doc->root()};
  auto visit = [&](json::View s) {
    if (s.StringIsVerbatim()) return;
    std::string plain = s.GetString();
    std::string fixed = scrubSpelled(vault, vault.Scrub(plain));
    if (fixed == plain) return;
    std::size_t begin = static_cast<std::size_t>(s.raw().data() - src.data());
    rewritten.append(src, copied, begin - copied);
    json::AppendQuoted(rewritten, fixed);
    copied = begin + s.raw().size();
  };
  while (!stack.empty()) {
    json::View v = stack.back();
    stack.pop_back();
    std::vector<json::View> children;
    if (v.is_string()) {
      visit(v);
    } else if (v.is_array()) {
      for (json::View e : v.Elements()) children.push_back(e);
    } else if (v.is_object()) {
      for (json::View::Member m : v.Members()) {
        children.push_back(m.key);
        children.push_back(m.value);
      }
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  rewritten.append(src, copied, std::string::npos);
  return rewritten;
}

// The bytes of an answer gated already, handed to the awaiting caller.
boost::asio::awaitable<std::string> handOver(std::string bytes) { co_return bytes; }

// A large answer is gated on the blocking pool, so that it cannot hold an I/O thread for long.
boost::asio::awaitable<std::string> offloadedGate(const Quellor& q, std::string format,
                                                  std::string answer, gateCtx ctx) {
  // The frame's own variables outlive the offloaded call; the awaited expression stays simple.
  auto run = [&q, &format, &answer, &ctx]() {
    return modelGate(q, format, std::move(answer), std::move(ctx));
  };
  std::string out = co_await net::Offload(std::move(run));
  co_return out;
}

}  // namespace

toolCallVerdict evalToolCall(const Quellor& q, const modelToolCall& call, const gateCtx& ctx,
                             const policy::EnginePtr& eng) {
  return judge(q, call, ctx, eng).verdict;
}

void recordMalformedModelResponse(const Quellor& q, const gateCtx& ctx, std::string_view actionType,
                                  std::string_view target, std::string_view reason) {
  events::Event ev = gateEvent(q, ctx);
  ev.action_type = std::string(actionType);
  ev.target = target.empty() ? std::string(kMalformedTarget) : std::string(target);
  ev.decision = std::string(events::kDecisionDeny);
  ev.decision_reason = std::string(kFailClosedPrefix);
  ev.decision_reason += reason;
  ev.fail_closed = true;
  base::Status recorded = recordEvent(q, ev);
  (void)recorded;  // the answer is replaced whether or not its event was recorded
}

modelGateResult gateOpenAI(const Quellor& q, std::string_view answer, const gateCtx& ctx,
                           const policy::EnginePtr& eng) {
  return runOpenAI(q, answer, ctx, eng).result;
}

modelGateResult gateAnthropic(const Quellor& q, std::string_view answer, const gateCtx& ctx,
                              const policy::EnginePtr& eng) {
  return runAnthropic(q, answer, ctx, eng).result;
}

std::string modelGate(const Quellor& q, std::string_view format, std::string answer, gateCtx&& ctx) {
  policy::EnginePtr eng = ctx.eng ? ctx.eng : q.currentEngine();
  ctx.tri = trifecta::Evaluate(q.cfg().Trifecta.get(), ctx.principal, ctx.sessionID);
  gateRun run = format == "anthropic" ? runAnthropic(q, answer, ctx, eng)
                                      : runOpenAI(q, answer, ctx, eng);
  std::size_t allowed = 0;
  for (const modelToolCall& call : run.result.calls) {
    if (call.neutralized) continue;
    trifecta::Mark(q.cfg().Trifecta.get(),
                   trifectaSignals(run.allowedSignals[allowed++], ctx.principal, ctx.sessionID,
                                   std::string(kActionToolCall), call.name));
  }
  std::string out = run.result.rewritten ? std::move(*run.result.rewritten) : std::move(answer);
  return scrubJSONText(q, std::move(out));
}

responseGate gateModelResponse(const Quellor& q, std::string format) {
  return [&q, format = std::move(format)](std::string body, gateCtx&& ctx) {
    // A small answer is gated right here, on the I/O thread that read it, before the awaitable is
    // made: its context is not moved into a frame, and the awaitable only hands the bytes over.
    if (body.size() <= kInlineGateBytes) {
      return handOver(modelGate(q, format, std::move(body), std::move(ctx)));
    }
    return offloadedGate(q, format, std::move(body), std::move(ctx));
  };
}

std::string scrubJSONText(const Quellor& q, std::string text) {
  const cloaking::Vault* vault = q.cfg().Cloak.get();
  if (vault == nullptr) return text;
  // A vault without secrets has nothing to scrub: the answer is not copied to find that out.
  const cloaking::Scrubber scrubber = vault->NewScrubber();
  if (scrubber.Empty()) return text;
  return scrubSpelled(*vault, scrubber.Scrub(text));
}

}  // namespace korvane::quellor
