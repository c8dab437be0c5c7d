/*
 * Tests the manifest from its signed bytes up to live authorization. The first tests pin the
 * canonical text that SigningBytes produces, then check it against a separate Python
 * implementation that signs and verifies the same bytes. Further tests cover refused signatures
 * and the JSON form used for storage, which keeps list order where the signing form sorts. The
 * last group drives ManifestPolicy, which takes in signed manifests, refuses forged or stale ones
 * and decides tool calls, also while other threads are reading. Shared helpers build repeatable
 * keys, sign manifests and supply one sample that fills the signed members.
 */
#include "policy/manifest.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/testing/python_oracle.h"
#include "json/record.h"

namespace korvane::policy {
namespace {

using crypto::Ed25519PrivateKey;
using json::List;

// The seed is one byte repeated, so the same fill gives the same key in each run, and different
// fills such as 0x22 and 0x23 give unrelated keys.
Ed25519PrivateKey KeyFromSeed(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::kEd25519SeedSize> seed;
  seed.fill(fill);
  auto key = Ed25519PrivateKey::FromSeed(seed);
  EXPECT_TRUE(key);
  return *key;
}

// The operator's side: sign the manifest's signing bytes and set the hex signature.
PolicyManifest Signed(PolicyManifest m, const Ed25519PrivateKey& key) {
  // Whatever signature the manifest already carries does not matter here, since SigningBytes
  // leaves that member out. Signing again simply replaces it.
  auto bytes = SigningBytes(m);
  EXPECT_TRUE(bytes);
  auto sig = key.Sign(*bytes);
  EXPECT_TRUE(sig);
  m.signature = crypto::HexEncode(*sig);
  return m;
}

// Folds outcome and message into one string, so a single comparison checks both that a call failed
// and why.
std::string Text(const base::Status& s) { return s ? std::string("ok") : s.error().message(); }

// A manifest that uses every signed member.
PolicyManifest FullManifest() {
  PolicyManifest m;
  m.agent_id = "agent-7";
  m.tenant_id = "acme";
  // Unsorted and with a duplicate on purpose: the signing form must sort the list but keep both
  // "fs.read" entries.
  m.tools = {"web.fetch", "fs.read", "fs.read"};
  m.data = DataRules{{"pii.ssn", List<std::string>::Empty()},
                     {"pii.email", {"b@x", "*.corp.example"}}};
  m.budget = Budget{500, "USD"};
  // Two entries share the op "wire", so sorting by op alone would not fix their order. The
  // threshold decides between them, giving email 5, wire 10, wire 1000.
  m.approvals = {{"wire", 1000}, {"email", 5}, {"wire", 10}};
  m.issued_at = 1718000000;
  // Not even valid hex, so it would show up in the expected text if the signature were ever
  // included.
  m.signature = "not part of the signed bytes";
  return m;
}

TEST(SigningBytesTest, GoldenBytes) {
  PolicyManifest escapes;
  escapes.agent_id = "bot<1>&\"q\"\\";
  escapes.tenant_id = "Zürich-日本";
  // Sorting is by byte value, which puts "\x01" first, then the text starting with "\b" (0x08),
  // then "a", then "x".
  escapes.tools = {"x\u2028y", "a\tb\n", "\b\f\r\x1f", "\x01"};
  escapes.issued_at = -1;

  // Invalid UTF-8 is written as one \ufffd escape per bad byte, while a valid U+FFFD stays three
  // raw bytes: the two sign differently.
  PolicyManifest invalid_utf8;
  // The literal is split because a hex escape takes as many hex digits as follow it: "\xffb" would
  // be read as one escape.
  invalid_utf8.agent_id = "a\xff" "b";
  invalid_utf8.tenant_id = "\xef\xbf\xbd";
  invalid_utf8.tools = {"ok\xc3("};
  invalid_utf8.data = DataRules{{"pii.\xe2\x82", {"\xfe"}}};
  invalid_utf8.issued_at = 7;

  struct Case {
    const char* name;
    PolicyManifest manifest;
    std::string want;
  };
  // Keys are in alphabetical order. An absent budget is left out, while absent lists differ:
  // approvals become [], data becomes {} and tools become null. An operator's tool has to follow
  // the same choices, or its signature will not verify.
  const std::vector<Case> cases = {
      {"empty manifest", PolicyManifest{},
       R"({"agent_id":"","approvals":[],"data":{},"issued_at":0,"tenant_id":"","tools":null})"},
      {"every member, lists sorted, duplicates kept, empty destination list as null",
       FullManifest(),
       R"({"agent_id":"agent-7","approvals":[{"op":"email","threshold":5},)"
       R"({"op":"wire","threshold":10},{"op":"wire","threshold":1000}],)"
       R"("budget":{"cap":500,"currency":"USD"},)"
       R"("data":{"pii.email":["*.corp.example","b@x"],"pii.ssn":null},)"
       R"("issued_at":1718000000,"tenant_id":"acme","tools":["fs.read","fs.read","web.fetch"]})"},
      {"escapes and non-ASCII text", escapes,
       R"({"agent_id":"bot\u003c1\u003e\u0026\"q\"\\","approvals":[],"data":{},"issued_at":-1,)"
       R"("tenant_id":"Zürich-日本","tools":["\u0001","\b\f\r\u001f","a\tb\n","x\u2028y"]})"},
      {"invalid UTF-8", invalid_utf8,
       R"({"agent_id":"a\ufffdb","approvals":[],"data":{"pii.\ufffd\ufffd":["\ufffd"]},)"
       R"("issued_at":7,"tenant_id":")" "\xef\xbf\xbd" R"(","tools":["ok\ufffd("]})"},
  };
  for (const Case& c : cases) {
    auto bytes = SigningBytes(c.manifest);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(*bytes, c.want) << c.name;
  }
}

TEST(SigningBytesTest, EquivalentFormsSignAlike) {
  PolicyManifest base = FullManifest();
  auto want = SigningBytes(base);
  ASSERT_TRUE(want);

  struct Case {
    const char* name;
    void (*edit)(PolicyManifest&);
    bool same;
  };
  // The rows marked true change only list order, the unsigned signature or the way an empty list
  // is expressed. The rows marked false change something that is signed, including how often a
  // tool is listed.
  const std::vector<Case> cases = {
      {"tools reordered", [](PolicyManifest& m) { m.tools = {"fs.read", "web.fetch", "fs.read"}; },
       true},
      {"destinations reordered",
       [](PolicyManifest& m) { (*m.data)["pii.email"] = {"*.corp.example", "b@x"}; }, true},
      {"approvals reordered",
       [](PolicyManifest& m) { m.approvals = {{"wire", 10}, {"wire", 1000}, {"email", 5}}; }, true},
      {"empty destination list unset", [](PolicyManifest& m) { (*m.data)["pii.ssn"] = {}; }, true},
      {"signature changed", [](PolicyManifest& m) { m.signature = "00"; }, true},
      {"duplicate tool removed", [](PolicyManifest& m) { m.tools = {"web.fetch", "fs.read"}; },
       false},
      {"issued_at changed", [](PolicyManifest& m) { m.issued_at++; }, false},
      {"budget removed", [](PolicyManifest& m) { m.budget.reset(); }, false},
      {"budget currency changed", [](PolicyManifest& m) { m.budget->currency = "EUR"; }, false},
      {"approval threshold changed", [](PolicyManifest& m) { m.approvals[0].threshold = 6; },
       false},
      {"agent changed", [](PolicyManifest& m) { m.agent_id = "agent-8"; }, false},
      {"tenant changed", [](PolicyManifest& m) { m.tenant_id = "acme2"; }, false},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so the edits do not add up from row to row.
    PolicyManifest m = base;
    c.edit(m);
    auto got = SigningBytes(m);
    ASSERT_TRUE(got) << c.name;
    // Comparing the equality with the flag catches both mistakes: forms that should sign alike but
    // differ, and changes that the bytes fail to reflect.
    EXPECT_EQ(*got == *want, c.same) << c.name << ": " << *got;
  }

  // Absent and empty tools, absent and empty data: alike.
  PolicyManifest absent;
  absent.agent_id = "a";
  PolicyManifest empty = absent;
  empty.tools = List<std::string>::Empty();
  empty.data = DataRules{};
  // As the bytes are equal, a signature made over one form also verifies for the other.
  EXPECT_EQ(*SigningBytes(absent), *SigningBytes(empty));
}

// Python's `cryptography` stands in for the operator's tooling: it builds the signing bytes on
// its own from manifest JSON, signs them with its own key, and checks signatures made here.
constexpr char kOperatorScript[] = R"(
import sys, json
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives import serialization as s
from cryptography.exceptions import InvalidSignature

def canonical(m):
    key = lambda t: t.encode("utf-8")
    obj = {
        "agent_id": m.get("agent_id", ""),
        "approvals": sorted(({"op": a["op"], "threshold": a["threshold"]}
                             for a in (m.get("approvals") or [])),
                            key=lambda a: (key(a["op"]), a["threshold"])),
        "data": {k: (sorted(v, key=key) if v else None) for k, v in (m.get("data") or {}).items()},
        "issued_at": m.get("issued_at", 0),
        "tenant_id": m.get("tenant_id", ""),
        "tools": sorted(m.get("tools") or [], key=key) or None,
    }
    if m.get("budget") is not None:
        obj["budget"] = {"cap": m["budget"]["cap"], "currency": m["budget"]["currency"]}
    text = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for c, e in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                 ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(c, e)
    return text.encode("utf-8")

mode = sys.argv[1]
if mode == "sign":
    k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
    print(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())
    for arg in sys.argv[3:]:
        msg = canonical(json.loads(bytes.fromhex(arg).decode("utf-8")))
        print(msg.hex(), k.sign(msg).hex())
elif mode == "verify":
    pub = Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[2]))
    for arg in sys.argv[3:]:
        msg, sig = arg.split(":")
        try:
            pub.verify(bytes.fromhex(sig), bytes.fromhex(msg))
            print("ok")
        except InvalidSignature:
            print("bad")
)";

