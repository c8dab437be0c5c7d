// The persisted connector registry over a real directory: the key file, the JSON files, the
// attestation files, restarts, and what a failing write or a crash leaves behind. The tests run
// as root, so a write is made to fail with a directory standing where the file must go.
#include "connectors/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "attestation/attestation.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/ed25519.h"

namespace korvane::connectors {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for as long as the object lives and removes it with all its contents at
// the end. A copy would remove the same directory again, so keep one owner; Env holds it by value.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string of its own and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "korvane-registry-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A failed read becomes the text "<missing>", so a comparison with the expected content fails
// visibly instead of stopping the test.
std::string Read(const std::string& path) {
  base::Result<std::string> s = base::ReadFile(path);
  return s ? *s : "<missing>";
}
// Writes straight to the final path, with none of the registry's temporary file and rename. The
// stream is a temporary that closes at the end of the statement, so a registry opened next sees
// all the bytes. The parent directory must already exist.
void Write(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file-type bits and keeps the permissions with setuid, setgid and sticky, so
  // a comparison with 0600 is exact.
  return st.st_mode & 07777;
}

// A fixed clock the test moves, and a logger whose lines it reads.
struct Env {
  // Must stay before `dir`, whose initialiser reads the path; members are initialised in the order
  // they are declared.
  TempDir tmp;
  // Neither of the two nested levels exists yet, so a first open has to create the parents as well
  // as the registry directory.
  std::string dir = tmp.path() + "/policy-store/connectors";
  // The quarter second is deliberate input: it has to survive signing, the JSON file and a
  // restart, and it shows up as "12:00:00.25Z" in the detail test.
  base::Time now = base::Time::FromUnix(1765800000, 250000000);
  base::Logger logger;
  std::vector<std::string> lines;
  Env() {
    // The sink keeps a pointer to this Env, as the clock in Open() does, so an Env must not be
    // copied or moved and must outlive the registries it opened.
    logger.SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  base::Result<std::shared_ptr<Registry>> Open() {
    // The clock reads `now` on each call, so moving env.now also moves time for a registry that is
    // already open.
    return NewRegistry(dir, [this] { return now; }, &logger);
  }
  std::shared_ptr<Registry> MustOpen() {
    base::Result<std::shared_ptr<Registry>> r = Open();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A failed open therefore yields null to the caller.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }
  std::string Path(std::string_view name) const { return dir + "/" + std::string(name); }
  std::string Logged() const { return base::Join(lines, ""); }
};

// Leaves the id empty, so AddConnector has to derive it from the name: "CRM" is stored under
// "crm".
Connector Custom(std::string name, std::string target) {
  Connector c;
  c.name = std::move(name);
  c.target = std::move(target);
  return c;
}

// The decorated view of one connector.
Connector Shown(Registry& r, const std::string& id) {
  // Builds the list as catalog entries followed by custom ones and decorates it anew on each call,
  // so the result reflects the registry and the clock at that moment. An unknown id fails the test
  // and gives an empty connector.
  std::vector<Connector> list = Catalog();
  for (Connector c : r.CustomConnectors()) list.push_back(c);
  r.Decorate(list);
  for (const Connector& c : list) {
    if (c.id == id) return c;
  }
  ADD_FAILURE() << "no connector " << id;
  return {};
}

TEST(RegistryKeyTest, KeyFileTable) {
  // Thirty-two bytes of 0xab encode to "ab" repeated 32 times, which is the 64 characters a key
  // file must hold. The table rows bend this one text; the "zz" row keeps the length at 64, so the
  // length alone cannot refuse it.
  const std::string seed_hex = base::HexEncode(std::string(32, '\xab'));
  const std::string pub_hex = crypto::HexEncode(
      crypto::Ed25519PrivateKey::FromSeed(std::string(32, '\xab'))->PublicKey());
  struct Case {
    const char* name;
    std::string content;
    bool opens;
  } cases[] = {
      {"lower-case hex", seed_hex, true},
      {"upper-case hex", base::ToUpperASCII(seed_hex), true},
      {"trailing newline", seed_hex + "\n", false},
      {"leading blank", " " + seed_hex, false},
      {"31 bytes", seed_hex.substr(0, 62), false},
      {"33 bytes", seed_hex + "ab", false},
      {"not hex", "zz" + seed_hex.substr(2), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_TRUE(base::MkdirAll(env.dir, 0700));
    // The file is in place before the first open, so the registry has to load it instead of making
    // a key. Upper-case digits decode to the same seed and so must give the same public key.
    Write(env.Path("attestation-key"), c.content);
    base::Result<std::shared_ptr<Registry>> r = env.Open();
    EXPECT_EQ(r.has_value(), c.opens);
    if (r) {
      EXPECT_EQ((*r)->PublicKeyHex(), pub_hex);
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
    // Never rewritten, whether it was used or refused.
    EXPECT_EQ(Read(env.Path("attestation-key")), c.content);
  }
}

TEST(RegistryKeyTest, NewKeyFileAndItsLoss) {
  Env env;
  std::shared_ptr<Registry> r = env.MustOpen();
  ASSERT_NE(r, nullptr);
  const std::string key = Read(env.Path("attestation-key"));
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key, base::ToLowerASCII(key));
  EXPECT_TRUE(base::HexDecode(key).has_value());
  EXPECT_EQ(Mode(env.Path("attestation-key")), 0600u);
  EXPECT_EQ(Mode(env.dir), 0700u);
  EXPECT_EQ(Mode(env.Path("attestations")), 0700u);
  const std::string pub = r->PublicKeyHex();

  ASSERT_TRUE(r->Attest("gmail", "alice", base::kHour).value().has_value());
  ASSERT_TRUE(r->Attest("web", "alice", base::kHour).value().has_value());
  // Releases the registry so that the next one has nothing but the files to work from.
  r.reset();
  r = env.MustOpen();
  EXPECT_EQ(r->PublicKeyHex(), pub);
  EXPECT_EQ(Shown(*r, "gmail").attest_status, "verified");

  // A missing key file is not an error: a new key is made. The stored attestations still load but
  // were signed by the old key, so they show as "invalid-signature" and not as "unverified".
  fs::remove(env.Path("attestation-key"));
  r = env.MustOpen();
  EXPECT_NE(r->PublicKeyHex(), pub);
  for (const char* id : {"gmail", "web"}) {
    Connector c = Shown(*r, id);
    EXPECT_EQ(c.attest_status, "invalid-signature") << id;
    EXPECT_FALSE(c.verified);
  }
}

TEST(RegistryKeyTest, UnreadableKeyFileStopsTheStart) {
  Env env;
  // A directory in the key's place exists but cannot be read as a key. The open must fail here;
  // treating it like a missing key would replace the identity that earlier attestations depend on.
  ASSERT_TRUE(base::MkdirAll(env.Path("attestation-key"), 0700));
  EXPECT_FALSE(env.Open().has_value());
  EXPECT_TRUE(fs::is_directory(env.Path("attestation-key")));
  // The attestations directory cannot be made where a file stands.
  Env blocked;
  ASSERT_TRUE(base::MkdirAll(blocked.dir, 0700));
  Write(blocked.Path("attestations"), "x");
  EXPECT_FALSE(blocked.Open().has_value());
}

TEST(RegistryTest, InMemoryRegistryWritesNothing) {
  TempDir tmp;
  base::Result<std::shared_ptr<Registry>> a = NewRegistry("");
  base::Result<std::shared_ptr<Registry>> b = NewRegistry("");
  ASSERT_TRUE(a && b);
  // Each registry in memory makes its own key, so an attestation from one does not verify under
  // the other.
  EXPECT_NE((*a)->PublicKeyHex(), (*b)->PublicKeyHex());
  ASSERT_TRUE((*a)->AddConnector(Custom("CRM", "crm")).has_value());
  ASSERT_TRUE((*a)->Attest("crm", "bob", base::kHour).value().has_value());
  EXPECT_EQ(Shown(**a, "crm").attest_status, "verified");
  EXPECT_TRUE((*a)->Revoke("crm").value());
  EXPECT_TRUE((*a)->RemoveConnector("crm").value());
}

// In the first row the outer blanks are trimmed, the blank and the run " (" each become one
// hyphen, and the closing ")" has nothing after it and adds none, which gives "my-crm-prod".
TEST(SlugifyTest, Table) {
  // Some literals are split in two because a hex escape takes every hex digit that follows: "\x9C"
  // joined to "ber" would swallow the "b" and the "e".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  My CRM (prod)  ", "my-crm-prod"},
      {"\xC3\x9C" "ber Tool", "ber-tool"},  // the non-ASCII letter is dropped, starts no hyphen
      {"A--B", "a-b"},
      {"!!!", ""},
      {"", ""},
      {"\xC2\xA0\xE3\x80\x80Web\xE2\x80\x83" "App\xE2\x80\x82", "web-app"},  // Unicode blanks
      {"\xE2\x84\xAA" "ey", "key"},  // the Kelvin sign lower-cases to an ASCII k
      {"Caf\xC3\xA9 au lait", "caf-au-lait"},
      {"__x__y__", "x-y"},
      {"R2-D2 / C-3PO", "r2-d2-c-3po"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(slugify(c.in), c.want) << c.in;
}

// The first row has a blank name and an empty target and must report the name, which fixes the
// order of those two checks. The last row's message has two blanks because it quotes the name "crm
// " untrimmed.
TEST(RegistryTest, AddConnectorChecksInOrder) {
  Env env;
  std::shared_ptr<Registry> r = env.MustOpen();
  struct Case {
    Connector c;
    std::string error;  // empty: accepted
  } cases[] = {
      {Custom(" \t", ""), "connector name is required"},
      {Custom("CRM", "  "), "connector target (the tool/endpoint the agent calls) is required"},
      {Custom("!!!", "x"), "connector name has no usable letters or digits"},
      {Custom("Gmail", "x"), "a built-in connector already uses id gmail"},
      {Custom("Production DB", "x"), "a built-in connector already uses id production-db"},
      {Custom("Web browsing", "web2"), ""},
      {Custom("CRM", "crm-api"), ""},
      {Custom("crm ", "other"), "a connector named crm  already exists"},
  };
  // The rows share one registry, so their order matters: "crm " is refused because the row before
  // it stored "CRM" under the same id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c.name);
    base::Result<Connector> got = r->AddConnector(c.c);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  Connector with_id = Custom("X", "x");
  // A given id bypasses slugify and so reaches the validity check as it is; a slug could not hold
  // a slash or dots.
  with_id.id = "../x";
  EXPECT_TRUE(base::Is(r->AddConnector(with_id).error(), ErrInvalidID));

  std::vector<Connector> custom = r->CustomConnectors();
  ASSERT_EQ(custom.size(), 2u);
  // The order is by id and not by time of adding: "web-browsing" was stored first and comes
  // second.
  EXPECT_EQ(custom[0].id, "crm");
  EXPECT_EQ(custom[1].id, "web-browsing");
  EXPECT_EQ(*json::Marshal(custom[0]),
            R"({"id":"crm","name":"CRM","target":"crm-api","category":"custom",)"
            R"("desc":"Operator-registered connector.","scope":"","risk":"medium","tools":null,)"
            R"("enabled":false,"verified":false,"observed":false,"custom":true,"attest_status":""})");
}

TEST(RegistryTest, RestartKeepsEverythingWithItsModes) {
  Env env;
  {
    std::shared_ptr<Registry> r = env.MustOpen();
    Connector crm = Custom(" CRM ", " crm-api ");
    // A list that is set but empty must stay distinct from an absent one through the file: this
    // connector is written with [] and Wiki, which sets no tools, with null.
    crm.tools = json::List<std::string>::Empty();
    crm.risk = "extreme";
    crm.category = "sales";
    crm.desc = "d";
    crm.scope = "read";
    // The caller's enabled flag and attestation members are not to be stored. After the restart
    // they read false and empty, and the decorated view names alice, who really attested, and not
    // mallory.
    crm.enabled = true;
    crm.attest_status = "verified";
    crm.attested_by = "mallory";
    ASSERT_TRUE(r->AddConnector(crm).has_value());
    ASSERT_TRUE(r->AddConnector(Custom("Wiki", "wiki")).has_value());
    ASSERT_TRUE(r->SetConfig("gmail", "Send only", json::List<std::string>{"send"}).value());
    ASSERT_TRUE(r->Attest("crm", "alice", base::kHour).value().has_value());
  }
  EXPECT_EQ(Mode(env.Path("custom-connectors.json")), 0600u);
  EXPECT_EQ(Mode(env.Path("connector-config.json")), 0600u);
  EXPECT_EQ(Mode(env.Path("attestations/crm.json")), 0600u);
  const std::string custom_text = Read(env.Path("custom-connectors.json"));
  EXPECT_TRUE(custom_text.starts_with("{\n  \"crm\": {\n    \"id\": \"crm\",\n")) << custom_text;
  EXPECT_TRUE(base::Contains(custom_text, "\"tools\": [],")) << custom_text;
  EXPECT_TRUE(base::Contains(custom_text, "\"tools\": null,")) << custom_text;
  EXPECT_TRUE(custom_text.ends_with("}\n}"));
  // The endpoint was not given to SetConfig; it comes from the connector's effective
  // configuration, which for gmail is the catalog target "send-email". The text also fixes the
  // two-space indent and the lack of a final newline.
  EXPECT_EQ(Read(env.Path("connector-config.json")),
            "{\n  \"gmail\": {\n    \"endpoint\": \"send-email\",\n    \"tools\": [\n      "
            "\"send\"\n    ],\n    \"scope\": \"Send only\"\n  }\n}");

  std::shared_ptr<Registry> r = env.MustOpen();
  std::vector<Connector> custom = r->CustomConnectors();
  ASSERT_EQ(custom.size(), 2u);
  EXPECT_EQ(custom[0].id, "crm");
  // The blanks around the name and target are kept as typed, although the checks and the slug
  // ignore them.
  EXPECT_EQ(custom[0].name, " CRM ");
  EXPECT_EQ(custom[0].target, " crm-api ");
  EXPECT_TRUE(custom[0].tools.is_set());
  EXPECT_TRUE(custom[0].tools.empty());
  EXPECT_EQ(custom[0].risk, "extreme");
  EXPECT_EQ(custom[0].category, "sales");
  EXPECT_FALSE(custom[0].enabled);
  EXPECT_TRUE(custom[0].custom);
  EXPECT_EQ(custom[0].attest_status, "");
  EXPECT_EQ(custom[0].attested_by, "");
  EXPECT_FALSE(custom[1].tools.is_set());
  Connector crm = Shown(*r, "crm");
  EXPECT_EQ(crm.attest_status, "verified");
  EXPECT_EQ(crm.attested_by, "alice");
  EXPECT_EQ(crm.attested_at, env.now);
  EXPECT_EQ(crm.expires_at, env.now.Add(base::kHour));
  Connector gmail = Shown(*r, "gmail");
  EXPECT_EQ(gmail.scope, "Send only");
  EXPECT_EQ(gmail.tools, (json::List<std::string>{"send"}));
  // A start on intact files must log nothing.
  EXPECT_TRUE(env.lines.empty()) << env.Logged();
}

TEST(RegistryTest, ConfigDecorateAndDetail) {
  Env env;
  std::shared_ptr<Registry> r = env.MustOpen();
  EXPECT_FALSE(r->SetConfig("nope", "x", {}).value());
  EXPECT_FALSE(r->AttestationDetail("nope").has_value());

  json::Value detail = *r->AttestationDetail("slack");
  EXPECT_EQ(*detail.ToJSON(true),
            "{\"attested\":false,\"connector_id\":\"slack\",\"current_config_sha\":\"" +
                attestation::ConfigHash("slack", {"post", "read"}, "Post, read 3 channels") +
                "\",\"public_key\":\"" + r->PublicKeyHex() + "\",\"status\":\"unverified\"}");

  base::Result<std::optional<attestation::Attestation>> made =
      r->Attest("slack", "alice", base::kHour);
  ASSERT_TRUE(made.has_value() && made->has_value());
  EXPECT_EQ((*made)->endpoint, "slack");
  // The tools are listed here in the other order than in the first detail above, yet the hash is
  // the same, so reordering tools does not count as a change.
  EXPECT_EQ((*made)->config_sha, attestation::ConfigHash("slack", {"read", "post"},
                                                         "Post, read 3 channels"));
  EXPECT_EQ(Shown(*r, "slack").attest_status, "verified");
  EXPECT_TRUE(Shown(*r, "slack").verified);

  // The steps run in sequence on one registry and build on each other: the third row expects read,
  // post because the second row stored that order. A `{}` for the tools means absent and keeps
  // them, while Empty() means set and clears them.
  struct Step {
    const char* name;
    std::string scope;
    json::List<std::string> tools;
    std::string want_scope;
    json::List<std::string> want_tools;
    std::string status;
  } steps[] = {
      {"empty scope and absent tools keep both", "", {}, "Post, read 3 channels",
       {"post", "read"}, "verified"},
      {"same tools in another order", "", {"read", "post"}, "Post, read 3 channels",
       {"read", "post"}, "verified"},
      {"new scope drifts", "Post only", {}, "Post only", {"read", "post"}, "drift"},
      {"empty list empties the tools", "", json::List<std::string>::Empty(), "Post only", json::List<std::string>::Empty(),
       "drift"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(r->SetConfig("slack", s.scope, s.tools).value());
    Connector c = Shown(*r, "slack");
    EXPECT_EQ(c.scope, s.want_scope);
    EXPECT_EQ(c.tools, s.want_tools);
    EXPECT_EQ(c.attest_status, s.status);
  }
  // The endpoint is the target; clearing the tools hashes like having none.
  EXPECT_TRUE(base::Contains(Read(env.Path("connector-config.json")),
                             "\"endpoint\": \"slack\",\n    \"tools\": [],"));
  // The detail shows both hashes: the one signed earlier and the one for the present
  // configuration. Their difference is what "drift" reports.
  detail = *r->AttestationDetail("slack");
  EXPECT_EQ(*detail.ToJSON(true),
            "{\"attested\":true,\"attested_at\":\"2025-12-15T12:00:00.25Z\",\"attested_by\":"
            "\"alice\",\"attested_config_sha\":\"" + (*made)->config_sha +
                "\",\"connector_id\":\"slack\",\"current_config_sha\":\"" +
                attestation::ConfigHash("slack", {}, "Post only") +
                "\",\"expires_at\":\"2025-12-15T13:00:00.25Z\",\"public_key\":\"" +
                r->PublicKeyHex() + "\",\"signature\":\"" + (*made)->signature +
                "\",\"status\":\"drift\"}");
  // The attestation lasts one hour and the clock moves two. The configuration has still drifted,
  // so this also shows that expiry takes precedence over drift in the status.
  env.now = env.now.Add(base::kHour * 2);
  EXPECT_EQ(Shown(*r, "slack").attest_status, "expired");

  EXPECT_TRUE(r->Revoke("slack").value());
  EXPECT_EQ(Shown(*r, "slack").attest_status, "unverified");
  EXPECT_FALSE(Shown(*r, "slack").attested_at.has_value());
  EXPECT_FALSE(fs::exists(env.Path("attestations/slack.json")));
}

TEST(RegistryTest, RevokeAndRemoveWithoutSomethingToDrop) {
  Env env;
  std::shared_ptr<Registry> r = env.MustOpen();
  // A directory's write time changes when an entry is created, renamed or removed in it, so an
  // equal time below shows that the refused calls did not touch it.
  const fs::file_time_type before = fs::last_write_time(env.Path("attestations"));
  EXPECT_FALSE(r->Revoke("gmail").value());
  EXPECT_FALSE(r->Revoke("nope").value());
  EXPECT_FALSE(r->RemoveConnector("gmail").value());
  EXPECT_FALSE(r->RemoveConnector("nope").value());
  EXPECT_FALSE(fs::exists(env.Path("custom-connectors.json")));
  EXPECT_FALSE(fs::exists(env.Path("connector-config.json")));
  EXPECT_EQ(fs::last_write_time(env.Path("attestations")), before);

  ASSERT_TRUE(r->AddConnector(Custom("CRM", "crm")).has_value());
  ASSERT_TRUE(r->SetConfig("crm", "s", {}).value());
  ASSERT_TRUE(r->Attest("crm", "alice", base::kHour).value().has_value());
  EXPECT_TRUE(r->RemoveConnector("crm").value());
  EXPECT_TRUE(r->CustomConnectors().empty());
  // Removing the last entry leaves the file with an empty object; the file itself stays.
  EXPECT_EQ(Read(env.Path("custom-connectors.json")), "{}");
  EXPECT_EQ(Read(env.Path("connector-config.json")), "{}");
  EXPECT_FALSE(fs::exists(env.Path("attestations/crm.json")));
  EXPECT_FALSE(r->AttestationDetail("crm").has_value());
}

TEST(RegistryTest, PathLikeIdsAreRefused) {
  Env env;
  std::shared_ptr<Registry> r = env.MustOpen();
  // The last id needs its length of 7 (five letters, the NUL and "x"). Built from the literal
  // alone, the view would stop at the NUL and be the valid id "gmail".
  for (std::string_view id : {std::string_view("../gmail"), std::string_view("a/b"),
                              std::string_view("a\\b"), std::string_view("gmail\0x", 7)}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(base::Is(r->Attest(id, "x", base::kHour).error(), ErrInvalidID));
    EXPECT_TRUE(base::Is(r->Revoke(id).error(), ErrInvalidID));
    EXPECT_TRUE(base::Is(r->RemoveConnector(id).error(), ErrInvalidID));
  }
  EXPECT_TRUE(fs::is_empty(env.Path("attestations")));
}

// A misnamed attestation file loads under its connector_id; revoking removes it, so it is not
// read again at the next start; attesting anew removes it too, so it cannot win by its name.
TEST(RegistryTest, MisnamedAttestationFiles) {
  Env env;
  std::string signed_text;
  {
    std::shared_ptr<Registry> r = env.MustOpen();
    base::Result<std::optional<attestation::Attestation>> a =
        r->Attest("gmail", "alice", base::kHour);
    ASSERT_TRUE(a.has_value() && a->has_value());
    signed_text = Read(env.Path("attestations/gmail.json"));
  }
  // The name no longer matches the connector_id inside, and the id in the content has to decide
  // where it loads.
  fs::rename(env.Path("attestations/gmail.json"), env.Path("attestations/zz-old.json"));
  {
    std::shared_ptr<Registry> r = env.MustOpen();
    EXPECT_EQ(Shown(*r, "gmail").attest_status, "verified");
    EXPECT_TRUE(r->Revoke("gmail").value());
    EXPECT_FALSE(fs::exists(env.Path("attestations/zz-old.json")));
  }
  EXPECT_EQ(Shown(*env.MustOpen(), "gmail").attest_status, "unverified");

  // Two files for one connector: the later name wins at load, and both go on a revoke.
  Write(env.Path("attestations/a-first.json"), signed_text);
  Write(env.Path("attestations/gmail.json"), signed_text);
  {
    std::shared_ptr<Registry> r = env.MustOpen();
    EXPECT_EQ(Shown(*r, "gmail").attest_status, "verified");
    env.now = env.now.Add(base::kMinute);
    // Attesting anew writes gmail.json and must remove a-first.json, the other file known from the
    // load.
    ASSERT_TRUE(r->Attest("gmail", "bob", base::kHour).value().has_value());
    EXPECT_FALSE(fs::exists(env.Path("attestations/a-first.json")));
  }
  {
    std::shared_ptr<Registry> r = env.MustOpen();
    EXPECT_EQ(Shown(*r, "gmail").attested_by, "bob");
    // Written behind the back of the open registry, which does not know the name; the next start
    // is the first to see it.
    Write(env.Path("attestations/zz-late.json"), signed_text);
  }
  {
    std::shared_ptr<Registry> r = env.MustOpen();
    // Bob's attestation is the newer one, but files load in name order and a later one replaces an
    // earlier, so "zz-late.json" overrides "gmail.json".
    EXPECT_EQ(Shown(*r, "gmail").attested_by, "alice");  // zz-late.json sorts last
    EXPECT_TRUE(r->Revoke("gmail").value());
    EXPECT_FALSE(fs::exists(env.Path("attestations/zz-late.json")));
    EXPECT_FALSE(fs::exists(env.Path("attestations/gmail.json")));
  }
  EXPECT_EQ(Shown(*env.MustOpen(), "gmail").attest_status, "unverified");
}

TEST(RegistryTest, SkippedFilesAreLoggedAndTheStartGoesOn) {
  Env env;
  std::string good;
  {
    std::shared_ptr<Registry> r = env.MustOpen();
    ASSERT_TRUE(r->Attest("web", "alice", base::kHour).value().has_value());
    good = Read(env.Path("attestations/web.json"));
  }
  // The entry is an array where an object belongs, so the start goes on with no custom connectors.
  Write(env.Path("custom-connectors.json"), "{\"crm\": [1]}");
  // Here just the entry with the bad id is dropped; its neighbour "gmail" must still load.
  Write(env.Path("connector-config.json"),
        "{\"a/b\": {\"endpoint\": \"x\"}, \"gmail\": {\"scope\": \"kept\"}}");
  Write(env.Path("attestations/junk.json"), "not json");
  Write(env.Path("attestations/null.json"), "null");
  std::string evil = good;
  // The five characters replaced are the quoted id, quotes included, so the file stays well-formed
  // JSON and is skipped for its id.
  evil.replace(evil.find("\"web\""), 5, "\"../web\"");
  Write(env.Path("attestations/evil.json"), evil);
  Write(env.Path("attestations/notes.txt"), "ignored silently");
  ASSERT_TRUE(base::MkdirAll(env.Path("attestations/dir.json"), 0700));

  std::shared_ptr<Registry> r = env.MustOpen();
  EXPECT_TRUE(r->CustomConnectors().empty());
  EXPECT_EQ(Shown(*r, "gmail").scope, "kept");
  EXPECT_EQ(Shown(*r, "web").attest_status, "verified");
  const std::string logged = env.Logged();
  for (const char* name : {"custom-connectors.json", "junk.json", "null.json", "evil.json"}) {
    EXPECT_TRUE(base::Contains(logged, name)) << name << "\n" << logged;
  }
  EXPECT_TRUE(base::Contains(logged, "invalid connector id \"a/b\"")) << logged;
  EXPECT_TRUE(base::Contains(logged, "invalid connector id \"../web\"")) << logged;
  EXPECT_FALSE(base::Contains(logged, "notes.txt"));
  EXPECT_FALSE(base::Contains(logged, "dir.json"));
  // One line each for the custom file, the "a/b" entry, junk.json, null.json and evil.json. The
  // text file and the directory are passed over without a line.
  EXPECT_EQ(env.lines.size(), 5u) << logged;
}

// A crash after the temporary file was written and before the rename leaves the old file in
// force: temporary names never end in ".json".
TEST(RegistryTest, CrashBeforeTheRenameLeavesTheOldFile) {
  Env env;
  std::string first;
  {
    std::shared_ptr<Registry> r = env.MustOpen();
    ASSERT_TRUE(r->AddConnector(Custom("CRM", "crm")).has_value());
    ASSERT_TRUE(r->Attest("gmail", "alice", base::kHour).value().has_value());
    first = Read(env.Path("attestations/gmail.json"));
    env.now = env.now.Add(base::kMinute);
    ASSERT_TRUE(r->Attest("gmail", "bob", base::kHour).value().has_value());
  }
  // What the second attestation wrote, as if it had stopped before its rename.
  const std::string second = Read(env.Path("attestations/gmail.json"));
  // Puts alice's file back and leaves bob's under a temporary name, the state between the write
  // and the rename.
  Write(env.Path("attestations/gmail.json"), first);
  Write(env.Path("attestations/gmail.json.tmp-Ab12Cd"), second);
  Write(env.Path("custom-connectors.json.tmp-Xy34Zw"), "{\"half");

  std::shared_ptr<Registry> r = env.MustOpen();
  EXPECT_EQ(Shown(*r, "gmail").attested_by, "alice");
  EXPECT_EQ(Shown(*r, "gmail").attest_status, "verified");
  ASSERT_EQ(r->CustomConnectors().size(), 1u);
  EXPECT_TRUE(env.lines.empty()) << env.Logged();
}

// Every change whose file cannot be written is refused and leaves memory and files as they were.
TEST(RegistryTest, FailingWritesChangeNothing) {
  Env env;
  std::shared_ptr<Registry> r = env.MustOpen();
  ASSERT_TRUE(r->AddConnector(Custom("CRM", "crm")).has_value());
  ASSERT_TRUE(r->SetConfig("crm", "scoped", {}).value());
  ASSERT_TRUE(r->Attest("crm", "alice", base::kHour).value().has_value());
  // Maps every path under the registry directory to its content, so a leftover temporary file or a
  // lost file shows up as a difference just as changed text does.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(env.dir)) {
      files[e.path().string()] = e.is_directory() ? "<dir>" : Read(e.path().string());
    }
    return files;
  };
  // Captures `r` by reference, so it follows the registry reopened in the last block. It covers
  // what the files cannot show: that memory was rolled back too.
  auto view = [&] {
    std::vector<Connector> list = Catalog();
    for (Connector c : r->CustomConnectors()) list.push_back(c);
    return *json::Marshal(r->Decorate(list));
  };
  auto persistFailure = [](const auto& result) {
    // Checks both that the error wraps ErrPersist and that a text for the cause can follow the
    // fixed message after the colon.
    return !result.has_value() && base::Is(result.error(), ErrPersist) &&
           result.error().message().starts_with("failed to persist connector registry: ");
  };

  {
    SCOPED_TRACE("add: the custom file is a directory");
    // The real file is moved aside and a directory takes its name, so the final rename onto it
    // fails. The snapshot is taken after this setup, so it compares the effect of the call alone.
    fs::rename(env.Path("custom-connectors.json"), env.Path("saved"));
    ASSERT_TRUE(base::MkdirAll(env.Path("custom-connectors.json"), 0700));
    const auto files = snapshot();
    const std::string shown = view();
    EXPECT_TRUE(persistFailure(r->AddConnector(Custom("Wiki", "wiki"))));
    EXPECT_EQ(snapshot(), files);
    EXPECT_EQ(view(), shown);
    EXPECT_EQ(r->CustomConnectors().size(), 1u);
    fs::remove(env.Path("custom-connectors.json"));
    fs::rename(env.Path("saved"), env.Path("custom-connectors.json"));
  }
  {
    SCOPED_TRACE("config: the config file is a directory");
    fs::rename(env.Path("connector-config.json"), env.Path("saved"));
    ASSERT_TRUE(base::MkdirAll(env.Path("connector-config.json"), 0700));
    const auto files = snapshot();
    const std::string shown = view();
    EXPECT_TRUE(persistFailure(r->SetConfig("crm", "wider", {})));
    // The two calls need different undo steps: "crm" already has a configuration that must come
    // back, while "gmail" has none and its new entry must disappear.
    EXPECT_TRUE(persistFailure(r->SetConfig("gmail", "wider", {})));
    EXPECT_EQ(snapshot(), files);
    EXPECT_EQ(view(), shown);
    fs::remove(env.Path("connector-config.json"));
    fs::rename(env.Path("saved"), env.Path("connector-config.json"));
  }
  {
    SCOPED_TRACE("attest: the attestation file is a directory");
    ASSERT_TRUE(base::MkdirAll(env.Path("attestations/gmail.json"), 0700));
    const auto files = snapshot();
    const std::string shown = view();
    EXPECT_TRUE(persistFailure(r->Attest("gmail", "bob", base::kHour)));
    EXPECT_EQ(snapshot(), files);
    EXPECT_EQ(view(), shown);
    EXPECT_EQ(Shown(*r, "gmail").attest_status, "unverified");
    fs::remove(env.Path("attestations/gmail.json"));
  }
  {
    SCOPED_TRACE("remove: rewrites two files, then the attestation cannot go");
    // The attestation also sits in a misnamed file that sorts first, so one removal succeeds
    // before the failing one and must be put back too.
    fs::copy_file(env.Path("attestations/crm.json"), env.Path("attestations/a-copy.json"));
    // The reopen makes the registry learn both file names for "crm" at load; the copy was made
    // outside it and would otherwise be unknown to it.
    r = env.MustOpen();
    fs::rename(env.Path("attestations/crm.json"), env.Path("saved"));
    ASSERT_TRUE(base::MkdirAll(env.Path("attestations/crm.json"), 0700));
    const auto files = snapshot();
    const std::string shown = view();
    // By the time crm.json refuses to go, the custom file, the configuration file and a-copy.json
    // have been changed, and all three must be restored.
    EXPECT_TRUE(persistFailure(r->RemoveConnector("crm")));
    EXPECT_EQ(snapshot(), files);
    EXPECT_EQ(view(), shown);
    EXPECT_EQ(Shown(*r, "crm").attest_status, "verified");
    EXPECT_TRUE(persistFailure(r->Revoke("crm")));
    EXPECT_EQ(snapshot(), files);
    EXPECT_EQ(view(), shown);
    fs::remove(env.Path("attestations/crm.json"));
    fs::rename(env.Path("saved"), env.Path("attestations/crm.json"));
    // With the way clear both go through and take every file with them.
    EXPECT_TRUE(r->RemoveConnector("crm").value());
    EXPECT_FALSE(fs::exists(env.Path("attestations/a-copy.json")));
    EXPECT_FALSE(fs::exists(env.Path("attestations/crm.json")));
  }
}

}  // namespace
}  // namespace korvane::connectors
