#!/usr/bin/env bash
# Load benchmark of the data plane: 1 KiB Anthropic messages requests through the node (every
# detector, the policy and the hash-chained audit log on) and to the same fake upstream directly,
# in the same run, alternating over several rounds.
#
#   bench/dataplane_load.sh <path of a Release quellor> [rounds] [seconds per run]
#
# Throughput: wrk (2 threads, 32 connections). Latency: hey at a fixed 1000 requests per second
# (10 workers at 100 each; hey's rate is per worker). With at least 6 cores the node runs on cores
# 0-1, the fake upstream on 2-3 and the load tools on 4-5; otherwise everything runs unpinned and
# the figures say so. Targets: node throughput >= 0.5x direct; added p99 <= 0.3 ms at 1000 QPS.
set -euo pipefail

node_bin=${1:?usage: dataplane_load.sh <quellor> [rounds] [seconds]}
rounds=${2:-3}
secs=${3:-10}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d /tmp/korvane-load-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for tool in wrk hey node taskset; do
  command -v "$tool" >/dev/null || { echo "dataplane_load: $tool is missing (scripts/setup)" >&2; exit 1; }
done

if [ "$(nproc)" -ge 6 ]; then
  pin_node=(taskset -c 0-1); pin_fake=(taskset -c 2-3); pin_load=(taskset -c 4-5); pinned=yes
else
  pin_node=(); pin_fake=(); pin_load=(); pinned="no (fewer than 6 cores: everything unpinned)"
fi

# Waits for "ready ..." on a child's output file and prints the rest of that line.
wait_ready() {
  for _ in $(seq 1 100); do
    if grep -q '^ready ' "$1" 2>/dev/null; then sed -n 's/^ready //p' "$1"; return; fi
    sleep 0.1
  done
  echo "dataplane_load: $1 never became ready" >&2
  exit 1
}

"${pin_fake[@]}" node "$root/tests/fakes/model_server.mjs" >"$work/fake.out" 2>&1 &
pids+=($!)
fake_port=$(wait_ready "$work/fake.out")

cat >"$work/policy.yaml" <<'EOF'
id: load
default_decision: allow
rules:
  - id: no-delete
    when: {targets: [delete_repo]}
    decision: deny
    reason: destructive
EOF
printf 'tokens:\n  - token: "load-token"\n    principal: "load-agent"\n' >"$work/agents.yaml"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
node_port=$(free_port)
admin_port=$(free_port)
KORVANE_HOME="$work" "${pin_node[@]}" "$node_bin" -listen "127.0.0.1:$node_port" \
  -admin-listen "127.0.0.1:$admin_port" -policy "$work/policy.yaml" -auth-tokens "$work/agents.yaml" \
  -model-upstream "http://127.0.0.1:$fake_port" >"$work/node.out" 2>"$work/node.err" &
pids+=($!)
for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$admin_port/readyz" 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null "http://127.0.0.1:$admin_port/readyz" ||
  { echo "dataplane_load: the node never became ready" >&2; cat "$work/node.err" >&2; exit 1; }

# A 1 KiB messages body.
python3 - "$work/body.json" <<'EOF'
import json, sys
text = "Summarise the quarterly figures for the team and list the three largest changes. "
body = {"model": "claude-load", "max_tokens": 64, "messages": [{"role": "user", "content": ""}]}
base = len(json.dumps(body, separators=(",", ":")))
body["messages"][0]["content"] = (text * 20)[: 1024 - base]
open(sys.argv[1], "w").write(json.dumps(body, separators=(",", ":")))
EOF
cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer load-token"
local f = io.open("$work/body.json", "rb")
wrk.body = f:read("*a")
f:close()
EOF

direct="http://127.0.0.1:$fake_port/v1/messages"
through="http://127.0.0.1:$node_port/v1/messages"
curl -fsS -o /dev/null -H 'Authorization: Bearer load-token' --data-binary @"$work/body.json" "$through"

rps() { "${pin_load[@]}" wrk -t2 -c32 -d"${secs}s" -s "$work/post.lua" "$1" | awk '/^Requests\/sec:/ {print $2}'; }
p99() {
  "${pin_load[@]}" hey -z "${secs}s" -c 10 -q 100 -m POST -T application/json \
    -H 'Authorization: Bearer load-token' -D "$work/body.json" "$1" |
    awk '/ 99%% in / || / 99% in / {print $3 * 1000}'
}

echo "pinned: $pinned; rounds: $rounds; ${secs}s per run"
printf '%-6s %14s %14s %8s %14s %14s %12s\n' round direct_rps node_rps ratio direct_p99ms node_p99ms added_ms
for r in $(seq 1 "$rounds"); do
  d_rps=$(rps "$direct"); n_rps=$(rps "$through")
  d_p99=$(p99 "$direct"); n_p99=$(p99 "$through")
  awk -v r="$r" -v dr="$d_rps" -v nr="$n_rps" -v dp="$d_p99" -v np="$n_p99" 'BEGIN {
    printf "%-6s %14.0f %14.0f %8.2f %14.3f %14.3f %12.3f\n", r, dr, nr, nr / dr, dp, np, np - dp }'
done
echo "audit log lines: $(wc -l <"$work/events.jsonl")"
