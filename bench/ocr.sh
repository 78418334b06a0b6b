#!/usr/bin/env bash
# POST /api/v1/ocr with the real engine on the committed fixtures: the first request
# (module and models loaded), the median time of a 1280x200 subtitle band and of a
# 1280x720 frame on one engine, the processor time each takes, the resident memory with one
# engine warmed, then the rate with two clients at once on two engines.
# OCR_REQUESTS sets the requests per median (default 15), BENCH_SECONDS the length of the
# two-client run (default 10).
source "$(dirname "$0")/lib.sh"

FIXTURES="$BENCH_ROOT/tests/fixtures/ocr"
REQUESTS="${OCR_REQUESTS:-15}"

build_release
for name in band_en frame; do
  printf '{"image_base64":"%s"}' "$(base64 -w0 "$FIXTURES/$name.jpg")" >"$WORK_DIR/$name.json"
done

# post NAME: one request; prints its time in seconds.
post() {
  curl -s -o "$WORK_DIR/answer.json" -w '%{time_total}\n' -H 'Content-Type: application/json' \
    --data-binary "@$WORK_DIR/$1.json" "http://127.0.0.1:$port/api/v1/ocr"
  grep -q '"ok":true' "$WORK_DIR/answer.json" || { echo "OCR failed: $(cat "$WORK_DIR/answer.json")" >&2; exit 1; }
}

# Processor seconds (user and system) the service has used so far.
cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{print ($14 + $15) / tick}' "/proc/$SERVICE_PID/stat"
}

# measure NAME: median seconds of REQUESTS requests one after another, and processor
# seconds per request.
measure() {
  local name="$1" before after
  before=$(cpu_seconds)
  median_s=$(for _ in $(seq "$REQUESTS"); do post "$name"; done | median)
  after=$(cpu_seconds)
  cpu_s=$(awk -v a="$after" -v b="$before" -v n="$REQUESTS" 'BEGIN {printf "%.3f", (a - b) / n}')
}

port=$(free_port)
start_service "$port" '"ocr_engines": 2'
idle_kb=$(resident_kb "$SERVICE_PID")
first_s=$(post band_en)
post frame >/dev/null  # the frame's detector size, loaded once

measure band_en
band_s=$median_s band_cpu=$cpu_s
measure frame
frame_s=$median_s frame_cpu=$cpu_s
measure band_en  # back to bands: the engine keeps one detector size at a time
one_engine_kb=$(resident_kb "$SERVICE_PID")

# Two clients posting bands for BENCH_SECONDS, after both engines are warm.
client() {
  local until=$(($(date +%s) + ${BENCH_SECONDS:-10})) count=0
  while [ "$(date +%s)" -lt "$until" ]; do
    curl -s -o /dev/null -H 'Content-Type: application/json' \
      --data-binary "@$WORK_DIR/band_en.json" "http://127.0.0.1:$port/api/v1/ocr" && count=$((count + 1))
  done
  echo "$count" >"$WORK_DIR/client.$1"
}
post band_en >/dev/null &
warming=$!
post band_en >/dev/null
wait "$warming"
start=$(date +%s.%N)
client 1 &
first_client=$!
client 2
wait "$first_client"
elapsed=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {print e - s}')
rate=$(awk -v a="$(cat "$WORK_DIR/client.1")" -v b="$(cat "$WORK_DIR/client.2")" -v t="$elapsed" \
  'BEGIN {printf "%.2f", (a + b) / t}')
two_engines_kb=$(resident_kb "$SERVICE_PID")

echo "first request (module and models loaded): ${first_s} s (target < 1.5)"
echo "1280x200 band, median of $REQUESTS: ${band_s} s, processor ${band_cpu} s (target <= 0.12)"
echo "1280x720 frame, median of $REQUESTS: ${frame_s} s, processor ${frame_cpu} s (target <= 0.25)"
echo "two clients, bands, two engines: ${rate} requests/s"
echo "resident memory: idle ${idle_kb} kB, one engine warmed ${one_engine_kb} kB (target <= 256000 kB), two engines ${two_engines_kb} kB"
