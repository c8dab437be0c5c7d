// steps.h: the GoogleTest steps the end-to-end and fault programs share on top of the harness:
// starting the daemon with the failure reported, waiting for a log line, stopping it cleanly and
// reading one string out of a JSON answer.
#ifndef KORVANE_TESTS_E2E_STEPS_H_
#define KORVANE_TESTS_E2E_STEPS_H_

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harness.h"
#include "json/document.h"

namespace korvane::e2e {

inline ::testing::AssertionResult HasLine(Daemon& d, const std::string& pattern,
                                          std::string_view what, Timeout timeout = 30s,
                                          std::size_t from = 0) {
  if (d.process().WaitForMatch(pattern, timeout, from)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no log line " << what << "; the log:\n"
                                       << d.Transcript();
}

inline ::testing::AssertionResult HasMessage(Daemon& d, std::string_view message,
                                             Timeout timeout = 30s, std::size_t from = 0) {
  return HasLine(d, Logged(message), message, timeout, from);
}

// The string at `path` (object keys) in a JSON text, or the raw text of a non-string value; ""
// when absent.
inline std::string JsonString(const std::string& text,
                              std::initializer_list<std::string_view> path) {
  base::Result<json::Document> doc = json::Parse(std::string_view(text));
  if (!doc) return {};
  json::View v = doc->root();
  for (std::string_view key : path) {
    std::optional<json::View> next = v.Find(key);
    if (!next) return {};
    v = *next;
  }
  return v.is_string() ? v.GetString() : std::string(v.raw());
}

inline std::unique_ptr<Daemon> MustStart(DaemonOptions options) {
  base::Result<std::unique_ptr<Daemon>> d = Daemon::Start(std::move(options));
  if (!d) {
    ADD_FAILURE() << "quellor did not start: " << d.error().message();
    return nullptr;
  }
  return std::move(*d);
}

inline std::unique_ptr<Daemon> MustStartReady(DaemonOptions options) {
  std::unique_ptr<Daemon> d = MustStart(std::move(options));
  if (!d) return nullptr;
  base::Status ready = d->WaitReady();
  if (!ready) {
    ADD_FAILURE() << ready.error().message();
    return nullptr;
  }
  return d;
}

// StopCleanly sends SIGTERM and expects the orderly end: "shutting down" and exit status 0.
inline void StopCleanly(Daemon& d) {
  const std::size_t mark = d.process().LineCount();
  std::optional<ExitStatus> st = d.Stop(60s);
  ASSERT_TRUE(st) << "quellor did not stop within a minute of SIGTERM; the log:\n"
                  << d.Transcript();
  EXPECT_TRUE(st->Is(0)) << st->String() << "; the log:\n" << d.Transcript();
  EXPECT_GE(d.process().IndexOf("shutting down", mark), 0) << d.Transcript();
}

}  // namespace korvane::e2e

#endif  // KORVANE_TESTS_E2E_STEPS_H_
