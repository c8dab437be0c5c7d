#include "cmd/quellor/run_cmd.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "cmd/quellor/flags.h"
#include "cmd/quellor/signals.h"

namespace korvane::cmd {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The injected names, and ANTHROPIC_API_KEY, which a parent's environment may hold.
const char* const kInjectedNames[] = {"ANTHROPIC_BASE_URL",   "OPENAI_BASE_URL", "KORVANE_URL",
                                      "KORVANE_TOKEN",        "ANTHROPIC_AUTH_TOKEN", "OPENAI_API_KEY",
                                      "HTTP_PROXY",           "http_proxy",      "HTTPS_PROXY",
                                      "https_proxy",          "ANTHROPIC_API_KEY"};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/run_cmd_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    marker_ = dir_ + "/started";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The environment the run sees: its state directory is the test's own, and one unrelated
  // variable shows that the rest passes through.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> vars = {"PATH=/usr/bin:/bin", "HOME=" + dir_, "KORVANE_HOME=" + dir_,
                                     "UNRELATED=kept"};
    vars.insert(vars.end(), extra.begin(), extra.end());
    return vars;
  }

  void WriteTokenFile(const std::string& content) const {
    ASSERT_TRUE(base::WriteFileMode(dir_ + "/korvane-agent-token", content, 0600));
  }

  // Runs `run` with the process's standard output sent to a file, which `stdout_` then holds.
  RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& vars) {
    out_.str("");
    err_.str("");
    const std::string capture = dir_ + "/stdout";
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
    RunResult result = runRun(args, vars, out_, err_);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    stdout_ = base::ReadFile(capture).value_or("");
    return result;
  }

  // The injected variables as the child saw them (`env` prints its environment in order).
  Pairs ChildInjected() const {
    Pairs got;
    for (std::string_view line : base::Split(stdout_, "\n")) {
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      for (const char* name : kInjectedNames) {
        if (line.substr(0, eq) == name) got.emplace_back(std::string(name), std::string(line.substr(eq + 1)));
      }
    }
    return got;
  }

  // A command that leaves a marker file when it is started.
  std::vector<std::string> MarkerCommand() const { return {"--", "touch", marker_}; }

  std::string dir_, marker_, stdout_;
  std::ostringstream out_, err_;
};

TEST_F(RunTest, InjectsTheVariablesInOrderAndReplacesTheParentsValues) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string token_file;  // empty: no file
    Pairs want;              // the injected variables, in order
    Pairs passed = {};       // the parent's variables of kInjectedNames that reach the child (first)
  };
  // A user's own model credentials in the parent: replaced or withheld once the agent has a token.
  const std::vector<std::string> user_keys = {"ANTHROPIC_API_KEY=sk-ant-user", "ANTHROPIC_AUTH_TOKEN=user-auth",
                                              "OPENAI_API_KEY=sk-user"};
  const std::string base = "http://node:1";
  auto urls = [&](std::string url) {
    return Pairs{{"ANTHROPIC_BASE_URL", url}, {"OPENAI_BASE_URL", url + "/v1"}, {"KORVANE_URL", url}};
  };
  auto with = [](Pairs p, Pairs more) {
    p.insert(p.end(), more.begin(), more.end());
    return p;
  };
  auto tokens = [](std::string token) {
    return Pairs{{"KORVANE_TOKEN", token}, {"ANTHROPIC_AUTH_TOKEN", token}, {"OPENAI_API_KEY", token}};
  };
  auto proxied = [&](std::string value) {
    return with(with(urls(base), tokens("tok")), {{"HTTP_PROXY", value},
                             {"http_proxy", value},
                             {"HTTPS_PROXY", value},
                             {"https_proxy", value}});
  };
  const std::string proxy_url = "http://s1:tok@127.0.0.1:3128";
  const std::vector<Case> cases = {
      {"default url, parent values replaced, no token",
       {"--", "env"},
       {"ANTHROPIC_BASE_URL=http://parent", "OPENAI_BASE_URL=http://parent/v1"},
       "",
       urls("http://localhost:8080")},
      {"without a token the user's own keys pass", {"-url", base, "env"}, user_keys, "", urls(base),
       {{"ANTHROPIC_API_KEY", "sk-ant-user"}, {"ANTHROPIC_AUTH_TOKEN", "user-auth"}, {"OPENAI_API_KEY", "sk-user"}}},
      {"url from KORVANE_URL", {"env"}, {"KORVANE_URL=" + base}, "", urls(base)},
      {"trailing slashes removed", {"-url", base + "///", "env"}, {"KORVANE_URL=http://other"}, "", urls(base)},
      {"token from the state directory's file", {"-url", base, "env"}, user_keys, "  tok\n",
       with(urls(base), tokens("tok"))},
      {"token file named by KORVANE_AGENT_TOKEN_FILE",
       {"-url", base, "env"},
       {"KORVANE_AGENT_TOKEN_FILE=" + dir_ + "/missing-token"},
       "tok\n",
       urls(base)},
      {"KORVANE_TOKEN before the file", {"-url", base, "env"}, {"KORVANE_TOKEN= envtok "}, "tok\n",
       with(urls(base), tokens("envtok"))},
      {"bare proxy address",
       {"-url", base, "-proxy", "127.0.0.1:3128", "-session", " s1 ", "--", "env"},
       {"HTTP_PROXY=http://parent:1", "https_proxy=http://parent:2"},
       "tok",
       proxied(proxy_url)},
      {"http:// proxy", {"-url", base, "-proxy", "http://127.0.0.1:3128", "-session", "s1", "env"}, {}, "tok",
       proxied(proxy_url)},
      {"https:// proxy", {"-url", base, "-proxy", "https://127.0.0.1:3128", "-session", "s1", "env"}, {}, "tok",
       proxied(proxy_url)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/korvane-agent-token");
    if (!c.token_file.empty()) WriteTokenFile(c.token_file);
    RunResult r = Run(c.args, Env(c.env));
    ASSERT_TRUE(r.error) << r.error.error().message();
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(ChildInjected(), ElementsAreArray(with(c.passed, c.want)));
    EXPECT_THAT(stdout_, HasSubstr("\nUNRELATED=kept\n"));
    std::vector<std::string> names;
    for (const auto& [name, value] : c.want) names.push_back(name);
    EXPECT_EQ(out_.str(), "korvane run: injecting " + base::Join(names, ", ") + " into env\n");
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(RunTest, TheCommandIsEverythingFromTheFirstNonFlag) {
  // With or without "--", flags after the program's name are its own arguments.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--", "sh", "-c", "printf '%s|' \"$@\"", "sh", "-url", "x"},
        std::vector<std::string>{"sh", "-c", "printf '%s|' \"$@\"", "sh", "-url", "x"}}) {
    RunResult r = Run(args, Env());
    ASSERT_TRUE(r.error) << r.error.error().message();
    EXPECT_EQ(stdout_, "-url|x|");
    EXPECT_EQ(out_.str(),
              "korvane run: injecting ANTHROPIC_BASE_URL, OPENAI_BASE_URL, KORVANE_URL into sh\n");
  }
}

