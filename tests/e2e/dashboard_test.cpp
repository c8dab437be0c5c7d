// Opening the console from outside: the daemon's -open-dashboard and the `dashboard` subcommand,
// with a stand-in browser opener first in PATH that records how it was started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agenthook/stub_node_testing.h"
#include "base/strings.h"
#include "harness.h"

namespace korvane::e2e {
namespace {

// FakeBrowser is a directory with an "xdg-open" that appends "<pid> <arguments>" to `opened`, and
// the state it started in (ignored and blocked signals, where its standard streams lead) to
// `started`.
class FakeBrowser {
 public:
  FakeBrowser() {
    const std::string script =
        "#!/bin/sh\n"
        // Read by the shell itself: a child reading /proc/$$/status would catch the shell's mask
        // while it starts that child, with nearly every signal blocked.
        "while read -r key value; do\n"
        "  case $key in SigBlk:|SigIgn:)\n"
        "    printf '%s\\t%s\\n' \"$key\" \"$value\" >> '" + dir_.File("started") + "';;\n"
        "  esac\n"
        "done < /proc/$$/status\n"
        "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
        "echo \"$streams\" >> '" + dir_.File("started") + "'\n"
        "echo \"$$ $*\" >> '" + dir_.File("opened") + "'\n";
    WriteText(dir_.File("xdg-open"), script);
    ::chmod(dir_.File("xdg-open").c_str(), 0755);
  }

