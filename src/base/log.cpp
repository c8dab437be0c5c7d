#include "base/log.h"

#include <cstdlib>

#include "base/files.h"

namespace korvane::base {

void Logger::Print(std::string_view message) {
  std::string line;
  line.reserve(8 + 20 + message.size() + 1);
  line.append("korvane ");
  std::unique_lock lock(mu_);
  Time now = clock_ ? clock_() : Now();
  line.append(FormatLogStamp(now));
  line.push_back(' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  if (sink_) {
    sink_(line);
    return;
  }
  // One write for the whole line (WriteAll only finishes a write the kernel cut short). A
  // failure is dropped: there is nowhere left to report a failing log stream.
  (void)WriteAll(fd_, line);
}

void Logger::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Logger::SetFd(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
}

void Logger::SetClock(Time (*clock)()) {
  std::lock_guard lock(mu_);
  clock_ = clock;
}

Logger& DefaultLogger() {
  static Logger* logger = new Logger(2);  // never destroyed: threads may log during exit
  return *logger;
}

void FatalLine(std::string_view message) {
  DefaultLogger().Print(message);
  std::exit(1);
}

}  // namespace korvane::base
