// Package auditlog, test helpers: a temporary directory and whole-file reads and writes.
#ifndef KORVANE_AUDITLOG_TESTING_UTIL_H_
#define KORVANE_AUDITLOG_TESTING_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "events/event.h"

namespace korvane::auditlog::testing {

// Owns a fresh directory for the object's lifetime; the destructor removes it with everything in
// it, so paths from Join must not be used afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place and returns a pointer into this array. It
    // therefore has to be writable, and the name is copied to path_ before the array goes away.
    char tmpl[] = "/tmp/korvane-auditlog-XXXXXX";
    char* d = ::mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    path_ = d;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces earlier contents. The stream closes on return, so the data can be read back straight
// after.
inline void Spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Lines cut at LF, the bytes after the last LF (when any) forming one more line.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a\nb" and "a\nb\n" both give {"a", "b"}, and empty text gives no lines.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Ends every line with LF, so splitting and joining "a\nb" yields "a\nb\n".
inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Everything but the ids and the decision is constant, so equal arguments build equal events.
inline events::Event TestEvent(const std::string& id, const std::string& decision = "deny") {
  events::Event e;
  e.schema_version = "1.4.0";
  e.event_id = id;
  e.trace_id = "trace-" + id;
  e.timestamp = base::Time::FromCivil(2024, 6, 1, 12, 0, 0, 250000000);
  e.principal = "agent";
  e.action_type = "tool_call";
  e.target = "shell";
  e.request_summary = "run ls";
  e.decision = decision;
  e.decision_reason = "rule";
  e.latency_ms = 0.5;
  return e;
}

}  // namespace korvane::auditlog::testing

#endif  // KORVANE_AUDITLOG_TESTING_UTIL_H_
