/*
 * Runs the `policy` subcommand through runPolicyCmd against real store directories inside a
 * temporary home. The fixture writes two valid policies and an invalid one, and its Policy()
 * helper runs one command with a private environment and captures the status and both streams. The
 * tests chain such commands, so the expected version numbers depend on the order of the calls
 * within a test. They compare messages literally and also look at the files in the store, which
 * ties them to its on-disk names.
 */
#include "cmd/quellor/policy_cmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "auditlog/testing_util.h"
#include "base/files.h"
#include "policystore/store.h"

namespace korvane::cmd {
namespace {

using auditlog::testing::Slurp;
using auditlog::testing::Spit;
using auditlog::testing::SplitLines;

// The closing line feed matters: kPolicyInvalid appends another rule straight after it.
const std::string kPolicyA = R"(version: "1.0"
id: cli-a
name: first
default_decision: allow
rules:
  - id: no-delete
    when:
      action_types: [tool_call]
      targets: [delete_repo]
    decision: deny
    reason: destructive
)";
// Without a final line feed, to show that `show` prints the text exactly as stored.
const std::string kPolicyB = "version: \"1.0\"\nid: cli-b\nname: second\ndefault_decision: deny";
// The appended text is indented to continue the `rules` list, so only the decision "maybe" is
// wrong. The id is still cli-a, which is why the expected error names that policy. kPolicyA has to
// be defined above, since these strings are initialized in order.
const std::string kPolicyInvalid = kPolicyA + R"(  - id: undecided
    when:
      targets: [read_file]
    decision: maybe
)";

// Repeats the note that `apply` prints, byte for byte; a change to the wording has to be made in
// both places.
const std::string kNote =
    "NOTE: an already-running daemon does not pick this up live \xE2\x80\x94 restart it to enforce "
    "this version.\n";

class PolicyCmdTest : public ::testing::Test {
 protected:
  // KORVANE_HOME makes the default store resolve to store_, so commands without -policy-store work
  // there. The directory itself is not created here, and each test starts with no store.
  void SetUp() override {
    vars_["KORVANE_HOME"] = home_.path();
    store_ = home_.Join("policy-store");
    a_ = home_.Join("a.yaml");
    b_ = home_.Join("b.yaml");
    invalid_ = home_.Join("invalid.yaml");
    Spit(a_, kPolicyA);
    Spit(b_, kPolicyB);
    Spit(invalid_, kPolicyInvalid);
  }

