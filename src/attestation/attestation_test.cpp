// Attestations checked against an independent implementation: Debian's Python 3 builds the
// hashed and signed bytes from the rules with its own escaping and time formatting, hashes them
// with hashlib and signs and verifies with the `cryptography` package.
#include "attestation/attestation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"
#include "crypto/ed25519.h"
#include "crypto/testing/python_oracle.h"
#include "json/value.h"

namespace korvane::attestation {
namespace {

using crypto::testing::RunPython;

// The escaping and object building of the hashed and signed texts, written apart from ours.
constexpr const char* kPythonCanon = R"PY(
import hashlib, json, sys

def esc(s):
    out = ['"']
    short = {'"': '\\"', '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t',
             '\b': '\\b', '\f': '\\f'}
    for ch in s:
        if ch in short:
            out.append(short[ch])
        elif ord(ch) < 0x20 or ch in '<>&' or ch in '\u2028\u2029':
            out.append('\\u%04x' % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)

def obj(members):
    return '{' + ','.join(esc(k) + ':' + v for k, v in sorted(members.items())) + '}'
)PY";

// Takes the cases as a JSON array in argv[1] and prints one line for each, in order: the canonical
// text in hex, a space, and its SHA-256. Hex keeps spaces and newlines inside a case from
// upsetting the split into lines and fields.
std::string hashScript() {
  return std::string(kPythonCanon) + R"PY(
for case in json.loads(sys.argv[1]):
    tools = sorted(case['tools']) if case['tools'] else None
    t = 'null' if tools is None else '[' + ','.join(esc(x) for x in tools) + ']'
    text = obj({'endpoint': esc(case['endpoint']), 'scope': esc(case['scope']), 'tools': t})
    data = text.encode('utf-8')
    print(data.hex(), hashlib.sha256(data).hexdigest())
)PY";
}

// argv: seed hex, the nine members as JSON (times as unix seconds and nanoseconds), our signature.
// Prints the signing bytes in hex, Python's signature, and whether ours verifies there.
std::string signScript() {
  // The two times are the members whose names end in `_at`; the other seven are escaped as plain
  // text. The fraction is built by hand because strftime knows no nanoseconds: 120000000 is padded
  // to nine digits and stripped to `.12`, while 0 leaves no dot at all. `verify` reports a bad
  // signature by raising, which becomes the word `bad` in the third field.
  return std::string(kPythonCanon) + R"PY(
import datetime
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

def rfc3339(sec, nsec):
    d = datetime.datetime.fromtimestamp(sec, datetime.timezone.utc)
    text = d.strftime('%Y-%m-%dT%H:%M:%S')
    frac = ('%09d' % nsec).rstrip('0')
    return text + ('.' + frac if frac else '') + 'Z'

seed = bytes.fromhex(sys.argv[1])
m = json.loads(sys.argv[2])
ours = bytes.fromhex(sys.argv[3])
members = {k: esc(v) for k, v in m.items() if not k.endswith('_at')}
members['attested_at'] = esc(rfc3339(*m['attested_at']))
members['expires_at'] = esc(rfc3339(*m['expires_at']))
data = obj(members).encode('utf-8')
key = Ed25519PrivateKey.from_private_bytes(seed)
try:
    key.public_key().verify(ours, data)
    verified = 'ok'
except Exception:
    verified = 'bad'
print(data.hex(), key.sign(data).hex(), verified)
)PY";
}

// Repeats one byte to fill the 32-byte seed, so a test gets the same key, and with it the same
// signatures, on each run. Different bytes give different keys.
crypto::Ed25519PrivateKey KeyFromSeedByte(std::uint8_t b) {
  std::string seed(32, static_cast<char>(b));
  return *crypto::Ed25519PrivateKey::FromSeed(seed);
}

std::string Hex(std::string_view s) { return base::HexEncode(s); }

