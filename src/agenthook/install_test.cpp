/*
 * Runs the installers on real files in a throwaway directory and compares the exact bytes,
 * permission bits and directory listings they leave, then passes quoted words through a real
 * shell. A typical test seeds a file with Write, calls an installer, reduces its result to a word
 * through Outcome, and inspects the disk with Read, Mode and List. The expected texts are complete
 * files, so a change in key order, indentation or number formatting fails here even when the JSON
 * still means the same.
 */
#include "agenthook/install.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"

namespace korvane::agenthook {
namespace {

// Holds only characters that quoteShellArg leaves bare, so the same text appears unquoted in the
// `args` form and in a command line. The installers only write it as text, so nothing has to exist
// at this path.
constexpr const char* kExe = "/opt/korvane/bin/quellor";

// Outcome names what an installer did: "wrote", "unchanged", or its error.
std::string Outcome(const base::Result<bool>& r) {
  // Keeping the message in the returned text means a failed ASSERT_EQ prints why the installer
  // refused.
  if (!r) return "error: " + r.error().message();
  return *r ? "wrote" : "unchanged";
}

// GoogleTest builds a new fixture object for each test, so every test starts in its own empty home
// directory and none depends on the order in which they run.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/agenthook-install-XXXXXX";
    // A fatal failure here keeps the test body from running; with home_ still empty, Path would
    // otherwise yield names directly under the root directory.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + home_ + "'").c_str()); }

