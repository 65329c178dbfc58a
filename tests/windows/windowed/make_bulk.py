#!/usr/bin/env python3
"""Writes the bulk of the large windowed test application: COUNT files of
SIZE bytes in ten directories below OUT, text that differs from file to
file. Many files, since under Wine each new file costs far more than its
bytes: the unpacking takes long enough to be watched.
    make_bulk.py OUT COUNT SIZE
"""
import os
import sys


def main():
    out, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    for index in range(count):
        directory = os.path.join(out, "part%d" % (index % 10))
        os.makedirs(directory, exist_ok=True)
        line = ("onefile bulk file %d\n" % index).encode()
        data = (line * (size // len(line) + 1))[:size]
        with open(os.path.join(directory, "file%05d.txt" % index), "wb") as f:
            f.write(data)
    with open(os.path.join(out, ".done"), "w") as f:
        f.write("%d %d\n" % (count, size))


if __name__ == "__main__":
    main()
