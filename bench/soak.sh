#!/usr/bin/env bash
# Soak run of the node (not part of CI): mixed traffic at a fixed rate for a long time, with the
# node's resident memory and open descriptors sampled every 10 s, to see both level off.
#
#   bench/soak.sh <path of quellor> [-duration 30m] [-rate 40] [-out DIR]
#
# Traffic, spread over every data-plane route and the forward proxy: Anthropic messages buffered
# and streamed, OpenAI chat completions allowed, denied and redacted, MCP JSON-RPC tool calls
# allowed, denied and escalated (the hold times out into a denial), hooks allowed and denied,
# browser navigations and ingests, and plain HTTP through the forward proxy. Writes DIR/soak.csv
# (elapsed_s, rss_kib, fds, requests, errors), DIR/soak.png (gnuplot) and DIR/summary.txt.
set -euo pipefail

node_bin=${1:?usage: soak.sh <quellor> [-duration 30m] [-rate 40] [-out DIR]}
shift
duration=30m
rate=40
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    -duration) duration=${2:?}; shift 2 ;;
    -rate) rate=${2:?}; shift 2 ;;
    -out) out=${2:?}; shift 2 ;;
    *) echo "soak: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$duration" in
  *h) seconds=$(( ${duration%h} * 3600 )) ;;
  *m) seconds=$(( ${duration%m} * 60 )) ;;
  *s) seconds=${duration%s} ;;
  *) seconds=$duration ;;
esac

for tool in node gnuplot curl python3; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing (scripts/setup)" >&2; exit 1; }
done

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d /tmp/korvane-soak-XXXXXX)"
[ -n "$out" ] || out="$work/out"
mkdir -p "$out"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work/home"
}
trap cleanup EXIT

