#!/usr/bin/env python3
"""Writes the splash image of the windowed tests: a 24-bit BMP of 240x120
pixels in four colours, one per quarter, so a screenshot shows at once
whether the image (and not the plain progress window) is on screen, and
which way up.
    make_splash.py OUT.bmp
"""
import struct
import sys

WIDTH, HEIGHT = 240, 120
# Top left, top right, bottom left, bottom right, as (red, green, blue).
QUARTERS = [(200, 30, 30), (30, 160, 60), (40, 60, 200), (230, 200, 40)]


def pixel(x, y):
    return QUARTERS[(2 if y >= HEIGHT // 2 else 0) + (1 if x >= WIDTH // 2 else 0)]


def main():
    row_size = (WIDTH * 3 + 3) // 4 * 4
    rows = []
    # BMP rows go from the bottom up, pixels as blue, green, red.
    for y in reversed(range(HEIGHT)):
        row = bytearray()
        for x in range(WIDTH):
            red, green, blue = pixel(x, y)
            row += bytes((blue, green, red))
        row += bytes(row_size - len(row))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    with open(sys.argv[1], "wb") as out:
        out.write(header + info + pixels)


if __name__ == "__main__":
    main()
