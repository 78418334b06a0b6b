#!/usr/bin/env python3
"""Helpers of bench/ocr.sh, each a subcommand (standard library only):

  clients PORT BODY SECONDS COUNT   COUNT clients, each on its own keep-alive connection,
                                    post BODY to /api/v1/ocr without pause for SECONDS;
                                    prints the answers per second of all of them
  probe PORT SECONDS                GET /health every 10 ms on one keep-alive connection
                                    for SECONDS; prints the 99th percentile and the
                                    largest time in milliseconds
  large_png PATH WIDTH HEIGHT       writes a PNG of that size: bands of outlined white
                                    strokes over a grey gradient, like subtitle lines
  cer FIXTURES ANSWERS_DIR          character error rates of the answers (one NAME.json
                                    per fixture image NAME.jpg) against fixtures.json:
                                    Chinese without blanks, English with them
"""
import http.client
import json
import os
import struct
import sys
import threading
import time
import zlib


def post_loop(port, body, seconds, counts, index):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Content-Type": "application/json"}
    until = time.monotonic() + seconds
    count = 0
    while time.monotonic() < until:
        connection.request("POST", "/api/v1/ocr", body, headers)
        answer = connection.getresponse().read()
        if b'"ok":true' not in answer:
            raise SystemExit("OCR failed: " + answer.decode("utf-8", "replace"))
        count += 1
    counts[index] = count


def clients(port, body_path, seconds, count):
    with open(body_path, "rb") as f:
        body = f.read()
    counts = [0] * count
    threads = [threading.Thread(target=post_loop, args=(port, body, seconds, counts, i))
               for i in range(count)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("%.2f" % (sum(counts) / (time.monotonic() - start)))


def probe(port, seconds):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    times = []
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        start = time.perf_counter()
        connection.request("GET", "/health")
        connection.getresponse().read()
        times.append((time.perf_counter() - start) * 1000)
        time.sleep(0.01)
    times.sort()
    print("%.2f %.2f" % (times[min(len(times) - 1, int(len(times) * 0.99))], times[-1]))


def large_png(path, width, height):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    # Rows of three kinds: background, outline, stroke; a "line" every 400 rows.
    def row(kind, y):
        grey = 60 + (y * 120) // height
        pixels = bytearray([grey, grey, grey]) * width
        if kind != "background":
            for x0 in range(width // 10, width - width // 10, 48):
                for x in range(x0, min(x0 + 30, width)):
                    stroke = kind == "stroke" and x0 + 6 <= x < x0 + 24
                    value = 250 if stroke else 10
                    pixels[3 * x:3 * x + 3] = bytes([value, value, value])
        return b"\0" + bytes(pixels)

    packer = zlib.compressobj(1)
    parts = []
    cache = {}
    for y in range(height):
        offset = y % 400
        kind = "background"
        if 150 <= offset < 210:
            kind = "stroke" if 156 <= offset < 204 else "outline"
        key = (kind, (y * 120) // height)
        if key not in cache:
            cache = {key: row(kind, y)}
        parts.append(packer.compress(cache[key]))
    parts.append(packer.flush())
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", b"".join(parts)) +
                chunk(b"IEND", b""))


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(b) + 1):
            above = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1]))
            diagonal = above
    return row[len(b)]


def cer(fixtures_path, answers_dir):
    with open(fixtures_path, encoding="utf-8") as f:
        fixtures = json.load(f)
    totals = {"zh": [0, 0], "en": [0, 0]}
    for fixture in fixtures:
        name = os.path.splitext(fixture["file"])[0]
        with open(os.path.join(answers_dir, name + ".json"), encoding="utf-8") as f:
            lines = json.load(f)["lines"]
        for language in ("zh", "en"):
            want = " ".join(l["text"] for l in fixture["lines"] if l["language"] == language)
            if not want:
                continue
            # The answer's lines of the same script: CJK lines for zh, the others for en.
            got = " ".join(l for l in lines if any(ord(c) > 0x2E80 for c in l) == (language == "zh"))
            if language == "zh":
                want, got = want.replace(" ", ""), got.replace(" ", "")
            totals[language][0] += edit_distance(want, got)
            totals[language][1] += len(want)
    print(" ".join("%s %.1f%%" % (k, 100.0 * v[0] / max(1, v[1])) for k, v in totals.items()))


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "clients":
        clients(int(args[0]), args[1], float(args[2]), int(args[3]))
    elif command == "probe":
        probe(int(args[0]), float(args[1]))
    elif command == "large_png":
        large_png(args[0], int(args[1]), int(args[2]))
    elif command == "cer":
        cer(args[0], args[1])
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