// A final newline adds no empty last entry, so the result has one element per printed line. Empty
// text gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ManifestSignatureTest, OperatorSignedInPythonVerifiesHere) {
  // Manifests as an operator would send them: lists unsorted, keys in any order, escapes and
  // non-ASCII text, unknown keys.
  const std::vector<std::string> documents = {
      R"({"tenant_id":"acme","agent_id":"agent-7","tools":["web.fetch","fs.read","fs.read"],)"
      R"("data":{"pii.ssn":[],"pii.email":["b@x","*.corp.example"]},)"
      R"("budget":{"cap":500,"currency":"USD"},)"
      R"("approvals":[{"op":"wire","threshold":1000},{"op":"email","threshold":5}],)"
      R"("issued_at":1718000000,"comment":"ignored"})",
      R"({"agent_id":"bot<1>&\"q\"","tenant_id":"Zürich-日本","tools":["x\u2028y","a\tb\u0001"],)"
      R"("data":null,"issued_at":-5})",
      R"({"agent_id":"minimal","tenant_id":"t","issued_at":1})",
  };
  const std::string seed(64, 'a');  // 32 bytes 0xaa
  std::vector<std::string> args = {"sign", seed};
  // Hex keeps quotes, control characters and non-ASCII text intact on the command line. The script
  // decodes each argument before parsing it.
  for (const std::string& d : documents) args.push_back(crypto::HexEncode(d));
  auto out = crypto::testing::RunPython(kOperatorScript, args);
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> lines = Lines(*out);
  // The script prints its public key first, then one line per document with the signing bytes and
  // the signature in hex, separated by a space.
  ASSERT_EQ(lines.size(), documents.size() + 1);
  auto pub = crypto::HexDecode(lines[0]);
  ASSERT_TRUE(pub);
  // Must hold before the copy below, which writes into an array of fixed size.
  ASSERT_EQ(pub->size(), crypto::kEd25519PublicKeySize);
  crypto::Ed25519PublicKeyBytes pub_key;
  std::copy(pub->begin(), pub->end(), pub_key.begin());
  ManifestPolicy policy(pub_key);

  for (std::size_t i = 0; i < documents.size(); ++i) {
    auto m = json::Unmarshal<PolicyManifest>(documents[i]);
    ASSERT_TRUE(m) << m.error().message();
    // The text before the space is the script's signing bytes and the text after it is the
    // signature.
    const std::string python_bytes_hex = lines[i + 1].substr(0, lines[i + 1].find(' '));
    const std::string python_sig = lines[i + 1].substr(lines[i + 1].find(' ') + 1);
    auto ours = SigningBytes(*m);
    ASSERT_TRUE(ours);
    // Compared before any signature is checked, so a difference in canonical form shows up as
    // readable text and not just as a failed verification.
    EXPECT_EQ(crypto::HexEncode(*ours), python_bytes_hex) << *ours;

    // The documents carry no signature, and a missing one must not verify.
    EXPECT_FALSE(VerifyManifest(*pub, *m)) << "unsigned document " << i;
    m->signature = python_sig;
    EXPECT_TRUE(VerifyManifest(*pub, *m)) << "document " << i;
    // The second document is accepted with issued_at -5: a stamp is compared only with that of a
    // manifest already held for the same tenant and agent, and each document names a different
    // pair.
    EXPECT_EQ(Text(policy.AddManifest(*m)), "ok") << "document " << i;
    // The Python signature stays in place while a signed field changes, so it now belongs to other
    // bytes.
    m->issued_at++;
    EXPECT_FALSE(VerifyManifest(*pub, *m)) << "document " << i << " with another stamp";
  }
}

