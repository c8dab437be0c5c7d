// The disk under KORVANE_HOME fills up (a small tmpfs mounted for the case): once the audit log
// cannot be written the node refuses every action as unrecordable and logs why, and it keeps
// refusing after space is back, since the log's write error is sticky. A restart with space heals
// the torn tail; the log then verifies and takes new events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "checks.h"
#include "base/files.h"
#include "faults.h"

namespace korvane::e2e {
namespace {

const std::string kPolicy = R"(version: "1.0"
id: faults-disk
name: disk full
default_decision: allow
rules: []
)";

constexpr std::string_view kUnrecordable =
    "fail-closed: action could not be recorded to the audit log";

// SmallDisk is a tmpfs of `size` mounted on a fresh directory for the life of the object.
class SmallDisk {
 public:
  explicit SmallDisk(const char* size) : parent_("korvane-faults-disk-") {
    path_ = parent_.File("home");
    ::mkdir(path_.c_str(), 0700);
    const std::string data = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, data.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  TempDir parent_;
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// Fill writes `path` until the file system has no room left; false when it never ran out.
bool Fill(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  bool full = false;
  for (int i = 0; i < (1 << 20); ++i) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == ENOSPC) {
      full = true;
      break;
    }
    if (n < static_cast<ssize_t>(block.size())) {
      // A short write: the next one reports the lack of space.
      continue;
    }
  }
  ::close(fd);
  return full;
}

TEST(DiskFullTest, FailsClosedStickilyAndHealsAfterRestart) {
  SmallDisk disk("8m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "the kernel refused to mount a tmpfs for KORVANE_HOME (" << disk.error()
                 << "); the case needs root or CAP_SYS_ADMIN";
  }
  const std::string home = disk.path();
  ASSERT_TRUE(WriteText(home + "/policy.yaml", kPolicy));
  DaemonOptions options;
  options.home = home;
  options.args = {"-policy", home + "/policy.yaml"};
  std::set<std::string> allowed;  // event ids of the actions let through

  auto hook = [&](Daemon& d, const std::string& token) {
    base::Result<HttpResponse> r = d.Hook("read_file", token, R"({"path":"notes.txt"})");
    EXPECT_TRUE(r) << r.error().message();
    if (r && r->status == 200) allowed.insert(JsonString(r->body, {"event_id"}));
    return r ? r->status : 0;
  };
  bool torn = false;
  {
    std::unique_ptr<Daemon> d = MustStartReady(options);
    ASSERT_TRUE(d);
    ASSERT_TRUE(Serving(*d));
    const std::string token = d->AgentToken();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(hook(*d, token), 200);

    SCOPED_TRACE("the disk fills up");
    const std::size_t mark = d->process().LineCount();
    ASSERT_TRUE(Fill(home + "/filler"));
    // The log's last page may still hold a few records; then every action is refused.
    int accepted = 0;
    base::Result<HttpResponse> refused = base::Fail("never refused");
    for (int i = 0; i < 200; ++i) {
      refused = d->Hook("read_file", token, R"({"path":"notes.txt"})");
      ASSERT_TRUE(refused) << refused.error().message();
      if (refused->status != 200) break;
      allowed.insert(JsonString(refused->body, {"event_id"}));
      ++accepted;
    }
    ASSERT_TRUE(refused);
    EXPECT_LT(accepted, 200) << "the node never noticed the full disk";
    EXPECT_EQ(refused->status, 503) << refused->body;
    EXPECT_EQ(JsonString(refused->body, {"korvane", "reason"}), kUnrecordable) << refused->body;
    EXPECT_EQ(JsonString(refused->body, {"korvane", "decision"}), "deny") << refused->body;
    EXPECT_TRUE(HasLine(*d,
                        LogLine("korvane: FAIL-CLOSED: event emit failed: write " +
                                RegexQuote(home + "/events.jsonl") + ": no space left on device"),
                        "the emit failure with its cause", 30s, mark));

    SCOPED_TRACE("space is back, the write error stays");
    ASSERT_EQ(::unlink((home + "/filler").c_str()), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(hook(*d, token), 503);
    base::Result<std::string> log = base::ReadFile(home + "/events.jsonl");
    ASSERT_TRUE(log);
    torn = !log->empty() && log->back() != '\n';
    RecordProperty("torn_tail", torn ? "yes" : "no");
    StopCleanly(*d);
  }
  {
    SCOPED_TRACE("restarted with space");
    std::unique_ptr<Daemon> d = MustStartReady(options);
    ASSERT_TRUE(d);
    ASSERT_TRUE(Serving(*d));
    base::Result<std::string> log = base::ReadFile(home + "/events.jsonl");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->back(), '\n') << "the torn tail was not cut";
    const std::string token = d->AgentToken();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(hook(*d, token), 200);
    StopCleanly(*d);
  }
  std::optional<std::vector<events::Event>> logged = VerifiedAudit(options);
  ASSERT_TRUE(logged);
  EXPECT_EQ(MissingFrom(*logged, allowed), "") << "let through but not in the audit log";
  EXPECT_GE(allowed.size(), 10u);
}

}  // namespace
}  // namespace korvane::e2e
