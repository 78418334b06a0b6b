#!/usr/bin/env bash
# GET /health latency while long cue lists are saved and read back in a loop: a video of
# 50,000 cues is a 6 MB body each way. Prints the 99th percentile and the worst /health
# latency (wrk, 4 connections) with and without that traffic, and how many saves and
# loads completed. BENCH_SECONDS sets the length of each run (default 10).
# OSTRELO_BIN_DIR runs another build (for example an earlier commit's) instead of this one.
source "$(dirname "$0")/lib.sh"

build_release
port=$(free_port)
start_service "$port"
seconds="${BENCH_SECONDS:-10}"

body="$WORK_DIR/cues.json"
python3 - "$body" <<'PY'
import json, sys
cues = [{"cue_id": f"c{i}", "text": f"Line number {i} of a long video, with some words in it.",
         "start_time": i * 2.5, "end_time": i * 2.5 + 2.0} for i in range(50000)]
with open(sys.argv[1], "w") as f:
    json.dump({"video_id": "long-video", "cues": cues}, f)
PY
echo "body: $(stat -c %s "$body") bytes, 50000 cues"

health_latency() {
  wrk -t1 -c4 -d"${seconds}s" --latency "http://127.0.0.1:$port/health" |
    awk '/^ +99%/ {p99 = $2} /^ +Latency +[0-9]/ {max = $4} END {printf "p99 %s, worst %s", p99, max}'
}

echo "quiet:           $(health_latency)"

count_file="$WORK_DIR/count"
echo 0 >"$count_file"
(
  n=0
  end=$((SECONDS + seconds + 2))
  while [ "$SECONDS" -lt "$end" ]; do
    curl -fsS -o /dev/null -H 'Content-Type: application/json' --data-binary "@$body" \
      "http://127.0.0.1:$port/api/v1/cache/subtitle" || break
    curl -fsS -o /dev/null "http://127.0.0.1:$port/api/v1/cache/subtitle?video_id=long-video" || break
    n=$((n + 1))
    echo "$n" >"$count_file"
  done
) &
traffic=$!
sleep 1
echo "with 6 MB lists: $(health_latency)"
wait "$traffic" || true
echo "saves and loads completed: $(cat "$count_file") of each (target: p99 < 2 ms, worst < 10 ms)"
