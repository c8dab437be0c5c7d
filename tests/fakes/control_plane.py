#!/usr/bin/python3
"""A fake hosted control plane for managed-mode tests.

Speaks the node's four routes on 127.0.0.1 (a free port; prints "ready <port>" on standard error
once listening) and answers them from a script that the test sets; records every request to them.

Test routes (never recorded):
  POST /__script    {"route": "/v1/policy", "answers": [ANSWER, ...]}
                    the route's answers, used in order; the last one is then used again.
                    ANSWER: {"status": 200,            (default 200)
                             "json": <any value>,      the body as compact JSON, or
                             "body": "<text>",         the body as it stands, or
                             "fill": {"prefix": "...", "char": "a", "count": N, "suffix": "..."},
                             "headers": {"Name": "value"},
                             "location": "/elsewhere", (a Location header, for redirects)
                             "delay": 0.5,             seconds before the answer's head
                             "body_delay": 20,         seconds between the head and the body
                             "cut": true}              announce the whole body, send half, close
  GET  /__received  [{"method", "path" (the raw request target), "headers": [[name, value], ...]
                      (as sent, in order), "body", "time" (monotonic seconds of its arrival),
                      "answered" (the status it was answered with)}, ...]
  POST /__forget    drops what was recorded so far
  GET  /__key       {"verify_key": "<hex>"}: the public half of the fake tenant's Ed25519 key
  POST /__sign      {"manifests": [MANIFEST, ...]} -> {"manifests": [...]} each with its
                    "signature" made by the tenant's key over the manifest's signing bytes

Unscripted: /v1/enroll answers 200 {"node_id": "node-fake", "node_key": "nk-fake-node-key",
"tenant_id": "tenant-fake"}, /v1/telemetry answers 200 {"accepted": <events in the batch>}, every
other path 404 {"error": "not scripted"}.
"""

import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

TENANT_KEY = Ed25519PrivateKey.generate()
VERIFY_KEY = TENANT_KEY.public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()

lock = threading.Lock()
scripts = {}  # route -> list of answers
received = []

DEFAULT_ENROLL = {"status": 200, "json": {"node_id": "node-fake", "node_key": "nk-fake-node-key",
                                          "tenant_id": "tenant-fake"}}
NOT_SCRIPTED = {"status": 404, "json": {"error": "not scripted"}}


def go_json(value):
    """Compact JSON as the node writes it: <, >, & and U+2028/U+2029 escaped."""
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for raw, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                     ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, esc)
    return text


def signing_bytes(m):
    """The canonical bytes a manifest is signed over: members in byte order, lists sorted."""
    approvals = sorted(({"op": a.get("op", ""), "threshold": a.get("threshold", 0)}
                        for a in m.get("approvals") or []),
                       key=lambda a: (a["op"].encode(), a["threshold"]))
    doc = {"agent_id": m.get("agent_id", ""), "approvals": approvals}
    if m.get("budget") is not None:
        doc["budget"] = {"cap": m["budget"].get("cap", 0),
                         "currency": m["budget"].get("currency", "")}
    data = m.get("data") or {}
    doc["data"] = {k: (sorted(data[k], key=str.encode) if data[k] else None)
                   for k in sorted(data, key=str.encode)}
    doc["issued_at"] = m.get("issued_at", 0)
    doc["tenant_id"] = m.get("tenant_id", "")
    tools = m.get("tools") or []
    doc["tools"] = sorted(tools, key=str.encode) if tools else None
    return go_json(doc).encode()


def sign(m):
    signed = dict(m)
    signed.pop("signature", None)
    signed["signature"] = TENANT_KEY.sign(signing_bytes(signed)).hex()
    return signed


def next_answer(route):
    with lock:
        queue = scripts.get(route)
        if queue:
            return queue.pop(0) if len(queue) > 1 else queue[0]
    if route == "/v1/enroll":
        return DEFAULT_ENROLL
    if route == "/v1/telemetry":
        return None  # counted from the batch
    return NOT_SCRIPTED


def answer_body(answer):
    if "json" in answer:
        return go_json(answer["json"]).encode()
    if "fill" in answer:
        f = answer["fill"]
        return (f.get("prefix", "") + f.get("char", "a") * f.get("count", 0) +
                f.get("suffix", "")).encode()
    return answer.get("body", "").encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep standard error for the ready line
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, body, headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def test_route(self, body):
        path = self.path
        if path == "/__script" and self.command == "POST":
            spec = json.loads(body)
            with lock:
                scripts[spec["route"]] = list(spec["answers"])
            return self.send(200, b"{}")
        if path == "/__received" and self.command == "GET":
            with lock:
                return self.send(200, json.dumps(received).encode())
        if path == "/__forget" and self.command == "POST":
            with lock:
                received.clear()
            return self.send(200, b"{}")
        if path == "/__key" and self.command == "GET":
            return self.send(200, json.dumps({"verify_key": VERIFY_KEY}).encode())
        if path == "/__sign" and self.command == "POST":
            spec = json.loads(body)
            signed = [sign(m) for m in spec["manifests"]]
            return self.send(200, go_json({"manifests": signed}).encode())
        return self.send(404, b'{"error":"no such test route"}')

    def handle_any(self):
        body = self.read_body()
        if self.path.startswith("/__"):
            return self.test_route(body)
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace"), "time": time.monotonic()}
        answer = next_answer(self.path)
        entry["answered"] = 200 if answer is None else answer.get("status", 200)
        with lock:
            received.append(entry)
        if answer is None:
            try:
                count = len(json.loads(body))
            except ValueError:
                count = 0
            return self.send(200, go_json({"accepted": count}).encode())
        time.sleep(answer.get("delay", 0))
        status = answer.get("status", 200)
        payload = answer_body(answer)
        self.send_response(status)
        headers = dict(answer.get("headers") or {})
        if answer.get("location"):
            headers["Location"] = answer["location"]
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.flush()
        time.sleep(answer.get("body_delay", 0))
        if answer.get("cut"):
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return None
        self.wfile.write(payload)
        return None

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError, OSError):
            # The node gave up on a slow or cut answer.
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"ready {server.server_address[1]}", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
