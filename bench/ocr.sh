#!/usr/bin/env bash
# POST /api/v1/ocr with the real engine on the committed fixtures, side by side with the
# bare reference engine on the same bands.
#
# - The reference engine (PP-OCRv4 on OpenCV's DNN module, one thread, no HTTP) is built
#   from the folder that OCR_REFERENCE_DIR names (its dnn_ocr.cpp with common.hpp and
#   onnx_patch.hpp; the OpenCV, libonnx and protobuf -dev packages it needs are installed
#   when missing) and run on the three 1280x200 bands, each OCR_REPEAT times. Without
#   OCR_REFERENCE_DIR that part and the ratio are left out.
# - The service with one engine and ocr_threads 1: the first request (runtime and models
#   loaded), each band's fastest of OCR_REPEAT requests (the reference's own figure) and
#   their median, the median of OCR_REQUESTS frames of 1280x720 with the processor time
#   per frame, resident memory idle, with the engine warmed, and after four colour PNG
#   frames of 27 megapixels (the largest that the decoder's memory bound lets through)
#   sent at once, and the processor time of the warmed service while no request
#   comes.
# - The service with two engines: bands per second from two clients posting without pause
#   for BENCH_SECONDS (default 10), and the 99th percentile of "/health" meanwhile.
# - Character error rates of the service's answers on the fixtures.
# OCR_REPEAT defaults to 5, OCR_REQUESTS to 15; OSTRELO_BIN_DIR measures another build.
source "$(dirname "$0")/lib.sh"

FIXTURES="$BENCH_ROOT/tests/fixtures/ocr"
HELPERS="$BENCH_ROOT/bench/ocr_helpers.py"
REPEAT="${OCR_REPEAT:-5}"
REQUESTS="${OCR_REQUESTS:-15}"
BANDS=(band_zh band_en band_two_lines)

build_release
for name in "${BANDS[@]}" frame no_text; do
  printf '{"image_base64":"%s"}' "$(base64 -w0 "$FIXTURES/$name.jpg")" >"$WORK_DIR/$name.json"
done
python3 "$HELPERS" large_png "$WORK_DIR/large.png" 6000 4500
printf '{"image_base64":"%s"}' "$(base64 -w0 "$WORK_DIR/large.png")" >"$WORK_DIR/large.json"

