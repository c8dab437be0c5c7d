// connect_cmd.h: the `connect` subcommand, which hands a model connection (provider, base URL,
// API key) to a running node through its operator-authenticated admin route, so that the node
// holds the key and agents never do. The key is read from the environment, a file or standard
// input and is never printed.
#ifndef KORVANE_CMD_QUELLOR_CONNECT_CMD_H_
#define KORVANE_CMD_QUELLOR_CONNECT_CMD_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agenthook/hook.h"
#include "base/error.h"
#include "cmd/quellor/config.h"

namespace korvane::net {
class BlockingClient;
}

namespace korvane::cmd {

// defaultModelBaseURL is the base URL of a provider named exactly "anthropic", "openai" or
// "ollama"; empty for any other name.
std::string defaultModelBaseURL(std::string_view provider);

// readModelKey returns the API key: KORVANE_MODEL_KEY trimmed whenever that variable is not empty
// (then `key_file` is not looked at, so a blank value gives an empty key); else, for a `key_file`
// of "-", standard input read to its end, for another non-empty one the file's content, each
// trimmed; else empty. A read failure is returned as it is.
base::Result<std::string> readModelKey(std::string_view key_file, const Environ& vars,
                                       agenthook::Reader& in);

// postConnection posts {api_key, base_url, provider} to `admin_url` + "/api/connection", with a
// bearer `token` when it is not empty. It succeeds only for a 200 answer that reports a key held
// for exactly `base_url`. Fails with the URL's parse error as it is, "could not reach the node at
// ...", the operator-credential text for 401, and "node returned <status>: <text>" (at most 512
// bytes of the answer, trimmed) for any other answer. The key never appears in an error.
base::Status postConnection(net::BlockingClient& client, std::string_view admin_url,
                            std::string_view token, std::string_view provider,
                            std::string_view base_url, std::string_view key);

// runConnect runs `connect` with the arguments after the subcommand's name (flags -admin-url,
// -provider, -base-url, -key-file, -token, -token-file, -insecure-skip-verify; positional
// arguments are ignored). Flag errors are written by the parser to `err` with the usage text and
// returned. It checks the provider, the base URL and the key before sending anything, then posts
// the connection and prints one line on `out`.
base::Status runConnect(const std::vector<std::string>& args, agenthook::Reader& in,
                        std::ostream& out, std::ostream& err);
// The same, reading the environment through `vars`.
base::Status runConnect(const std::vector<std::string>& args, const Environ& vars,
                        agenthook::Reader& in, std::ostream& out, std::ostream& err);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_CONNECT_CMD_H_
