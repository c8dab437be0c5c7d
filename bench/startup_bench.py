#!/usr/bin/python3
"""Start-up time of the node: exec of `quellor` to the first 200 from the admin server's /readyz,
on a fresh state directory and on a second start over the same directory, next to the time of
`quellor -h` (exec to exit) in the same runs.

    bench/startup_bench.py <path of a Release quellor> [runs]

Prints the median and the spread of each over `runs` (default 15) rounds; each round runs the three
measurements one after the other. The node is stopped with SIGTERM after each start.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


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


def start_once(binary, home):
    data, admin = free_port(), free_port()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "KORVANE_HOME": home}
    t0 = time.perf_counter()
    child = subprocess.Popen(
        [binary, "-listen", f"127.0.0.1:{data}", "-admin-listen", f"127.0.0.1:{admin}"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = t0 + 20
        while not ready(admin):
            if child.poll() is not None:
                raise SystemExit(f"quellor exited with {child.returncode} before it was ready")
            if time.perf_counter() > deadline:
                raise SystemExit("quellor did not become ready within 20 s")
            time.sleep(0.0005)
        return time.perf_counter() - t0
    finally:
        child.send_signal(signal.SIGTERM)
        child.wait(timeout=20)


def help_once(binary):
    t0 = time.perf_counter()
    subprocess.run([binary, "-h"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    return time.perf_counter() - t0


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    fresh, second, helps = [], [], []
    for _ in range(runs):
        home = tempfile.mkdtemp(prefix="korvane-startup-")
        try:
            fresh.append(start_once(binary, home))
            second.append(start_once(binary, home))
            helps.append(help_once(binary))
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def line(name, xs):
        ms = sorted(x * 1000 for x in xs)
        return (f"{name:<28} median {statistics.median(ms):8.2f} ms   "
                f"min {ms[0]:8.2f}   max {ms[-1]:8.2f}")

    print(f"quellor start-up, {runs} runs")
    print(line("fresh state dir -> /readyz", fresh))
    print(line("second start -> /readyz", second))
    print(line("quellor -h (exec to exit)", helps))


if __name__ == "__main__":
    main()
