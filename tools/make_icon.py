#!/usr/bin/env python3
"""Draws the service's icon, packaging/windows/ostrelo.ico: a blue rounded square with a
white play sign above two subtitle lines, in the sizes Explorer and the task bar ask for,
each a PNG image inside the icon file. Deterministic: the same script gives the same
bytes. Run it again after changing the drawing:  tools/make_icon.py packaging/windows/ostrelo.ico
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
SAMPLES = 4  # per pixel and axis, for smooth edges


def rounded_rect(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def colour_at(x, y):
    """The colour (r, g, b, a) at a point of the 256-unit drawing, or None outside it."""
    if not rounded_rect(x, y, 12, 12, 244, 244, 52):
        return None
    if triangle(x, y, (100, 58), (100, 146), (170, 102)):
        return (255, 255, 255, 255)
    if rounded_rect(x, y, 52, 170, 204, 190, 10):
        return (255, 255, 255, 255)
    if rounded_rect(x, y, 84, 202, 172, 220, 9):
        return (205, 222, 255, 255)
    t = (y - 12) / 232
    top, bottom = (59, 130, 246), (30, 64, 175)
    return tuple(round(top[i] + (bottom[i] - top[i]) * t) for i in range(3)) + (255,)


def render(size):
    rows = []
    scale = 256 / size
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            total = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * scale
                    y = (py + (sy + 0.5) / SAMPLES) * scale
                    c = colour_at(x, y)
                    if c is None:
                        continue
                    for i in range(3):
                        total[i] += c[i] * c[3]
                    total[3] += c[3]
            n = SAMPLES * SAMPLES
            alpha = total[3] / n
            if total[3] > 0:
                rgb = [round(total[i] / total[3]) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(alpha)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def icon(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else "packaging/windows/ostrelo.ico"
    with open(target, "wb") as f:
        f.write(icon([(size, render(size)) for size in SIZES]))


if __name__ == "__main__":
    main()
