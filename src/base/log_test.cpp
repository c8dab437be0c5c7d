/*
 * The tests pin down the text of a log line, the single write per line and the fatal exit. The
 * first swaps in a sink and a fixed clock, so that whole lines can be compared exactly. The second
 * writes from several threads into a real pipe and then takes the bytes apart line by line. The
 * last two go through the process-wide logger, whose state outlives a test.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace korvane::base {
namespace {

// 1136214245 is 15:04:05 UTC on 2 January 2006. The one-hour offset would show in the stamp if it
// were printed in local time.
Time FixedClock() { return Time::FromUnix(1136214245, 123456789, 3600); }

TEST(LogTest, LinesCarryPrefixUTCStampAndOneNewline) {
  Logger logger;
  std::vector<std::string> lines;
  logger.SetSink([&lines](std::string_view line) { lines.emplace_back(line); });
  logger.SetClock(FixedClock);
  logger.Print("korvane: started");
  logger.Print("already ends\n");
  logger.Print("");
  logger.Printf("korvane: upstream error: %v (%d)", Error("refused"), 3);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "korvane 2006/01/02 15:04:05 korvane: started\n");
  EXPECT_EQ(lines[1], "korvane 2006/01/02 15:04:05 already ends\n");
  EXPECT_EQ(lines[2], "korvane 2006/01/02 15:04:05 \n");
  EXPECT_EQ(lines[3], "korvane 2006/01/02 15:04:05 korvane: upstream error: refused (3)\n");
}

TEST(LogTest, ConcurrentLinesToADescriptorDoNotInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger logger(fds[1]);
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, n);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) logger.Printf("writer %d line %d %s", t, i, std::string(200, 'x'));
    });
  }
  for (auto& w : writers) w.join();
  // The reader's loop ends when read returns 0, which needs the write end closed. Closing it
  // before the writers are joined would lose lines, and joining the reader first would wait
  // forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  const std::string tail = " " + std::string(200, 'x');
  int count = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(out.data() + pos, nl - pos);
    // "korvane " + 19-character stamp + " writer T line N " + 200 x's, nothing else.
    EXPECT_TRUE(line.starts_with("korvane ")) << line;
    EXPECT_EQ(line.substr(27, 8), " writer ") << line;
    EXPECT_TRUE(line.ends_with(tail)) << line;
    EXPECT_EQ(line.find('x'), line.size() - 200) << line;
    EXPECT_LE(line.size(), 27 + 8 + 9 + tail.size()) << line;
    ++count;
    pos = nl + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogTest, DefaultLoggerCanBeCaptured) {
  std::string got;
  DefaultLogger().SetSink([&got](std::string_view line) { got.append(line); });
  Logf("korvane: url reputation loaded: %d indicators, snapshot %s", 12, "snap-1");
  // The sink refers to the local `got`, so it is removed before that string goes out of scope.
  DefaultLogger().SetSink(nullptr);
  ASSERT_TRUE(got.starts_with("korvane ")) << got;
  EXPECT_TRUE(got.ends_with(" korvane: url reputation loaded: 12 indicators, snapshot snap-1\n")) << got;
  EXPECT_EQ(got.size(), std::string_view("korvane 2006/01/02 15:04:05 ").size() +
                            std::string_view("korvane: url reputation loaded: 12 indicators, snapshot snap-1\n").size());
}

TEST(LogDeathTest, FatalfLogsOneLineAndExitsWithStatusOne) {
  EXPECT_EXIT(Fatalf("proxy auth: %v", Error("no data-plane authenticator configured")),
              testing::ExitedWithCode(1),
              "korvane [0-9/]+ [0-9:]+ proxy auth: no data-plane authenticator configured\n");
}

}  // namespace
}  // namespace korvane::base