  std::string Path(const std::string& rel) const { return home_ + "/" + rel; }
  // Any read failure gives the same marker, so a comparison with expected content fails visibly
  // instead of dereferencing an error.
  static std::string Read(const std::string& path) {
    auto r = base::ReadFile(path);
    return r ? *r : "<missing>";
  }
  // Seeds files with 0644, unlike the 0600 the installers write, so a later mode check can tell a
  // replaced file from an untouched one. `path` must contain a slash, which Path guarantees. A
  // failed ASSERT leaves only this helper, not the calling test.
  static void Write(const std::string& path, const std::string& content) {
    ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/')), 0700));
    ASSERT_TRUE(base::WriteFileMode(path, content, 0644));
  }
  // Returns 0 when stat fails, which equals none of the expected modes. The mask drops the file
  // type bits and keeps the permission and set-id bits.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // Dot files are included, so a leftover ".korvane-settings-*.tmp" shows up. The names are sorted
  // because readdir promises no order.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string home_;
};

// The file after both Claude installers have run: keys sorted at every level ("hooks" before
// "matcher", "args" before "command" before "type") and one newline at the end, added by
// encodeDocument.
constexpr std::string_view kClaudeFresh = R"({
  "hooks": {
    "PreToolUse": [
      {
        "hooks": [
          {
            "args": [
              "hook",
              "--agent",
              "claude"
            ],
            "command": "/opt/korvane/bin/quellor",
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "SessionStart": [
      {
        "hooks": [
          {
            "args": [
              "dashboard",
              "--if-running"
            ],
            "command": "/opt/korvane/bin/quellor",
            "type": "command"
          }
        ],
        "matcher": "startup"
      }
    ]
  }
}
)";

TEST_F(InstallTest, FreshClaudeInstallCreatesPrivateDirectoryAndFile) {
  const std::string path = Path(".claude/settings.json");
  ASSERT_EQ(Outcome(InstallClaude(path, kExe)), "wrote");
  // The file exists by now, so this call goes through the backup step that the first one skipped;
  // the listing below shows that the backup was removed again.
  ASSERT_EQ(Outcome(InstallClaudeSessionStart(path, kExe)), "wrote");
  EXPECT_EQ(Read(path), kClaudeFresh);
  EXPECT_EQ(Mode(Path(".claude")), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(List(Path(".claude")), std::vector<std::string>{"settings.json"});

  // A second run finds both entries and writes nothing.
  ASSERT_EQ(Outcome(InstallClaude(path, kExe)), "unchanged");
  ASSERT_EQ(Outcome(InstallClaudeSessionStart(path, kExe)), "unchanged");
  EXPECT_EQ(Read(path), kClaudeFresh);
}

TEST_F(InstallTest, CodexSecondExecutableIsAppended) {
  const std::string path = Path(".codex/hooks.json");
  ASSERT_EQ(Outcome(InstallCodex(path, kExe)), "wrote");
  const std::string once = Read(path);
  ASSERT_EQ(Outcome(InstallCodex(path, kExe)), "unchanged");
  EXPECT_EQ(Read(path), once);
  // Entries are compared as whole values, so another executable path makes a different entry: it
  // is added after the first and does not replace it.
  ASSERT_EQ(Outcome(InstallCodex(path, "/usr/local/bin/quellor")), "wrote");
  // Codex runs `command` through the shell and ignores `args`: the command line is the entry.
  EXPECT_EQ(Read(path), R"({
  "hooks": {
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "/opt/korvane/bin/quellor hook --agent codex",
            "type": "command"
          }
        ],
        "matcher": "*"
      },
      {
        "hooks": [
          {
            "command": "/usr/local/bin/quellor hook --agent codex",
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ]
  }
}
)");
  EXPECT_EQ(Mode(Path(".codex")), 0700u);
}

TEST_F(InstallTest, OtherSettingsAreKeptSortedInTheirDoubleForm) {
  const std::string path = Path(".claude/settings.json");
  // An entry like ours but with a time-out is a different entry; keys written in any order and
  // repeated keys compare as the decoded document does.
  Write(path, R"j({"model":"opus","permissions":{"deny":[],"allow":["Bash(ls)"]},"env":{},"z":1.0,
"big":12345678901234567890,"tiny":0.0000001,"huge":1e21,"html":"<a&b>","dup":1,"dup":2,
"hooks":{"PostToolUse":[{"matcher":"Edit","hooks":[{"type":"command","command":"fmt","timeout":30}]}],
"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"/opt/korvane/bin/quellor",
"args":["hook","--agent","claude"],"timeout":5}]}]}})j");
  // The seeded entry carries "timeout": 5 and so is not equal to ours, which is why a second entry
  // follows it.
  ASSERT_EQ(Outcome(InstallClaude(path, kExe)), "wrote");
  const std::string expected = R"j({
  "big": 12345678901234567000,
  "dup": 2,
  "env": {},
  "hooks": {
    "PostToolUse": [
      {
        "hooks": [
          {
            "command": "fmt",
            "timeout": 30,
            "type": "command"
          }
        ],
        "matcher": "Edit"
      }
    ],
    "PreToolUse": [
      {
        "hooks": [
          {
            "args": [
              "hook",
              "--agent",
              "claude"
            ],
            "command": "/opt/korvane/bin/quellor",
            "timeout": 5,
            "type": "command"
          }
        ],
        "matcher": "*"
      },
      {
        "hooks": [
          {
            "args": [
              "hook",
              "--agent",
              "claude"
            ],
            "command": "/opt/korvane/bin/quellor",
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ]
  },
  "html": "\u003ca\u0026b\u003e",
  "huge": 1e+21,
  "model": "opus",
  "permissions": {
    "allow": [
      "Bash(ls)"
    ],
    "deny": []
  },
  "tiny": 1e-7,
  "z": 1
}
)j";
  EXPECT_EQ(Read(path), expected);
  // The file was seeded with 0644; the rename brings in the temporary file together with its own
  // mode.
  EXPECT_EQ(Mode(path), 0600u);

  // The same entry with its keys in another order is found.
  Write(path, R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"/opt/korvane/bin/quellor","type":"command",
"args":["hook","--agent","claude"]}],"matcher":"*"}]},"keep":"as is"})");
  // This text is compact and unsorted, so comparing it afterwards proves that a match skips the
  // write altogether and does not merely re-encode the same values.
  const std::string before = Read(path);
  ASSERT_EQ(Outcome(InstallClaude(path, kExe)), "unchanged");
  EXPECT_EQ(Read(path), before);
}

