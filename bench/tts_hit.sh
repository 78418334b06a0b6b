#!/usr/bin/env bash
# POST /api/v1/tts answered from the audio cache (a line of about 30 KB of MP3) under
# load, next to nginx serving the same file, both on this machine. Prints both rates
# and their ratio. Every hit writes its log line, as in normal use.
# BENCH_SECONDS sets the length of each run (default 5),
# BENCH_ROUNDS the number of rounds (default 3).
source "$(dirname "$0")/lib.sh"

build_release
service_port=$(free_port)
text="The quick brown fox jumps over the lazy dog."
key=$(printf '%s' "$text|en-US-AriaNeural|1.0|0|0" | sha256sum | cut -c1-16)
audio_dir="$WORK_DIR/xdg/Ostrelo/audio"
mkdir -p "$audio_dir"
head -c 30720 /dev/urandom >"$audio_dir/$key.mp3"
LOG_LEVEL=info start_service "$service_port"

body=$(printf '{"text":"%s"}' "$text")
cache=$(curl -s -o /dev/null -D - -H 'Content-Type: application/json' -d "$body" \
  "http://127.0.0.1:$service_port/api/v1/tts" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-cache"{print $2}')
[ "$cache" = "hit" ] || { echo "the service did not answer from its cache" >&2; exit 1; }

nginx_port=$(free_port)
start_nginx "$nginx_port" "location / { root $audio_dir; }" "/$key.mp3"

cat >"$WORK_DIR/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA

compare_rates "http://127.0.0.1:$service_port/api/v1/tts" "$WORK_DIR/post.lua" \
  "http://127.0.0.1:$nginx_port/$key.mp3"

echo "service (POST /api/v1/tts, hit, median): $service_rate requests/s"
echo "nginx (GET of the same file, median):     $nginx_rate requests/s"
awk -v s="$service_rate" -v n="$nginx_rate" 'BEGIN { printf "ratio service/nginx: %.2f (target >= 0.90)\n", s / n }'
echo "p99 latency (median): service $service_p99 ms, nginx $nginx_p99 ms (target: at most twice nginx's)"
