#!/usr/bin/env bash
# Throughput and median latency of one framed page through Wrenlet's gateway, beside nginx
# serving the same bytes as a static file, in one run. Needs build/wrenlet, wrk and nginx.
set -euo pipefail
seconds=${1:-3}
page=${2:-/}
root=$(cd "$(dirname "$0")/../.." && pwd)
bin="$root/build/wrenlet"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A sandbox for the program: nothing it does reaches beyond loopback.
mkdir -p "$work/home/.wrenlet" "$work/rns" "$work/www"
mesh_port=$(free_port)
printf '[reticulum]\n  enable_transport = False\n  share_instance = No\n\n[logging]\n  loglevel = 4\n\n[interfaces]\n  [[TCP Transport]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n    target_port = %s\n' "$mesh_port" > "$work/rns/config"
python3 - "$work/home/.wrenlet/index.db" "$mesh_port" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)")
db.executemany("INSERT INTO settings VALUES (?, ?)", [("transport_host", "127.0.0.1"), ("transport_port", sys.argv[2])])
db.commit()
PY
app_port=$(free_port)
HOME="$work/home" RNS_CONFIG_DIR="$work/rns" HF_ENDPOINT="http://127.0.0.1:9" \
  "$bin" --port "$app_port" > "$work/app.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^Open http' "$work/app.log" 2>/dev/null && break; sleep 0.1; done
app_port=$(sed -n 's|^Open http://localhost:\([0-9]*\) .*|\1|p' "$work/app.log")

# The same bytes as a static file behind nginx, one connection per request as well.
curl -s "http://127.0.0.1:$app_port$page" -o "$work/www/page.html"
nginx_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type text/html;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
# The same bytes through the gateway with a hook that does nothing else: the server's own floor.
floor_bin="$root/build/bench/gateway/bench_gateway_floor"
floor_port=""
if [ -x "$floor_bin" ]; then
  "$floor_bin" "$work/www/page.html" ${FLOOR_THREADS:-} > "$work/floor.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^Open http' "$work/floor.log" 2>/dev/null && break; sleep 0.1; done
  floor_port=$(sed -n 's|^Open http://localhost:\([0-9]*\) .*|\1|p' "$work/floor.log")
fi
sleep 0.5

measure() {
  wrk -t1 -c1 -d"${seconds}s" --latency -H 'Connection: close' "$1" > "$work/wrk.txt"
  local rps p50
  rps=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.txt")
  p50=$(awk '$1=="50%" {print $2}' "$work/wrk.txt")
  echo "$rps $p50"
}
# Rounds alternate between the servers, so a change in the machine's load falls on all of them;
# each figure is the median over the rounds.
rounds=${ROUNDS:-5}
: > "$work/rounds.txt"
for r in $(seq "$rounds"); do
  echo "wrenlet $(measure "http://127.0.0.1:$app_port$page")" >> "$work/rounds.txt"
  echo "nginx $(measure "http://127.0.0.1:$nginx_port/page.html")" >> "$work/rounds.txt"
  if [ -n "$floor_port" ]; then echo "floor $(measure "http://127.0.0.1:$floor_port/")" >> "$work/rounds.txt"; fi
done
echo "page: $page ($(wc -c < "$work/www/page.html") bytes), $rounds rounds of ${seconds}s each, wrk -t1 -c1, Connection: close"
python3 - "$work/rounds.txt" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, rps, p50 = line.split()
    runs.setdefault(name, []).append((float(rps), p50))
print("%-8s %12s %12s   %s" % ("", "requests/s", "median", "per round (requests/s)"))
med = {}
for name, rs in runs.items():
    med[name] = statistics.median(r for r, _ in rs)
    lat = sorted(rs)[len(rs) // 2][1]
    note = "   (the gateway serving the same bytes, no page work)" if name == "floor" else ""
    print("%-8s %12.0f %12s   %s%s" % (name, med[name], lat, " ".join("%.0f" % r for r, _ in rs), note))
print("throughput ratio wrenlet/nginx: %.2f" % (med["wrenlet"] / med["nginx"]))
ratios = [w[0] / n[0] for w, n in zip(runs["wrenlet"], runs["nginx"])]
print("  per round: " + " ".join("%.2f" % r for r in ratios))
if "floor" in med:
    print("throughput ratio floor/nginx: %.2f" % (med["floor"] / med["nginx"]))
PY
