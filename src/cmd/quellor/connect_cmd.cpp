#include "cmd/quellor/connect_cmd.h"

#include <chrono>
#include <tuple>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/quellor/cloak_cmd.h"
#include "cmd/quellor/flags.h"
#include "json/document.h"
#include "json/record.h"
#include "json/writer.h"
#include "net/client.h"
#include "net/url.h"

namespace korvane::cmd {

namespace {

constexpr std::string_view kLocalAdmin = "http://localhost:9090";
constexpr auto kConnectTimeout = std::chrono::seconds(15);
// What of a failure answer is shown.
constexpr std::size_t kShownAnswer = 512;
// The node's answer to a good request is a small object; more than this is no such answer.
constexpr std::size_t kAnswerLimit = 64 * 1024;

struct connectionRequest {
  std::string api_key;
  std::string base_url;
  std::string provider;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("api_key", &connectionRequest::api_key),
                      json::Field("base_url", &connectionRequest::base_url),
                      json::Field("provider", &connectionRequest::provider)};
  }
};

// A 200 means the connection took hold only when the node says it now holds a key for the base
// URL this request sent: anything else at that address (a proxy's page, an older node, another
// service) must not be taken for success.
bool confirmsConnection(std::string_view body, std::string_view base_url) {
  base::Result<json::Document> doc = json::Parse(body);
  if (!doc || !doc->root().is_object()) return false;
  std::optional<json::View> has_key = doc->root().Find("has_key");
  std::optional<json::View> url = doc->root().Find("base_url");
  return has_key && has_key->is_bool() && has_key->GetBool() && url && url->is_string() &&
         url->GetString() == base_url;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// shownAnswer is what a failure message quotes of the node's answer. A peer that echoes the
// request back must not make the key appear in the message, so the key is blanked out first (as
// sent and as it reads inside the JSON body).
std::string shownAnswer(std::string body, std::string_view key) {
  constexpr std::string_view kBlank = "[redacted]";
  replaceAll(body, key, kBlank);
  std::string quoted;
  json::AppendQuoted(quoted, key);
  replaceAll(body, std::string_view(quoted).substr(1, quoted.size() - 2), kBlank);
  if (body.size() > kShownAnswer) body.resize(kShownAnswer);
  return std::string(base::TrimSpace(body));
}

}  // namespace

std::string defaultModelBaseURL(std::string_view provider) {
  if (provider == "anthropic") return "https://api.anthropic.com";
  if (provider == "openai") return "https://api.openai.com";
  if (provider == "ollama") return "http://localhost:11434";
  return "";
}

base::Result<std::string> readModelKey(std::string_view key_file, const Environ& vars,
                                       agenthook::Reader& in) {
  // Any non-empty value wins, blank or not: the operator set it, so a file is not consulted.
  if (std::optional<std::string> v = vars("KORVANE_MODEL_KEY"); v && !v->empty()) {
    return std::string(base::TrimSpace(*v));
  }
  if (key_file.empty()) return std::string();
  base::Result<std::string> raw =
      key_file == "-" ? readAllInput(in) : base::ReadFile(std::string(key_file));
  if (!raw) return std::unexpected(raw.error());
  return std::string(base::TrimSpace(*raw));
}

base::Status postConnection(net::BlockingClient& client, std::string_view admin_url,
                            std::string_view token, std::string_view provider,
                            std::string_view base_url, std::string_view key) {
  const std::string url = std::string(admin_url) + "/api/connection";
  if (base::Result<net::Url> parsed = net::Parse(url); !parsed) return base::Fail(parsed.error());
  net::ClientRequest request;
  request.method = "POST";
  request.url = url;
  base::Result<std::string> body = json::Marshal(
      connectionRequest{std::string(key), std::string(base_url), std::string(provider)});
  if (!body) return std::unexpected(body.error());
  request.body = std::move(*body);
  request.header.Set("Content-Type", "application/json");
  if (!token.empty()) request.header.Set("Authorization", "Bearer " + std::string(token));

  base::Result<net::BufferedResponse> answer = client.Do(std::move(request), kAnswerLimit);
  if (!answer) {
    return base::Fail(base::Errorf("could not reach the node at %s: %w", admin_url, answer.error()));
  }
  if (answer->status == 401) {
    return base::Fail("the node rejected the operator credential (pass -token, or KORVANE_OPERATOR_TOKEN)");
  }
  if (answer->status == 200 && !answer->truncated && confirmsConnection(answer->body, base_url)) {
    return {};
  }
  return base::Fail(base::Sprintf("node returned %d: %s", answer->status,
                                  shownAnswer(std::move(answer->body), key)));
}

