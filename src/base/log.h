// log.h: the node's one logger. Every line goes to standard error as "korvane " + the UTC stamp
// "2006/01/02 15:04:05 " + the message + "\n", in a single write(2), so concurrent lines never
// interleave. Messages are formatted with base's Go verbs (format.h).
#ifndef KORVANE_BASE_LOG_H_
#define KORVANE_BASE_LOG_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/time.h"

namespace korvane::base {

class Logger {
 public:
  // Receives each complete line (prefix, stamp, message and final "\n").
  using Sink = std::function<void(std::string_view line)>;

  // A logger writing to file descriptor `fd` (standard error by default).
  explicit Logger(int fd = 2) : fd_(fd) {}

  // Print writes one line; a message that already ends in "\n" gets no second one.
  void Print(std::string_view message);

  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    Print(Sprintf(format, args...));
  }

  // SetSink sends lines to `sink` instead of the descriptor (tests); an empty sink restores it.
  void SetSink(Sink sink);
  void SetFd(int fd);
  // SetClock replaces the time source of the stamp (tests); nullptr restores Now.
  void SetClock(Time (*clock)());

 private:
  std::mutex mu_;
  int fd_;
  Sink sink_;
  Time (*clock_)() = nullptr;
};

// DefaultLogger is the process-wide logger on standard error.
Logger& DefaultLogger();

// Log and Logf write one line through the default logger.
inline void Log(std::string_view message) { DefaultLogger().Print(message); }
template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  DefaultLogger().Print(Sprintf(format, args...));
}

// Fatalf logs one line through the default logger and exits the process with status 1.
[[noreturn]] void FatalLine(std::string_view message);
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  FatalLine(Sprintf(format, args...));
}

}  // namespace korvane::base

#endif  // KORVANE_BASE_LOG_H_
