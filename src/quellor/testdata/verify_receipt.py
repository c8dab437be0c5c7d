#!/usr/bin/python3
"""Verifies a decision receipt the way a client of the node does, independently of the node's code.

Usage: verify_receipt.py BODY_FILE HEADER_FILE PUBLIC_KEY_HEX EVENT_ID DECISION

The body is canonicalised (object keys sorted, no whitespace, numbers as 64-bit floats in their
shortest form, <, >, &, U+2028 and U+2029 escaped), its SHA-256 must equal the payload's
response_hash, and the Ed25519 signature must verify over the exact payload bytes of the header with
the given public key (not the one the receipt carries). The payload's event_id and decision must be
the expected ones (an empty expected value: the key must be absent). Prints "OK" or exits 1.
"""
import hashlib
import json
import math
import sys
from decimal import Decimal

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def number(f):
    if not math.isfinite(f):
        raise ValueError("non-finite number")
    if f == 0:
        return "0"
    if 1e-6 <= abs(f) < 1e21:
        text = format(Decimal(repr(f)), "f")
        if "." in text:
            text = text.rstrip("0").rstrip(".")
        return text
    mantissa, exp = repr(f).split("e")
    if "." in mantissa:
        mantissa = mantissa.rstrip("0").rstrip(".")
    sign = "-" if exp.startswith("-") else "+"
    digits = exp.lstrip("+-").lstrip("0") or "0"
    if sign == "+" and len(digits) < 2:
        digits = "0" + digits
    return mantissa + "e" + ("-" if sign == "-" else "+") + digits


def string(s):
    out = json.dumps(s, ensure_ascii=False)
    return (out.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def canonical(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, float):
        return number(v)
    if isinstance(v, str):
        return string(v)
    if isinstance(v, list):
        return "[" + ",".join(canonical(e) for e in v) + "]"
    items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
    return "{" + ",".join(string(k) + ":" + canonical(val) for k, val in items) + "}"


def main():
    body_path, header_path, public_key_hex, event_id, decision = sys.argv[1:6]
    body = open(body_path, "rb").read().decode("utf-8")
    header = open(header_path, "rb").read().decode("utf-8")
    receipt = json.loads(header)
    if receipt.get("schema") != "1.0" or receipt.get("alg") != "Ed25519":
        sys.exit("unexpected schema or alg")
    marker = '"payload":'
    at = header.index(marker)
    if not header.endswith("}"):
        sys.exit("payload is not the last member")
    payload_bytes = header[at + len(marker):-1].encode("utf-8")
    payload = json.loads(payload_bytes)
    if payload != receipt["payload"]:
        sys.exit("payload bytes do not match the parsed payload")

    value = json.loads(body, parse_int=float, parse_float=float)
    digest = hashlib.sha256(canonical(value).encode("utf-8")).hexdigest()
    if payload.get("response_hash") != digest:
        sys.exit("response_hash %s != %s" % (payload.get("response_hash"), digest))
    if payload.get("schema") != "korvane.decision-receipt-payload.v1":
        sys.exit("unexpected payload schema")
    for key, want in (("event_id", event_id), ("decision", decision)):
        if want == "" and key in payload:
            sys.exit("%s present but not expected" % key)
        if want != "" and payload.get(key) != want:
            sys.exit("%s %r != %r" % (key, payload.get(key), want))

    key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(public_key_hex))
    try:
        key.verify(bytes.fromhex(receipt["signature"]), payload_bytes)
    except InvalidSignature:
        sys.exit("signature does not verify")
    print("OK")


if __name__ == "__main__":
    main()