// Sends the whole table through Python in one run, compares hash by hash, and then compares some
// rows with each other to show which differences in the configuration count.
TEST(ConfigHashTest, MatchesAnIndependentComputation) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::vector<std::string> tools;
    std::string scope;
  } cases[] = {
      {"gmail row", "send-email", {"send", "read", "search"}, "Send, read, search"},
      {"tools in another order", "send-email", {"search", "send", "read"}, "Send, read, search"},
      {"no tools", "send-email", {}, "Send, read, search"},
      {"a repeated tool", "send-email", {"send", "read", "search", "read"}, "Send, read, search"},
      {"HTML-sensitive characters", "https://x.test/?a=1&b=<2>", {"<t>", "a&b"}, "R&D <only>"},
      {"non-ASCII and escapes", "db", {"läsen", "日本"},
       "Lesen \xE2\x80\x93 schreiben\ttab \"q\" back\\slash\nnl \x01\x1f \xE2\x80\xA8\xE2\x80\xA9"},
      {"empty everything", "", {}, ""},
  };
  json::Value::Array input;
  for (const Case& c : cases) {
    json::Value v;
    v.Set("endpoint", json::Value(c.endpoint));
    json::Value::Array tools;
    for (const std::string& t : c.tools) tools.push_back(json::Value(t));
    // A case without tools goes over as an empty array, which the script's truth test turns into
    // `null`, the same choice `ConfigHash` makes.
    v.Set("tools", json::Value(std::move(tools)));
    v.Set("scope", json::Value(c.scope));
    input.push_back(std::move(v));
  }
  base::Result<std::string> out = RunPython(hashScript(), {*json::Value(input).ToJSON()});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::vector<std::string_view> lines = base::Split(*out, "\n");
  // Has to stop the test on a mismatch, since the loop below pairs lines[i] with cases[i].
  ASSERT_EQ(lines.size(), std::size(cases));

  std::vector<std::string> ours;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::string_view> fields = base::Fields(lines[i]);
    ASSERT_EQ(fields.size(), 2u);
    const std::vector<std::string> before = cases[i].tools;
    ours.push_back(ConfigHash(cases[i].endpoint, cases[i].tools, cases[i].scope));
    EXPECT_EQ(ours.back(), fields[1]);
    // A SHA-256 digest is 32 bytes, so its hex form has 64 characters.
    EXPECT_EQ(ours.back().size(), 64u);
    EXPECT_EQ(cases[i].tools, before);  // the caller's list is not sorted in place
    // Agreement of hashes alone would not show what was hashed. Python's text for the first row is
    // therefore compared with a literal, which fixes the key order, the absence of spaces and the
    // sorting of send, read, search into read, search, send.
    if (i == 0) {
      EXPECT_EQ(*base::HexDecode(fields[0]),
                R"({"endpoint":"send-email","scope":"Send, read, search","tools":["read","search","send"]})");
    }
    if (i == 4) {
      EXPECT_TRUE(base::Contains(*base::HexDecode(fields[0]), "\\u0026b=\\u003c2\\u003e"));
    }
  }
  // Row 1 only reorders the tools of row 0, row 2 drops them and row 3 repeats `read`. These lines
  // and the two checks on `i` go by position, so a new case belongs at the end of the table.
  EXPECT_EQ(ours[0], ours[1]);
  EXPECT_NE(ours[0], ours[2]);
  EXPECT_NE(ours[0], ours[3]);
  // An empty list and an absent one are the same configuration.
  EXPECT_EQ(ConfigHash("e", {}, "s"), ConfigHash("e", std::vector<std::string>(), "s"));
}

// Builds a signed statement valid for 90 days whose name and scope hold quotes, markup characters
// and non-ASCII text, so that the escaping is exercised wherever it is used. If `New` fails, the
// expectation records it and an empty record is returned, which spares the caller from
// dereferencing an error.
Attestation Sample(const crypto::Ed25519PrivateKey& key, base::Time now) {
  base::Result<Attestation> a =
      New("gmail", "Gmail \"mail\" <&>", "send-email", {"send", "read", "search"},
          "Send, read, search \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC", "high", "alice", now,
          base::kHour * 24 * 90, key);
  EXPECT_TRUE(a.has_value());
  return a ? *a : Attestation{};
}