TEST(ManifestSignatureTest, SignedHereVerifiesInPython) {
  Ed25519PrivateKey key = KeyFromSeed(0x11);
  PolicyManifest invalid_utf8;
  invalid_utf8.agent_id = "a\xff" "b";
  invalid_utf8.tenant_id = "t";
  invalid_utf8.tools = {"ok\xc3("};
  invalid_utf8.issued_at = 7;

  std::vector<std::string> args = {"verify", crypto::HexEncode(key.PublicKey())};
  std::vector<std::string> want;
  // Each manifest adds two arguments, one with a matching signature and one without, so the
  // expected output is ok, bad, ok, bad. In this mode the script checks the bytes it is handed and
  // does not rebuild them, so text with invalid UTF-8 can be used too.
  for (const PolicyManifest& m : {FullManifest(), invalid_utf8}) {
    PolicyManifest s = Signed(m, key);
    const std::string bytes = crypto::HexEncode(*SigningBytes(s));
    args.push_back(bytes + ":" + s.signature);
    want.push_back("ok");
    PolicyManifest other = s;
    other.issued_at++;
    // Pairs the old signature with the bytes of a later stamp. Without such a pair, a checker that
    // accepted everything would pass the test.
    args.push_back(crypto::HexEncode(*SigningBytes(other)) + ":" + s.signature);
    want.push_back("bad");
  }
  auto out = crypto::testing::RunPython(kOperatorScript, args);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(Lines(*out), want);
}

