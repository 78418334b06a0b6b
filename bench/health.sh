#!/usr/bin/env bash
# GET /health under load: the service against nginx (one worker returning the same
# body), both on this machine. Prints both rates, their ratio and the service's idle
# resident memory. BENCH_SECONDS sets the length of each run (default 5),
# BENCH_ROUNDS the number of rounds (default 3).
source "$(dirname "$0")/lib.sh"

build_release
service_port=$(free_port)
start_service "$service_port"
idle_kb=$(resident_kb "$SERVICE_PID")
body=$(curl -fsS "http://127.0.0.1:$service_port/health")

nginx_port=$(free_port)
escaped=${body//\'/\\\'}
start_nginx "$nginx_port" "location / { default_type application/json; return 200 '$escaped'; }"

compare_rates "http://127.0.0.1:$service_port/health" "" "http://127.0.0.1:$nginx_port/health"
loaded_kb=$(resident_kb "$SERVICE_PID")

echo "service /health (median): $service_rate requests/s"
echo "nginx   /health (median): $nginx_rate requests/s"
awk -v s="$service_rate" -v n="$nginx_rate" 'BEGIN { printf "ratio service/nginx: %.2f (target >= 1.00)\n", s / n }'
echo "service resident memory: idle ${idle_kb} kB, after load ${loaded_kb} kB (targets: idle < 15360 kB, after load < 20480 kB)"