TEST_F(InstallTest, RefusalsLeaveTheFileByteForByte) {
  struct Case {
    std::string content;
    bool cursor;
    std::string error;  // exact, or a prefix when it ends in "..."
  };
  // A key holding null counts as present and is refused, whereas a missing key would be created.
  // Likewise an empty file is a parse error, while a missing file reads as an empty object. 1e400
  // is refused because it does not fit in a double.
  const std::vector<Case> cases = {
      {R"({"hooks":[]})", false, R"(Claude settings "hooks" must be a JSON object (left unchanged))"},
      {R"({"hooks":null})", false, R"(Claude settings "hooks" must be a JSON object (left unchanged))"},
      {R"({"hooks":{"PreToolUse":{}}})", false,
       R"(Claude settings hook "PreToolUse" must be a JSON array (left unchanged))"},
      {R"({"hooks":{"PreToolUse":null}})", false,
       R"(Claude settings hook "PreToolUse" must be a JSON array (left unchanged))"},
      {R"({"hooks":)", false, "parse existing Claude settings (left unchanged): ..."},
      {"", false, "parse existing Claude settings (left unchanged): ..."},
      {"[1]", false,
       "parse existing Claude settings (left unchanged): json: cannot unmarshal array into value of type object"},
      {"null", false,
       "parse existing Claude settings (left unchanged): json: cannot unmarshal null into value of type object"},
      {R"({"n":1e400})", false, "parse existing Claude settings (left unchanged): ..."},
      {R"({"hooks":[]})", true, R"(cursor hooks "hooks" must be a JSON object (left unchanged))"},
      {R"({"hooks":{"beforeShellExecution":"x"}})", true,
       R"(cursor hook "beforeShellExecution" must be a JSON array (left unchanged))"},
      {"null", true,
       "parse existing Cursor hooks (left unchanged): json: cannot unmarshal null into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string dir = c.cursor ? Path(".cursor") : Path(".claude");
    const std::string path = dir + (c.cursor ? "/hooks.json" : "/settings.json");
    Write(path, c.content);
    base::Result<bool> r = c.cursor ? InstallCursor(path, kExe) : InstallClaude(path, kExe);
    ASSERT_FALSE(r);
    if (c.error.ends_with("...")) {
      // Drops the three dots and compares the rest as a prefix, so the parser's own wording is not
      // pinned down.
      EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(Read(path), c.content);
    // A single name means that neither a temporary file nor a backup was left behind.
    EXPECT_EQ(List(dir).size(), 1u);
  }

  // A settings path that cannot be read as a file.
  ASSERT_TRUE(base::MkdirAll(Path(".codex/hooks.json"), 0700));
  // A directory stands at the path, so the failure is not "does not exist" and must not be
  // mistaken for a fresh install.
  base::Result<bool> r = InstallCodex(Path(".codex/hooks.json"), kExe);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("read Codex hooks: ")) << r.error().message();
}

TEST_F(InstallTest, ExistingBackupBlocksTheWrite) {
  const std::string path = Path(".claude/settings.json");
  Write(path, R"({"model":"opus"})");
  Write(path + ".korvane-backup", "left by an interrupted write");
  base::Result<bool> r = InstallClaude(path, kExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to overwrite existing safety backup " + path + ".korvane-backup");
  EXPECT_EQ(Read(path), R"({"model":"opus"})");
  EXPECT_EQ(Read(path + ".korvane-backup"), "left by an interrupted write");
  // The refusal comes after the temporary file has been created, so this listing also checks that
  // the guard in writeJSONAtomically unlinks it.
  EXPECT_EQ(List(Path(".claude")), (std::vector<std::string>{"settings.json", "settings.json.korvane-backup"}));
}

TEST_F(InstallTest, CursorVersionRule) {
  const std::string path = Path(".cursor/hooks.json");
  ASSERT_EQ(Outcome(InstallCursor(path, kExe)), "wrote");
  EXPECT_EQ(Read(path), R"({
  "hooks": {
    "beforeShellExecution": [
      {
        "command": "/opt/korvane/bin/quellor hook --agent cursor"
      }
    ]
  },
  "version": 1
}
)");
  ASSERT_EQ(Outcome(InstallCursor(path, kExe)), "unchanged");

  // Each value is raw JSON text spliced into the file. "version" is added only when the key is
  // absent, so a null stays as it is.
  for (const std::string version : {"2", R"("x")", "null"}) {
    SCOPED_TRACE(version);
    // Overwrites the result of the previous round, so there is no entry to match and each round
    // writes.
    Write(path, R"({"version":)" + version + "}");
    ASSERT_EQ(Outcome(InstallCursor(path, "/opt/My Tools/quellor")), "wrote");
    // Two layers of quoting meet here: the blank in the path makes quoteShellArg add double
    // quotes, and JSON then escapes them as \".
    EXPECT_EQ(Read(path), R"({
  "hooks": {
    "beforeShellExecution": [
      {
        "command": "\"/opt/My Tools/quellor\" hook --agent cursor"
      }
    ]
  },
  "version": )" + version + R"(
}
)");
  }
}