wait_ready() {
  for _ in $(seq 1 200); do
    if grep -q '^ready ' "$1" 2>/dev/null; then sed -n 's/^ready //p' "$1"; return; fi
    sleep 0.1
  done
  echo "soak: $1 never became ready" >&2
  exit 1
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

node "$root/tests/fakes/model_server.mjs" >"$work/model.out" 2>&1 &
pids+=($!)
node "$root/tests/fakes/mcp_server.mjs" >"$work/mcp.out" 2>&1 &
pids+=($!)
model_port=$(wait_ready "$work/model.out")
mcp_port=$(wait_ready "$work/mcp.out")

home="$work/home"
mkdir -p "$home"
cat >"$home/policy.yaml" <<'EOF'
id: soak
default_decision: allow
rules:
  - id: no-blocked-model
    when: {targets: [gpt-blocked]}
    decision: deny
    reason: model not allowed
  - id: no-delete
    when: {targets: [delete_repo]}
    decision: deny
    reason: destructive
  - id: hold-money
    when: {action_types: [mcp_call], targets: [wire_money]}
    decision: escalate
    reason: needs a human
  - id: redact-email
    when: {targets: [gpt-redact]}
    decision: redact
    reason: scrub
    redact_classes: [pii.email]
EOF
printf 'tokens:\n  - token: "soak-token"\n    principal: "soak-agent"\n' >"$home/agents.yaml"
listen_port=$(free_port)
admin_port=$(free_port)
proxy_port=$(free_port)
KORVANE_HOME="$home" "$node_bin" -listen "127.0.0.1:$listen_port" -admin-listen "127.0.0.1:$admin_port" \
  -proxy-listen "127.0.0.1:$proxy_port" -allow-internal-egress \
  -policy "$home/policy.yaml" -auth-tokens "$home/agents.yaml" -escalation-timeout 1s \
  -model-upstream "http://127.0.0.1:$model_port" -mcp-upstream "http://127.0.0.1:$mcp_port" \
  >"$work/node.out" 2>"$out/node.log" &
node_pid=$!
pids+=($node_pid)
for _ in $(seq 1 300); do
  curl -fsS -o /dev/null "http://127.0.0.1:$admin_port/readyz" 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null "http://127.0.0.1:$admin_port/readyz" ||
  { echo "soak: the node never became ready" >&2; tail -20 "$out/node.log" >&2; exit 1; }

# The driver: one request every 1/rate seconds, whatever the answers take, kinds in turn.
cat >"$work/driver.mjs" <<'EOF'
import http from 'node:http';
import { writeFileSync } from 'node:fs';

const [base, proxyPort, modelPort, rate, seconds, countsFile] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
const auth = { authorization: 'Bearer soak-token', 'content-type': 'application/json' };
const counts = {};
let requests = 0, errors = 0;
const note = (kind, status) => {
  const key = `${kind} ${status}`;
  counts[key] = (counts[key] ?? 0) + 1;
};

function call(method, url, body, headers, viaProxy = false) {
  return new Promise((resolve) => {
    const u = new URL(url);
    const options = viaProxy
      ? { host: '127.0.0.1', port: Number(proxyPort), path: url, method, headers, agent }
      : { host: u.hostname, port: u.port, path: u.pathname + u.search, method, headers, agent };
    const req = http.request(options, (res) => {
      res.on('data', () => {});
      res.on('end', () => resolve(res.statusCode));
      res.on('error', () => resolve('cut'));
    });
    req.setTimeout(30000, () => req.destroy(new Error('timeout')));
    req.on('error', () => resolve('error'));
    if (body !== undefined) req.write(typeof body === 'string' ? body : JSON.stringify(body));
    req.end();
  });
}

const model = `http://127.0.0.1:${modelPort}`;
const messages = (stream) => async () => {
  // One scripted turn per request, rendered in the form the request asks for.
  await call('POST', `${model}/__script`, { path: '/v1/messages', reply: { text: 'soak reply' } }, { 'content-type': 'application/json' });
  return call('POST', `${base}/v1/messages`, { model: 'claude-soak', max_tokens: 32, stream, messages: [{ role: 'user', content: 'summarise the figures' }] }, { ...auth, 'anthropic-version': '2023-06-01' });
};
const chat = (modelName, content) => () =>
  call('POST', `${base}/v1/chat/completions`, { model: modelName, messages: [{ role: 'user', content }] }, auth);
let rpcId = 0;
const rpc = (tool, args) => () =>
  call('POST', `${base}/mcp/rpc`, { jsonrpc: '2.0', id: ++rpcId, method: 'tools/call', params: { name: tool, arguments: args } },
       { ...auth, accept: 'application/json, text/event-stream' });
const hook = (tool) => () => call('POST', `${base}/hook/pretooluse`, { tool, arguments: { path: 'notes.txt' } }, auth);
const proxyAuth = 'Basic ' + Buffer.from('soak-session:soak-token').toString('base64');

const kinds = [
  ['messages', messages(false)],
  ['messages-stream', messages(true)],
  ['chat-allow', chat('gpt-soak', 'hello there')],
  ['chat-deny', chat('gpt-blocked', 'hello there')],
  ['chat-redact', chat('gpt-redact', 'write to alice@example.com about the plan')],
  ['rpc-allow', rpc('search', { q: 'figures' })],
  ['rpc-deny', rpc('delete_repo', {})],
  ['rpc-escalate', rpc('wire_money', { amount: 5 })],
  ['hook-allow', hook('read_file')],
  ['hook-deny', hook('delete_repo')],
  ['navigate', () => call('POST', `${base}/browser/navigate`, { url: 'https://example.com/', reason: 'look' }, auth)],
  ['ingest', () => call('POST', `${base}/browser/ingest`, { url: 'https://news.example/a', title: 'news', content: 'plain words' }, auth)],
  ['proxy', () => call('GET', `${model}/__received`, undefined, { 'proxy-authorization': proxyAuth }, true)],
];

const start = Date.now();
const end = start + Number(seconds) * 1000;
const period = 1000 / Number(rate);
let next = start;
let turn = 0;
const save = () => writeFileSync(countsFile, JSON.stringify({ requests, errors, counts }, null, 1));
const saver = setInterval(save, 2000);
while (Date.now() < end) {
  const [kind, fn] = kinds[turn++ % kinds.length];
  requests++;
  fn().then((status) => {
    note(kind, status);
    if (typeof status !== 'number' || status >= 500 && !(kind === 'proxy' && status === 502)) errors++;
  });
  next += period;
  const wait = next - Date.now();
  if (wait > 0) await new Promise((r) => setTimeout(r, wait));
}
await new Promise((r) => setTimeout(r, 3000));
clearInterval(saver);
save();
process.exit(0);
EOF

node "$work/driver.mjs" "http://127.0.0.1:$listen_port" "$proxy_port" "$model_port" "$rate" "$seconds" \
  "$work/counts.json" &
driver_pid=$!
pids+=($driver_pid)

# The model fake keeps every request it received: clear it from time to time is not possible, so
# it is the fake, not the node, whose memory grows with the run; only the node is sampled.
csv="$out/soak.csv"
echo "elapsed_s,rss_kib,fds,requests,errors" >"$csv"
started=$(date +%s)
sample() {
  local now rss fds req err
  now=$(( $(date +%s) - started ))
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$node_pid/status")
  fds=$(ls "/proc/$node_pid/fd" | wc -l)
  req=0; err=0
  if [ -f "$work/counts.json" ]; then
    read -r req err < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["requests"], d["errors"])' "$work/counts.json" 2>/dev/null || echo "0 0")
  fi
  echo "$now,$rss,$fds,$req,$err" >>"$csv"
}
sample
while kill -0 "$driver_pid" 2>/dev/null; do
  sleep 10
  kill -0 "$node_pid" 2>/dev/null || { echo "soak: the node died" >&2; tail -20 "$out/node.log" >&2; exit 1; }
  sample
