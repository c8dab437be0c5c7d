/*
 * Checks the canonical form, the receipts signed over it and the trust document. The canonical
 * form is pinned by a table of inputs and exact outputs, since any change in it changes the
 * digests in receipts. Receipts are then verified twice: by a Python script that sees only the
 * header, body and trust document as files, and in C++ against payload text spelled out by hand.
 * Each test that signs generates its own key, so no expected value depends on a fixed key or
 * signature.
 */
#include "auditlog/receipt.h"

#include <gtest/gtest.h>

#include "auditlog/testing_util.h"
#include "crypto/hash.h"
#include "crypto/testing/python_oracle.h"
#include "json/document.h"

namespace korvane::auditlog {
namespace {

TEST(CanonicalJSONTest, OneFormForTheSameValue) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {R"( { "b" : 1 , "a" : [ true , false , null ] } )", R"({"a":[true,false,null],"b":1})"},
      {R"({"a":[true,false,null],"b":1})", R"({"a":[true,false,null],"b":1})"},
      {R"({"z":{"y":2,"x":1},"é":0,"B":0,"a":0})", R"({"B":0,"a":0,"z":{"x":1,"y":2},"é":0})"},
      {R"([1.0, 1E0, 100.50, -0.0, 1e21, 1e-7, 0.000001, 12345678901234567890])",
       R"([1,1,100.5,-0,1e+21,1e-7,0.000001,12345678901234567000])"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {R"("<a>&\u2028\u00e9\/\ud800")", "\"\\u003ca\\u003e\\u0026\\u2028\u00e9/\ufffd\""},
      {"\"bad \xff byte\"", "\"bad \ufffd byte\""},  // decoded to U+FFFD, written as UTF-8
      {R"("\u0001\t")", R"("\u0001\t")"},
  };
  for (const auto& c : cases) {
    auto out = CanonicalJSON(c.input);
    ASSERT_TRUE(out) << c.input << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.input;
  }
  // In turn: no value, only white space, a second value after the first, a member without a value,
  // a number beyond the largest double (about 1.8e308), and a trailing comma.
  for (std::string bad : {"", "   ", "{} {}", "{\"a\":}", "1e400", "[1,]"}) {
    EXPECT_FALSE(CanonicalJSON(bad)) << bad;
  }
}

// Verifies a receipt header the way the trust document tells a client to, in Python: the payload
// bytes are cut out of the header text, the body is canonicalised with Python's own json module
// (keys sorted, no white space; the test bodies hold no floats and no characters the two forms
// escape differently), and the signature is checked with the trust document's key.
constexpr const char* kVerifyReceiptPy = R"py(
import hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
header, body, trust = (open(p, 'rb').read() for p in sys.argv[1:4])
receipt = json.loads(header)
assert list(receipt) == ['schema', 'alg', 'public_key', 'signature', 'payload'], list(receipt)
start = header.index(b'"payload":') + len(b'"payload":')
assert header.endswith(b'}}')
payload = header[start:-1]
assert json.loads(payload) == receipt['payload']
canonical = json.dumps(json.loads(body), sort_keys=True, separators=(',', ':'), ensure_ascii=False)
digest = hashlib.sha256(canonical.encode()).hexdigest()
assert receipt['payload']['response_hash'] == digest, (receipt['payload'], digest)
key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(json.loads(trust)['public_key']))
key.verify(bytes.fromhex(receipt['signature']), payload)
print(payload.decode())
)py";

TEST(ReceiptTest, VerifiesWithAnIndependentImplementation) {
  testing::TempDir dir;
  auto key = crypto::GenerateEd25519();
  ASSERT_TRUE(key);
  // The keys are deliberately out of sorted order (id before content, output_tokens before
  // input_tokens), so a digest over the raw body would not match. The é checks that both sides
  // hash it as UTF-8 and not as an escape.
  const std::string body = R"({"id":"msg_1","content":[{"type":"text","text":"héllo"}],"usage":{"output_tokens":7,"input_tokens":3}})";
  auto receipt = SignReceipt(body, *key, "0123456789abcdef0123456789abcdef", "allow");
  ASSERT_TRUE(receipt) << receipt.error().message();
  TrustDocument trust = NewTrustDocument(key->PublicKey(), "Korvane");
  testing::Spit(dir.Join("header"), ReceiptHeaderValue(*receipt));
  testing::Spit(dir.Join("body"), body);
  testing::Spit(dir.Join("trust"), *json::Marshal(trust));
  auto out = crypto::testing::RunPython(kVerifyReceiptPy,
                                        {dir.Join("header"), dir.Join("body"), dir.Join("trust")});
  ASSERT_TRUE(out) << out.error().message();
  // The script prints the payload bytes it cut from the header, so this pins the member order and
  // spacing of what was signed, not just its parsed meaning.
  EXPECT_EQ(*out, R"({"schema":"korvane.decision-receipt-payload.v1","response_hash":")" +
                      ObjectSHA256(*CanonicalJSON(body)) +
                      R"(","event_id":"0123456789abcdef0123456789abcdef","decision":"allow"})");

  // A tampered body or a receipt checked with another key fails in Python too.
  testing::Spit(dir.Join("body"), R"({"id":"msg_2"})");
  // The header and key are unchanged here, so the signature itself is still good; the script stops
  // earlier, where the digest of the new body differs from response_hash.
  EXPECT_FALSE(crypto::testing::RunPython(kVerifyReceiptPy, {dir.Join("header"), dir.Join("body"),
                                                             dir.Join("trust")}));
  // The original body goes back first, so that the digest matches again and the wrong key is the
  // only cause left for the next failure.
  testing::Spit(dir.Join("body"), body);
  auto other = crypto::GenerateEd25519();
  testing::Spit(dir.Join("trust"), *json::Marshal(NewTrustDocument(other->PublicKey(), "Korvane")));
  // The header still carries the signing key in public_key, and a check with that key would pass.
  // The failure shows that the script relies on the trust document's key.
  EXPECT_FALSE(crypto::testing::RunPython(kVerifyReceiptPy, {dir.Join("header"), dir.Join("body"),
                                                             dir.Join("trust")}));
}

