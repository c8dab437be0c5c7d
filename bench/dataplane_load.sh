#!/usr/bin/env bash
# Load benchmark of the data plane's hop: what the node costs beside plain reverse proxies on the
# same cores, against an upstream fast enough not to be the limit.
#
#   bench/dataplane_load.sh <path of a Release quellor> [options]
#
#   -rounds N      interleaved rounds (5); every figure is the median over them
#   -secs S        seconds of each throughput run (10)
#   -sizes LIST    request sizes, from 1k 64k 1m (1k,64k,1m)
#   -cores LIST    cores of the path under test, from 1 2 4 (1,2,4)
#   -paths LIST    from direct nginx haproxy quellor (all)
#   -baseline Q    a second quellor binary, run as the path "quellor@base" beside the first (an
#                  older build: before and after a change in one run)
#   -lat-secs S    seconds of each fixed-rate latency run (5)
#   -seq N         sequential requests of each unloaded latency run (2000; 10 s at most)
#   -hot-order F   also sample (perf) where quellor's CPU goes in its throughput runs and write its
#                  functions to F, the most time first: the list a release build lays out together
#                  (cmake/hot-functions.txt; regenerate it with the build it is for, -paths quellor).
#                  The sampled runs' figures then include what the sampling costs the node.
#
# A quick look: -rounds 1 -secs 2 -sizes 1k -cores 2 -lat-secs 2 -seq 300.
#
# The upstream is nginx answering every request with the same 956-byte Anthropic message (2 workers
# on cores of their own). The paths under test take the same cores in turn: nginx as a reverse
# proxy (one worker per core, kept-alive upstream connections), haproxy in http mode (one thread
# per core, connection reuse) and quellor with its defaults (every detector, the policy and the
# hash-chained audit log) and a model connection (the key brokered, as deployed), each pinned with
# taskset; "direct" is the load sent to the upstream itself. Within a round every size, core count
# and path runs once, one after another.
#
# Per path: throughput (wrk -t2 -c32, 1 KiB to 1 MiB Anthropic messages requests), as ratios to
# direct and to haproxy on the same cores; CPU per request from the path's own processes
# (utime + stime in /proc/PID/stat over the run; for direct, the upstream's); latency at a fixed
# 1000 requests per second (16 connections, measured from when each request was due, so a stall
# counts for every request it delays); and the latency of sequential requests on an idle path,
# with what the hop adds to direct's. Needs 4 cores more than the largest core count (the
# upstream's 2 and the load tools' 2), else everything runs unpinned and the table says so.
# Let nothing else run on the machine: the figures are only as quiet as it is.
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2; }
node_bin=${1:-}
[ -n "$node_bin" ] && [ "${node_bin#-}" = "$node_bin" ] || usage
shift
rounds=5 secs=10 sizes=1k,64k,1m cores_list=1,2,4 paths=direct,nginx,haproxy,quellor
baseline="" lat_secs=5 seq_n=2000 hot_order=""
while [ $# -gt 0 ]; do
  case "$1" in
    -rounds) rounds=${2:?}; shift 2 ;;
    -secs) secs=${2:?}; shift 2 ;;
    -sizes) sizes=${2:?}; shift 2 ;;
    -cores) cores_list=${2:?}; shift 2 ;;
    -paths) paths=${2:?}; shift 2 ;;
    -baseline) baseline=${2:?}; shift 2 ;;
    -lat-secs) lat_secs=${2:?}; shift 2 ;;
    -seq) seq_n=${2:?}; shift 2 ;;
    -hot-order) hot_order=${2:?}; shift 2 ;;
    *) echo "dataplane_load: unknown option $1" >&2; usage ;;
  esac
done
IFS=, read -r -a size_set <<<"$sizes"
IFS=, read -r -a core_set <<<"$cores_list"
IFS=, read -r -a path_set <<<"$paths"
if [ -n "$baseline" ]; then path_set+=("quellor@base"); fi
for s in "${size_set[@]}"; do
  case "$s" in 1k | 64k | 1m) ;; *) echo "dataplane_load: size $s is not one of 1k 64k 1m" >&2; exit 2 ;; esac