TEST(ManifestSignatureTest, VerifyRefusals) {
  Ed25519PrivateKey key = KeyFromSeed(0x22);
  Ed25519PrivateKey other_key = KeyFromSeed(0x23);
  const PolicyManifest good = Signed(FullManifest(), key);

  auto upper = [](std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    const char* name;
    std::string signature;
    crypto::Ed25519PublicKeyBytes key;
    bool want;
  };
  // A signature is 64 bytes, or 128 hex digits. Cutting it to 126 digits gives 63 bytes, adding
  // "00" gives 65, and dropping the first digit leaves 127, which is no whole number of bytes.
  const std::vector<Case> cases = {
      {"valid", good.signature, key.PublicKey(), true},
      {"upper-case hex", upper(good.signature), key.PublicKey(), true},
      {"empty", "", key.PublicKey(), false},
      {"not hex", "zz" + good.signature.substr(2), key.PublicKey(), false},
      {"odd length", good.signature.substr(1), key.PublicKey(), false},
      {"63 bytes", good.signature.substr(0, 126), key.PublicKey(), false},
      {"65 bytes", good.signature + "00", key.PublicKey(), false},
      {"other key", good.signature, other_key.PublicKey(), false},
      {"over other bytes", Signed(PolicyManifest{}, key).signature, key.PublicKey(), false},
  };
  for (const Case& c : cases) {
    PolicyManifest m = good;
    // Swapping the signature leaves the signed bytes as they were, so each row tests the signature
    // and key alone.
    m.signature = c.signature;
    EXPECT_EQ(VerifyManifest(c.key, m), c.want) << c.name;
  }
  // A key of the wrong length never verifies.
  EXPECT_FALSE(VerifyManifest(crypto::ByteView(key.PublicKey()).subview(0, 31), good));
}