TEST(ReceiptTest, FieldsAndOmissions) {
  auto key = crypto::GenerateEd25519();
  ASSERT_TRUE(key);
  auto a = SignReceipt(R"({"b":1,"a":2})", *key, "", "");
  auto b = SignReceipt("{ \"a\" : 2 ,\n \"b\" : 1.0 }", *key, "", "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload.text, b->payload.text);  // same members, other order and spacing
  // The digest is taken over a hand-written canonical text rather than CanonicalJSON's output, so
  // an error in the canonical form cannot cancel itself out. Both optional members are empty and
  // leave no trace in the payload.
  EXPECT_EQ(a->payload.text, R"({"schema":"korvane.decision-receipt-payload.v1","response_hash":")" +
                                 crypto::Sha256Hex(R"({"a":2,"b":1})") + R"("})");
  EXPECT_EQ(a->schema, "1.0");
  EXPECT_EQ(a->alg, "Ed25519");
  EXPECT_EQ(a->public_key_hex, crypto::HexEncode(key->PublicKey()));
  // An Ed25519 signature is 64 bytes, two hex characters each.
  EXPECT_EQ(a->signature.size(), 128u);
  EXPECT_TRUE(crypto::Ed25519Verify(key->PublicKey(), a->payload.text,
                                    *crypto::HexDecode(a->signature)));
  std::string header = ReceiptHeaderValue(*a);
  EXPECT_TRUE(header.starts_with(R"({"schema":"1.0","alg":"Ed25519","public_key":")")) << header;
  // The payload is the last member and appears byte for byte, which is what lets a client cut the
  // signed bytes out of the header by dropping the final brace.
  EXPECT_TRUE(header.ends_with(R"(","payload":)" + a->payload.text + "}")) << header;

  // An array is a valid body too, and the two optional members are left out independently: the
  // empty event_id disappears while decision stays.
  auto with_decision = SignReceipt("[]", *key, "", "deny");
  ASSERT_TRUE(with_decision);
  EXPECT_EQ(with_decision->payload.text.find("event_id"), std::string::npos);
  EXPECT_NE(with_decision->payload.text.find(R"(,"decision":"deny"})"), std::string::npos);

  EXPECT_FALSE(SignReceipt("not json", *key, "e", "allow"));
  EXPECT_FALSE(SignReceipt("", *key, "e", "allow"));
}

TEST(TrustDocumentTest, PublishesTheKey) {
  auto key = crypto::GenerateEd25519();
  ASSERT_TRUE(key);
  TrustDocument d = NewTrustDocument(key->PublicKey(), "Korvane");
  auto text = json::Marshal(d);
  ASSERT_TRUE(text);
  auto doc = json::Parse(*text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto m : doc->root().Members()) keys.push_back(m.key.GetString());
  // Two published names differ from the struct's fields: signature_alg appears as
  // receipt_signature_alg and verification_notes as verification.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "service", "receipt_signature_alg",
                                            "public_key", "verification"}));
  EXPECT_EQ(d.schema, "korvane.receipt-trust.v1");
  EXPECT_EQ(d.service, "Korvane");
  EXPECT_EQ(d.signature_alg, "Ed25519");
  EXPECT_EQ(d.public_key_hex, crypto::HexEncode(key->PublicKey()));
  // These are exact, case-sensitive substrings of the notes, so rewording the instructions can
  // fail here even when their meaning is kept.
  for (std::string_view must : {"X-Korvane-Receipt", "never embedded", "response_hash",
                                "trust document", "Fail closed", "untrusted"}) {
    EXPECT_NE(d.verification_notes.find(must), std::string::npos) << must;
  }
}

}  // namespace
}  // namespace korvane::auditlog