  // PATH with the fake opener first.
  std::string Path() const {
    const char* path = std::getenv("PATH");
    return dir_.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

  std::vector<std::string> Opened() const { return LinesOf(dir_.File("opened")); }
  std::vector<std::string> Started() const { return LinesOf(dir_.File("started")); }

  // The openings once at least `n` are recorded, or what is there after `timeout`.
  std::vector<std::string> WaitOpened(std::size_t n, Timeout timeout = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<std::string> lines = Opened();
      if (lines.size() >= n || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  static std::vector<std::string> LinesOf(const std::string& path) {
    std::vector<std::string> out;
    const std::string text = ReadTrimmed(path);
    for (std::string_view line : base::Split(text, "\n")) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }
  TempDir dir_{"korvane-e2e-browser-"};
};

std::string ArgsOf(const std::string& opened) { return opened.substr(opened.find(' ') + 1); }

// Reaped: the recorded opener's process is gone while its parent still runs (an unreaped child
// stays behind as a zombie).
bool Reaped(const std::string& opened, Timeout timeout = 30s) {
  const std::string proc = "/proc/" + opened.substr(0, opened.find(' '));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::access(proc.c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

base::Result<RunResult> Dashboard(const FakeBrowser& browser, std::vector<std::string> args,
                                  std::map<std::string, std::string> env) {
  SpawnOptions options;
  options.args = {"dashboard"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = std::move(env);
  options.env["PATH"] = browser.Path();
  return Run(QuellorBinary(), std::move(options), 60s);
}

constexpr std::string_view kNotReadyLine =
    "KORVANE: admin server did not become ready within 10s; not opening the console automatically "
    "(open it with: quellor dashboard)";

TEST(ConsoleLaunchTest, DaemonOpensTheConsoleOnceAndTheSubcommandOpensItAgain) {
  FakeBrowser browser;
  DaemonOptions options;
  options.args = {"-open-dashboard"};
  options.env = {{"PATH", browser.Path()}};
  base::Result<std::unique_ptr<Daemon>> started_daemon = Daemon::Start(options);
  ASSERT_TRUE(started_daemon) << started_daemon.error().message();
  Daemon* d = started_daemon->get();
  ASSERT_TRUE(d->WaitReady());
  const std::string console = "http://" + d->admin_listen() + "/app/";

  std::vector<std::string> opened = browser.WaitOpened(1);
  ASSERT_EQ(opened.size(), 1u) << d->Transcript();
  EXPECT_EQ(ArgsOf(opened[0]), console);
  EXPECT_TRUE(Reaped(opened[0])) << "the daemon left its browser opener a zombie";
  ASSERT_TRUE(d->process().Running());
  // The opener starts as any child of the node: no signal ignored or blocked (the C library's two
  // aside), the standard streams on /dev/null.
  std::vector<std::string> started = browser.Started();
  ASSERT_EQ(started.size(), 5u);
  for (std::size_t i : {0u, 1u}) {
    const std::size_t tab = started[i].find('\t');
    ASSERT_NE(tab, std::string::npos) << started[i];
    EXPECT_EQ(std::stoull(started[i].substr(tab + 1), nullptr, 16) & ~0x180000000ull, 0u)
        << started[i];
  }
  EXPECT_EQ(std::vector<std::string>(started.begin() + 2, started.end()),
            (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));

  // The subcommand finds the daemon through the environment only.
  base::Result<RunResult> r = Dashboard(browser, {}, {{"KORVANE_ADMIN_LISTEN", d->admin_listen()}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Is(0)) << r->status.String() << ": " << r->err;
  EXPECT_EQ(r->out + r->err, "");
  opened = browser.WaitOpened(2);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(ArgsOf(opened[1]), console);

  // The daemon's opener did its work once: nothing more arrives while it runs on.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(browser.Opened().size(), 2u);
  EXPECT_EQ(d->process().IndexOf("the console"), -1) << d->Transcript();
  EXPECT_TRUE(d->Stop());
}

TEST(ConsoleLaunchTest, SelfSignedAdminServerIsOpenedOverHttps) {
  FakeBrowser browser;
  DaemonOptions options;
  options.args = {"-open-dashboard", "-admin-tls-self-signed"};
  options.env = {{"PATH", browser.Path()}};
  base::Result<std::unique_ptr<Daemon>> started_daemon = Daemon::Start(options);
  ASSERT_TRUE(started_daemon) << started_daemon.error().message();
  Daemon* d = started_daemon->get();
  std::vector<std::string> opened = browser.WaitOpened(1, 60s);
  ASSERT_EQ(opened.size(), 1u) << d->Transcript();
  EXPECT_EQ(ArgsOf(opened[0]), "https://" + d->admin_listen() + "/app/");
  EXPECT_TRUE(Reaped(opened[0]));

  // Only the daemon's probe of its own address skips the certificate check: the subcommand's
  // does not, so the ephemeral certificate counts as no console.
  const std::string base = "https://" + d->admin_listen();
  base::Result<RunResult> r = Dashboard(browser, {}, {{"KORVANE_ADMIN_URL", base}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Is(1)) << r->status.String();
  EXPECT_EQ(r->err, "dashboard: no Korvane console is answering at " + base +
                        " \xE2\x80\x94 start the daemon first\n");
  EXPECT_EQ(browser.Opened().size(), 1u);
  EXPECT_TRUE(d->Stop());
}

TEST(ConsoleLaunchTest, NoDashboardKeepsEveryBrowserClosed) {
  FakeBrowser browser;
  DaemonOptions options;
  options.args = {"-open-dashboard"};
  options.env = {{"PATH", browser.Path()}, {"KORVANE_NO_DASHBOARD", "0"}};
  base::Result<std::unique_ptr<Daemon>> started_daemon = Daemon::Start(options);
  ASSERT_TRUE(started_daemon) << started_daemon.error().message();
  Daemon* d = started_daemon->get();
  ASSERT_TRUE(d->WaitReady());

  base::Result<RunResult> r = Dashboard(browser, {}, {{"KORVANE_ADMIN_LISTEN", d->admin_listen()},
                                                      {"KORVANE_NO_DASHBOARD", "1"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Is(0)) << r->status.String();
  EXPECT_EQ(r->out + r->err, "");

  // -print still tells where the console is.
  r = Dashboard(browser, {"-print"}, {{"KORVANE_ADMIN_LISTEN", d->admin_listen()},
                                      {"KORVANE_NO_DASHBOARD", "1"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "http://" + d->admin_listen() + "/app/\n");

  // A ready node is seen by the opener's first probe; give it ample time to have opened.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(browser.Opened().empty());
  EXPECT_EQ(d->process().IndexOf("the console"), -1) << d->Transcript();
  EXPECT_TRUE(d->Stop());
}

TEST(ConsoleLaunchTest, OpenerGivesUpOnAnAdminAddressThatStaysUnready) {
  // Something else holds the admin address and answers 503: the daemon's admin server cannot bind
  // (only logged), and its opener polls the impostor until the window closes.
  agenthook::testing::StubNode impostor;
  impostor.SetReply({503, "{}"});
  ASSERT_FALSE(impostor.URL().empty());
  FakeBrowser browser;
  DaemonOptions options;
  options.args = {"-open-dashboard"};
  options.env = {{"PATH", browser.Path()}};
  options.admin_listen = impostor.URL().substr(std::string_view("http://").size());
  base::Result<std::unique_ptr<Daemon>> started_daemon = Daemon::Start(options);
  ASSERT_TRUE(started_daemon) << started_daemon.error().message();
  Daemon* d = started_daemon->get();
  EXPECT_TRUE(d->process().WaitForMatch(Logged(kNotReadyLine), 60s)) << d->Transcript();
  EXPECT_TRUE(browser.Opened().empty());
  std::vector<agenthook::testing::StubRequest> seen = impostor.Requests();
  EXPECT_GT(seen.size(), 5u);
  for (const auto& req : seen) EXPECT_EQ(req.method + " " + req.target, "GET /readyz");
  // Logged once; the daemon runs on.
  const long first = d->process().IndexOf("did not become ready");
  EXPECT_EQ(d->process().IndexOf("did not become ready", first + 1), -1);
  EXPECT_TRUE(d->process().Running());
  EXPECT_TRUE(d->Stop());
}

TEST(ConsoleLaunchTest, SubcommandWithoutADaemon) {
  FakeBrowser browser;
  const std::string base = "http://" + LoopbackAddress(FreeLoopbackPort());
  base::Result<RunResult> r = Dashboard(browser, {}, {{"KORVANE_ADMIN_URL", base + "/"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Is(1)) << r->status.String();
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "dashboard: no Korvane console is answering at " + base +
                        " \xE2\x80\x94 start the daemon first\n");

  r = Dashboard(browser, {"--if-running"}, {{"KORVANE_ADMIN_URL", base}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Is(0)) << r->status.String();
  EXPECT_EQ(r->out + r->err, "");

  r = Dashboard(browser, {"-h"}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Is(1)) << r->status.String();
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "dashboard: flag: help requested\n");
  EXPECT_TRUE(browser.Opened().empty());
}

}  // namespace
}  // namespace korvane::e2e