TEST(ManifestJsonTest, StoredForm) {
  PolicyManifest minimal;
  minimal.agent_id = "a";
  minimal.tenant_id = "t";
  minimal.issued_at = 1;
  // Members that are not set fall into two groups: tools and data are written as null, while
  // budget, approvals and signature are left out.
  EXPECT_EQ(*json::Marshal(minimal),
            R"({"agent_id":"a","tenant_id":"t","tools":null,"data":null,"issued_at":1})");

  const PolicyManifest full = FullManifest();
  const std::string text = *json::Marshal(full);
  // Unlike the signing form, the stored form keeps lists in their given order and writes an empty
  // destination list as [] instead of null. The data keys still come out sorted, although the
  // sample names pii.ssn first.
  EXPECT_EQ(text,
            R"({"agent_id":"agent-7","tenant_id":"acme","tools":["web.fetch","fs.read","fs.read"],)"
            R"("data":{"pii.email":["b@x","*.corp.example"],"pii.ssn":[]},)"
            R"("budget":{"cap":500,"currency":"USD"},)"
            R"("approvals":[{"op":"wire","threshold":1000},{"op":"email","threshold":5},)"
            R"({"op":"wire","threshold":10}],"issued_at":1718000000,)"
            R"("signature":"not part of the signed bytes"})");
  auto back = json::Unmarshal<PolicyManifest>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);

  // Unknown keys are ignored; an empty data map stays distinct from an absent one.
  auto read = json::Unmarshal<PolicyManifest>(
      R"({"extra":{"x":1},"agent_id":"a","tenant_id":"t","data":{},"tools":[],"issued_at":2})");
  ASSERT_TRUE(read) << read.error().message();
  // The unknown key is dropped, not carried along, so writing a manifest back loses it. The empty
  // tool list stays [] and does not turn into null.
  EXPECT_EQ(*json::Marshal(*read),
            R"({"agent_id":"a","tenant_id":"t","tools":[],"data":{},"issued_at":2})");

  // A value of the wrong type fails the whole decode; it does not fall back to 0 or an empty list.
  EXPECT_FALSE(json::Unmarshal<PolicyManifest>(R"({"issued_at":"soon"})"));
  EXPECT_FALSE(json::Unmarshal<PolicyManifest>(R"({"tools":"fs.read"})"));
}

// Gives each test its own policy and the key that the policy trusts, so manifests from Make pass
// the signature check unless a test edits them afterwards.
class ManifestPolicyTest : public ::testing::Test {
 protected:
  PolicyManifest Make(std::string tenant, std::string agent, std::int64_t issued_at,
                      List<std::string> tools) {
    PolicyManifest m;
    m.tenant_id = std::move(tenant);
    m.agent_id = std::move(agent);
    m.tools = std::move(tools);
    m.issued_at = issued_at;
    return Signed(std::move(m), key_);
  }
  // Leaves destinations and data classes empty, so the answer depends only on which manifest is
  // held and which tools it lists.
  ManifestDecision Call(const std::string& tenant, const std::string& agent, const std::string& tool) {
    return policy_.AuthorizeToolCall(tenant, agent, ToolCallContext{tool, {}, {}});
  }

  // Must stay declared before the policy: members are initialised in declaration order, and the
  // policy's initialiser reads this key.
  Ed25519PrivateKey key_ = KeyFromSeed(0x33);
  ManifestPolicy policy_{key_.PublicKey()};
};

