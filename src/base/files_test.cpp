/*
 * Checks the file helpers against a real file system, with each test working in its own fresh
 * directory under /tmp. The fixture pins the process umask before a test body runs, because the
 * exact permission bits expected later depend on it, and restores it afterwards. The tests write
 * through one helper, then look at the result through ReadFile, stat or a directory listing.
 * Failures are checked by message text and by the fixed error that Is recognises.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

namespace korvane::base {
namespace {

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/korvane-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // With 022 in force a requested 0666 becomes 0644, whatever umask the test runner was started
    // with.
    old_umask_ = umask(022);
  }
  void TearDown() override {
    // The umask belongs to the whole process, so it is put back before the assertion below, which
    // can return early.
    umask(old_umask_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    return st.st_mode & 07777;
  }
  // Names come back in readdir order, which is unspecified, so a caller expecting more than one
  // entry should compare counts or sort first.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }
  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, ReadAndWriteWithModes) {
  std::string p = Path("key");
  ASSERT_TRUE(WriteFileMode(p, "secret", 0600).has_value());
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(*ReadFile(p), "secret");
  // Rewriting truncates; the mode of an existing file stays.
  ASSERT_TRUE(WriteFileMode(p, "s2", 0644).has_value());
  // The second text is shorter on purpose: without truncation the file would read "s2cret".
  EXPECT_EQ(*ReadFile(p), "s2");
  EXPECT_EQ(ModeOf(p), 0600u);
  // The umask filters the mode of new files.
  ASSERT_TRUE(WriteFileMode(Path("open"), "", 0666).has_value());
  // 0666 & ~022 = 0644.
  EXPECT_EQ(ModeOf(Path("open")), 0644u);
  EXPECT_EQ(*ReadFile(Path("open")), "");

  // A large body with a zero byte inside shows that content is handled by length, not as a C
  // string, and that partial reads or writes would be noticed.
  std::string big(200000, 'z');
  big[123456] = '\0';
  ASSERT_TRUE(WriteFileMode(Path("big"), big, 0640).has_value());
  EXPECT_EQ(*ReadFile(Path("big")), big);
}

TEST_F(FilesTest, ErrorsNamePathAndKeepFixedIdentity) {
  auto missing = ReadFile(Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + Path("nope") + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(Is(missing.error(), ErrExist));

  // The parent directories are absent and WriteFileMode does not create them, so the open fails as
  // not existing.
  auto no_dir = WriteFileMode(Path("no/such/dir"), "x", 0600);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(Is(no_dir.error(), ErrNotExist));

  EXPECT_FALSE(Exists(Path("f")));
  ASSERT_TRUE(CreateExclusive(Path("f"), "first", 0600).has_value());
  EXPECT_TRUE(Exists(Path("f")));
  auto again = CreateExclusive(Path("f"), "second", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrExist));
  EXPECT_EQ(again.error().message(), "open " + Path("f") + ": file exists");
  // The refused second call must leave the first content untouched.
  EXPECT_EQ(*ReadFile(Path("f")), "first");
}

TEST_F(FilesTest, AtomicReplaceSwapsWholeContentAndLeavesNoTemp) {
  std::string p = Path("store.json");
  ASSERT_TRUE(AtomicReplace(p, "{\"v\":1}", 0600).has_value());
  EXPECT_EQ(*ReadFile(p), "{\"v\":1}");
  EXPECT_EQ(ModeOf(p), 0600u);
  ASSERT_TRUE(AtomicReplace(p, "{\"v\":2}", 0640).has_value());
  EXPECT_EQ(*ReadFile(p), "{\"v\":2}");
  // Unlike WriteFileMode on an existing file, a replace applies the new mode: 0600 becomes 0640.
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"store.json"});

  // Renaming over a directory fails: the old directory stays and the temporary file is gone.
  ASSERT_TRUE(MkdirAll(Path("occupied"), 0755).has_value());
  auto over_dir = AtomicReplace(Path("occupied"), "x", 0600);
  ASSERT_FALSE(over_dir.has_value());
  // Only store.json and occupied may remain; a leftover temporary file would make it three.
  EXPECT_EQ(Entries().size(), 2u);

  auto no_dir = AtomicReplace(Path("missing/x"), "x", 0600);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(Is(no_dir.error(), ErrNotExist));
}

TEST_F(FilesTest, AppendAddsToTheEnd) {
  std::string p = Path("audit.log");
  ASSERT_TRUE(AppendFile(p, "one\n", 0644).has_value());
  // The mode counts only when the file is created, so 0600 here has no effect on the existing 0644
  // file.
  ASSERT_TRUE(AppendFile(p, "two\n", 0600).has_value());
  EXPECT_EQ(*ReadFile(p), "one\ntwo\n");
  EXPECT_EQ(ModeOf(p), 0644u);
}

TEST_F(FilesTest, MkdirAllCreatesParentsAndRejectsFiles) {
  // The trailing slash must not produce an error or an extra level, and the parents get the same
  // mode as the last directory.
  ASSERT_TRUE(MkdirAll(Path("a/b/c/"), 0750).has_value());
  EXPECT_EQ(ModeOf(Path("a")), 0750u);
  EXPECT_EQ(ModeOf(Path("a/b/c")), 0750u);
  ASSERT_TRUE(MkdirAll(Path("a/b"), 0700).has_value());  // existing: fine, mode unchanged
  EXPECT_EQ(ModeOf(Path("a/b")), 0750u);
  ASSERT_TRUE(WriteFileMode(Path("file"), "x", 0600).has_value());
  auto st = MkdirAll(Path("file"), 0700);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mkdir " + Path("file") + ": not a directory");
  // Here the plain file is a parent component instead of the target, which must fail as well.
  EXPECT_FALSE(MkdirAll(Path("file/sub"), 0700).has_value());
}

TEST_F(FilesTest, FileLockExcludesAndReleases) {
  std::string p = Path("lock");
  auto first = FileLock::Acquire(p);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->held());
  // flock locks belong to the open file, so a second open in this process contends too.
  auto second = FileLock::TryAcquire(p);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrLocked));
  // Moving hands the lock over without a gap: the source no longer holds it, yet a new attempt
  // still fails until the new owner calls Release.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(FileLock::TryAcquire(p).has_value());
  moved.Release();
  auto third = FileLock::TryAcquire(p);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->held());
  auto bad = FileLock::Acquire(Path("none/lock"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrNotExist));
}

}  // namespace
}  // namespace korvane::base
