#!/usr/bin/env bash
# Resident memory and /health latency while the service is sent what a web page or a
# local program could send to make it grow: long lines already in the target's script
# (each cached whole without a bound), and several large JSON bodies at once (each parsed
# into a tree many times its size). Each scenario runs on a service of its own and prints
# the peak and the after-load resident memory (MB) and the worst /health latency (ms)
# seen by a client that asks every 5 ms meanwhile.
#
# Scenarios (all by default, or the ones named as arguments):
#   long_lines      40 distinct 15 MB CJK lines to zh-CN, one after the other
#   limit_lines     40 distinct CJK lines of 64 KiB (the default translate_max_text_bytes)
#   arrays_60mb     four 60 MB bodies {"video_id":"x","pad":[0,0,...]} at once
#   arrays_limit    four such bodies of 16 MiB (the default http_max_body_bytes) at once
#   cues_limit      four cue lists of 16 MiB at once
# OSTRELO_BIN_DIR runs another build (for example an earlier commit's) instead of this one.
source "$(dirname "$0")/lib.sh"

build_release
scenarios=("$@")
[ "${#scenarios[@]}" -gt 0 ] || scenarios=(long_lines limit_lines arrays_60mb arrays_limit cues_limit)

for scenario in "${scenarios[@]}"; do
  port=$(free_port)
  # Bodies of 60 MB stay within the budget of bodies being received, as in the fuzzing
  # that found the growth.
  start_service "$port"
  python3 - "$scenario" "$port" "$SERVICE_PID" <<'PY'
import http.client, json, subprocess, sys, threading, time

scenario, port, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def status_kb(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

# The /health client runs as a process of its own, so that building and sending the
# bodies here does not delay it. It prints the worst latency in ms once its input closes.
PROBE = r"""
import http.client, select, sys, time
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=60)
worst = 0.0
while not select.select([sys.stdin], [], [], 0.005)[0]:
    started = time.perf_counter()
    connection.request("GET", "/health")
    connection.getresponse().read()
    worst = max(worst, time.perf_counter() - started)
print(f"{worst * 1000:.1f}")
"""

def post(path, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    try:
        connection.request("POST", path, body, {"Content-Type": "application/json"})
        answer = connection.getresponse()
        answer.read()
        return answer.status
    except (ConnectionError, http.client.HTTPException):
        return "closed"

def cjk_line(index, size):
    # Distinct lines: a number in CJK digits, then ideographs up to the size in bytes.
    head = "".join("〇一二三四五六七八九"[int(d)] for d in str(index)) + "："
    return head + "字" * ((size - len(head.encode())) // 3)

def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()

def line_bodies(size):
    return [compact({"text": cjk_line(i, size), "target_lang": "zh-CN"}) for i in range(40)]

def array_body(size):
    head, tail = b'{"video_id":"x","pad":[', b']}'
    count = (size - len(head) - len(tail) + 1) // 2
    return head + b",".join([b"0"] * count) + tail

def cue_body(size, index):
    head, tail = compact({"video_id": f"film{index}"})[:-1] + b',"cues":[', b"]}"
    cues, total, i = [], len(head) + len(tail), 0
    while True:
        cue = compact({"cue_id": f"c{i}", "text": f"第{i}句 line {i} of a long film, with words",
                       "start_time": i * 2.5, "end_time": i * 2.5 + 2.0})
        if total + len(cue) + 1 > size:
            break
        cues.append(cue)
        total += len(cue) + 1
        i += 1
    return head + b",".join(cues) + tail

def one_after_another(bodies, path):
    statuses = {}
    for body in bodies:
        status = post(path, body)
        statuses[status] = statuses.get(status, 0) + 1
    return statuses

def at_once(bodies, path):
    statuses = {}
    lock = threading.Lock()
    def send(body):
        status = post(path, body)
        with lock:
            statuses[status] = statuses.get(status, 0) + 1
    threads = [threading.Thread(target=send, args=(body,)) for body in bodies]
    for t in threads: t.start()
    for t in threads: t.join()
    return statuses

MiB = 1024 * 1024
if scenario == "long_lines":
    bodies, send = line_bodies(15_000_000), one_after_another
elif scenario == "limit_lines":
    bodies, send = line_bodies(64 * 1024 - 60), one_after_another
elif scenario == "arrays_60mb":
    bodies, send = [array_body(60_000_000)] * 4, at_once
elif scenario == "arrays_limit":
    bodies, send = [array_body(16 * MiB)] * 4, at_once
elif scenario == "cues_limit":
    bodies, send = [cue_body(16 * MiB, i) for i in range(4)], at_once
else:
    sys.exit(f"unknown scenario {scenario}")
path = "/api/v1/translate" if scenario.endswith("lines") else "/api/v1/cache/subtitle"
probe = subprocess.Popen([sys.executable, "-c", PROBE, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
time.sleep(0.3)
statuses = send(bodies, path)
time.sleep(1.0)
worst = probe.communicate("")[0].strip()
print(f"{scenario:13s} peak {status_kb('VmHWM') / 1024:7.1f} MB, after {status_kb('VmRSS') / 1024:7.1f} MB, "
      f"worst /health {worst:>7s} ms, answers {statuses}")
PY
  kill "$SERVICE_PID" 2>/dev/null || true
  wait "$SERVICE_PID" 2>/dev/null || true
  SERVICE_PID=""
done