// RunShell runs `printf '[%s]' WORD` with the quoted word through /bin/sh and returns its output.
std::string RunShell(const std::string& quoted) {
  // The brackets make word boundaries visible: printf repeats its format for extra arguments, so a
  // word wrongly split into a and b would print "[a][b]" instead of "[a b]".
  const std::string script = "printf '[%s]' " + quoted;
  // popen's shell strips the outer quoting and hands the script to the inner /bin/sh as one
  // argument; only that inner shell interprets `quoted`.
  std::string cmd = "/bin/sh -c " + quoteShellArg(script);
  // The outer level uses the same quoting; what matters is what the inner shell receives.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(QuoteShellArgTest, QuotesAsTheShellReadsIt) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"/usr/local/bin/quellor", "/usr/local/bin/quellor"},
      {"--agent", "--agent"},
      {"/home/jürgen/bin/quellor", "/home/jürgen/bin/quellor"},
      {"/opt/My Tools/quellor", R"("/opt/My Tools/quellor")"},
      {"/opt/a\tb/quellor", "\"/opt/a\tb/quellor\""},
      {R"(/opt/say "hi"/quellor)", R"("/opt/say \"hi\"/quellor")"},
      {"/opt/it's/quellor", R"("/opt/it's/quellor")"},
      {"/opt/R&D/quellor", R"("/opt/R&D/quellor")"},
      {"/opt/a;b|c/quellor", R"("/opt/a;b|c/quellor")"},
      {"/opt/$HOME/quellor", "'/opt/$HOME/quellor'"},
      {"/opt/`id`/quellor", "'/opt/`id`/quellor'"},
      {R"(C:\Program Files\Korvane\quellor.exe)", R"('C:\Program Files\Korvane\quellor.exe')"},
      {"/opt/it's $(id)", R"('/opt/it'\''s $(id)')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(quoteShellArg(c.word), c.quoted);
    if (!c.word.empty()) EXPECT_EQ(RunShell(c.quoted), "[" + c.word + "]");
  }
  // For these words only what the shell receives matters, not which quoting was chosen. Left bare,
  // #x would start a comment and printf would print "[]".
  for (const std::string word : {"*", "~", "#x", "a\nb", "\\", "'", "\"", "$", "!x", "a{b,c}", "x=$y"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(RunShell(quoteShellArg(word)), "[" + word + "]");
  }
  // Words are quoted one by one, so only the path with a blank gains quotes and the plain
  // arguments stay bare.
  EXPECT_EQ(cursorCommandLine("/opt/My Tools/quellor", {"hook", "--agent", "cursor"}),
            R"("/opt/My Tools/quellor" hook --agent cursor)");
  EXPECT_EQ(cursorCommandLine(kExe, {"hook", "--agent", "cursor"}), "/opt/korvane/bin/quellor hook --agent cursor");
}

}  // namespace
}  // namespace korvane::agenthook