// Compares the signed text itself as well as the signatures. When the two sides disagree, this
// tells a difference in the JSON or time format from one in the cryptography.
TEST(AttestationTest, SignatureAgreesWithPythonBothWays) {
  const crypto::Ed25519PrivateKey key = KeyFromSeedByte(7);
  // Local time with a fraction that has trailing zeros: kept in UTC, zeros dropped.
  const base::Time now = base::Time::FromUnix(1765800000, 120000000, 3600);
  Attestation a = Sample(key, now);
  // The instant is unchanged but the one-hour offset given in `now` is gone, which the next line
  // checks separately.
  EXPECT_EQ(a.attested_at, base::Time::FromUnix(1765800000, 120000000));
  EXPECT_EQ(a.attested_at.Offset(), 0);
  EXPECT_EQ(a.expires_at, a.attested_at.Add(base::kHour * 24 * 90));
  // Lists the tools in another order than `Sample` does; the hashes agree because `ConfigHash`
  // sorts.
  EXPECT_EQ(a.config_sha, ConfigHash("send-email", {"read", "search", "send"}, a.scope));
  EXPECT_EQ(a.signature.size(), 128u);
  EXPECT_EQ(a.signature, base::ToLowerASCII(a.signature));

  // Holds the nine signed members. The signature is left out here and handed to the script as its
  // own argument.
  json::Value m;
  m.Set("connector_id", json::Value(a.connector_id));
  m.Set("name", json::Value(a.name));
  m.Set("endpoint", json::Value(a.endpoint));
  m.Set("config_sha", json::Value(a.config_sha));
  m.Set("scope", json::Value(a.scope));
  m.Set("risk", json::Value(a.risk));
  m.Set("attested_by", json::Value(a.attested_by));
  // Times travel as a pair of seconds and nanoseconds, not as our text, so Python has to format
  // them by itself and a formatting mistake on our side shows up.
  m.Set("attested_at", json::Value(json::Value::Array{json::Value(a.attested_at.Unix()),
                                                      json::Value(a.attested_at.Nanosecond())}));
  m.Set("expires_at", json::Value(json::Value::Array{json::Value(a.expires_at.Unix()),
                                                     json::Value(a.expires_at.Nanosecond())}));
  const auto seed = key.Seed();
  base::Result<std::string> out =
      RunPython(signScript(), {crypto::HexEncode(seed), *m.ToJSON(), a.signature});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::vector<std::string_view> fields = base::Fields(*out);
  ASSERT_EQ(fields.size(), 3u) << *out;
  EXPECT_EQ(*base::HexDecode(fields[0]), a.signingBytes());
  // A fixed literal guards against both sides sharing a mistake: 1765800000 is noon UTC on that
  // day, and 120000000 nanoseconds shorten to `.12`.
  EXPECT_TRUE(base::Contains(a.signingBytes(), "\"attested_at\":\"2025-12-15T12:00:00.12Z\""))
      << a.signingBytes();
  EXPECT_EQ(fields[2], "ok");  // ours verifies there
  Attestation theirs = a;
  theirs.signature = std::string(fields[1]);
  EXPECT_TRUE(VerifySignature(theirs, key.PublicKey()));  // theirs verifies here
  EXPECT_EQ(theirs.signature, a.signature);                 // Ed25519 is deterministic
}

// Covers the outcomes of `Status` and their order. Rows with two faults at once settle precedence:
// expired and drifted reports expired, while changed and expired reports the invalid signature.
TEST(AttestationTest, StatusPrecedence) {
  const crypto::Ed25519PrivateKey key = KeyFromSeedByte(1);
  const crypto::Ed25519PrivateKey other = KeyFromSeedByte(2);
  const base::Time now = base::Time::FromUnix(1765800000, 5);
  const Attestation good = Sample(key, now);
  const crypto::Ed25519PublicKeyBytes pub = key.PublicKey();
  // A string instead of the fixed-size key array lets the table pass keys of 31 and 33 bytes.
  const std::string pub_bytes(pub.begin(), pub.end());
  const std::string sha = good.config_sha;
  const base::Time at_expiry = good.expires_at;
  // One nanosecond is the smallest step, so this row and the one at `expires_at` pin the
  // comparison as strictly after.
  const base::Time after = good.expires_at.Add(base::kNanosecond);

  // Changes a copy of `good` without signing it again, so an edited member is left with the
  // signature made for its old value.
  auto with = [&](auto change) {
    Attestation a = good;
    change(a);
    return a;
  };
  // The short and long signatures, 126 and 130 characters, are still valid hex for 63 and 65
  // bytes. They pass the decoder and are refused for their length, while `zz` already fails in the
  // decoder.
  struct Case {
    const char* name;
    Attestation a;
    std::string current;
    base::Time when;
    std::string pub;
    std::string_view want;
  } cases[] = {
      {"fresh and matching", good, sha, now, pub_bytes, kVerified},
      {"upper-case signature hex", with([](Attestation& a) { a.signature = base::ToUpperASCII(a.signature); }),
       sha, now, pub_bytes, kVerified},
      {"exactly at expires_at", good, sha, at_expiry, pub_bytes, kVerified},
      {"one nanosecond later", good, sha, after, pub_bytes, kExpired},
      {"expired and drifted", good, "0" + sha.substr(1), after, pub_bytes, kExpired},
      {"drifted", good, std::string(64, 'a'), now, pub_bytes, kDrift},
      {"empty current hash never drifts", good, "", now, pub_bytes, kVerified},
      {"member changed after signing, expired too",
       with([](Attestation& a) { a.scope += "!"; }), sha, after, pub_bytes, kInvalidSignature},
      {"expiry moved after signing",
       with([](Attestation& a) { a.expires_at = a.expires_at.Add(base::kSecond); }), sha, now,
       pub_bytes, kInvalidSignature},
      {"short signature", with([](Attestation& a) { a.signature.resize(126); }), sha, now,
       pub_bytes, kInvalidSignature},
      {"long signature", with([](Attestation& a) { a.signature += "00"; }), sha, now, pub_bytes,
       kInvalidSignature},
      {"non-hex signature", with([](Attestation& a) { a.signature.replace(0, 2, "zz"); }), sha,
       now, pub_bytes, kInvalidSignature},
      {"empty signature", with([](Attestation& a) { a.signature.clear(); }), sha, now, pub_bytes,
       kInvalidSignature},
      {"short key", good, sha, now, pub_bytes.substr(0, 31), kInvalidSignature},
      {"long key", good, sha, now, pub_bytes + "x", kInvalidSignature},
      {"another key", good, sha, now,
       std::string(other.PublicKey().begin(), other.PublicKey().end()), kInvalidSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.Status(c.current, c.when, c.pub), c.want);
  }
}

