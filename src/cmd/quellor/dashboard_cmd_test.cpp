/*
 * Checks the URL rules with tables, then runs the subcommand and the daemon's opener against local
 * nodes and a fake `xdg-open`. The stub node records its requests and the fake records each
 * launch, so a test can prove what was opened as well as that nothing was probed or opened.
 * Settings come from in-memory environments, whose PATH decides whether the fake is found.
 * Launches are asynchronous: tests that expect one wait for its record up to a limit, while tests
 * that expect none read the record at once.
 */
#include "cmd/quellor/dashboard_cmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agenthook/stub_node_testing.h"
#include "base/files.h"
#include "base/strings.h"
#include "net/executor.h"
#include "net/server.h"
#include "quellor/gate_testutil.h"
#include "transport/transport.h"

namespace korvane::cmd {
namespace {

using agenthook::testing::ClosedLoopbackURL;
using agenthook::testing::StubNode;
using agenthook::testing::StubReply;
using agenthook::testing::StubRequest;
using quellor::testutil::CapturedLog;

// An upper bound for background work; the waits end as soon as their condition holds, so the full
// time is spent only when something fails.
constexpr auto kPatience = std::chrono::seconds(20);

// The returned function owns the map, so it stays valid after the caller's argument is gone. A
// missing key gives nullopt, which keeps "not set" apart from "set but blank".
Environ Vars(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view key) -> std::optional<std::string> {
    auto it = vars.find(std::string(key));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// FakeOpener is a directory holding an executable "xdg-open" that appends "<its pid> <its
// arguments>" to a record file, for a PATH that puts it first.
class FakeOpener {
 public:
  FakeOpener() {
    // mkdtemp writes the generated name into its argument, so this must be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/dashboard-cmd-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    record_ = dir_ + "/opened";
    const std::string script = dir_ + "/xdg-open";
    // `$$` is the shell's own pid, and the script is executed directly, so it is the pid of the
    // spawned child that Reaped looks for. Appending keeps earlier launches, which lets a test
    // count them.
    base::WriteFileMode(script, "#!/bin/sh\necho \"$$ $*\" >> '" + record_ + "'\n", 0755);
    ::mkdir((dir_ + "/empty").c_str(), 0700);
  }
  ~FakeOpener() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path() const { return dir_ + ":/usr/bin:/bin"; }
  // A PATH without any opener.
  std::string EmptyPath() const { return dir_ + "/empty"; }

  // The recorded openings ("<pid> <args>"), once at least `n` are there (or the time is up).
  std::vector<std::string> WaitFor(std::size_t n) const {
    // Running out of time is not an error here: the lines found so far are returned, and the
    // caller's size check fails.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      std::vector<std::string> lines = Lines();
      if (lines.size() >= n || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::string> Lines() const {
    base::Result<std::string> text = base::ReadFile(record_);
    std::vector<std::string> out;
    // The file exists only after a first launch, so failing to read it means nothing was opened.
    if (!text) return out;
    for (std::string_view line : base::Split(*text, "\n")) {
      // The final line feed leaves an empty piece after the split, which must not count as an
      // opening.
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

 private:
  std::string dir_;
  std::string record_;
};

// The arguments part of a recorded opening.
std::string ArgsOf(const std::string& recorded) { return recorded.substr(recorded.find(' ') + 1); }

// Reaped is true once the process of the recorded opening is gone: a child that nobody waits for
// stays behind as a zombie.
bool Reaped(const std::string& recorded) {
  const std::string proc = "/proc/" + recorded.substr(0, recorded.find(' '));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (::access(proc.c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// TlsNode answers 200 to everything over https with a fresh self-signed certificate, like an
// admin server started with -admin-tls-self-signed.
class TlsNode {
 public:
  TlsNode() : executor_(1) {
    executor_.Start();
    net::ServerOptions options;
    auto tls = transport::SelfSignedConfig({"localhost", "127.0.0.1"});
    // If no certificate could be made, the URL stays empty, which the tests assert against before
    // using the node.
    if (tls) options.tls = *tls;
    server_ = std::make_unique<net::Server>(
        executor_.Get(),
        [this](net::Request&, net::ResponseWriter& w) -> boost::asio::awaitable<void> {
          ++requests_;
          w.WriteHeader(200);
          co_return;
        },
        options);
    // Port 0 lets the system pick a free port, so the URL must be built from the address that
    // Listen returns.
    auto addr = server_->Listen("127.0.0.1:0");
    if (addr && tls) url_ = "https://" + *addr;
  }
  // The server goes first because its handlers run on the executor and use this object's members;
  // only then may the executor stop and be joined.
  ~TlsNode() {
    server_->CloseAndWait(std::chrono::seconds(20));
    server_.reset();
    executor_.Stop();
    executor_.Join();
  }
  const std::string& URL() const { return url_; }
  int Requests() const { return requests_; }

 private:
  net::Executor executor_;
  std::unique_ptr<net::Server> server_;
  std::string url_;
  // Atomic because the handler increments it on the executor's thread while the getter can be
  // called from the test's.
  std::atomic<int> requests_{0};
};

// Messages are the logged lines without the "korvane <date> <time> " stamp and the line feed.
std::vector<std::string> Messages(CapturedLog& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    std::string_view message = line;
    // The stamp is 28 characters wide: 8 for "korvane ", 11 for the date and its space, 9 for the
    // time and its space. The minimum keeps a shorter line from being cut past its end, which
    // would be undefined.
    message.remove_prefix(std::min<std::size_t>(28, message.size()));
    if (message.ends_with('\n')) message.remove_suffix(1);
    out.emplace_back(message);
  }
  return out;
}

TEST(ConsoleBaseURLTest, Table) {
  struct Case {
    std::string listen;
    bool tls;
    std::string want;  // empty: an error
    std::string error;
  };
  // The rows cover trimming before the split, wildcard hosts becoming loopback, and IPv6 hosts
  // getting their brackets back, zone included. An unbracketed "::1:9090" is an error because its
  // port cannot be told from the address.
  const Case cases[] = {
      {":9090", false, "http://127.0.0.1:9090", ""},
      {" 0.0.0.0:8443 ", true, "https://127.0.0.1:8443", ""},
      {"[::]:9090", false, "http://127.0.0.1:9090", ""},
      {"[::1]:9091", true, "https://[::1]:9091", ""},
      {"[fe80::1%eth0]:9090", false, "http://[fe80::1%eth0]:9090", ""},
      {"localhost:9090", false, "http://localhost:9090", ""},
      {"10.1.2.3:80", false, "http://10.1.2.3:80", ""},
      {"localhost", false, "", "address localhost: missing port in address"},
      {"", false, "", "missing port in address"},
      {"::1:9090", false, "", "address ::1:9090: too many colons in address"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = consoleBaseURL(c.listen, c.tls);
    if (c.want.empty()) {
      // The streamed value is evaluated only if the assertion fails, and then `got` does hold a
      // value; the success branch relies on the same for the error.
      ASSERT_FALSE(got) << c.listen << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.listen;
    } else {
      ASSERT_TRUE(got) << c.listen << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.listen;
    }
  }
}

TEST(AdminBaseURLTest, Table) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  // The explicit URL wins over the listen address. "7004" and "localhost" both lack a port
  // separator, so they yield the fixed fallback instead of an error.
  const Case cases[] = {
      {{}, "http://127.0.0.1:9090"},
      {{{"KORVANE_ADMIN_URL", "  https://node.test:9443/// \t"}}, "https://node.test:9443"},
      {{{"KORVANE_ADMIN_URL", "http://node.test:1/korvane/"}, {"KORVANE_ADMIN_LISTEN", ":7000"}},
       "http://node.test:1/korvane"},
      // Blank counts as not set.
      {{{"KORVANE_ADMIN_URL", "   "}, {"KORVANE_ADMIN_LISTEN", ":7000"}}, "http://127.0.0.1:7000"},
      {{{"KORVANE_ADMIN_LISTEN", "0.0.0.0:7001"}}, "http://127.0.0.1:7001"},
      {{{"KORVANE_ADMIN_LISTEN", "[::]:7002"}}, "http://127.0.0.1:7002"},
      {{{"KORVANE_ADMIN_LISTEN", "[::1]:7003"}}, "http://[::1]:7003"},
      {{{"KORVANE_ADMIN_LISTEN", "7004"}}, "http://127.0.0.1:9090"},
      {{{"KORVANE_ADMIN_LISTEN", "localhost"}}, "http://127.0.0.1:9090"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.vars) label += k + "=" + v + " ";
    EXPECT_EQ(adminBaseURL(Vars(c.vars)), c.want) << label;
  }
}

class DashboardTest : public ::testing::Test {
 protected:
  struct Ran {
    base::Status status;
    std::string out, err;
  };
  // Runs the subcommand with a reachable node and a working opener unless `extra` says otherwise:
  // its entries are assigned last, so a PATH or URL given there replaces the default.
  Ran Dashboard(const std::vector<std::string>& args,
                std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> vars = {{"KORVANE_ADMIN_URL", node_.URL()},
                                               {"PATH", opener_.Path()}};
    for (auto& [k, v] : extra) vars[k] = v;
    std::ostringstream out, err;
    Ran r;
    r.status = runDashboard(args, Vars(vars), out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  std::string Console() const { return node_.URL() + "/app/"; }

  StubNode node_;
  FakeOpener opener_;
};

TEST_F(DashboardTest, ReadyNodeOpensTheConsoleOnce) {
  ASSERT_FALSE(node_.URL().empty());
  Ran r = Dashboard({});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::vector<StubRequest> seen = node_.Requests();
  // One request only: the subcommand probes readiness and leaves loading the console page to the
  // browser.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/readyz");
  // The subcommand returns without waiting for the opener, so the record may not be written yet.
  std::vector<std::string> opened = opener_.WaitFor(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(ArgsOf(opened[0]), Console());
  EXPECT_TRUE(Reaped(opened[0])) << "the browser opener was left a zombie";

  // -if-running changes nothing when a node answers.
  ASSERT_TRUE(Dashboard({"--if-running"}).status);
  // The record is cumulative: the first launch is still in it, so two lines mean exactly one more
  // opening.
  EXPECT_EQ(opener_.WaitFor(2).size(), 2u);
}

TEST_F(DashboardTest, PrintAndNoDashboardNeverProbe) {
  // -print needs no daemon and ignores KORVANE_NO_DASHBOARD; the trimmed base has no "//" before
  // "/app/".
  Ran printed = Dashboard({"-print"}, {{"KORVANE_ADMIN_URL", " http://127.0.0.1:1// "},
                                       {"KORVANE_NO_DASHBOARD", "1"}});
  ASSERT_TRUE(printed.status);
  EXPECT_EQ(printed.out, "http://127.0.0.1:1/app/\n");
  EXPECT_EQ(printed.err, "");

  printed = Dashboard({"-print", "-if-running"});
  ASSERT_TRUE(printed.status);
  EXPECT_EQ(printed.out, Console() + "\n");

  // Any value that is not blank turns it off, even 0; a blank one does not.
  for (const char* value : {"0", "false", " 1 "}) {
    Ran quiet = Dashboard({}, {{"KORVANE_NO_DASHBOARD", value}});
    ASSERT_TRUE(quiet.status) << value;
    EXPECT_EQ(quiet.out + quiet.err, "") << value;
  }
  // Covers every call above. These counts must be checked before the blank value below, which does
  // probe and open.
  EXPECT_TRUE(node_.Requests().empty());
  EXPECT_TRUE(opener_.Lines().empty());

  // A blank opt-out counts as unset, so this call sends the first request and starts the first
  // opener of the test.
  ASSERT_TRUE(Dashboard({}, {{"KORVANE_NO_DASHBOARD", "  "}}).status);
  EXPECT_EQ(node_.Requests().size(), 1u);
  EXPECT_EQ(opener_.WaitFor(1).size(), 1u);
}

TEST_F(DashboardTest, NodeNotReadyOrSilent) {
  const std::string closed = ClosedLoopbackURL();
  StubNode silent;
  // Answers long after the probe gave up.
  silent.SetReply(StubReply{200, "{}", std::chrono::seconds(60)});
  struct Case {
    std::string what;
    std::string base;
    std::function<void()> prepare;
  };
  // Each row is run twice, so the silent node costs two full probes of 1.5 seconds. `prepare` runs
  // inside the loop, just before its row is used.
  const Case cases[] = {
      {"readiness 503", node_.URL(), [this] { node_.SetReply(StubReply{503, "{}"}); }},
      {"nothing listening", closed, [] {}},
      {"no answer", silent.URL(), [] {}},
  };
  for (const Case& c : cases) {
    c.prepare();
    // The added slash is trimmed off again, which is why the expected message names the base
    // without it.
    Ran failed = Dashboard({}, {{"KORVANE_ADMIN_URL", c.base + "/"}});
    ASSERT_FALSE(failed.status) << c.what;
    EXPECT_EQ(failed.status.error().message(),
              "no Korvane console is answering at " + c.base +
                  " \xE2\x80\x94 start the daemon first")
        << c.what;
    EXPECT_EQ(failed.out + failed.err, "") << c.what;

    // The same failed probe becomes a quiet success with this switch.
    Ran quiet = Dashboard({"-if-running"}, {{"KORVANE_ADMIN_URL", c.base}});
    EXPECT_TRUE(quiet.status) << c.what;
    EXPECT_EQ(quiet.out + quiet.err, "") << c.what;
  }
  EXPECT_TRUE(opener_.Lines().empty());
}

TEST_F(DashboardTest, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A help request is an ordinary error here because the parser returns instead of exiting. The "a
  // b" row shows that extra arguments are rejected even with -print, whose URL is then not
  // written.
  const Case cases[] = {
      {{"now"}, "unexpected arguments: now"},
      {{"-print", "a", "b"}, "unexpected arguments: a b"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-open"}, "flag provided but not defined: -open"},
      {{"-print=maybe"}, "invalid boolean value \"maybe\" for -print: parse error"},
  };
  for (const Case& c : cases) {
    Ran r = Dashboard(c.args);
    ASSERT_FALSE(r.status) << c.error;
    EXPECT_EQ(r.status.error().message(), c.error);
    EXPECT_EQ(r.out + r.err, "") << c.error;  // the parser's own output is discarded
  }
  // Arguments are checked before the probe, so none of the rows reaches the node.
  EXPECT_TRUE(node_.Requests().empty());
}

TEST_F(DashboardTest, BrowserThatCannotStartIsOnlyReported) {
  // The node is ready, so the probe passes and the failure comes from the opener lookup alone.
  // This PATH leaves out the system directories, so an installed opener is not found either.
  Ran r = Dashboard({}, {{"PATH", opener_.EmptyPath()}});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "KORVANE: open " + Console() +
                       " to see the console (exec: \"xdg-open\": executable file not found in "
                       "$PATH)\n");
}

TEST(AdminReachableTest, SelfSignedCertificateIsSkippedOnlyOnRequest) {
  TlsNode node;
  ASSERT_FALSE(node.URL().empty());
  // The node answers 200 to every request, so a false result here comes from the certificate check
  // and not from readiness.
  EXPECT_FALSE(adminReachable(node.URL(), std::chrono::seconds(5)));
  EXPECT_TRUE(
      adminReachable(node.URL(), std::chrono::seconds(5), AdminCertCheck::kSkipForOwnNode));
  // The subcommand checks the certificate whatever the opener does.
  FakeOpener opener;
  std::ostringstream out, err;
  base::Status st = runDashboard(
      {}, Vars({{"KORVANE_ADMIN_URL", node.URL()}, {"PATH", opener.Path()}}), out, err);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no Korvane console is answering at " + node.URL() +
                                      " \xE2\x80\x94 start the daemon first");
}

class OpenerTest : public ::testing::Test {
 protected:
  // emplace keeps an existing key, so a PATH in `extra` wins over the fake opener's. No admin URL
  // is set because the opener receives its base URL as an argument.
  Environ OpenerVars(std::map<std::string, std::string> extra = {}) {
    extra.emplace("PATH", opener_.Path());
    return Vars(std::move(extra));
  }
  StubNode node_;
  FakeOpener opener_;
  CapturedLog log_;
};

TEST_F(OpenerTest, OpensOnceWhenTheNodeBecomesReady) {
  node_.SetReply(StubReply{503, "{}"});
  // The opener blocks until it succeeds or gives up, so it needs its own thread while the test
  // changes the node's answer. Its 60-second window exceeds the 20 seconds the test may wait
  // below, so it does not give up first.
  std::thread opener([this] {
    openDashboardWhenReady(node_.URL(), 60 * base::kSecond, log_.logger, OpenerVars());
  });
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Three refused probes show that it keeps polling before the answer changes to 200.
  while (node_.Requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  node_.SetReply(StubReply{200, "{}"});
  opener.join();
  // At least three 503 answers plus the successful probe; more may have come in before the reply
  // was switched.
  EXPECT_GE(node_.Requests().size(), 4u);
  std::vector<std::string> opened = opener_.WaitFor(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(ArgsOf(opened[0]), node_.URL() + "/app/");
  EXPECT_TRUE(Reaped(opened[0]));
  EXPECT_TRUE(Messages(log_).empty());
}

TEST_F(OpenerTest, GivesUpAfterItsWindow) {
  node_.SetReply(StubReply{503, "{}"});
  // The stub answers 503 at once, so a round takes little more than the 150 ms pause and several
  // fit into 1.5 seconds.
  openDashboardWhenReady(node_.URL(), base::kSecond + 500 * base::kMillisecond, log_.logger,
                         OpenerVars());
  EXPECT_EQ(Messages(log_), std::vector<std::string>{
                              "KORVANE: admin server did not become ready within 1.5s; not opening "
                              "the console automatically (open it with: quellor dashboard)"});
  EXPECT_GT(node_.Requests().size(), 1u);  // it kept polling
  EXPECT_TRUE(opener_.Lines().empty());
}

TEST_F(OpenerTest, NoDashboardAndBrowserFailure) {
  // The node is ready, so without the opt-out this call would have probed it and opened the
  // console.
  openDashboardWhenReady(node_.URL(), 10 * base::kSecond, log_.logger,
                         OpenerVars({{"KORVANE_NO_DASHBOARD", "0"}}));
  EXPECT_TRUE(node_.Requests().empty());
  EXPECT_TRUE(Messages(log_).empty());

  openDashboardWhenReady(node_.URL(), 10 * base::kSecond, log_.logger,
                         Vars({{"PATH", opener_.EmptyPath()}}));
  // The count starts from zero because the disabled call above sent nothing.
  EXPECT_EQ(node_.Requests().size(), 1u);  // no retry after a failed start
  EXPECT_EQ(Messages(log_),
            std::vector<std::string>{"KORVANE: open " + node_.URL() +
                                     "/app/ to see the console (exec: \"xdg-open\": executable "
                                     "file not found in $PATH)"});
}

TEST_F(OpenerTest, OwnSelfSignedAdminServerIsOpenedOverHttps) {
  TlsNode node;
  ASSERT_FALSE(node.URL().empty());
  // The default check refuses this node's certificate, so an opening proves that the opener's
  // probe skips it. The browser is given the https URL unchanged.
  openDashboardWhenReady(node.URL(), 10 * base::kSecond, log_.logger, OpenerVars());
  std::vector<std::string> opened = opener_.WaitFor(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(ArgsOf(opened[0]), node.URL() + "/app/");
  EXPECT_TRUE(Messages(log_).empty());
}

TEST_F(OpenerTest, StartWithAnUnusableListenAddressOnlyLogs) {
  // An address without a port is rejected before a thread is started, so the log can be read
  // straight away.
  startConsoleOpener("localhost", false, log_.logger);
  EXPECT_EQ(Messages(log_), std::vector<std::string>{
                              "KORVANE: -open-dashboard: could not parse -admin-listen "
                              "\"localhost\": address localhost: missing port in address"});
}

TEST(OpenBrowserTest, RefusesWhatIsNoURL) {
  FakeOpener opener;
  // The unclosed bracket makes the URL unparsable, and that is found before the opener is looked
  // up or started. The record can therefore be read without waiting.
  base::Status st = openBrowser("http://[::1", Vars({{"PATH", opener.Path()}}));
  EXPECT_FALSE(st);
  EXPECT_TRUE(opener.Lines().empty());
}

}  // namespace
}  // namespace korvane::cmd
