#!/usr/bin/env bash
# Requests per second of POST /api/v1/tts answered from the audio cache (a line of
# about 30 KB of MP3), next to nginx serving the same file on the same machine.
#
#   cmake --preset release && cmake --build --preset release
#   bench/tts_hit.sh
#
# Settings through the environment: DURATION (10s), THREADS (2), CONNECTIONS (32),
# PORT (18790), NGINX_PORT (18791), LOG_LEVEL (info: every hit writes its log line,
# as in normal use), CONSOLE (the release ostrelo-console).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
console=${CONSOLE:-$root/build/release/ostrelo-console}
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-32}
port=${PORT:-18790}
nginx_port=${NGINX_PORT:-18791}
log_level=${LOG_LEVEL:-info}

for tool in wrk nginx curl sha256sum; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$console" ] || { echo "missing: $console (build the release preset)" >&2; exit 1; }

work=$(mktemp -d)
service_pid=""
nginx_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_DATA_HOME="$work/xdg" HOME="$work/home"
data="$XDG_DATA_HOME/Ostrelo"
mkdir -p "$data/audio" "$HOME" "$work/nginx"

# The cached line: its file is named by the key of "text|voice|rate|pitch|volume".
text="The quick brown fox jumps over the lazy dog."
key=$(printf '%s' "$text|en-US-AriaNeural|1.0|0|0" | sha256sum | cut -c1-16)
head -c 30720 /dev/urandom >"$data/audio/$key.mp3"
printf '{"port": %d, "log_level": "%s"}\n' "$port" "$log_level" >"$data/config.json"
body=$(printf '{"text":"%s"}' "$text")

"$console" >/dev/null 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done
cache=$(curl -s -o /dev/null -D - -H 'Content-Type: application/json' -d "$body" \
  "http://127.0.0.1:$port/api/v1/tts" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-cache"{print $2}')
[ "$cache" = "hit" ] || { echo "the service did not answer from its cache" >&2; exit 1; }

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $data/audio; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/$key.mp3" && break
  sleep 0.1
done

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA

rate_of() { awk '/^Requests\/sec:/{print $2}'; }
service_rate=$(wrk -t"$threads" -c"$connections" -d"$duration" -s "$work/post.lua" \
  "http://127.0.0.1:$port/api/v1/tts" | rate_of)
nginx_rate=$(wrk -t"$threads" -c"$connections" -d"$duration" \
  "http://127.0.0.1:$nginx_port/$key.mp3" | rate_of)

echo "service (POST /api/v1/tts, hit): $service_rate requests/s"
echo "nginx (GET of the same file):     $nginx_rate requests/s"
awk -v s="$service_rate" -v n="$nginx_rate" 'BEGIN { printf "ratio: %.2f (target 0.70)\n", s / n }'
