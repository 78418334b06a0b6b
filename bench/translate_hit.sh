#!/usr/bin/env bash
# POST /api/v1/translate for a line in the translation cache under load, next to nginx
# answering the same JSON, both on this machine; prints both rates and their ratio.
# Then the chain itself: 50 connections each posting lines never seen before, which the
# service translates through a loopback provider (nginx answering at once), and the
# lines per second completed. Every translation writes its log line, as in normal use.
# BENCH_SECONDS sets the length of each run (default 5),
# BENCH_ROUNDS the number of rounds (default 3).
source "$(dirname "$0")/lib.sh"

build_release

provider_answer='[[["你好，世界","Hello, world",null]]]'
service_answer='{"ok":true,"text":"你好，世界","provider":"engine","cached":false,"error":null}'
nginx_port=$(free_port)
start_nginx "$nginx_port" "
    location = /translate_a/single { default_type application/json; return 200 '$provider_answer'; }
    location = /answer { default_type application/json; return 200 '$service_answer'; }" "/answer"

service_port=$(free_port)
# Only the free providers, the first of them on loopback: no lookup of the local
# translation server and no request beyond this machine.
EXTRA_CONFIG=", \"translation_provider\": \"free\", \"google_clients5_url\": \"http://127.0.0.1:$nginx_port/translate_a/single\"" \
  LOG_LEVEL=info start_service "$service_port"

body='{"text":"Hello, world","source_lang":"en","target_lang":"zh-CN"}'
answer=$(curl -s -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$service_port/api/v1/translate")
[ "$answer" = "$service_answer" ] || { echo "unexpected answer of the service: $answer" >&2; exit 1; }

cat >"$WORK_DIR/hit.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA

compare_rates "http://127.0.0.1:$service_port/api/v1/translate" "$WORK_DIR/hit.lua" \
  "http://127.0.0.1:$nginx_port/answer"

echo "service (POST /api/v1/translate, cached line, median): $service_rate requests/s"
echo "nginx (GET of the same JSON, median):                  $nginx_rate requests/s"
awk -v s="$service_rate" -v n="$nginx_rate" 'BEGIN { printf "ratio service/nginx: %.2f (target >= 0.90)\n", s / n }'

# Every request a new line: a cache miss that goes through the chain.
cat >"$WORK_DIR/miss.lua" <<'LUA'
local counter = os.time() * 100000  -- each round starts on lines of its own
request = function()
  counter = counter + 1
  local body = string.format('{"text":"subtitle line %d","source_lang":"en","target_lang":"zh-CN"}', counter)
  return wrk.format("POST", "/api/v1/translate", {["Content-Type"] = "application/json"}, body)
end
LUA
chain_rates=()
for round in $(seq "${BENCH_ROUNDS:-3}"); do
  read -r rate _ < <(run_wrk "http://127.0.0.1:$service_port/api/v1/translate" "$WORK_DIR/miss.lua")
  echo "round $round: chain $rate lines/s"
  chain_rates+=("$rate")
done
chain_rate=$(printf '%s\n' "${chain_rates[@]}" | median)
echo "chain (50 connections, distinct lines, loopback provider, median): $chain_rate lines/s"
echo "lines the chain failed to translate: $(grep -c '翻译失败' "$WORK_DIR/service.out" || true)"
