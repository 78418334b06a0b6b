#!/usr/bin/env bash
# GET /health latency and the service's resident memory while one large body is posted
# to POST /api/v1/native-host/register: {"extension_id": "", "pad": [0, 0, ...]} of
# BODY_MB megabytes (default 60), answered "extension_id is required". Prints the worst
# and the median /health latency (a probe every 10 ms while the body is sent and
# handled), the resident memory before, at its peak and 2 s after the answer, and how
# long the answer took. OSTRELO_BIN_DIR runs another build (for example an earlier
# commit's) instead of this one.
source "$(dirname "$0")/lib.sh"

build_release
port=$(free_port)
start_service "$port"

python3 - "$port" "$SERVICE_PID" "${BODY_MB:-60}" <<'PY'
import http.client, statistics, sys, threading, time

port, pid, megabytes = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])

def resident_mb():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

def request(method, path, body=None, timeout=300):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    connection.request(method, path, body=body, headers={"Content-Type": "text/plain"})
    answer = connection.getresponse()
    data = answer.read()
    connection.close()
    return answer.status, data

pad = b",0" * ((megabytes * 1024 * 1024) // 2)
body = b'{"extension_id": "", "pad": [0' + pad + b"]}"
before = resident_mb()
done = threading.Event()
peak = [before]
latencies = []

def sample_memory():
    while not done.is_set():
        peak[0] = max(peak[0], resident_mb())
        time.sleep(0.01)

def probe_health():
    while not done.is_set():
        started = time.perf_counter()
        request("GET", "/health", timeout=60)
        latencies.append(time.perf_counter() - started)
        time.sleep(0.01)

threads = [threading.Thread(target=sample_memory), threading.Thread(target=probe_health)]
for thread in threads:
    thread.start()
started = time.perf_counter()
status, answer = request("POST", "/api/v1/native-host/register", body)
took = time.perf_counter() - started
done.set()
for thread in threads:
    thread.join()
time.sleep(2)
after = resident_mb()
print(f"body: {len(body)} bytes; answer {status} {answer.decode()[:80]} after {took:.2f} s")
print(f"/health: {len(latencies)} probes, worst {max(latencies) * 1000:.1f} ms, "
      f"median {statistics.median(latencies) * 1000:.2f} ms (target: worst < 50 ms)")
print(f"resident: {before:.0f} MB before, {peak[0]:.0f} MB at the peak, {after:.0f} MB 2 s after")
PY
