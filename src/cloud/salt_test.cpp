/*
 * Runs LoadOrCreateSalt against real files in a temporary directory made fresh for each test. The
 * cases cover a missing file, existing files with good and bad content, a path that cannot be read
 * as a file, and several threads starting at once. Each check compares the returned bytes or error
 * with what is on disk, so a salt that was returned but not stored, or stored differently, fails.
 */
#include "cloud/salt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "crypto/bytes.h"

namespace korvane::cloud {
namespace {

class SaltTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-salt-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl, which
    // afterwards holds the real directory name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Assigned only after mkdtemp succeeded: TearDown also runs after a failed SetUp, and then
    // removes nothing because dir_ is still empty.
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name = "korvane-salt") const { return dir_ + "/" + name; }

  std::string dir_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // A failed stat gives 0, which matches neither 0600 nor 0644, so a missing file fails the mode
  // checks.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool IsLowerHex(const std::string& s) {
  // An empty string passes too, so callers check the length separately.
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(SaltTest, MissingFileIsCreatedOnceAndKept) {
  base::Result<crypto::Bytes> salt = LoadOrCreateSalt(Path());
  ASSERT_TRUE(salt) << salt.error().message();
  EXPECT_EQ(salt->size(), kSaltBytes);
  base::Result<std::string> text = base::ReadFile(Path());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 64u);
  EXPECT_TRUE(IsLowerHex(*text)) << *text;  // no line feed either
  EXPECT_EQ(*text, crypto::HexEncode(*salt));
  EXPECT_EQ(ModeOf(Path()), 0600);

  base::Result<crypto::Bytes> again = LoadOrCreateSalt(Path());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *salt);
  EXPECT_EQ(*base::ReadFile(Path()), *text);
  // Nothing of the creation is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(SaltTest, ExistingFiles) {
  const std::string hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  struct Case {
    std::string name, content;
    std::size_t want_bytes;  // 0: refused
  } cases[] = {
      {"as written", hex64, 32},
      {"trailing line feed", hex64 + "\n", 32},
      {"white space around", " \t" + hex64 + "\r\n", 32},
      {"upper case", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", 32},
      {"16 bytes", hex64.substr(0, 32), 16},
      {"15 bytes", hex64.substr(0, 30), 0},
      {"not hexadecimal", "zz" + hex64.substr(2), 0},
      {"odd length", hex64.substr(0, 33), 0},
      {"inner blank", hex64.substr(0, 32) + " " + hex64.substr(32), 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("salt-" + std::to_string(&c - cases));
    // Mode 0644 differs from the 0600 of a newly created salt, so the mode check below also
    // notices a file that was replaced with identical content.
    ASSERT_TRUE(base::WriteFileMode(path, c.content, 0644));
    base::Result<crypto::Bytes> salt = LoadOrCreateSalt(path);
    if (c.want_bytes == 0) {
      ASSERT_FALSE(salt);
      EXPECT_NE(salt.error().message().find(path), std::string::npos) << salt.error().message();
    } else {
      ASSERT_TRUE(salt) << salt.error().message();
      EXPECT_EQ(salt->size(), c.want_bytes);
      // Two digits per byte: the 16-byte case compares with the first 32 digits. HexEncode writes
      // lower case, so the upper-case file must match hex64 as well.
      EXPECT_EQ(crypto::HexEncode(*salt), hex64.substr(0, 2 * c.want_bytes));
    }
    // Read or refused, the file is never rewritten.
    EXPECT_EQ(*base::ReadFile(path), c.content);
    EXPECT_EQ(ModeOf(path), 0644);
  }
}

TEST_F(SaltTest, UnreadableFileIsAnErrorNamingThePath) {
  ASSERT_TRUE(base::MkdirAll(Path(), 0700));  // a directory where the file should be
  base::Result<crypto::Bytes> salt = LoadOrCreateSalt(Path());
  ASSERT_FALSE(salt);
  EXPECT_NE(salt.error().message().find(Path()), std::string::npos) << salt.error().message();
}

TEST_F(SaltTest, ConcurrentStartsAgreeOnOneSalt) {
  for (int round = 0; round < 20; ++round) {
    const std::string path = Path("race-" + std::to_string(round));
    // Sized before any thread starts, so the slots never move and each thread writes only its own.
    std::vector<base::Result<crypto::Bytes>> got(8);
    std::vector<std::thread> threads;
    for (auto& slot : got) threads.emplace_back([&slot, &path] { slot = LoadOrCreateSalt(path); });
    for (auto& t : threads) t.join();
    for (const auto& salt : got) {
      ASSERT_TRUE(salt) << salt.error().message();
      EXPECT_EQ(*salt, *got.front());
    }
    EXPECT_EQ(*base::ReadFile(path), crypto::HexEncode(*got.front()));
  }
}

}  // namespace
}  // namespace korvane::cloud
