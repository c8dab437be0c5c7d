#include "cloaking/vault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "crypto/testing/python_oracle.h"
#include "json/record.h"

namespace korvane::cloaking {

class VaultTestPeer {
 public:
  static base::Result<std::string> OpenSecret(const Vault& v, std::string_view name) {
    return v.OpenSecret(name);
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "cloaking-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store_ = dir_ + "/state/cloak-secrets.json";
    key_ = dir_ + "/state/korvane-cloak.key";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Vault> MustOpen(const std::string& store, const std::string& key) {
    auto v = Vault::Open(store, key);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v ? std::move(*v) : nullptr;
  }
  std::unique_ptr<Vault> MustOpen() { return MustOpen(store_, key_); }

  static std::string Read(const std::string& path) {
    auto s = base::ReadFile(path);
    EXPECT_TRUE(s.has_value()) << path;
    return s.value_or("");
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static void Write(const std::string& path, const std::string& data) {
    ASSERT_TRUE(base::MkdirAll(path.substr(0, path.find_last_of('/')), 0700).has_value());
    ASSERT_TRUE(base::WriteFileMode(path, data, 0600).has_value());
  }

  std::string dir_, store_, key_;
};

TEST_F(VaultTest, OpenCreatesKeyAndFirstAddCreatesStore) {
  auto v = MustOpen();
  ASSERT_NE(v, nullptr);
  EXPECT_THAT(v->List(), IsEmpty());
  const std::string key = Read(key_);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Mode(key_), 0600u);
  EXPECT_EQ(Mode(dir_ + "/state"), 0700u);
  EXPECT_FALSE(base::Exists(store_));

  ASSERT_TRUE(v->Add("api", "sk-live-123").has_value());
  EXPECT_EQ(Mode(store_), 0600u);
  // Reopening keeps the key.
  MustOpen();
  EXPECT_EQ(Read(key_), key);
}

TEST_F(VaultTest, RoundTripOnDisk) {
  auto v = MustOpen();
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->Add("github", "ghp_abcdefghijklmnop").has_value());
  ASSERT_TRUE(v->Add("aws", "AKIAEXAMPLEKEY").has_value());
  ASSERT_TRUE(v->Add("aws", "AKIANEWERKEY0001").has_value());  // replaces
  EXPECT_THAT(v->List(), ElementsAre("aws", "github"));

  // The store file: one compact object, names ascending, 12-byte nonces, value + 16-byte tag.
  const std::string text = Read(store_);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with(R"({"aws":{"nonce":")")) << text;
  EXPECT_LT(text.find(R"("aws":)"), text.find(R"("github":)"));
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  auto stored = json::Unmarshal<std::map<std::string, SealedEntry>>(std::string_view(text));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  for (const auto& [name, e] : *stored) EXPECT_EQ(e.Nonce.size(), 24u) << name;
  EXPECT_EQ(stored->at("aws").Ciphertext.size(), 2u * (16 + 16));
  EXPECT_EQ(stored->at("github").Ciphertext.size(), 2u * (20 + 16));
  EXPECT_EQ(text.find("AKIA"), std::string::npos);
  EXPECT_EQ(text.find("ghp_"), std::string::npos);

  // A second vault over the same files sees the same secrets.
  auto again = MustOpen();
  ASSERT_NE(again, nullptr);
  EXPECT_THAT(again->List(), ElementsAre("aws", "github"));
  Resolved r = again->Resolve(R"({"headers":{"Authorization":"token @@SECRET:github@@"},)"
                              R"("key":"@@SECRET:aws@@","again":"@@SECRET:github@@"})");
  EXPECT_EQ(r.text, R"({"headers":{"Authorization":"token ghp_abcdefghijklmnop"},)"
                    R"("key":"AKIANEWERKEY0001","again":"ghp_abcdefghijklmnop"})");
  EXPECT_THAT(r.used, ElementsAre("aws", "github"));
  EXPECT_EQ(again->Scrub("echo: ghp_abcdefghijklmnop / AKIANEWERKEY0001 / AKIAEXAMPLEKEY"),
            "echo: @@SECRET:github@@ / @@SECRET:aws@@ / AKIAEXAMPLEKEY");