TEST_F(RunTest, ABlankOrMissingSessionGetsAFreshId) {
  WriteTokenFile("tok\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"-proxy", "p:1", "env"},
                                        std::vector<std::string>{"-proxy", "p:1", "-session", "   ", "env"}}) {
    RunResult r = Run(args, Env());
    ASSERT_TRUE(r.error) << r.error.error().message();
    Pairs got = ChildInjected();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_THAT(got[6].second, MatchesRegex("http://[0-9a-f]{32}:tok@p:1"));
  }
}

TEST_F(RunTest, RefusalsStartNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"session with @", {"-session", "a@b"}, {}, "-session must not contain \"@\", \":\" or \"/\""},
      {"session with :", {"-session", "a:b"}, {}, "-session must not contain \"@\", \":\" or \"/\""},
      {"session with /", {"-session", " x/y "}, {}, "-session must not contain \"@\", \":\" or \"/\""},
      {"proxy without a token",
       {"-proxy", "127.0.0.1:1"},
       {},
       "run: -proxy requires an agent token (set KORVANE_TOKEN or provision the durable agent token file) to "
       "build proxy credentials"},
      {"proxy token with :", {"-proxy", "127.0.0.1:1"}, {"KORVANE_TOKEN=a:b"},
       "token must not contain \"@\", \":\" or \"/\""},
      {"proxy token with @", {"-proxy", "127.0.0.1:1"}, {"KORVANE_TOKEN=a@evil"},
       "token must not contain \"@\", \":\" or \"/\""},
      {"unknown flag", {"-nope"}, {}, "flag provided but not defined: -nope"},
      {"flag without its value", {"-url"}, {}, "flag needs an argument: -url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.flags;
    if (c.name != "flag without its value") {
      for (const std::string& word : MarkerCommand()) args.push_back(word);
    }
    RunResult r = Run(args, Env(c.env));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.error.error().message(), c.want);
    EXPECT_FALSE(base::Exists(marker_));
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
  }

  RunResult help = Run({"-h"}, Env());
  ASSERT_FALSE(help.error);
  EXPECT_TRUE(base::Is(help.error.error(), ErrHelp));
  EXPECT_EQ(out_.str() + err_.str(), "");

  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"-url", "x", "--"}}) {
    RunResult r = Run(args, Env());
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.error.error().message(),
              "usage: quellor run [-url URL] [-proxy host:port] [-session ID] -- <command> [args...]");
  }
}

