#include "base/ids.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace korvane::base {
namespace {

TEST(IdsTest, NewIDIsFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Ids come from a store of random bytes each thread keeps: other threads, and a forked child
// (which starts with a copy of its parent's stores), never hand out the same ones.
TEST(IdsTest, ThreadsAndForkedChildrenNeverRepeatAnId) {
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& ids : per_thread) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 100; ++i) ids.push_back(NewID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& ids : per_thread) seen.insert(ids.begin(), ids.end());
  EXPECT_EQ(seen.size(), 400u);

  ASSERT_EQ(NewID().size(), 32u);  // this thread's store now holds bytes for the next ids
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string id = NewID();
    _exit(write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string mine = NewID();
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(n, 32);
  EXPECT_NE(std::string(buf, 32), mine);
}

TEST(IdsTest, SourceBytesBecomeTheIdAndFailureGivesIdError) {
  RandomSource previous = SetRandomSourceForTesting([](void* buf, std::size_t n) {
    std::memset(buf, 0xAB, n);
    static_cast<unsigned char*>(buf)[0] = 0x01;
    return true;
  });
  EXPECT_EQ(NewID(), "01ababababababababababababababab");
  SetRandomSourceForTesting([](void*, std::size_t) { return false; });
  EXPECT_EQ(NewID(), "id-error");
  SetRandomSourceForTesting(previous);
  EXPECT_NE(NewID(), "id-error");
}

}  // namespace
}  // namespace korvane::base
