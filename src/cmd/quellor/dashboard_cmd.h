// dashboard_cmd.h: opening the operator console (served by the admin server under "/app/") in the
// user's default browser, from two places: the `dashboard` subcommand and the daemon's console
// opener, the background task that -open-dashboard starts. Both first ask the admin server's
// readiness route, then hand the console URL to the platform's browser opener.
#ifndef KORVANE_CMD_QUELLOR_DASHBOARD_CMD_H_
#define KORVANE_CMD_QUELLOR_DASHBOARD_CMD_H_

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "cmd/quellor/config.h"

namespace korvane::cmd {

// consoleBaseURL is the base URL ("http://host:port", "https://" with TLS, no trailing slash) at
// which a local browser reaches an admin server listening on `adminListen`. A listener on every
// interface (empty host, "0.0.0.0", "::") is reached on 127.0.0.1; an IPv6 host is bracketed.
// Fails when the trimmed address does not split into host and port (for example: no port).
base::Result<std::string> consoleBaseURL(std::string_view adminListen, bool tlsEnabled);

// adminBaseURL is the base URL the `dashboard` subcommand probes: KORVANE_ADMIN_URL trimmed and
// without trailing "/", else consoleBaseURL of KORVANE_ADMIN_LISTEN (default ":9090") over plain
// HTTP, else "http://127.0.0.1:9090". Never fails.
std::string adminBaseURL();
std::string adminBaseURL(const Environ& vars);

// How a readiness probe checks the admin server's certificate over https.
enum class AdminCertCheck {
  // Against the system roots and the URL's host, as every client of the node does.
  kVerify,
  // Not at all. Only for the daemon probing its own admin server, whose certificate may be the
  // ephemeral self-signed one; the probe sends nothing but a GET of the readiness route.
  kSkipForOwnNode,
};

// adminReachable reports whether GET `base_url` + "/readyz" answers 200 within `timeout` (the whole
// exchange). A fresh client per call; every failure (refused, time-out, TLS) is false.
bool adminReachable(std::string_view base_url, std::chrono::steady_clock::duration timeout,
                    AdminCertCheck check = AdminCertCheck::kVerify);

// openBrowser starts the platform's browser opener (xdg-open, looked up in PATH, on Linux) with
// `target` and does not wait for it; the opener is reaped in the background when it ends. Its
// standard streams are /dev/null and its signals start at their defaults. Fails when `target`
// does not parse as a URL or the opener cannot be found or started.
base::Status openBrowser(const std::string& target);
// The same, looking the opener up in the PATH of `vars`.
base::Status openBrowser(const std::string& target, const Environ& vars);

// runDashboard runs `dashboard` with the arguments after the subcommand's name (switches
// -if-running and -print; the parser's own output is discarded). With -print it writes the console
// URL on `out`; with KORVANE_NO_DASHBOARD set it does nothing; otherwise it probes the admin server
// (1.5 s) and opens the console, a failed browser start only being reported on `err`. Errors: a
// flag error (the help request included), extra arguments, and no ready admin server without
// -if-running.
base::Status runDashboard(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err);
base::Status runDashboard(const std::vector<std::string>& args, const Environ& vars,
                          std::ostream& out, std::ostream& err);

// openDashboardWhenReady is the console opener: unless KORVANE_NO_DASHBOARD is set, it probes the
// node's own admin server at `base_url` (0.5 s per probe, 150 ms apart, certificate not checked)
// until `pollFor` has passed, then opens `base_url` + "/app/" once, or logs that the server did not
// become ready. It blocks the calling thread for that time and logs every outcome but success.
void openDashboardWhenReady(const std::string& base_url, base::Duration pollFor,
                            base::Logger& logger);
void openDashboardWhenReady(const std::string& base_url, base::Duration pollFor,
                            base::Logger& logger, const Environ& vars);

// startConsoleOpener is the daemon's start of the console opener: the base URL from the admin
// listen address and whether the admin server speaks TLS, then openDashboardWhenReady with a
// 10-second window on a detached thread of its own. An address that gives no base URL is logged
// and no opener runs. Returns at once.
void startConsoleOpener(const std::string& adminListen, bool tlsEnabled, base::Logger& logger);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_DASHBOARD_CMD_H_