TEST_F(ManifestPolicyTest, AddReplaceRemoveLifecycle) {
  const ManifestDecision allowed{true, ""};
  // The tenant is not named in this reason, so an agent known only to another tenant gets the same
  // answer as an unknown one.
  const ManifestDecision unknown{false, "no manifest registered for agent bot"};

  EXPECT_EQ(Call("acme", "bot", "fs.read"), unknown);
  EXPECT_EQ(Text(policy_.AddManifest(Make("acme", "bot", 10, {"fs.read"}))), "ok");
  EXPECT_EQ(Call("acme", "bot", "fs.read"), allowed);
  EXPECT_EQ(Call("other", "bot", "fs.read"), unknown) << "manifests are per tenant";

  // Replays and downgrades change nothing.
  EXPECT_EQ(Text(policy_.AddManifest(Make("acme", "bot", 10, {"mail.send"}))),
            "manifest_policy: stale manifest for agent \"bot\" (issued_at 10 <= current 10); "
            "refusing downgrade/replay");
  EXPECT_EQ(Text(policy_.AddManifest(Make("acme", "bot", -3, {"mail.send"}))),
            "manifest_policy: stale manifest for agent \"bot\" (issued_at -3 <= current 10); "
            "refusing downgrade/replay");
  // Both refused manifests listed mail.send, so an allowed call here would mean that one of them
  // had replaced the held manifest.
  EXPECT_EQ(Call("acme", "bot", "mail.send").allowed, false);

  // A bad signature is refused even with a newer stamp, and the held manifest stays.
  PolicyManifest forged = Make("acme", "bot", 11, {"mail.send"});
  // Edited after signing, so the stamp 11 is newer but the signature no longer covers the tool
  // list.
  forged.tools = {"mail.send", "fs.delete"};
  EXPECT_EQ(Text(policy_.AddManifest(forged)),
            "manifest_policy: invalid signature for agent \"bot\" in tenant \"acme\"");
  PolicyManifest unsigned_manifest = Make("acme", "bot", 11, {"mail.send"});
  unsigned_manifest.signature.clear();
  EXPECT_EQ(Text(policy_.AddManifest(unsigned_manifest)),
            "manifest_policy: invalid signature for agent \"bot\" in tenant \"acme\"");
  EXPECT_EQ(Call("acme", "bot", "fs.read"), allowed);

  // A newer stamp replaces the manifest whole.
  EXPECT_EQ(Text(policy_.AddManifest(Make("acme", "bot", 11, {"mail.send"}))), "ok");
  EXPECT_EQ(Call("acme", "bot", "mail.send"), allowed);
  EXPECT_EQ(Call("acme", "bot", "fs.read"),
            (ManifestDecision{false, "tool \"fs.read\" not in manifest allowlist"}));

  // After a removal an older manifest is accepted again.
  policy_.RemoveManifest("acme", "bot");
  EXPECT_EQ(Call("acme", "bot", "mail.send"), unknown);
  policy_.RemoveManifest("acme", "bot");  // nothing held: no effect
  policy_.RemoveManifest("acme", "nobody");
  // The stamp 1 is below the 11 held earlier, so this succeeds only because removal forgets the
  // stamp along with the manifest.
  EXPECT_EQ(Text(policy_.AddManifest(Make("acme", "bot", 1, {"fs.read"}))), "ok");
  EXPECT_EQ(Call("acme", "bot", "fs.read"), allowed);
}

TEST_F(ManifestPolicyTest, IdsHoldingNulAreRefused) {
  // Validly signed, but "t\0a" + "b" and "t" + "a\0b" would share one agent key.
  EXPECT_EQ(Text(policy_.AddManifest(Make(std::string("t\0a", 3), "b", 1, {"fs.read"}))),
            "manifest_policy: agent \"b\" in tenant \"t\\x00a\": ids must not hold a NUL byte");
  EXPECT_EQ(Text(policy_.AddManifest(Make("t", std::string("a\0b", 3), 1, {"fs.read"}))),
            "manifest_policy: agent \"a\\x00b\" in tenant \"t\": ids must not hold a NUL byte");
  EXPECT_EQ(Text(policy_.AddManifest(Make("t", "a", 1, {"fs.read"}))), "ok");
  // With "t" and "a" registered, ids that hold the same bytes with the NUL inside one of them must
  // not reach that manifest.
  EXPECT_FALSE(Call(std::string("t\0a", 3), "", "fs.read").allowed);
  EXPECT_FALSE(Call("", std::string("t\0a", 3), "fs.read").allowed);
  EXPECT_TRUE(Call("t", "a", "fs.read").allowed);
}