# The reference engine on the bands: each band's fastest repeat, then their median.
reference_s=""
if [ -n "${OCR_REFERENCE_DIR:-}" ]; then
  reference_packages=(libopencv-dnn-dev libopencv-imgcodecs-dev libonnx-dev libprotobuf-dev)
  for pkg in "${reference_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      apt-get install -y -qq --no-install-recommends "${reference_packages[@]}" >/dev/null
      break
    fi
  done
  g++ -O2 -I"$OCR_REFERENCE_DIR" -isystem /usr/include/opencv4 -o "$WORK_DIR/dnn_ocr" \
    "$OCR_REFERENCE_DIR/dnn_ocr.cpp" \
    -lopencv_dnn -lopencv_imgcodecs -lopencv_imgproc -lopencv_core -lonnx_proto -lprotobuf
  band_files=()
  for name in "${BANDS[@]}"; do band_files+=("$FIXTURES/$name.jpg"); done
  OMP_THREAD_LIMIT=1 "$WORK_DIR/dnn_ocr" --det=db --detside=640 --buckets=160,320,480,640,800 \
    --xsquash=0.6 --models="$BENCH_ROOT/third_party/ocr-models" --repeat="$REPEAT" \
    --out="$WORK_DIR/reference.json" "${band_files[@]}" 2>/dev/null
  reference_s=$(python3 -c '
import json, sys
results = json.load(open(sys.argv[1]))["results"]
best = sorted(min(r["sec"]) for r in results)
print("%.4f" % best[len(best) // 2])' "$WORK_DIR/reference.json")
fi

# post NAME [TAG]: one request; prints its time in seconds and keeps the answer as
# NAME[TAG].answer.
post() {
  local answer="$WORK_DIR/$1${2:-}.answer"
  curl -s -o "$answer" -w '%{time_total}\n' -H 'Content-Type: application/json' \
    --data-binary "@$WORK_DIR/$1.json" "http://127.0.0.1:$port/api/v1/ocr"
  grep -q '"ok":true' "$answer" || { echo "OCR failed: $(head -c 300 "$answer")" >&2; exit 1; }
}

# Processor seconds (user and system) the service has used so far.
cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{print ($14 + $15) / tick}' "/proc/$SERVICE_PID/stat"
}

port=$(free_port)
start_service "$port" '"ocr_engines": 1, "ocr_threads": 1'
idle_kb=$(resident_kb "$SERVICE_PID")
first_s=$(post band_en)

# Each band's fastest of REPEAT requests, then the median over the bands; and the median
# of all the band requests.
band_times=()
band_best=()
for name in "${BANDS[@]}"; do
  times=$(for _ in $(seq "$REPEAT"); do post "$name"; done)
  band_times+=($times)
  band_best+=("$(printf '%s\n' $times | sort -n | head -1)")
done
band_s=$(printf '%s\n' "${band_best[@]}" | median)
band_all_s=$(printf '%s\n' "${band_times[@]}" | median)

post frame >/dev/null
before=$(cpu_seconds)
frame_s=$(for _ in $(seq "$REQUESTS"); do post frame; done | median)
frame_cpu=$(awk -v a="$(cpu_seconds)" -v b="$before" -v n="$REQUESTS" 'BEGIN {printf "%.3f", (a - b) / n}')
post band_en >/dev/null
warmed_kb=$(resident_kb "$SERVICE_PID")
before=$(cpu_seconds)
sleep 2
idle_cpu=$(awk -v a="$(cpu_seconds)" -v b="$before" 'BEGIN {printf "%.2f", a - b}')

# The answers for the error rates.
mkdir -p "$WORK_DIR/answers"
for name in "${BANDS[@]}" frame no_text; do
  post "$name" >/dev/null
  cp "$WORK_DIR/$name.answer" "$WORK_DIR/answers/$name.json"
done
cer=$(python3 "$HELPERS" cer "$FIXTURES/fixtures.json" "$WORK_DIR/answers")

# Four 27-megapixel images at once, then a band, then a pause for the memory to settle.
senders=()
for i in 1 2 3 4; do
  post large "$i" >/dev/null &
  senders+=($!)
done
wait "${senders[@]}"
post band_en >/dev/null
sleep 2
burst_kb=$(resident_kb "$SERVICE_PID")
kill "$SERVICE_PID" 2>/dev/null || true
wait "$SERVICE_PID" 2>/dev/null || true

# Two engines, two clients, "/health" probed meanwhile.
port=$(free_port)
start_service "$port" '"ocr_engines": 2, "ocr_threads": 1'
post band_en >/dev/null &
warming=$!
post band_en >/dev/null
wait "$warming"
seconds="${BENCH_SECONDS:-10}"
python3 "$HELPERS" probe "$port" "$seconds" >"$WORK_DIR/probe.txt" &
probing=$!
rate=$(python3 "$HELPERS" clients "$port" "$WORK_DIR/band_en.json" "$seconds" 2)
wait "$probing"
read -r health_p99 health_max <"$WORK_DIR/probe.txt"
two_engines_kb=$(resident_kb "$SERVICE_PID")

echo "first request (runtime and models loaded): ${first_s} s (target < 0.8)"
if [ -n "$reference_s" ]; then
  echo "1280x200 band, median of each band's fastest of $REPEAT: service ${band_s} s, reference ${reference_s} s"
  awk -v s="$band_s" -v r="$reference_s" 'BEGIN {printf "ratio service/reference: %.2f (target <= 0.60)\n", s / r}'
else
  echo "1280x200 band, median of each band's fastest of $REPEAT: ${band_s} s (OCR_REFERENCE_DIR unset: no reference)"
fi
echo "1280x200 band, median of all ${#band_times[@]} requests: ${band_all_s} s"
echo "1280x720 frame, median of $REQUESTS: ${frame_s} s, processor ${frame_cpu} s (target <= 0.15)"
echo "character error rates: $cer"
echo "two clients, bands, two engines: ${rate} requests/s; /health p99 ${health_p99} ms, max ${health_max} ms (target p99 <= 2)"
echo "processor time of the warmed service over 2 s without requests: ${idle_cpu} s"
echo "resident memory: idle ${idle_kb} kB, one engine warmed ${warmed_kb} kB (target <= 153600 kB)," \
  "after four 40 MP images ${burst_kb} kB (target <= warmed + 30720 kB), two engines ${two_engines_kb} kB"