done
for p in "${path_set[@]}"; do
  case "$p" in direct | nginx | haproxy | quellor | quellor@base) ;;
    *) echo "dataplane_load: path $p is not one of direct nginx haproxy quellor" >&2; exit 2 ;; esac
done
for tool in wrk nginx haproxy taskset python3 curl g++ ${hot_order:+perf}; do
  command -v "$tool" >/dev/null || { echo "dataplane_load: $tool is missing (scripts/setup)" >&2; exit 1; }
done

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d /tmp/korvane-hop-XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Cores: the path under test on 0..N-1, the upstream on the next 2, the load tools on the 2 after.
max_cores=0
for c in "${core_set[@]}"; do
  if [ "$c" -gt "$max_cores" ]; then max_cores=$c; fi
done
if [ "$(nproc)" -ge $((max_cores + 4)) ]; then
  pinned=yes
  up_cores="$max_cores-$((max_cores + 1))"
  load_cores="$((max_cores + 2))-$((max_cores + 3))"
else
  pinned="NO: fewer than $((max_cores + 4)) cores, everything unpinned"
fi
# pin CORES COMMAND...: becomes COMMAND, on CORES when pinning. Call it in a subshell (with & or
# in $(...)), so that $! is the command's own process id.
pin() {
  local cores=$1
  shift
  if [ "$pinned" = yes ]; then exec taskset -c "$cores" "$@"; else exec "$@"; fi
}
path_cores() { if [ "$1" -eq 1 ]; then echo 0; else echo "0-$(($1 - 1))"; fi; }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_http() {  # wait_http URL WHAT
  for _ in $(seq 1 150); do
    curl -fsS -o /dev/null -H 'Authorization: Bearer load-token' --data-binary @"$work/body-1k.json" "$1" 2>/dev/null && return
    sleep 0.1
  done
  echo "dataplane_load: $2 never answered 200 on $1" >&2
  exit 1
}

g++ -std=c++20 -O2 -o "$work/hop_latency" "$root/bench/hop_latency.cpp"

# The request bodies and the upstream's answer.
python3 - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
sentences = [
    "Summarise the quarterly figures for the team and list the three largest changes.",
    "The warehouse in the north moved its deliveries to Tuesday mornings after the storm.",
    "Please keep the tone friendly and explain each number in a sentence of its own.",
    "Our customers asked for a shorter checkout, so the second form page was removed.",
    "Compare the travel costs of this spring with those of last year and say what changed most.",
]
def text(n):
    out, i = [], 0
    while sum(len(s) + 1 for s in out) < n:
        out.append(sentences[i % len(sentences)] + f" (item {i})")
        i += 1
    return " ".join(out)
for name, size in (("1k", 1024), ("64k", 65536), ("1m", 1048576)):
    body = {"model": "claude-load", "max_tokens": 64, "messages": [{"role": "user", "content": ""}]}
    base = len(json.dumps(body, separators=(",", ":")))
    body["messages"][0]["content"] = text(size)[: size - base]
    data = json.dumps(body, separators=(",", ":"))
    assert len(data) == size, (name, len(data))
    open(f"{work}/body-{name}.json", "w").write(data)
answer = {"id": "msg_01XFDUDYJgAACzvnptvVoYEL", "type": "message", "role": "assistant",
          "model": "claude-load", "content": [{"type": "text", "text": ""}],
          "stop_reason": "end_turn", "stop_sequence": None,
          "usage": {"input_tokens": 256, "output_tokens": 180}}
base = len(json.dumps(answer, separators=(",", ":")))
answer["content"][0]["text"] = text(956)[: 956 - base]
data = json.dumps(answer, separators=(",", ":"))
assert len(data) == 956 and "'" not in data and "$" not in data and "\\" not in data
open(f"{work}/answer.json", "w").write(data)
EOF
for s in "${size_set[@]}"; do
  cat >"$work/post-$s.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer load-token"
local f = io.open("$work/body-$s.json", "rb")
wrk.body = f:read("*a")
f:close()
EOF
done

