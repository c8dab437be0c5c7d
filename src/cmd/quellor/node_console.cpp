// The node console of a managed node: one self-contained page (inline style and script, nothing
// else loaded) on which the operator sets the model connection locally and reads the agent token.
#include <memory>
#include <string>
#include <string_view>

#include "cmd/quellor/admin.h"
#include "net/url.h"

namespace korvane::cmd {

namespace asio = boost::asio;

namespace {

// Stands in the page once, in the href of the footer link. The link target below contains it and
// must match the page's text exactly, leading space included, because a replacement that finds
// nothing leaves the page unchanged without an error.
constexpr std::string_view kControlPlanePlaceholder = "{{CONTROL_PLANE}}";
// The link's target attribute, left out as a whole when there is no usable control-plane URL.
constexpr std::string_view kLinkTarget = R"( href="{{CONTROL_PLANE}}/app/")";

// Every value taken from an answer is put in with textContent, never as markup.
constexpr std::string_view kNodeConsolePage = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvane node</title>
<style>
body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;background:#f5f6f8;color:#1b2230;margin:0;padding:32px 16px}
main{max-width:620px;margin:0 auto}
h1{font-size:22px;margin:0 0 6px}
h2{font-size:16px;margin:0 0 8px}
p{margin:6px 0}
.lead{color:#4a5567;margin-bottom:20px}
.card{background:#fff;border:1px solid #e1e5eb;border-radius:10px;padding:18px 20px;margin-bottom:16px}
.row{display:flex;justify-content:space-between;gap:12px;padding:7px 0;border-top:1px solid #eff1f4}
.row:first-child{border-top:0}
.k{color:#4a5567}
.dot{display:inline-block;width:8px;height:8px;border-radius:50%;margin-right:6px;vertical-align:middle;background:currentColor}
.ok{color:#1e7a3c}
.warn{color:#a05a00}
.err{color:#b42318}
label{display:block;font-size:13px;color:#4a5567;margin:12px 0 4px}
input,select{width:100%;box-sizing:border-box;padding:8px;border:1px solid #c9d0da;border-radius:6px;font:inherit;background:#fff}
.tok{display:flex;gap:8px}
.tok input{font-family:ui-monospace,SFMono-Regular,Menlo,monospace}
button{padding:8px 14px;border:1px solid #c9d0da;border-radius:6px;background:#fff;font:inherit;cursor:pointer;white-space:nowrap}
.primary{margin-top:14px;background:#1b2230;border-color:#1b2230;color:#fff}
.hint{font-size:13px;color:#4a5567}
.msg{min-height:1.3em;font-size:14px;margin-top:8px}
footer{text-align:center;font-size:14px;color:#4a5567}
</style>
</head>
<body>
<main>
<h1>Korvane node</h1>
<p class="lead">This node runs in your own environment. Your model key is stored here and brokered locally; it never goes to the control plane.</p>

<section class="card">
<div class="row"><span class="k">Status</span><span id="st-status">checking…</span></div>
<div class="row"><span class="k">Policy</span><span id="st-policy">—</span></div>
<div class="row"><span class="k">Control plane</span><span id="st-cp">—</span></div>
<div class="row"><span class="k">Model key</span><span id="st-key">—</span></div>
</section>

<section class="card">
<h2>Your agent token</h2>
<p class="hint">Your agent sends this token on every request it makes to this node. It proves the agent's identity; requests without it are rejected.</p>
<div class="tok"><input id="tok" type="password" readonly aria-label="Agent token"><button id="copy" type="button">Copy</button><button id="show" type="button">Show</button></div>
<p class="hint">Put it in your agent's HTTP requests as the <code>Authorization</code> header: <code>Bearer &lt;token&gt;</code>.</p>
<div id="tok-msg" class="msg"></div>
</section>

<section class="card">
<h2>Connect your model</h2>
<p class="hint">This node forwards your agent's model calls and adds the key itself: point your agent at this node, and it never holds the key.</p>
<label for="provider">Provider</label>
<select id="provider">
<option value="anthropic" selected>Anthropic (Claude)</option>
<option value="openai">OpenAI</option>
<option value="ollama">Ollama (local)</option>
<option value="custom">Custom / self-hosted</option>
</select>
<label for="base">Base URL</label>
<input id="base" type="text" autocomplete="off" spellcheck="false">
<label for="key">API key <span class="hint">(leave blank to keep current)</span></label>
<input id="key" type="password" autocomplete="off">
<button id="save" class="primary" type="button">Save &amp; connect</button>
<div id="save-msg" class="msg"></div>
<p class="hint">The key is stored on this node only, with mode 0600, and is not sent to the control plane.</p>
</section>

<footer><a id="cp-link" href="{{CONTROL_PLANE}}/app/" target="_blank" rel="noopener noreferrer">online dashboard →</a></footer>
</main>
<script>
(function () {
  "use strict";
  var TOKEN_KEY = "kor_node_tok";
  var PRESETS = {
    anthropic: "https://api.anthropic.com",
    openai: "https://api.openai.com",
    ollama: "http://localhost:11434",
    custom: ""
  };
  var heldToken = "";  // when session storage is not available

  function $(id) { return document.getElementById(id); }
  function say(el, text, cls) { el.className = "msg" + (cls ? " " + cls : ""); el.textContent = text; }
  function mark(el, text, cls) {
    el.className = cls || "";
    el.textContent = "";
    if (cls) { var d = document.createElement("span"); d.className = "dot"; el.appendChild(d); }
    el.appendChild(document.createTextNode(text));
  }
  function storedToken() {
    try { return sessionStorage.getItem(TOKEN_KEY) || heldToken; } catch (e) { return heldToken; }
  }
  function storeToken(t) {
    heldToken = t;
    try { sessionStorage.setItem(TOKEN_KEY, t); } catch (e) {}
  }

  // The one request routine of the connection API: the operator token rides along, a 401 asks
  // for it, and a failure carries the answer's error text.
  async function api(method, path, body) {
    for (;;) {
      var headers = {};
      if (body !== undefined) headers["Content-Type"] = "application/json";
      var token = storedToken();
      if (token) headers["Authorization"] = "Bearer " + token;
      var res = await fetch(path, {
        method: method, headers: headers, cache: "no-store",
        body: body === undefined ? undefined : JSON.stringify(body)
      });
      if (res.status === 401) {
        var entered = window.prompt("Operator token for this node:");
        if (!entered) throw new Error("unauthorized");
        storeToken(entered);
        continue;
      }
      var data = null;
      try { data = await res.json(); } catch (e) {}
      if (res.status < 200 || res.status > 299) {
        throw new Error(data && typeof data.error === "string" && data.error ? data.error : "HTTP " + res.status);
      }
      return data;
    }
  }

  async function loadStatus() {
    var st = $("st-status");
    try {
      var res = await fetch("/status", { cache: "no-store" });
      var s = await res.json();
      if (s.ready === true) mark(st, "protecting (" + s.mode + ")", "ok");
      else mark(st, "not ready — fail-closed", "warn");
      $("st-policy").textContent = "v" + s.policy_version + " · " + (s.policy_id || "—");
    } catch (e) {
      mark(st, "offline", "");
    }
    mark($("st-cp"), "connected", "ok");
    try {
      var c = await api("GET", "/api/connection");
      if (c.has_key) mark($("st-key"), "set (" + c.base_url + ")", "ok");
      else mark($("st-key"), "not set yet", "warn");
      if (c.base_url) {
        $("base").value = c.base_url;
        for (var p in PRESETS) {
          if (PRESETS[p] === c.base_url) { $("provider").value = p; break; }
        }
      } else {
        $("base").value = PRESETS[$("provider").value] || "";
      }
    } catch (e) {
      mark($("st-key"), "—", "");
    }
  }

  async function loadToken() {
    var field = $("tok"), msg = $("tok-msg");
    try {
      var t = await api("GET", "/api/agent-token");
      if (t.token) {
        field.value = t.token;
      } else {
        field.value = "(not set — token auth not enabled)";
        say(msg, "Enable token auth for this token to appear.", "");
      }
    } catch (e) {
      say(msg, "Could not load token: " + e.message, "err");
    }
  }

  async function save() {
    var msg = $("save-msg");
    say(msg, "Saving…", "");
    var body = { provider: $("provider").value, base_url: $("base").value.trim() };
    var key = $("key").value;
    if (key) body.api_key = key;
    if (!body.base_url) { say(msg, "Enter a base URL", "err"); return; }
    try {
      await api("POST", "/api/connection", body);
      say(msg, "✓ Connected — your agent can route through this node now.", "ok");
      $("key").value = "";
      loadStatus();
    } catch (e) {
      say(msg, "Could not save: " + e.message, "err");
    }
  }

  function copyToken() {
    var field = $("tok"), btn = $("copy");
    var done = function () {
      btn.textContent = "Copied!";
      setTimeout(function () { btn.textContent = "Copy"; }, 1800);
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(field.value).then(done, function () {});
    } else {
      var type = field.type;
      field.type = "text";
      field.select();
      try { if (document.execCommand("copy")) done(); } catch (e) {}
      field.type = type;
    }
  }

  function toggleToken() {
    var field = $("tok"), btn = $("show");
    var hidden = field.type === "password";
    field.type = hidden ? "text" : "password";
    btn.textContent = hidden ? "Hide" : "Show";
  }

  $("provider").addEventListener("change", function () { $("base").value = PRESETS[this.value] || ""; });
  $("save").addEventListener("click", save);
  $("copy").addEventListener("click", copyToken);
  $("show").addEventListener("click", toggleToken);
  // One after the other, so that a missing operator token is asked for once.
  loadStatus().then(loadToken);
})();
</script>
</body>
</html>
)page";

// htmlEscape escapes the five characters that matter in HTML text and attribute values.
std::string htmlEscape(std::string_view s) {
  // Output is built in a separate string in a single pass over the input, so the ampersand that
  // begins each inserted entity is never itself escaped. Calling the function twice on one text
  // would do just that, so a value must pass through it once.
  std::string out;
  // A lower bound, since each input character yields at least one output character; text with
  // escapes grows beyond it.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // The value is placed inside a double-quoted href, where a bare double quote would end the
      // attribute and let the rest of the URL be read as further attributes.
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // The bytes of multi-byte UTF-8 characters are all 0x80 or above, so they match none of the
      // cases and pass through whole.
      default: out.push_back(c);
    }
  }
  return out;
}

// Decides whether the configured URL may become the link's target. The test is on the parsed
// parts, not on a text prefix, so a URL that starts with the right scheme but names no host is
// refused as well.
bool absoluteHTTPURL(const std::string& raw) {
  base::Result<net::Url> u = net::Parse(raw);
  // The parse result is tested first because its fields may be read only on success. A relative
  // text fails on the scheme, and so does a script URL; the comparison itself is case-sensitive.
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

// Works in place, so from and to must not be views into text, which each replacement shifts and
// may reallocate. An empty from would match at every position and the loop would not end; both
// callers pass non-empty constants.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. With X replaced by YY in aXbX, the first match is at 1 and gives aYYbX;
  // the search goes on from 3, matches at 4 and gives aYYbYY, and from 6, the end, it finds
  // nothing more.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The page pointer is taken by value so that the coroutine's frame holds a reference of its own
// across the suspended write. The writer is only a reference, so whoever awaits this must keep it
// alive until the coroutine ends.
asio::awaitable<void> servePage(std::shared_ptr<const std::string> page, net::ResponseWriter& w) {
  // The page holds characters outside ASCII, such as its arrows and dashes; browsers give this
  // charset precedence over the page's own meta tag, so the two must agree.
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  // The write may suspend, and the text is passed without being copied into this frame, so the
  // shared page must stay alive until it completes.
  base::Status st = co_await w.Write(*page);
  (void)st;  // the client went away
}

}  // namespace

// Does all the work that depends on the URL once, when the handler is made, so a request costs no
// parsing or replacement. The logger is used during this call and not captured, so the handler
// does not depend on its lifetime.
net::Handler nodeConsoleHandler(const std::string& control_plane_url, base::Logger& logger) {
  // A copy of the constant, because the replacements below edit it in place.
  std::string page(kNodeConsolePage);
  if (absoluteHTTPURL(control_plane_url)) {
    // The check above is made on the raw URL and the escaping comes after it, since the browser
    // undoes the escaping when it reads the attribute and so follows the very URL that was
    // checked. Only one of the two replacements can apply: once the placeholder is filled in, the
    // text of kLinkTarget no longer occurs in the page.
    replaceAll(page, kControlPlanePlaceholder, htmlEscape(control_plane_url));
  } else {
    // Anything else (another scheme, a relative text) would make the link run or go somewhere
    // the operator did not mean; the page keeps the link text without a target.
    replaceAll(page, kLinkTarget, "");
    // A refused URL is no startup error: the console still works, because its script calls only
    // paths on this node. An empty setting ends up here too, and %q shows it as a pair of quotes.
    logger.Printf(
        "node console: -control-plane-url %q is not an absolute http(s) URL; the console link is "
        "left without a target",
        control_plane_url);
  }
  // The finished page is moved, not copied, into shared storage. It is const from here on, so
  // requests on several threads can read the one copy without a lock.
  auto prepared = std::make_shared<const std::string>(std::move(page));
  // The lambda is a plain function that returns servePage's awaitable. Were it a coroutine itself,
  // its capture would live in the handler object and not in the coroutine's frame; passing
  // prepared by value gives each response its own reference. The request is ignored, so every path
  // or method routed here gets the same page.
  return [prepared](net::Request&, net::ResponseWriter& w) { return servePage(prepared, w); };
}

}  // namespace korvane::cmd
