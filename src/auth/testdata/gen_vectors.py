#!/usr/bin/python3
# Regenerates vectors.json: public keys, key-set components and tokens minted by PyJWT (Debian's
# python3-jwt), so the authenticators are checked against an implementation other than our own.
# The private keys live only for the run; nothing secret is written except the HMAC test secret.
#
#   /usr/bin/python3 src/auth/testdata/gen_vectors.py > src/auth/testdata/vectors.json
import base64
import datetime
import hashlib
import hmac
import json
import sys

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import NameOID

FAR = 4102444800      # 2100-01-01T00:00:00Z
PAST = 1000000000     # 2001-09-09
BOUNDARY = 1700000000  # the fixed "now" of the boundary cases
ISS = "https://issuer.test"
AUD = "korvane"
HMAC_SECRET = "  correct horse battery staple \n"  # the key file's text; trimmed it is the secret


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def pub_pem(key, fmt=serialization.PublicFormat.SubjectPublicKeyInfo):
    return key.public_key().public_bytes(serialization.Encoding.PEM, fmt).decode()


def int_bytes(i):
    return i.to_bytes((i.bit_length() + 7) // 8, "big")


def claims(**extra):
    c = {"sub": "agent-1", "iss": ISS, "aud": AUD, "exp": FAR}
    for k, v in extra.items():
        if v is None:
            c.pop(k, None)
        else:
            c[k] = v
    return c


def manual_hs256(secret, payload, header=None):
    header = header or {"alg": "HS256", "typ": "JWT"}
    signing = b64u(json.dumps(header).encode()) + "." + b64u(json.dumps(payload).encode())
    sig = hmac.new(secret.encode(), signing.encode(), hashlib.sha256).digest()
    return signing + "." + b64u(sig)


rsa1 = rsa.generate_private_key(public_exponent=65537, key_size=2048)
rsa2 = rsa.generate_private_key(public_exponent=65537, key_size=2048)
rsa3 = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ec256 = ec.generate_private_key(ec.SECP256R1())
ec384 = ec.generate_private_key(ec.SECP384R1())
ec521 = ec.generate_private_key(ec.SECP521R1())
ed = ed25519.Ed25519PrivateKey.generate()

now = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
cert = (x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "jwt-signer")]))
        .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "jwt-signer")]))
        .public_key(rsa1.public_key())
        .serial_number(7)
        .not_valid_before(now)
        .not_valid_after(now + datetime.timedelta(days=36500))
        .sign(rsa1, hashes.SHA256()))

keys = {
    "rsa": pub_pem(rsa1),
    "rsa_pkcs1": pub_pem(rsa1, serialization.PublicFormat.PKCS1),
    "rsa2": pub_pem(rsa2),
    "ec256": pub_pem(ec256),
    "ec384": pub_pem(ec384),
    "ec521": pub_pem(ec521),
    "ed25519": pub_pem(ed),
    "certificate": cert.public_bytes(serialization.Encoding.PEM).decode(),
    "hmac": HMAC_SECRET,
}

jwk = {}
for name, k in (("rsa", rsa1), ("rsa2", rsa2), ("rsa3", rsa3)):
    nums = k.public_key().public_numbers()
    jwk[name] = {"n": b64u(int_bytes(nums.n)), "e": b64u(int_bytes(nums.e))}

secret = HMAC_SECRET.strip()
tokens = {}
# One admitted token per algorithm, each with its own key.
for alg in ("HS256", "HS384", "HS512"):
    tokens[alg] = jwt.encode(claims(), secret, algorithm=alg)
for alg in ("RS256", "RS384", "RS512", "PS256", "PS384", "PS512"):
    tokens[alg] = jwt.encode(claims(), rsa1, algorithm=alg)
tokens["ES256"] = jwt.encode(claims(), ec256, algorithm="ES256")
tokens["ES384"] = jwt.encode(claims(), ec384, algorithm="ES384")
tokens["ES512"] = jwt.encode(claims(), ec521, algorithm="ES512")
tokens["EdDSA"] = jwt.encode(claims(), ed, algorithm="EdDSA")

