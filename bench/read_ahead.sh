#!/usr/bin/env bash
# A video read aloud as the extension reads it: its cue list stored, then one line asked
# for every READ_AHEAD_INTERVAL seconds (default 1.2), as written (POST /api/v1/tts with
# the cue's text, video_id and cue_id) and in translation (POST /api/v1/translate, then
# /api/v1/tts with the translation), against loopback stand-ins of the voice service
# (VOICE_DELAY_MS, default 400, per line; audio of 20 KB) and of a translation provider
# (PROVIDER_DELAY_MS, default 300). For each way of reading it prints the time to the
# first line's audio, the median and the worst time to the audio from the second line on
# (translation included), the lines answered from the cache, and the lines the voice
# service was asked for more than once; and the 99th percentile of GET /health, asked
# every 10 ms meanwhile. READ_AHEAD_LINES sets the length of the video (default 14);
# OSTRELO_BIN_DIR measures another build (for example an earlier commit's).
source "$(dirname "$0")/lib.sh"

LINES="${READ_AHEAD_LINES:-14}"
INTERVAL="${READ_AHEAD_INTERVAL:-1.2}"
VOICE_DELAY_MS="${VOICE_DELAY_MS:-400}"
PROVIDER_DELAY_MS="${PROVIDER_DELAY_MS:-300}"

build_release
FAKES_BUILD="$BENCH_ROOT/build/bench-fakes"
cmake -S "$BENCH_ROOT/bench/fakes" -B "$FAKES_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$FAKES_BUILD" >/dev/null

"$FAKES_BUILD/delayed_fakes" "$WORK_DIR/fakes.ready" "$VOICE_DELAY_MS" "$PROVIDER_DELAY_MS" 20000 &
FAKES_PID=$!
trap 'kill "$FAKES_PID" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 1 100); do
  [ -f "$WORK_DIR/fakes.ready" ] && break
  sleep 0.1
done
# shellcheck disable=SC1091
source "$WORK_DIR/fakes.ready"
provider="http://127.0.0.1:$PROVIDER_PORT"

service_port=$(free_port)
# The free providers only, all on loopback: no lookup of the local translation server and
# no request beyond this machine.
EXTRA_CONFIG=", \"edge_tts_endpoint\": \"ws://127.0.0.1:$VOICE_PORT/consumer/speech/synthesize/readaloud/edge/v1\",
  \"translation_provider\": \"free\", \"google_clients5_url\": \"$provider/translate_a/single\",
  \"google_gtx_url\": \"$provider/gtx\", \"mymemory_url\": \"$provider/mymemory\"" \
  LOG_LEVEL=info start_service "$service_port"

python3 - "$service_port" "$provider" "$LINES" "$INTERVAL" <<'PY'
import http.client, json, statistics, subprocess, sys, time, urllib.request
from collections import Counter

port, provider, lines, interval = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])

# The /health client runs as a process of its own, so that the reader here does not delay
# it. It prints the 99th percentile and the worst latency in ms once its input closes.
PROBE = r"""
import http.client, select, sys, time
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=60)
times = []
while not select.select([sys.stdin], [], [], 0.01)[0]:
    started = time.perf_counter()
    connection.request("GET", "/health")
    connection.getresponse().read()
    times.append(time.perf_counter() - started)
times.sort()
print(f"{times[int(len(times) * 0.99)] * 1000:.2f} {times[-1] * 1000:.2f} {len(times)}")
"""

connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

def post(path, body):
    connection.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    answer = connection.getresponse()
    data = answer.read()
    if answer.status != 200:
        sys.exit(f"{path} answered {answer.status}: {data[:300]!r}")
    return answer, data

def read_video(video, texts, translated):
    cues = [{"cue_id": f"c{i}", "text": text, "start_time": i * 1.2, "end_time": i * 1.2 + 1.0}
            for i, text in enumerate(texts, 1)]
    post("/api/v1/cache/subtitle", {"video_id": video, "url": None, "title": video, "cues": cues})
    times, hits = [], 0
    started_at = time.perf_counter()
    for i, text in enumerate(texts, 1):
        due = started_at + (i - 1) * interval
        time.sleep(max(0.0, due - time.perf_counter()))
        started = time.perf_counter()
        spoken = text
        if translated:
            _, answer = post("/api/v1/translate", {"text": text, "source_lang": "en", "target_lang": "zh-CN"})
            answer = json.loads(answer)
            if not answer["ok"]:
                sys.exit(f"translation failed: {answer}")
            spoken = answer["text"]
        answer, audio = post("/api/v1/tts", {"text": spoken, "voice": "en-US-AriaNeural", "video_id": video,
                                             "cue_id": f"c{i}"})
        times.append((time.perf_counter() - started) * 1000)
        if i > 1 and answer.getheader("X-Cache") == "hit":
            hits += 1
        if not audio:
            sys.exit("an empty answer")
    return times, hits

probe = subprocess.Popen([sys.executable, "-c", PROBE, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
time.sleep(0.5)
results = {}
for name, translated in (("as written", False), ("in translation", True)):
    prefix = "Sentence" if translated else "Line"
    texts = [f"{prefix} {i}: the quick brown fox jumps over the lazy dog, time {i}." for i in range(1, lines + 1)]
    results[name] = read_video(name.replace(" ", "-"), texts, translated)
probe.stdin.close()
health_p99, health_worst, health_count = probe.stdout.read().split()
probe.wait()

with urllib.request.urlopen(f"{provider}/control/voice") as answer:
    report = json.load(answer)
twice = sum(1 for count in Counter(report["texts"]).values() if count > 1)
for name, (times, hits) in results.items():
    rest = times[1:]
    print(f"{name:15}: first line {times[0]:7.1f} ms; lines 2-{len(times)}: median {statistics.median(rest):7.1f} ms, "
          f"worst {max(rest):7.1f} ms, {hits}/{len(rest)} from the cache")
print(f"voice service: {len(report['texts'])} syntheses, {twice} lines synthesised more than once"
      + (f", problems: {report['problems']}" if report["problems"] else ""))
print(f"/health meanwhile: p99 {health_p99} ms, worst {health_worst} ms ({health_count} requests)")
print("targets: from the second line on, median under 15 ms as written and under 25 ms in translation;"
      " no line synthesised twice; /health p99 under 2 ms")
PY
