#!/usr/bin/env python3
"""Writes an icon file with two images (16x16 and 32x32, 32 bits per pixel),
each a different pattern, for tests that give an executable an icon."""
import struct
import sys


def image(size, seed):
    # BITMAPINFOHEADER with double height (colour rows and mask rows), the
    # colour rows bottom-up as BGRA, then a 1-bit mask of zeros.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for y in range(size):
        for x in range(size):
            pixels += bytes(((x * 16 + seed) & 0xFF, (y * 16) & 0xFF, (x ^ y) * 8 & 0xFF, 0xFF))
    mask_row = ((size + 31) // 32) * 4
    return header + bytes(pixels) + bytes(mask_row * size)


def main():
    images = [(16, image(16, 1)), (32, image(32, 7))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    with open(sys.argv[1], "wb") as f:
        f.write(out)


main()