base::Status runConnect(const std::vector<std::string>& args, agenthook::Reader& in,
                        std::ostream& out, std::ostream& err) {
  return runConnect(args, RealEnviron(), in, out, err);
}

base::Status runConnect(const std::vector<std::string>& args, const Environ& vars,
                        agenthook::Reader& in, std::ostream& out, std::ostream& err) {
  FlagSet fs("connect", ErrorHandling::kContinueOnError);
  fs.SetOutput([&err](std::string_view text) { err << text; });
  fs.SetUsage([&fs] {
    fs.output()("usage: quellor connect -provider <name> [-base-url url] [-admin-url url] [-token t]\n");
    fs.output()("  the API key comes from KORVANE_MODEL_KEY, -key-file <path>, or -key-file - (stdin)\n");
    fs.PrintDefaults();
  });
  std::string admin_url, provider, base_url, key_file, token, token_file;
  bool insecure = false;
  fs.String(&admin_url, "admin-url", env(vars, "KORVANE_ADMIN_URL", std::string(kLocalAdmin)),
            "the node's local admin URL");
  fs.String(&provider, "provider", env(vars, "KORVANE_MODEL_PROVIDER", ""),
            "model provider: anthropic | openai | ollama | custom");
  fs.String(&base_url, "base-url", env(vars, "KORVANE_MODEL_BASE_URL", ""),
            "model API base URL (defaults from -provider)");
  fs.String(&key_file, "key-file", "",
            "read the API key from this file (\"-\" = stdin); or set KORVANE_MODEL_KEY");
  fs.String(&token, "token", env(vars, "KORVANE_OPERATOR_TOKEN", ""),
            "operator token for the node (omit to auto-read the node's local token file)");
  // The usage text would otherwise print the operator token taken from the environment.
  fs.HideDefault("token");
  fs.String(&token_file, "token-file",
            env(vars, "KORVANE_NODE_OPERATOR_TOKEN_FILE", "korvane-operator-token"),
            "read the operator token from this file when -token is unset (the node writes it here "
            "automatically)");
  fs.Bool(&insecure, "insecure-skip-verify", false,
          "skip TLS verification (e.g. the node's self-signed admin cert)");
  base::Status parsed = fs.Parse(args);
  err.flush();
  if (!parsed) return parsed;

  if (provider.empty()) return base::Fail("-provider is required (anthropic | openai | ollama | custom)");
  if (base_url.empty()) base_url = defaultModelBaseURL(provider);
  if (base_url.empty()) return base::Fail("-base-url is required for provider " + provider);
  base::Result<std::string> key = readModelKey(key_file, vars, in);
  if (!key) return std::unexpected(key.error());
  if (key->empty()) {
    return base::Fail(
        "no API key found \xE2\x80\x94 set KORVANE_MODEL_KEY, or pass -key-file <path> (or -key-file "
        "- for stdin)");
  }
  if (token.empty() && !token_file.empty()) {
    // No file is no token: the node may not need one, and says so with 401 when it does.
    if (base::Result<std::string> content = base::ReadFile(token_file)) {
      token = std::string(base::TrimSpace(*content));
    }
  }

  net::ClientOptions options;
  options.dial_timeout = kConnectTimeout;
  options.timeout = kConnectTimeout;
  options.tls.insecure_skip_verify = insecure;
  net::BlockingClient client(options);
  const std::string admin(base::TrimRight(admin_url, "/"));
  if (base::Status posted = postConnection(client, admin, token, provider, base_url, *key); !posted) {
    return posted;
  }
  out << base::Sprintf("connected: %s at %s (key set; stored on this node only)\n", provider,
                       base_url);
  return {};
}

}  // namespace korvane::cmd