  ASSERT_TRUE(again->Remove("github").has_value());
  EXPECT_THAT(again->List(), ElementsAre("aws"));
  auto third = MustOpen();
  ASSERT_NE(third, nullptr);
  EXPECT_THAT(third->List(), ElementsAre("aws"));
  EXPECT_EQ(third->Resolve("@@SECRET:github@@").text, "@@SECRET:github@@");
  ASSERT_TRUE(third->Remove("aws").has_value());
  EXPECT_EQ(Read(store_), "{}");
}

TEST_F(VaultTest, MemoryOnlyVaultNeverWrites) {
  auto v = MustOpen("", key_);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->NewScrubber().Empty());
  ASSERT_TRUE(v->Add("x", "value-x").has_value());
  EXPECT_EQ(v->Resolve("@@SECRET:x@@").text, "value-x");
  // The scrubbers follow the vault as it fills and empties.
  EXPECT_EQ(v->Scrub("is value-x"), "is @@SECRET:x@@");
  ASSERT_TRUE(v->Remove("x").has_value());
  EXPECT_TRUE(v->NewScrubber().Empty());
  EXPECT_EQ(v->Scrub("is value-x"), "is value-x");
  EXPECT_FALSE(base::Exists(store_));
}

TEST_F(VaultTest, BadKeyFilesAreReportedAndLeftUntouched) {
  const std::string good(64, 'a');
  const std::string cases[] = {
      std::string(63, 'a'),
      std::string(66, 'a'),
      good.substr(0, 62) + "zz",
      "",
      "\n",
      good + "x",
      std::string(32, 'k'),
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE(content);
    Write(key_, content);
    auto v = Vault::Open(store_, key_);
    ASSERT_FALSE(v.has_value());
    EXPECT_THAT(v.error().message(), HasSubstr("cloaking: key: "));
    EXPECT_THAT(v.error().message(), HasSubstr(key_));
    EXPECT_EQ(Read(key_), content);
  }

  // A key path that exists but cannot be read as a file.
  ASSERT_TRUE(base::MkdirAll(dir_ + "/keydir", 0700).has_value());
  auto v = Vault::Open(store_, dir_ + "/keydir");
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().message(), HasSubstr("cloaking: key: "));
}

TEST_F(VaultTest, KeyWithWhiteSpaceAndUpperCaseOpens) {
  auto v = MustOpen();
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->Add("n", "secret-value").has_value());
  std::string key = Read(key_);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Write(key_, "  " + key + "\n");
  auto reopened = MustOpen();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Resolve("@@SECRET:n@@").text, "secret-value");
}

TEST_F(VaultTest, WrongKeyOpensNothing) {
  auto v = MustOpen();
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->Add("n", "secret-value").has_value());
  Write(key_, std::string(64, '7'));
  auto other = MustOpen();
  ASSERT_NE(other, nullptr);
  EXPECT_THAT(other->List(), ElementsAre("n"));
  EXPECT_EQ(other->Resolve("x @@SECRET:n@@").text, "x @@SECRET:n@@");
  EXPECT_EQ(other->Scrub("secret-value"), "secret-value");
  auto err = VaultTestPeer::OpenSecret(*other, "n");
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().message(), HasSubstr("cloaking: seal verification failed for \"n\": "));
}

// Many processes may start at once on a fresh state directory; all must end up sealing under
// the one key that is in the file.
TEST_F(VaultTest, ConcurrentFirstOpensShareOneKey) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto v = Vault::Open(dir_ + "/store" + std::to_string(i) + ".json", key_);
      if (!v) {
        errors[i] = v.error().message();
        return;
      }
      auto s = (*v)->Add("s", "value-" + std::to_string(i));
      if (!s) errors[i] = s.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "");
    auto v = MustOpen(dir_ + "/store" + std::to_string(i) + ".json", key_);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Resolve("@@SECRET:s@@").text, "value-" + std::to_string(i));
  }
}

