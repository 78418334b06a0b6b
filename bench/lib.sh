# Shared pieces of the load benchmarks: a release build, the service on a free port
# with a data directory of its own, and nginx with one worker process.
set -euo pipefail

BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK_DIR="$(mktemp -d)"
chmod 755 "$WORK_DIR"  # nginx workers read files in it
SERVICE_PID=""
NGINX_CONF=""

cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  [ -n "$NGINX_CONF" ] && nginx -c "$NGINX_CONF" -s stop 2>/dev/null || true
  sleep 0.3
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK_DIR"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

# The folder of the executables under test: build/release, built here, unless
# OSTRELO_BIN_DIR names another build (for example of an earlier commit, to compare).
BIN_DIR="${OSTRELO_BIN_DIR:-$BENCH_ROOT/build/release}"

build_release() {
  [ -n "${OSTRELO_BIN_DIR:-}" ] && return 0
  "$BENCH_ROOT/scripts/install-deps.sh" bench
  (cd "$BENCH_ROOT" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
}

wait_for() {
  local url="$1"
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no answer from $url" >&2
  return 1
}

# start_service PORT [SETTINGS]: the release console entry with a fresh data directory;
# SETTINGS are further members of its config.json ('"ocr_engines": 1'), and so is
# EXTRA_CONFIG (', "key": value, ...').
start_service() {
  local port="$1" settings="${2:+, $2}"
  mkdir -p "$WORK_DIR/xdg/Ostrelo" "$WORK_DIR/home"
  printf '{"port": %s, "log_level": "%s"%s%s}' "$port" "${LOG_LEVEL:-warning}" "$settings" \
    "${EXTRA_CONFIG:-}" >"$WORK_DIR/xdg/Ostrelo/config.json"
  (cd "$BIN_DIR" &&
    XDG_DATA_HOME="$WORK_DIR/xdg" HOME="$WORK_DIR/home" exec ./ostrelo-console \
      >"$WORK_DIR/service.out" 2>&1) &
  SERVICE_PID=$!
  wait_for "http://127.0.0.1:$port/health"
}

# start_nginx PORT LOCATION_BLOCK [PROBE_PATH]: one worker process, no access log.
start_nginx() {
  local port="$1" location="$2" probe="${3:-/}"
  NGINX_CONF="$WORK_DIR/nginx.conf"
  mkdir -p "$WORK_DIR/nginx"
  cat >"$NGINX_CONF" <<CONF
worker_processes 1;
daemon on;
pid $WORK_DIR/nginx/nginx.pid;
error_log $WORK_DIR/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK_DIR/nginx;
  proxy_temp_path $WORK_DIR/nginx;
  fastcgi_temp_path $WORK_DIR/nginx;
  uwsgi_temp_path $WORK_DIR/nginx;
  scgi_temp_path $WORK_DIR/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    $location
  }
}
CONF
  nginx -c "$NGINX_CONF"
  wait_for "http://127.0.0.1:$port$probe"
}

resident_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# run_wrk URL [SCRIPT]: prints requests per second and the 99th percentile latency in
# milliseconds. One load thread, so that the load generator and the server under test
# each have one of the two cores.
run_wrk() {
  local url="$1" script="${2:-}"
  local args=(-t1 -c50 -d"${BENCH_SECONDS:-5}"s --latency)
  [ -n "$script" ] && args+=(-s "$script")
  wrk "${args[@]}" "$url" | awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/) return v * 1000
      return v
    }
    /Requests\/sec/ {rate = $2}
    /^ +99%/ {p99 = ms($2)}
    END {printf "%s %.2f\n", rate, p99}'
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# compare_rates SERVICE_URL SERVICE_SCRIPT NGINX_URL: BENCH_ROUNDS rounds (default 3),
# each running the service and then nginx, because one short run on a shared machine
# varies by a fifth or more. Sets service_rate and nginx_rate to the medians of the
# rates, service_p99 and nginx_p99 to the medians of the 99th percentiles (ms).
compare_rates() {
  local service_url="$1" service_script="$2" nginx_url="$3" round s n
  local service_rates=() nginx_rates=() service_p99s=() nginx_p99s=()
  for round in $(seq "${BENCH_ROUNDS:-3}"); do
    read -r s s99 < <(run_wrk "$service_url" "$service_script")
    read -r n n99 < <(run_wrk "$nginx_url")
    echo "round $round: service $s, nginx $n requests/s; p99 service ${s99} ms, nginx ${n99} ms"
    service_rates+=("$s")
    nginx_rates+=("$n")
    service_p99s+=("$s99")
    nginx_p99s+=("$n99")
  done
  service_rate=$(printf '%s\n' "${service_rates[@]}" | median)
  nginx_rate=$(printf '%s\n' "${nginx_rates[@]}" | median)
  service_p99=$(printf '%s\n' "${service_p99s[@]}" | median)
  nginx_p99=$(printf '%s\n' "${nginx_p99s[@]}" | median)
}