TEST_F(ManifestPolicyTest, AuthorizeToolCallDecisions) {
  PolicyManifest m;
  m.tenant_id = "acme";
  m.agent_id = "bot";
  m.tools = {"mail.send", "http.post", "fs.write"};
  // Each class stands for one matching rule: several globs, a lone star that lifts the need for a
  // destination, a star bounded by slashes, a malformed glob ahead of a good one, no destinations
  // at all, and a glob that would match empty text.
  m.data = DataRules{
      {"pii.email", {"*.acme.example", "ops@acme.example"}},
      {"pii.ssn", {"*"}},
      {"pii.phone", {"files/*"}},
      {"pii.financial_account", {"[", "bank/*"}},
      {"pii.health_record", List<std::string>::Empty()},
      {"pii.credential", {"**"}},  // matches the empty text too
  };
  m.issued_at = 1;
  ASSERT_EQ(Text(policy_.AddManifest(Signed(m, key_))), "ok");

  using Groups = std::vector<std::vector<std::string>>;
  const std::string kNotPermitted = " not permitted to a requested destination";
  // The destinations in a call are groups. Each group must have at least one candidate that the
  // class permits, so an empty group is refused.
  struct Case {
    const char* name;
    std::string agent;
    ToolCallContext call;
    std::string want;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"unknown agent", "mallory", {"mail.send", {}, {}}, "no manifest registered for agent mallory"},
      {"empty tool name", "bot", {"", {}, {}}, "tool: missing name argument"},
      {"unlisted tool", "bot", {"fs.delete", {}, {}}, "tool \"fs.delete\" not in manifest allowlist"},
      {"tool compared exactly", "bot", {"Mail.Send", {}, {}},
       "tool \"Mail.Send\" not in manifest allowlist"},
      {"tool name quoted", "bot", {"rm\n", {}, {}}, "tool \"rm\\n\" not in manifest allowlist"},
      {"tool checked before data", "bot", {"fs.delete", {}, {"pii.email"}},
       "tool \"fs.delete\" not in manifest allowlist"},
      {"listed tool, no data classes", "bot", {"mail.send", {}, {}}, ""},
      {"class the manifest does not list", "bot", {"mail.send", {}, {"pii.credit_card"}}, ""},
      {"star class without destinations", "bot", {"mail.send", {}, {"pii.ssn"}}, ""},
      {"listed class without destinations", "bot", {"mail.send", {}, {"pii.email"}},
       "data egress: class \"pii.email\" has no verifiable destination (fail closed)"},
      {"destination matches a glob", "bot",
       {"mail.send", Groups{{"mx.acme.example"}}, {"pii.email"}}, ""},
      {"one candidate of the group matches", "bot",
       {"mail.send", Groups{{"evil.example", "ops@acme.example"}}, {"pii.email"}}, ""},
      {"second recipient not covered", "bot",
       {"mail.send", Groups{{"mx.acme.example"}, {"evil.example"}}, {"pii.email"}},
       "data egress: class \"pii.email\"" + kNotPermitted},
      {"globs are case-sensitive", "bot",
       {"mail.send", Groups{{"MX.ACME.EXAMPLE"}}, {"pii.email"}},
       "data egress: class \"pii.email\"" + kNotPermitted},
      {"empty destination", "bot", {"mail.send", Groups{{""}}, {"pii.email"}},
       "data egress: class \"pii.email\"" + kNotPermitted},
      {"empty destination even where a glob matches the empty text", "bot",
       {"mail.send", Groups{{""}}, {"pii.credential"}},
       "data egress: class \"pii.credential\"" + kNotPermitted},
      {"any one-segment destination under **", "bot",
       {"mail.send", Groups{{"x"}}, {"pii.credential"}}, ""},
      {"empty group", "bot", {"mail.send", Groups{{}}, {"pii.email"}},
       "data egress: class \"pii.email\"" + kNotPermitted},
      {"star does not cross a slash", "bot", {"fs.write", Groups{{"files/a/b"}}, {"pii.phone"}},
       "data egress: class \"pii.phone\"" + kNotPermitted},
      {"star within one segment", "bot", {"fs.write", Groups{{"files/a"}}, {"pii.phone"}}, ""},
      {"malformed glob matches nothing, the next one still counts", "bot",
       {"http.post", Groups{{"bank/x"}}, {"pii.financial_account"}}, ""},
      {"malformed glob does not match its own text", "bot",
       {"http.post", Groups{{"["}}, {"pii.financial_account"}},
       "data egress: class \"pii.financial_account\"" + kNotPermitted},
      {"class listed with no destinations", "bot",
       {"http.post", Groups{{"anything"}}, {"pii.health_record"}},
       "data egress: class \"pii.health_record\"" + kNotPermitted},
      {"first refusing class in call order", "bot",
       {"http.post", Groups{{"evil.example"}}, {"pii.ssn", "pii.phone", "pii.email"}},
       "data egress: class \"pii.phone\"" + kNotPermitted},
      {"every listed class must pass", "bot",
       {"http.post", Groups{{"ops@acme.example", "files/x"}}, {"pii.email", "pii.phone"}}, ""},
  };
  for (const Case& c : cases) {
    ManifestDecision got = policy_.AuthorizeToolCall("acme", c.agent, c.call);
    // An empty expected reason stands for an allowed call, which must then carry no reason either.
    EXPECT_EQ(got, (ManifestDecision{c.want.empty(), c.want})) << c.name;
  }

  // After a removal every call of the agent is refused.
  policy_.RemoveManifest("acme", "bot");
  EXPECT_EQ(policy_.AuthorizeToolCall("acme", "bot", {"mail.send", {}, {}}),
            (ManifestDecision{false, "no manifest registered for agent bot"}));
}