done
wait "$driver_pid" || true
sample
cp "$work/counts.json" "$out/counts.json"

gnuplot <<EOF
set terminal png size 1000,560
set output "$out/soak.png"
set datafile separator ","
set title "quellor soak: $rate requests/s for $duration"
set xlabel "elapsed (s)"
set ylabel "resident memory (MiB)"
set y2label "open descriptors"
set y2tics
set ytics nomirror
set key top left
set grid
plot "$csv" using 1:(\$2/1024.0) skip 1 with linespoints title "RSS (MiB)", \
     "$csv" using 1:3 skip 1 axes x1y2 with linespoints title "open fds"
EOF

python3 - "$csv" "$out/counts.json" "$rate" "$duration" >"$out/summary.txt" <<'EOF'
import csv, json, sys
rows = [r for r in csv.DictReader(open(sys.argv[1]))]
counts = json.load(open(sys.argv[2]))
rss = [int(r["rss_kib"]) for r in rows]
fds = [int(r["fds"]) for r in rows]
t = [int(r["elapsed_s"]) for r in rows]
# "After the first minutes": from a third of the run (at least the first minute) on.
settle = next((i for i, s in enumerate(t) if s >= max(60, t[-1] // 3)), len(t) - 1)
print(f"rate {sys.argv[3]}/s for {sys.argv[4]}: {counts['requests']} requests, {counts['errors']} errors")
print(f"RSS MiB: start {rss[0]/1024:.1f}, at {t[settle]} s {rss[settle]/1024:.1f}, end {rss[-1]/1024:.1f}, "
      f"max {max(rss)/1024:.1f}; growth after {t[settle]} s: {(rss[-1]-rss[settle])/1024:+.1f} MiB")
print(f"open fds: start {fds[0]}, at {t[settle]} s {fds[settle]}, end {fds[-1]}, max {max(fds)}")
for key in sorted(counts["counts"]):
    print(f"  {key}: {counts['counts'][key]}")
EOF
cat "$out/summary.txt"
echo "soak: $csv, $out/soak.png"