  struct Ran {
    base::Status status;
    std::string out, err;
    // A run that unexpectedly succeeds yields "<success>", so a comparison with an error text
    // fails readably instead of asking a successful status for its error.
    std::string Error() const { return status ? "<success>" : status.error().message(); }
  };
  Ran Policy(const std::vector<std::string>& args) {
    std::map<std::string, std::string> vars = vars_;
    // Names missing from the map answer nullopt instead of falling back to the process
    // environment, so a KORVANE_POLICY_STORE set on the developer's machine cannot redirect a
    // test. The lambda owns its copy of the map.
    Environ environ = [vars](std::string_view key) -> std::optional<std::string> {
      auto it = vars.find(std::string(key));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    std::ostringstream out, err;
    Ran r;
    r.status = runPolicyCmd(args, environ, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  std::string Applied(const std::string& file, int version, const std::string& id,
                      const std::string& dir) {
    return "applied " + file + " -> policy store v" + std::to_string(version) + " (policy \"" + id +
           "\") at " + dir + "\n" + kNote;
  }
  // The history lines without their times, which `history` prints to the second.
  static std::vector<std::string> Untimed(const std::string& out) {
    // The first group gives back one space to match the separator: "v1", three spaces of padding
    // and the separator become "v1", the same padding and " <time> ". The five spaces after Z are
    // four of padding, from 20 characters to 24, and one separator.
    static const std::regex kTime(R"(^(v\d+ *) \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ     (author=.*)$)");
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(out)) {
      std::smatch m;
      // A line of another shape is kept and marked, so it breaks the comparison instead of
      // vanishing from it.
      lines.push_back(std::regex_match(line, m, kTime) ? m[1].str() + " <time> " + m[2].str()
                                                       : "<unexpected> " + line);
    }
    return lines;
  }

  auditlog::testing::TempDir home_;
  std::map<std::string, std::string> vars_;
  std::string store_, a_, b_, invalid_;
};

TEST_F(PolicyCmdTest, ApplyOnAnEmptyStoreSeedsAndCommits) {
  Ran r = Policy({"apply", a_});
  ASSERT_TRUE(r.status) << r.Error();
  // Version 2, not 1: the file was first stored as the seed and then committed.
  EXPECT_EQ(r.out, Applied(a_, 2, "cli-a", store_));
  EXPECT_EQ(r.err, "");

  // The reason before the file and after it; the flag with two dashes.
  r = Policy({"apply", "-reason", "tighten before", b_});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, Applied(b_, 3, "cli-b", store_));
  r = Policy({"apply", a_, "--reason=back to a"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, Applied(a_, 4, "cli-a", store_));

  r = Policy({"history"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(Untimed(r.out), (std::vector<std::string>{
                                "v1    <time> author=system       parent=0    seed from boot policy",
                                "v2    <time> author=cli          parent=1    applied via `quellor policy apply`",
                                "v3    <time> author=cli          parent=2    tighten before",
                                "v4    <time> author=cli          parent=3    back to a",
                            }))
      << r.out;

  r = Policy({"apply", b_});
  ASSERT_TRUE(r.status) << r.Error();
  r = Policy({"show"});
  ASSERT_TRUE(r.status) << r.Error();
  // Four applies after the seed make version 5. Nothing follows kPolicyB, which has no final line
  // feed.
  EXPECT_EQ(r.out, "policy store: " + store_ +
                       "\n"
                       "version:      v5\n"
                       "policy id:    cli-b\n"
                       "---\n" +
                       kPolicyB);
}

TEST_F(PolicyCmdTest, RefusalsLeaveTheHistoryAsItWas) {
  // On an empty store the seeding refuses the file; the directory exists, no version does.
  Ran r = Policy({"apply", invalid_});
  // rfind with position 0 can only match at the start, so a result of 0 means that the error
  // begins with this text. The rest of the message is left open.
  EXPECT_EQ(r.Error().rfind("open policy store " + store_ + ": policystore: seed policy invalid: ", 0),
            0u)
      << r.Error();
  EXPECT_TRUE(std::filesystem::is_directory(store_));
  EXPECT_FALSE(policystore::Exists(store_));

  // From here the store holds versions 1 and 2, so the invalid file in the cases below is refused
  // by the commit and no longer by the seeding.
  ASSERT_TRUE(Policy({"apply", a_}).status);
  const std::string history = Slurp(store_ + "/history.jsonl");
  struct Case {
    std::vector<std::string> args;
    std::string error_prefix;
  };
  const std::string kUsage = "usage: quellor policy apply [-policy-store DIR] [-reason TEXT] <file>";
  // The entry for the missing file stops after "open " and leaves the system's own wording
  // unchecked. The two-file entries cover both files before the flags and one on each side of
  // them.
  const std::vector<Case> cases = {
      {{"apply", invalid_},
       "rejected (store unchanged): policystore: rejected invalid policy: policy cli-a: rule "
       "undecided invalid decision \"maybe\""},
      {{"apply", a_, b_}, kUsage},
      {{"apply", a_, "-reason", "r", b_}, kUsage},
      {{"apply"}, kUsage},
      {{"apply", "-reason", "r"}, kUsage},
      {{"apply", home_.Join("missing.yaml")}, "read " + home_.Join("missing.yaml") + ": open "},
      {{"apply", "-nope", a_}, "flag provided but not defined: -nope"},
      {{}, "usage: quellor policy apply <file> | show | history  [-policy-store DIR] ..."},
      {{"rollback"}, "unknown policy subcommand \"rollback\" (want apply | show | history)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    r = Policy(c.args);
    EXPECT_EQ(r.Error().rfind(c.error_prefix, 0), 0u) << r.Error();
    // A refused command must print nothing on `out`, since a script could take any output there
    // for success.
    EXPECT_EQ(r.out, "");
  }
  // The whole file is compared, so an added line and a rewritten one would both be noticed.
  EXPECT_EQ(Slurp(store_ + "/history.jsonl"), history);
  // The seed and the one good apply used v00001 and v00002, so v00003 is the file a refused policy
  // would have left behind.
  EXPECT_FALSE(std::filesystem::exists(store_ + "/v00003.yaml"));
}

TEST_F(PolicyCmdTest, ShowAndHistoryNeedAStoreAndCreateNothing) {
  // Two levels deep on purpose: the check on "nowhere" below also catches a command that creates
  // just the parent directory.
  const std::string dir = home_.Join("nowhere/store");
  vars_["KORVANE_POLICY_STORE"] = dir;
  for (const std::string word : {"show", "history"}) {
    SCOPED_TRACE(word);
    Ran r = Policy({word});
    EXPECT_EQ(r.Error(), "no policy store at " + dir +
                             " yet (start the daemon once to seed it, or run `quellor policy apply "
                             "<file>` to create one)");
    EXPECT_FALSE(std::filesystem::exists(home_.Join("nowhere")));
    // store_ does not exist yet, but the error is about the extra words, which shows that
    // arguments are checked before the directory.
    r = Policy({word, "-policy-store", store_, "extra", "words"});
    EXPECT_EQ(r.Error(), "unexpected arguments: extra words");
    r = Policy({word, "-reason", "x"});
    EXPECT_EQ(r.Error(), "flag provided but not defined: -reason");
    // The default shown is the directory from the variable, not the one under the home.
    EXPECT_EQ(r.err.rfind("flag provided but not defined: -reason\nUsage of policy " + word +
                              ":\n  -policy-store string\n    \tversioned policy store directory "
                              "(MUST match the running daemon's -policy-store) (default \"" +
                              dir + "\")\n",
                          0),
              0u)
        << r.err;
  }
  // Naming store_ by flag in the failing runs above must not have created it either.
  EXPECT_FALSE(std::filesystem::exists(store_));

  // The variable names the store for apply too, and a flag overrides it.
  ASSERT_TRUE(Policy({"apply", a_}).status);
  EXPECT_TRUE(policystore::Exists(dir));
  Ran r = Policy({"apply", "-policy-store", store_, b_});
  ASSERT_TRUE(r.status) << r.Error();
  // store_ is seeded and committed to by this one apply, hence version 2. A 3 would mean that the
  // flag was ignored and the variable's store used.
  EXPECT_EQ(r.out, Applied(b_, 2, "cli-b", store_));
}

TEST_F(PolicyCmdTest, ApplyHelpShowsTheFlags) {
  // No file is given, yet the usage error does not appear: parsing ends the command before the
  // files are counted. Help counts as a failed status, with its text on `err`.
  Ran r = Policy({"apply", "-h"});
  EXPECT_EQ(r.Error(), "flag: help requested");
  EXPECT_EQ(r.err, "Usage of policy apply:\n"
                   "  -policy-store string\n"
                   "    \tversioned policy store directory (MUST match the running daemon's "
                   "-policy-store, or the daemon never sees this) (default \"" +
                       store_ +
                       "\")\n"
                       "  -reason string\n"
                       "    \treason recorded in the store's audit history (default: a generic "
                       "CLI-apply note)\n");
}

// A daemon holds the store open while `policy apply` commits: the daemon's next commit is
// numbered after the CLI's, and no version file or history line is lost or overwritten.
TEST_F(PolicyCmdTest, ApplyBesideAnOpenStoreNumbersAfterEveryWriter) {
  // Stays open until the test ends, so every CLI command below works on a directory that another
  // Store object is also using.
  auto daemon = policystore::Store::Open(store_, kPolicyA, {});
  ASSERT_TRUE(daemon) << daemon.error().message();
  policystore::Store& s = *daemon->store;
  ASSERT_EQ(s.CurrentVersion(), 1);

  Ran r = Policy({"apply", b_});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, Applied(b_, 2, "cli-b", store_));
  // This object last saw version 1. Only by reading the CLI's commit first can it arrive at
  // version 3 with parent 2; numbering from its own memory would give a second version 2.
  auto committed = s.Commit(kPolicyA, "sighup", "policy file reload");
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(committed->version, 3);
  EXPECT_EQ(committed->parent, 2);
  r = Policy({"apply", b_, "-reason", "after the daemon"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, Applied(b_, 4, "cli-b", store_));

  r = Policy({"history"});
  EXPECT_EQ(Untimed(r.out), (std::vector<std::string>{
                                "v1    <time> author=system       parent=0    seed from boot policy",
                                "v2    <time> author=cli          parent=1    applied via `quellor policy apply`",
                                "v3    <time> author=sighup       parent=2    policy file reload",
                                "v4    <time> author=cli          parent=3    after the daemon",
                            }))
      << r.out;
  // Each version file must still hold its own writer's text, which shows that neither side
  // overwrote the other.
  EXPECT_EQ(Slurp(store_ + "/v00002.yaml"), kPolicyB);
  EXPECT_EQ(Slurp(store_ + "/v00003.yaml"), kPolicyA);
  // One line for each version: the seed, two CLI applies and one commit by the open store.
  EXPECT_EQ(SplitLines(Slurp(store_ + "/history.jsonl")).size(), 4u);
}

}  // namespace
}  // namespace korvane::cmd