# Refused shapes (verified against the rsa key unless the test says otherwise).
tokens["none"] = jwt.encode(claims(), None, algorithm="none")
tokens["rs256_other_key"] = jwt.encode(claims(), rsa2, algorithm="RS256")
tokens["hs256_with_rsa_pem_text"] = manual_hs256(keys["rsa"].strip(), claims())
tokens["hs256_with_rsa_pem_raw"] = manual_hs256(keys["rsa"], claims())
tokens["expired"] = jwt.encode(claims(exp=PAST), rsa1, algorithm="RS256")
tokens["not_yet_valid"] = jwt.encode(claims(nbf=FAR - 10), rsa1, algorithm="RS256")
tokens["wrong_issuer"] = jwt.encode(claims(iss="https://other.test"), rsa1, algorithm="RS256")
tokens["no_issuer"] = jwt.encode(claims(iss=None), rsa1, algorithm="RS256")
tokens["wrong_audience"] = jwt.encode(claims(aud="someone-else"), rsa1, algorithm="RS256")
tokens["audience_list"] = jwt.encode(claims(aud=["a", AUD]), rsa1, algorithm="RS256")
tokens["audience_list_without"] = jwt.encode(claims(aud=["a", "b"]), rsa1, algorithm="RS256")
tokens["no_audience"] = jwt.encode(claims(aud=None), rsa1, algorithm="RS256")
tokens["no_sub"] = jwt.encode(claims(sub=None), rsa1, algorithm="RS256")
tokens["numeric_sub"] = jwt.encode(claims(sub=42), rsa1, algorithm="RS256")
tokens["empty_sub"] = jwt.encode(claims(sub=""), rsa1, algorithm="RS256")
tokens["email_claim"] = jwt.encode(claims(email="dev@example.test"), rsa1, algorithm="RS256")
tokens["act_object"] = jwt.encode(claims(act={"sub": "user-7"}), rsa1, algorithm="RS256")
tokens["act_string"] = jwt.encode(claims(act="user-7"), rsa1, algorithm="RS256")
tokens["no_exp"] = jwt.encode(claims(exp=None), rsa1, algorithm="RS256")
tokens["exp_string"] = jwt.encode(claims(exp=str(FAR)), rsa1, algorithm="RS256")
tokens["exp_boundary"] = jwt.encode(claims(exp=BOUNDARY), rsa1, algorithm="RS256")
tokens["nbf_boundary"] = jwt.encode(claims(nbf=BOUNDARY), rsa1, algorithm="RS256")

# Key-set tokens.
tokens["jwks_k1"] = jwt.encode(claims(), rsa1, algorithm="RS256", headers={"kid": "k1"})
tokens["jwks_k1_rs512"] = jwt.encode(claims(), rsa1, algorithm="RS512", headers={"kid": "k1"})
tokens["jwks_k2"] = jwt.encode(claims(sub="agent-2"), rsa2, algorithm="RS256", headers={"kid": "k2"})
tokens["jwks_k3"] = jwt.encode(claims(sub="agent-3"), rsa3, algorithm="RS256", headers={"kid": "k3"})
tokens["jwks_k1_ps256"] = jwt.encode(claims(), rsa1, algorithm="PS256", headers={"kid": "k1"})
tokens["jwks_no_kid_rsa1"] = jwt.encode(claims(), rsa1, algorithm="RS256")
tokens["jwks_no_kid_rsa2"] = jwt.encode(claims(sub="agent-2"), rsa2, algorithm="RS256")

json.dump({
    "generated_by": "gen_vectors.py with PyJWT " + jwt.__version__,
    "issuer": ISS,
    "audience": AUD,
    "boundary": BOUNDARY,
    "keys": keys,
    "jwk": jwk,
    "tokens": tokens,
}, sys.stdout, indent=1, sort_keys=True)
sys.stdout.write("\n")