nginx_user=""
[ "$(id -u)" -eq 0 ] && nginx_user="user root;"
# nginx_conf DIR WORKERS SERVER-BLOCK-BODY [HTTP-EXTRA]
nginx_conf() {
  mkdir -p "$1"
  cat >"$1/nginx.conf" <<EOF
$nginx_user
daemon off;
worker_processes $2;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  client_max_body_size 16m;
  client_body_buffer_size 2m;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  ${4:-}
  server {
    $3
  }
}
EOF
}

up_port=$(free_port)
nginx_conf "$work/upstream" 2 "listen 127.0.0.1:$up_port; location / { default_type application/json; return 200 '$(cat "$work/answer.json")'; }"
pin "${up_cores:-}" nginx -p "$work/upstream" -c "$work/upstream/nginx.conf" -e "$work/upstream/error.log" &
pids+=($!)
declare -A pid_of url_of
pid_of[direct]=$!
url_of[direct]="http://127.0.0.1:$up_port/v1/messages"
wait_http "${url_of[direct]}" "the upstream nginx"

# The anchors, one instance per core count, started once.
for c in "${core_set[@]}"; do
  for p in "${path_set[@]}"; do
    port=$(free_port)
    case "$p" in
      nginx)
        nginx_conf "$work/nginx-$c" "$c" \
          "listen 127.0.0.1:$port; location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection \"\"; }" \
          "upstream up { server 127.0.0.1:$up_port; keepalive 64; }"
        pin "$(path_cores "$c")" nginx -p "$work/nginx-$c" -c "$work/nginx-$c/nginx.conf" -e "$work/nginx-$c/error.log" &
        ;;
      haproxy)
        cat >"$work/haproxy-$c.cfg" <<EOF
global
  nbthread $c
  maxconn 4096
defaults
  mode http
  option http-keep-alive
  http-reuse always
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend hop
  bind 127.0.0.1:$port
  default_backend up
backend up
  server up 127.0.0.1:$up_port
EOF
        pin "$(path_cores "$c")" haproxy -db -f "$work/haproxy-$c.cfg" >"$work/haproxy-$c.log" 2>&1 &
        ;;
      *) continue ;;
    esac
    pids+=($!)
    pid_of[$p/$c]=$!
    url_of[$p/$c]="http://127.0.0.1:$port/v1/messages"
    wait_http "${url_of[$p/$c]}" "$p on $c cores"
  done
done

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
printf 'tokens:\n  - token: "load-operator"\n    principal: "load-operator"\n' >"$work/operators.yaml"

# The nodes start afresh every round (a new state directory), so their audit logs stay the size of
# one round.
start_nodes() {
  for c in "${core_set[@]}"; do
    for p in "${path_set[@]}"; do
      local bin
      case "$p" in quellor) bin=$node_bin ;; quellor@base) bin=$baseline ;; *) continue ;; esac
      local home="$work/home-$p-$c" port admin
      rm -rf "$home"
      mkdir -p "$home"
      port=$(free_port)
      admin=$(free_port)
      KORVANE_HOME="$home" pin "$(path_cores "$c")" "$bin" -listen "127.0.0.1:$port" \
        -admin-listen "127.0.0.1:$admin" -policy "$work/policy.yaml" -auth-tokens "$work/agents.yaml" \
        -operator-tokens "$work/operators.yaml" -model-upstream "http://127.0.0.1:$up_port" \
        >"$home/node.out" 2>"$home/node.err" &
      pids+=($!)
      pid_of[$p/$c]=$!
      url_of[$p/$c]="http://127.0.0.1:$port/v1/messages"
      for _ in $(seq 1 150); do
        curl -fsS -o /dev/null "http://127.0.0.1:$admin/readyz" 2>/dev/null && break
        sleep 0.1
      done
      # A model connection, as a deployment has one: the key is brokered to the upstream (and the
      # node does not log, for every request, that the call goes out without one).
      KORVANE_HOME="$home" KORVANE_MODEL_KEY=load-key "$bin" connect -provider anthropic \
        -base-url "http://127.0.0.1:$up_port" -admin-url "http://127.0.0.1:$admin" -token load-operator \
        >"$home/connect.out" 2>&1 ||
        { echo "dataplane_load: setting the model connection of $p failed" >&2; cat "$home/connect.out" >&2; exit 1; }
      wait_http "${url_of[$p/$c]}" "$p on $c cores"
    done
  done
}
stop_nodes() {
  for c in "${core_set[@]}"; do
    for p in quellor quellor@base; do
      local pid=${pid_of[$p/$c]:-}
      [ -n "$pid" ] || continue
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      unset "pid_of[$p/$c]"
      rm -rf "$work/home-$p-$c"
    done
  done
}