// Checks run while the manifest is replaced and removed: each sees one whole manifest or none.
TEST_F(ManifestPolicyTest, ChecksDuringReplacementSeeWholeManifests) {
  // Signed before the threads start, so the writing loop spends its time on the policy and not on
  // signatures. Odd stamps list "odd", even stamps list "even", and "both" is in every version.
  std::vector<PolicyManifest> versions;
  for (int i = 1; i <= 200; ++i) {
    versions.push_back(Make("acme", "bot", i, i % 2 ? List<std::string>{"odd", "both"}
                                                    : List<std::string>{"even", "both"}));
  }
  std::atomic<bool> done{false};
  // Readers only count bad answers; the count is checked once they have been joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Since every version lists "both", the one acceptable refusal is that no manifest is held
        // at that moment. An allowlist refusal would mean a partly replaced manifest was seen.
        ManifestDecision both = Call("acme", "bot", "both");
        if (!both.allowed && both.reason != "no manifest registered for agent bot") bad++;
        // Here an allowlist refusal is fine as well, because an even version does not list "odd".
        ManifestDecision odd = Call("acme", "bot", "odd");
        if (!odd.allowed && odd.reason != "no manifest registered for agent bot" &&
            odd.reason != "tool \"odd\" not in manifest allowlist") {
          bad++;
        }
      }
    });
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(Text(policy_.AddManifest(versions[i])), "ok");
    // True for i = 49, 99, 149 and 199. The same version can be added again only because of the
    // removal; otherwise its equal stamp would be refused as stale.
    if (i % 50 == 49) {
      policy_.RemoveManifest("acme", "bot");
      EXPECT_EQ(Text(policy_.AddManifest(versions[i])), "ok");
    }
  }
  // Has to come before the joins, since the readers loop until they see it. The loop above uses
  // EXPECT and not ASSERT, so no early return can destroy threads that are still joinable.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The last version has stamp 200, which is even, and it was added again after the final removal.
  EXPECT_TRUE(Call("acme", "bot", "even").allowed);
}

}  // namespace
}  // namespace korvane::policy
