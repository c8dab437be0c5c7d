#!/usr/bin/python3
"""Cost of one `quellor hook` call, as a coding agent pays it before every tool call: exec of
`quellor hook --agent claude` with a Claude Code PreToolUse document on standard input, through
its one request to a running node (policy, detectors and the hash-chained audit log on), to its
exit; next to the same binary failing fast on empty input (the malformed-input warning, no
request: process start alone), in the same runs.

    bench/hook_bench.py <path of a Release quellor> [runs]

Each of `runs` rounds (default 30, at least 20) times one call of each, alternating which goes
first. Prints the median and the spread of both and their ratio. Target: the hook call within 2x
the process start.
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

POLICY = """version: "1.0"
id: hook-bench
name: hook benchmark
default_decision: deny
rules:
  - id: no-credentials-in-shell
    when:
      action_types: [tool_call]
      targets: [Bash]
      data_classes_any: [pii.credential]
    decision: deny
    reason: shell commands must not carry credentials
  - id: shell
    when:
      action_types: [tool_call]
      targets: [Bash]
    decision: allow
"""

DOCUMENT = (
    b'{"session_id":"bench-session","transcript_path":"/tmp/t.jsonl","cwd":"/tmp",'
    b'"hook_event_name":"PreToolUse","tool_name":"Bash",'
    b'"tool_input":{"command":"ls -la /tmp && git status","description":"look around"},'
    b'"tool_use_id":"toolu_bench"}\n'
)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ready(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            s.sendall(b"GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def timed(binary, stdin, env):
    t0 = time.perf_counter()
    r = subprocess.run([binary, "hook", "--agent", "claude"], input=stdin, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - t0
    return elapsed, r


def summary(name, xs):
    ms = sorted(x * 1000 for x in xs)
    return f"{name:<28} median {statistics.median(ms):7.2f} ms   min {ms[0]:7.2f}   max {ms[-1]:7.2f}"


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: hook_bench.py <quellor> [runs]")
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    if runs < 20:
        sys.exit("hook_bench: at least 20 runs")
    home = tempfile.mkdtemp(prefix="korvane-hook-bench-")
    node = None
    try:
        with open(os.path.join(home, "policy.yaml"), "w") as f:
            f.write(POLICY)
        data, admin = free_port(), free_port()
        while admin == data:
            admin = free_port()
        base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        node = subprocess.Popen(
            [binary, "-listen", f"127.0.0.1:{data}", "-admin-listen", f"127.0.0.1:{admin}",
             "-policy", os.path.join(home, "policy.yaml")],
            env={**base_env, "KORVANE_HOME": home}, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(home, "node.log"), "w"))
        deadline = time.monotonic() + 60
        while not ready(admin):
            if node.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"hook_bench: the node did not become ready; see {home}/node.log")
            time.sleep(0.05)
        with open(os.path.join(home, "korvane-agent-token")) as f:
            token = f.read().strip()
        # The hook's own environment, as `quellor run` gives it to the agent.
        env = {**base_env, "KORVANE_URL": f"http://127.0.0.1:{data}", "KORVANE_TOKEN": token,
               "HOME": home}

        # Both calls do what they are meant to before anything is timed.
        _, r = timed(binary, DOCUMENT, env)
        if b'"permissionDecision":"allow"' not in r.stdout or r.returncode != 0:
            sys.exit(f"hook_bench: the hook call did not answer allow: {r.stdout!r} {r.stderr!r}")
        _, r = timed(binary, b"", env)
        if b"malformed hook input" not in r.stderr or r.stdout or r.returncode != 0:
            sys.exit(f"hook_bench: the empty-input call did not fail fast: {r.stdout!r} {r.stderr!r}")

        hook, start = [], []
        for i in range(runs):
            order = [(hook, DOCUMENT), (start, b"")]
            if i % 2:
                order.reverse()
            for into, stdin in order:
                into.append(timed(binary, stdin, env)[0])

        ratio = statistics.median(hook) / statistics.median(start)
        print(f"hook_bench: {runs} runs of each, {os.cpu_count()} CPUs")
        print(summary("hook call (to the node)", hook))
        print(summary("process start (empty input)", start))
        print(f"ratio of medians {ratio:.2f} (target <= 2.00: {'met' if ratio <= 2 else 'MISSED'})")
    finally:
        if node is not None:
            node.terminate()
            try:
                node.wait(timeout=30)
            except subprocess.TimeoutExpired:
                node.kill()
                node.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