TEST_F(VaultTest, DamagedStoreFailsOpen) {
  MustOpen();  // make the key
  struct Case {
    const char* content;
    const char* message;
  };
  const Case cases[] = {
      {"not json", "cloaking: load store: parse: "},
      {"", "cloaking: load store: parse: "},
      {"[1,2]", "cloaking: load store: parse: "},
      {R"({"a":{"nonce":1}})", "cloaking: load store: parse: "},
      {R"({"a":"x"})", "cloaking: load store: parse: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Write(store_, c.content);
    auto v = Vault::Open(store_, key_);
    ASSERT_FALSE(v.has_value());
    EXPECT_THAT(v.error().message(), HasSubstr(c.message));
    EXPECT_EQ(Read(store_), c.content);
  }
  Write(store_, "null");
  auto v = MustOpen();
  ASSERT_NE(v, nullptr);
  EXPECT_THAT(v->List(), IsEmpty());

  auto unreadable = Vault::Open(dir_ + "/state", key_);  // a directory
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().message(), HasSubstr("cloaking: load store: "));
}

TEST_F(VaultTest, CorruptEntriesStayUnresolved) {
  auto v = MustOpen();
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->Add("good", "good-value").has_value());
  auto stored = json::Unmarshal<std::map<std::string, SealedEntry>>(std::string_view(Read(store_)));
  ASSERT_TRUE(stored.has_value());
  const std::string nonce = stored->at("good").Nonce;
  const std::string ct = stored->at("good").Ciphertext;
  std::string tampered = ct;
  tampered[0] = tampered[0] == '0' ? '1' : '0';
  auto entry = [](const std::string& n, const std::string& c) {
    return R"({"nonce":")" + n + R"(","ciphertext":")" + c + R"("})";
  };
  Write(store_, "{" + std::string(R"("badnonce":)") + entry("zz" + nonce.substr(2), ct) +
                    R"(,"good":)" + entry(nonce, ct) +
                    R"(,"moved":)" + entry(nonce, ct) +
                    R"(,"shortnonce":)" + entry(nonce.substr(2), ct) +
                    R"(,"tampered":)" + entry(nonce, tampered) +
                    R"(,"badct":)" + entry(nonce, "xyz") + "}");
  auto reopened = MustOpen();
  ASSERT_NE(reopened, nullptr);
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"badnonce", "cloaking: corrupt nonce for \"badnonce\": encoding/hex: invalid byte"},
      {"shortnonce", "cloaking: corrupt nonce for \"shortnonce\": "},
      {"badct", "cloaking: corrupt ciphertext for \"badct\": encoding/hex: "},
      {"tampered", "cloaking: seal verification failed for \"tampered\": "},
      {"moved", "cloaking: seal verification failed for \"moved\": "},
      {"missing", "cloaking: no such secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = VaultTestPeer::OpenSecret(*reopened, c.name);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), HasSubstr(c.message));
    const std::string ph = Placeholder(c.name);
    Resolved r = reopened->Resolve("a " + ph + " b");
    EXPECT_EQ(r.text, "a " + ph + " b");
    EXPECT_THAT(r.used, IsEmpty());
  }
  EXPECT_TRUE(base::Is(VaultTestPeer::OpenSecret(*reopened, "missing").error(), ErrNotFound));
  // The good entry still resolves and scrubs; the broken ones are simply left out.
  Resolved r = reopened->Resolve("@@SECRET:good@@@@SECRET:moved@@");
  EXPECT_EQ(r.text, "good-value@@SECRET:moved@@");
  EXPECT_THAT(r.used, ElementsAre("good"));
  EXPECT_EQ(reopened->Scrub("x good-value y"), "x @@SECRET:good@@ y");
}

