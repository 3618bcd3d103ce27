#!/usr/bin/env python3
"""Draws the window icon: a sensor head over a seam with its red laser line.

Writes quorrel.ico with a 48x48 and a 16x16 image, 32 bits per pixel, each a
BMP entry with its AND mask (10806 bytes in all). Run it from this folder.
"""
import math
import struct


def pixel(x, y, n):
    """RGBA of pixel (x, y) in an n x n image, drawn in unit coordinates."""
    u, v = (x + 0.5) / n, (y + 0.5) / n
    # rounded square background
    r = 0.18
    dx = max(abs(u - 0.5) - (0.5 - r), 0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0)
    if math.hypot(dx, dy) > r:
        return (0, 0, 0, 0)
    colour = (28, 52, 92, 255)
    # workpiece with a V seam at the bottom
    seam = 0.78 - max(0.0, 0.12 - abs(u - 0.5)) * 1.2
    if v > seam:
        colour = (170, 176, 186, 255)
    # sensor head at the top
    if 0.3 < u < 0.7 and 0.12 < v < 0.36:
        colour = (236, 168, 40, 255)
    # laser fan from the head down to the seam
    spread = (v - 0.36) * 0.55
    if 0.36 <= v <= seam and abs(u - 0.5) <= spread and abs(u - 0.5) >= spread - 0.06:
        colour = (230, 30, 30, 255)
    # the laser line where it meets the seam
    if abs(v - seam) < 0.04 and abs(u - 0.5) < 0.3:
        colour = (255, 40, 40, 255)
    return colour


def bmp_entry(n):
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    mask_rows = []
    mask_stride = ((n + 31) // 32) * 4
    for y in reversed(range(n)):  # bottom-up
        row = b""
        bits = 0
        mask = bytearray(mask_stride)
        for x in range(n):
            r, g, b, a = pixel(x, y, n)
            row += bytes((b, g, r, a))
            if a == 0:
                mask[x // 8] |= 0x80 >> (x % 8)
        rows.append(row)
        mask_rows.append(bytes(mask))
    return header + b"".join(rows) + b"".join(mask_rows)


def main():
    images = [(48, bmp_entry(48)), (16, bmp_entry(16))]
    offset = 6 + 16 * len(images)
    out = struct.pack("<HHH", 0, 1, len(images))
    for n, data in images:
        out += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open("quorrel.ico", "wb") as f:
        f.write(out)
    print(f"quorrel.ico: {len(out)} bytes")


if __name__ == "__main__":
    main()