// The signed text is not stored but rebuilt from the parsed members, so a loss of precision or a
// shifted zone in the stored form would break the signature. This test guards that round trip.
TEST(AttestationTest, StoredFormReadsBackToTheSameSignedBytes) {
  const crypto::Ed25519PrivateKey key = KeyFromSeedByte(3);
  // The fractions cover none at all, all nine digits with leading zeros, trailing zeros to drop,
  // and the largest value.
  for (std::int64_t nsec : {0, 1, 120000000, 999999999}) {
    SCOPED_TRACE(nsec);
    // The offset of -18000 seconds is five hours behind UTC, yet the stored time below reads
    // 12:00:00 because `New` converts it.
    Attestation a = Sample(key, base::Time::FromUnix(1765800000, nsec, -18000));
    base::Result<std::string> text = Marshal(a);
    ASSERT_TRUE(text.has_value());
    // Pins the two-space indent and the order of the first members, which comes from `JsonFields`
    // and not from the sorted signing order.
    EXPECT_TRUE(text->starts_with("{\n  \"connector_id\": \"gmail\",\n  \"name\": "));
    EXPECT_TRUE(text->ends_with("\"\n}"));  // no final newline
    EXPECT_TRUE(base::Contains(*text, "\"attested_at\": \"2025-12-15T12:00:00"));
    base::Result<Attestation> back = Unmarshal(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, a);
    EXPECT_EQ(back->signingBytes(), a.signingBytes());
    EXPECT_TRUE(VerifySignature(*back, key.PublicKey()));
  }
  // Read with members it does not define, in another order and with another zone written.
  Attestation a = Sample(key, base::Time::FromUnix(1765800000, 250000000));
  std::string text = *Marshal(a);
  // 23 is the length of the text being replaced. 13:00:00.250+01:00 names the same instant as
  // 12:00:00.25Z, so the rebuilt signing bytes, and with them the signature, still match.
  text.replace(text.find("2025-12-15T12:00:00.25Z"), 23, "2025-12-15T13:00:00.250+01:00");
  text.insert(1, "\n  \"extra\": {\"x\": [1]},");
  base::Result<Attestation> moved = Unmarshal(text);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_TRUE(VerifySignature(*moved, key.PublicKey()));
}

// Covers broken syntax, a top-level value that is no object, an unparseable time and members of
// the wrong type. The prefix check shows that each error passes through the wrapping in
// `Unmarshal`.
TEST(AttestationTest, UnmarshalRefusals) {
  for (const char* text : {"", "not json", "[]", "{\"attested_at\":\"yesterday\"}",
                           "{\"signature\":5}", "{\"expires_at\":1}"}) {
    SCOPED_TRACE(text);
    base::Result<Attestation> a = Unmarshal(text);
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(a.error().message().starts_with("attestation: decode: ")) << a.error().message();
  }
}

}  // namespace
}  // namespace korvane::attestation