TEST_F(VaultTest, InvalidNamesAreRefusedAndNothingIsWritten) {
  auto v = MustOpen();
  ASSERT_NE(v, nullptr);
  for (std::string_view name : {std::string_view(""), std::string_view("a@@b"),
                                std::string_view("@@"), std::string_view("tail@@"),
                                std::string_view("\xff\xfe"), std::string_view("ok\xc3")}) {
    SCOPED_TRACE(base::HexEncode(name));
    auto s = v->Add(name, "value");
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(base::Is(s.error(), ErrInvalidName));
    EXPECT_EQ(s.error().message(), "cloaking: invalid secret name");
  }
  EXPECT_THAT(v->List(), IsEmpty());
  EXPECT_FALSE(base::Exists(store_));
  // Single "@", non-ASCII UTF-8 and blanks are fine.
  ASSERT_TRUE(v->Add("a@b", "v1").has_value());
  ASSERT_TRUE(v->Add("schlüssel <&>", "v2").has_value());
  auto reopened = MustOpen();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Resolve("@@SECRET:a@b@@ @@SECRET:schlüssel <&>@@").text, "v1 v2");
}

TEST_F(VaultTest, RemoveUnknownNameLeavesStoreAlone) {
  auto v = MustOpen();
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->Add("a", "value-a").has_value());
  struct stat before {};
  ASSERT_EQ(::stat(store_.c_str(), &before), 0);
  auto s = v->Remove("nope");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), ErrNotFound));
  EXPECT_EQ(s.error().message(), "cloaking: no such secret");
  struct stat after {};
  ASSERT_EQ(::stat(store_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // never replaced
}

TEST_F(VaultTest, FailedWriteIsReported) {
  auto v = MustOpen();
  ASSERT_NE(v, nullptr);
  // A non-empty directory where the store file should be: the rename cannot replace it.
  ASSERT_TRUE(base::MkdirAll(store_ + "/blocker", 0700).has_value());
  auto s = v->Add("a", "value-a");
  EXPECT_FALSE(s.has_value());
  EXPECT_TRUE(base::Exists(store_ + "/blocker"));
  // The change was made in memory all the same.
  EXPECT_EQ(v->Resolve("@@SECRET:a@@").text, "value-a");
}

TEST_F(VaultTest, ResolveCases) {
  auto v = MustOpen("", key_);
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->Add("k", "VALUE").has_value());
  ASSERT_TRUE(v->Add("other", "O").has_value());
  struct Case {
    const char* in;
    const char* out;
    std::vector<std::string> used;
  };
  const Case cases[] = {
      {"no placeholders here", "no placeholders here", {}},
      {"", "", {}},
      {"@@SECRET:k@@", "VALUE", {"k"}},
      {"a@@SECRET:k@@b@@SECRET:k@@c", "aVALUEbVALUEc", {"k"}},
      {"@@SECRET:other@@@@SECRET:k@@", "OVALUE", {"k", "other"}},
      {"@@SECRET:unknown@@ and @@SECRET:k@@", "@@SECRET:unknown@@ and VALUE", {"k"}},
      {"@@SECRET:@@", "@@SECRET:@@", {}},
      {"@@SECRET:k", "@@SECRET:k", {}},
      {"@@SECRET:k@@ then @@SECRET:k", "VALUE then @@SECRET:k", {"k"}},
      {"@@SECRET:k@ @@", "@@SECRET:k@ @@", {}},
      {"@@SECRET:@@SECRET:k@@", "@@SECRET:@@SECRET:k@@", {}},  // name "" then text
      {"@@@SECRET:k@@@", "@VALUE@", {"k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Resolved r = v->Resolve(c.in);
    EXPECT_EQ(r.text, c.out);
    EXPECT_EQ(r.used, c.used);
  }
}

TEST_F(VaultTest, ScrubCases) {
  auto v = MustOpen("", key_);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Scrub("anything at all"), "anything at all");  // empty vault
  ASSERT_TRUE(v->Add("short", "sk-123").has_value());
  ASSERT_TRUE(v->Add("long", "sk-123-extended").has_value());
  ASSERT_TRUE(v->Add("empty", "").has_value());
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"nothing secret", "nothing secret"},
      {"sk-123-extended", "@@SECRET:long@@"},
      {"sk-123", "@@SECRET:short@@"},
      {"[sk-123-extended][sk-123][sk-123-ext]", "[@@SECRET:long@@][@@SECRET:short@@][@@SECRET:short@@-ext]"},
      {"sk-123sk-123", "@@SECRET:short@@@@SECRET:short@@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(v->Scrub(c.in), c.out);
  }
}