TEST_F(RunTest, ACommandThatCannotStartIsAnError) {
  RunResult r = Run({"no-such-program-here"}, Env());
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.error.error().message(),
            "run: start no-such-program-here: exec: \"no-such-program-here\": executable file not found in $PATH");

  r = Run({dir_ + "/nothing"}, Env());
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.error.error().message(),
            "run: start " + dir_ + "/nothing: fork/exec " + dir_ + "/nothing: no such file or directory");

  // A program reached only through a relative PATH entry is not run.
  ASSERT_TRUE(base::WriteFileMode(dir_ + "/tool", "#!/bin/sh\ntouch \"$0.ran\"\n", 0700));
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  std::vector<std::string> vars = Env();
  vars[0] = "PATH=.:/usr/bin:/bin";
  r = Run({"tool"}, vars);
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.error.error().message(),
            "run: start tool: exec: \"tool\": cannot run executable found relative to current directory");
  EXPECT_FALSE(base::Exists(dir_ + "/tool.ran"));
}

TEST_F(RunTest, AnUnreadableTokenFileWarnsAndTheRunGoesOn) {
  ASSERT_TRUE(base::MkdirAll(dir_ + "/korvane-agent-token", 0700));
  RunResult r = Run({"-url", "http://n", "env"}, Env());
  ASSERT_TRUE(r.error) << r.error.error().message();
  EXPECT_EQ(err_.str(), "KORVANE WARNING: cannot read durable agent token " + dir_ +
                            "/korvane-agent-token: read " + dir_ + "/korvane-agent-token: is a directory\n");
  EXPECT_THAT(ChildInjected(), ElementsAreArray(Pairs{
                                   {"ANTHROPIC_BASE_URL", "http://n"},
                                   {"OPENAI_BASE_URL", "http://n/v1"},
                                   {"KORVANE_URL", "http://n"},
                               }));
}

TEST_F(RunTest, TheChildsExitStatusIsTheCode) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 255}, {"kill -KILL $$", 255}};
  for (const auto& [script, code] : cases) {
    SCOPED_TRACE(script);
    RunResult r = Run({"sh", "-c", script}, Env());
    ASSERT_TRUE(r.error) << r.error.error().message();
    EXPECT_EQ(r.code, code);
  }
}

TEST_F(RunTest, InterruptAndTerminateReachTheChildWhileRunWaits) {
  // Keeps this process alive through any signal that arrives while `run` does not catch it (before
  // it subscribed, after it stopped): the test sends until the child is gone.
  base::Result<std::shared_ptr<SignalQueue>> guard = SignalQueue::Subscribe({SIGINT, SIGTERM});
  ASSERT_TRUE(guard);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string ready = dir_ + "/ready";
    std::filesystem::remove(ready);
    // The child ends with 7 only through its trap; it gives up after a minute with 9.
    const std::string script =
        "trap 'exit 7' INT TERM; : > \"$1\"; i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; exit 9";
    std::atomic<bool> done{false};
    std::thread sender([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done && !base::Exists(ready) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      while (!done && std::chrono::steady_clock::now() < deadline) {
        ::kill(::getpid(), sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    RunResult r = Run({"sh", "-c", script, "sh", ready}, Env());
    done = true;
    sender.join();
    ASSERT_TRUE(r.error) << r.error.error().message();
    EXPECT_EQ(r.code, 7);
  }
}

// The child's blocked and ignored signals from its /proc/self/status, without the C library's own
// (32 up to SIGRTMIN), which posix_spawn leaves ignored and every glibc program takes back.
std::string SignalState(const std::string& status) {
  std::uint64_t internal = 0;
  for (int sig = 32; sig < SIGRTMIN; ++sig) internal |= std::uint64_t{1} << (sig - 1);
  std::string lines;
  for (const char* key : {"SigBlk:", "SigIgn:"}) {
    std::size_t at = status.find(key);
    if (at == std::string::npos) return "no " + std::string(key) + " in: " + status;
    std::uint64_t mask = std::stoull(status.substr(at + std::strlen(key)), nullptr, 16);
    lines += std::string(key) + " " + std::to_string(mask & ~internal) + "\n";
  }
  return lines;
}

TEST_F(RunTest, TheChildStartsWithDefaultSignalsAndNoMask) {
  // This process ignores SIGPIPE and SIGHUP and blocks SIGUSR2 in the calling thread, as a
  // shell's background job or a daemon thread may; none of it may reach the agent.
  struct sigaction old_pipe {}, old_hup {}, ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
  RunResult r = Run({"cat", "/proc/self/status"}, Env());
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(r.error) << r.error.error().message();
  EXPECT_EQ(SignalState(stdout_), "SigBlk: 0\nSigIgn: 0\n");
}

}  // namespace
}  // namespace korvane::cmd
