#include "cmd/quellor/hook_cmd.h"

#include <chrono>
#include <memory>
#include <string_view>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/quellor/flags.h"
#include "net/client.h"

namespace korvane::cmd {

namespace {

// The local data plane when KORVANE_URL does not name another.
constexpr std::string_view kLocalDataPlane = "http://localhost:8080";
// The agent waits for the hook before every tool call: the whole exchange is bounded by this.
constexpr auto kHookTimeout = std::chrono::seconds(5);

// durableAgentToken reads the agent token the daemon keeps in its state directory. A missing
// file is not worth a word; one that cannot be read is, since authentication then falls back to
// the trusted header.
std::string durableAgentToken(const Environ& vars, std::ostream& err) {
  const std::string path =
      env(vars, "KORVANE_AGENT_TOKEN_FILE", joinPath(korvaneStateDir(vars), "korvane-agent-token"));
  base::Result<std::string> content = base::ReadFile(path);
  if (!content) {
    if (!base::Is(content.error(), base::ErrNotExist)) {
      err << base::Sprintf(
                 "KORVANE WARNING: cannot read durable agent token %s; trying trusted-header authentication: %v",
                 path, content.error())
          << '\n';
      err.flush();
    }
    return "";
  }
  return std::string(base::TrimSpace(*content));
}

}  // namespace

base::Status runHook(const std::vector<std::string>& args, agenthook::Reader& in, std::ostream& out,
                     std::ostream& err) {
  return runHook(args, RealEnviron(), in, out, err);
}

base::Status runHook(const std::vector<std::string>& args, const Environ& vars, agenthook::Reader& in,
                     std::ostream& out, std::ostream& err) {
  FlagSet fs("hook", ErrorHandling::kContinueOnError);
  fs.SetOutput({});
  std::string agent, url, token, principal;
  fs.String(&agent, "agent", "", "agent whose hook protocol should be adapted (claude, codex, cursor)");
  fs.String(&url, "url", env(vars, "KORVANE_URL", std::string(kLocalDataPlane)), "Korvane data-plane URL");
  fs.String(&token, "token", env(vars, "KORVANE_TOKEN", ""), "Korvane bearer token");
  fs.HideDefault("token");
  fs.String(&principal, "principal", "", "principal for trusted-header authentication (default: per-agent)");
  if (base::Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return base::Fail("unexpected arguments: " + base::Join(fs.Args(), " "));

  agenthook::Config config;
  config.Endpoint = url;
  config.Token = std::string(base::TrimSpace(token));
  if (config.Token.empty()) config.Token = durableAgentToken(vars, err);
  config.Principal = std::string(base::TrimSpace(principal));
  auto options = std::make_shared<net::ClientOptions>();
  options->timeout = kHookTimeout;
  config.Client = std::move(options);

  const std::string name = base::ToLower(base::TrimSpace(agent));
  if (name.empty()) return base::Fail("--agent is required (supported: claude, codex, cursor)");
  if (name == "claude") {
    if (config.Principal.empty()) config.Principal = "claude-code";
    return agenthook::Run(config, in, out, err);
  }
  if (name == "codex") {
    if (config.Principal.empty()) config.Principal = "codex";
    return agenthook::RunCodex(config, in, out, err);
  }
  if (name == "cursor") {
    if (config.Principal.empty()) config.Principal = "cursor";
    return agenthook::RunCursor(config, in, out, err);
  }
  return base::Fail(base::Sprintf("unsupported agent %q (supported: claude, codex, cursor)", agent));
}

}  // namespace korvane::cmd