# CPU ticks (utime + stime) of a process and its children.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
clk_tck=$(getconf CLK_TCK)

results="$work/results.tsv"
: >"$results"
# measure SIZE CORES PATH ROUND: one throughput run, one fixed-rate run, one sequential run.
measure() {
  local size=$1 c=$2 p=$3 r=$4 key url pid
  key=$p/$c
  [ "$p" = direct ] && key=direct
  url=${url_of[$key]}
  pid=${pid_of[$key]}
  local t0 t1 out reqs rps bad
  local sampler=""
  if [ -n "$hot_order" ] && [ "$p" = quellor ]; then
    perf record -q -F 4999 -p "$pid" -o "$work/perf-$size-$c-$r.data" -- sleep "$secs" >/dev/null 2>&1 &
    sampler=$!
  fi
  t0=$(cpu_ticks "$pid")
  out=$(pin "${load_cores:-}" wrk -t2 -c32 -d"${secs}s" -s "$work/post-$size.lua" "$url")
  t1=$(cpu_ticks "$pid")
  if [ -n "$sampler" ]; then wait "$sampler" || true; fi
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {n += $4 + $6 + $8 + $10} END {print n + 0}' <<<"$out" | tr -d ,)
  local lat seq
  lat=$(pin "${load_cores:-}" "$work/hop_latency" -url "$url" -body "$work/body-$size.json" \
    -H 'Authorization: Bearer load-token' -rate 1000 -conns 16 -secs "$lat_secs")
  seq=$(pin "${load_cores:-}" "$work/hop_latency" -url "$url" -body "$work/body-$size.json" \
    -H 'Authorization: Bearer load-token' -sequential "$seq_n" -secs 10)
  awk -v size="$size" -v c="$c" -v p="$p" -v r="$r" -v reqs="$reqs" -v rps="$rps" -v bad="$bad" \
    -v ticks=$((t1 - t0)) -v hz="$clk_tck" -v lat="$lat" -v seq="$seq" 'BEGIN {
      split(lat, L, " "); split(seq, S, " ")
      cpu = reqs > 0 ? ticks / hz / reqs * 1e6 : 0
      printf "%s\t%s\t%s\t%s\t%.0f\t%.1f\t%d\t%s\t%s\t%s\t%s\t%s\t%s\n", size, c, p, r, rps, cpu,
        bad + L[4] + S[4], L[6], L[8], L[10], L[12], S[8], S[12] }' >>"$results"
  printf '  %-4s %-2s %-13s %10.0f req/s\n' "$size" "$c" "$p" "$rps" >&2
}

echo "dataplane_load: pinned: $pinned; rounds $rounds, ${secs}s throughput runs, ${lat_secs}s fixed-rate runs, $seq_n sequential requests" >&2
for r in $(seq 1 "$rounds"); do
  echo "round $r" >&2
  start_nodes
  for size in "${size_set[@]}"; do
    for p in "${path_set[@]}"; do
      if [ "$p" = direct ]; then measure "$size" - direct "$r"; fi
    done
    for c in "${core_set[@]}"; do
      for p in "${path_set[@]}"; do
        if [ "$p" != direct ]; then measure "$size" "$c" "$p" "$r"; fi
      done
    done
  done
  stop_nodes
done