// A scrubber scrubs as the vault does, keeps the secrets it was made with, and names the tail of
// a text that could still grow into a secret.
TEST_F(VaultTest, ScrubberMatchesScrubAndFindsOpenTails) {
  auto v = MustOpen("", key_);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->NewScrubber().Empty());
  EXPECT_EQ(v->NewScrubber().OpenTail("sk-12"), 0u);
  ASSERT_TRUE(v->Add("short", "sk-123").has_value());
  ASSERT_TRUE(v->Add("long", "sk-123-extended").has_value());
  ASSERT_TRUE(v->Add("empty", "").has_value());
  ASSERT_TRUE(v->Add("greek", "\xCE\xB1\xCE\xB2\xCE\xB3").has_value());  // "αβγ"
  Scrubber s = v->NewScrubber();
  EXPECT_FALSE(s.Empty());
  EXPECT_EQ(s.LongestSecret(), 15u);
  for (const char* text : {"", "nothing secret", "[sk-123-extended][sk-123][sk-123-ext]",
                           "sk-123sk-123", "x\xCE\xB1\xCE\xB2\xCE\xB3y"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(s.Scrub(text), v->Scrub(text));
  }
  struct Case {
    const char* text;
    std::size_t tail;
  };
  const Case cases[] = {
      {"", 0},
      {"nothing", 0},
      {"say s", 1},                  // "s" begins both values
      {"key sk-12", 5},
      {"key sk-123", 6},             // whole short value, but a prefix of the long one
      {"sk-123-extende", 14},        // the longest open tail is one byte short of the value
      {"sk-123-extended", 0},        // a whole value is no open tail (nothing longer begins so)
      {"x sk-123-", 7},
      {"x \xCE\xB1", 2},             // a whole character of "αβγ"
      {"x \xCE\xB1\xCE", 3},         // ends inside a character: the tail starts at its lead byte
      {"sk", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(s.OpenTail(c.text), c.tail);
  }
  // Made before a removal, a scrubber still knows the removed secret; a new one does not.
  ASSERT_TRUE(v->Remove("short").has_value());
  EXPECT_EQ(s.Scrub("sk-123!"), "@@SECRET:short@@!");
  EXPECT_EQ(v->NewScrubber().Scrub("sk-123!"), "sk-123!");
}

// A secret's value that occurs inside the placeholder written for another secret (here the
// name "db") is not replaced there: the scan never looks into what it wrote.
TEST_F(VaultTest, ScrubLeavesPlaceholdersAlone) {
  auto v = MustOpen("", key_);
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->Add("db", "hunter2-database-password").has_value());
  ASSERT_TRUE(v->Add("short", "db").has_value());
  ASSERT_TRUE(v->Add("sec", "SECRET").has_value());
  EXPECT_EQ(v->Scrub("pw=hunter2-database-password; db; SECRET"),
            "pw=@@SECRET:db@@; @@SECRET:short@@; @@SECRET:sec@@");
  EXPECT_EQ(v->Scrub("hunter2-database-passwordhunter2-database-password"), "@@SECRET:db@@@@SECRET:db@@");
}

// Replacing each value in turn, longest first: what Scrub did before it became one pass. Where no
// value occurs inside another value's occurrence or a placeholder, the two must agree.
std::string ScrubEachInTurn(std::vector<std::pair<std::string, std::string>> secrets, std::string text) {
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  for (const auto& [name, value] : secrets) {
    std::string next;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(value, pos)) != std::string::npos; pos = hit + value.size()) {
      next.append(text, pos, hit - pos);
      next += Placeholder(name);
    }
    next.append(text, pos, std::string::npos);
    text.swap(next);
  }
  return text;
}