if [ -n "$hot_order" ]; then
  # Every sampled run counts alike: a function's shares in the runs are added up. A sample perf
  # could name only by its address (a PLT stub) is left out: no symbol of the link has that name.
  for data in "$work"/perf-*.data; do
    perf report -i "$data" --no-children --no-demangle --sort sym -g none --dsos "$(basename "$node_bin")" \
      --percentage relative --stdio 2>/dev/null | awk '$1 ~ /%$/ && $2 == "[.]" && $3 !~ /^0x/ {sub("%", "", $1); print $1 "\t" $3}'
  done | awk -F'\t' '{ share[$2] += $1 } END { for (f in share) printf "%.6f\t%s\n", share[f], f }' |
    sort -t"$(printf '\t')" -k1,1gr -k2,2 | cut -f2 >"$hot_order"
  echo "dataplane_load: $(wc -l <"$hot_order") functions of quellor, the most time first, in $hot_order" >&2
fi

python3 - "$results" "$pinned" "$rounds" "$secs" <<'EOF'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
pinned, rounds, secs = sys.argv[2], sys.argv[3], sys.argv[4]
cols = ["rps", "cpu", "errors", "fixed_rps", "p50", "p90", "p99", "idle_p50", "idle_p99"]
data = {}
for row in rows:
    key = (row[0], row[1], row[2])
    vals = [float(x) if x else 0.0 for x in row[4:]]
    data.setdefault(key, []).append(dict(zip(cols, vals)))
def med(key, col):
    vs = [d[col] for d in data.get(key, []) if col in d]
    return statistics.median(vs) if vs else None
sizes = [s for s in ("1k", "64k", "1m") if any(k[0] == s for k in data)]
order = ["direct", "nginx", "haproxy", "quellor", "quellor@base"]
cores = sorted({k[1] for k in data if k[1] != "-"}, key=int)
def f(x, fmt="{:.0f}"):
    return "" if x is None else fmt.format(x)
head = ["size", "cores", "path", "req/s", "x direct", "x haproxy", "x fewer cores", "CPU us/req",
        "p50 us", "p90 us", "p99 us", "idle p50", "idle p99", "added idle p50", "errors"]
out = []
for s in sizes:
    d_rps = med((s, "-", "direct"), "rps")
    d_idle = med((s, "-", "direct"), "idle_p50")
    keys = [(s, "-", "direct")] if (s, "-", "direct") in data else []
    for c in cores:
        keys += [(s, c, p) for p in order if p != "direct" and (s, c, p) in data]
    for k in keys:
        rps = med(k, "rps")
        h_rps = med((s, k[1], "haproxy"), "rps")
        prev = [x for x in cores if int(x) < int(k[1])] if k[1] != "-" else []
        less = med((s, prev[-1], k[2]), "rps") if prev else None
        fixed = med(k, "fixed_rps")
        mark = "*" if fixed is not None and fixed < 950 else ""
        idle = med(k, "idle_p50")
        errors = sum(d["errors"] for d in data[k])
        out.append([s, k[1], k[2], f(rps),
                    f(rps / d_rps if d_rps and rps else None, "{:.2f}"),
                    f(rps / h_rps if h_rps and rps and k[2] != "direct" else None, "{:.2f}"),
                    f(rps / less if less and rps else None, "{:.2f}"),
                    f(med(k, "cpu"), "{:.1f}"),
                    f(med(k, "p50")) + mark, f(med(k, "p90")) + mark, f(med(k, "p99")) + mark,
                    f(idle), f(med(k, "idle_p99")),
                    f(idle - d_idle if idle is not None and d_idle is not None and k[2] != "direct" else None),
                    f(errors)])
widths = [max(len(str(r[i])) for r in out + [head]) for i in range(len(head))]
print(f"dataplane_load: pinned {pinned}; medians of {rounds} rounds; {secs}s wrk -t2 -c32 runs; "
      "latencies at 1000 req/s (16 connections) and of sequential requests on an idle path")
print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
print("| " + " | ".join("-" * w for w in widths) + " |")
for r in out:
    print("| " + " | ".join(str(v).rjust(w) if i >= 3 else str(v).ljust(w) for i, (v, w) in enumerate(zip(r, widths))) + " |")
print("x direct, x haproxy: throughput ratios (haproxy on the same cores); x fewer cores: to the same path on the "
      "next smaller core count; CPU us/req: the path's own processes (direct: the upstream's); "
      "* the path could not keep up 1000 req/s (its requests still waiting when the run ended are not errors); errors: non-2xx answers and failed requests over all runs")
EOF