TEST_F(VaultTest, ScrubAgreesWithReplacingEachInTurn) {
  auto v = MustOpen("", key_);
  ASSERT_NE(v, nullptr);
  std::vector<std::pair<std::string, std::string>> secrets;
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i) {
    // Values begin with "Q", which no name, filler or placeholder holds, and end with "!": no value
    // can overlap another's occurrence except as its prefix, which longest-first handles alike.
    std::string value = "Q" + std::to_string(rng() % 1000) + (i % 3 ? "-x" : "") + "!";
    std::string name = "n" + std::to_string(i);
    ASSERT_TRUE(v->Add(name, value).has_value());
    secrets.erase(std::remove_if(secrets.begin(), secrets.end(), [&](auto& s) { return s.first == name; }),
                  secrets.end());
    secrets.emplace_back(name, value);
  }
  std::sort(secrets.begin(), secrets.end());  // the vault's order of names
  const char* filler[] = {"lorem ", "ipsum\n", "\xCE\xB1\xCE\xB2 ", "@@SECRET:n1@@", "Q12", "!", "-x"};
  Scrubber scrubber = v->NewScrubber();
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    int parts = static_cast<int>(rng() % 12);
    for (int k = 0; k < parts; ++k) {
      if (rng() % 2) {
        text += secrets[rng() % secrets.size()].second;
      } else {
        text += filler[rng() % (sizeof filler / sizeof *filler)];
      }
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(scrubber.Scrub(text), ScrubEachInTurn(secrets, text));
  }
}

TEST_F(VaultTest, ScrubUndoesResolve) {
  auto v = MustOpen("", key_);
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->Add("a", "alpha-secret-value").has_value());
  ASSERT_TRUE(v->Add("b", "beta").has_value());
  const std::string text = "x=@@SECRET:a@@&y=@@SECRET:b@@&z=@@SECRET:a@@&w=@@SECRET:unknown@@";
  Resolved r = v->Resolve(text);
  EXPECT_EQ(r.text, "x=alpha-secret-value&y=beta&z=alpha-secret-value&w=@@SECRET:unknown@@");
  EXPECT_EQ(v->Scrub(r.text), text);
}

TEST_F(VaultTest, ConcurrentChangesAllReachTheFile) {
  auto v = MustOpen();
  ASSERT_NE(v, nullptr);
  constexpr int kThreads = 6;
  constexpr int kPer = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        const std::string name = "s" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(v->Add(name, "v" + name).has_value());
        EXPECT_FALSE(v->Resolve("@@SECRET:" + name + "@@").used.empty());
        if (i % 2 == 1) {
          EXPECT_TRUE(v->Remove(name).has_value());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto reopened = MustOpen();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->List(), v->List());
  EXPECT_EQ(reopened->List().size(), static_cast<std::size_t>(kThreads * kPer / 2));
}

// Python's `cryptography` opens what we seal, and we open what it seals, with the name as
// additional data.
TEST_F(VaultTest, SealedValuesMatchAnIndependentAesGcm) {
  auto v = MustOpen();
  ASSERT_NE(v, nullptr);
  const std::string value = "pässwörd \x01 with bytes";
  ASSERT_TRUE(v->Add("svc", value).has_value());
  auto out = crypto::testing::RunPython(R"(
import json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(open(sys.argv[1]).read().strip())
store = json.load(open(sys.argv[2]))
e = store["svc"]
plain = AESGCM(key).decrypt(bytes.fromhex(e["nonce"]), bytes.fromhex(e["ciphertext"]), b"svc")
try:
    AESGCM(key).decrypt(bytes.fromhex(e["nonce"]), bytes.fromhex(e["ciphertext"]), b"other")
    print("moved entry opened")
except Exception:
    pass
nonce = bytes(range(12))
store["py"] = {"nonce": nonce.hex(),
               "ciphertext": AESGCM(key).encrypt(nonce, b"from python", b"py").hex()}
json.dump(store, open(sys.argv[2], "w"))
print(plain.hex())
)",
                                        {key_, store_});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, base::HexEncode(value));
  auto reopened = MustOpen();
  ASSERT_NE(reopened, nullptr);
  Resolved r = reopened->Resolve("@@SECRET:py@@|@@SECRET:svc@@");
  EXPECT_EQ(r.text, "from python|" + value);
}

TEST(PlaceholderTest, Form) {
  EXPECT_EQ(Placeholder("github"), "@@SECRET:github@@");
  EXPECT_EQ(Placeholder(""), "@@SECRET:@@");
}

}  // namespace
}  // namespace korvane::cloaking
