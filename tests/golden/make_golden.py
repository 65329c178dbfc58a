#!/usr/bin/env python3
"""Remakes the golden blocks in this folder (see README.md).

    python3 tests/golden/make_golden.py build/bin/onefile-pack

packed.zoq comes from onefile-pack; zstd-cli.zoq and zstd-stream.zoq have
their entry lists written here and compressed by the zstd command-line tool,
so they do not depend on onefile-pack's writer. The tests hold the expected
contents, so a remade block must give the same listing and files.
"""

import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

MAGIC = b"ZOQ"
PADDING = b"\0\0\0"


def entry_list(entries):
    """Each entry: UTF-16LE name, a 0x0000 unit, 64-bit LE size, the bytes;
    then the end marker."""
    out = bytearray()
    for name, data in entries:
        out += name.encode("utf-16-le") + b"\0\0"
        out += struct.pack("<Q", len(data))
        out += data
    return bytes(out + b"\0\0")


def wrap(frame):
    """Magic, the frame, the padding, then the trailer: its own offset."""
    block = MAGIC + frame + PADDING
    return block + struct.pack("<Q", len(block))


def zstd_file(content, work, *options):
    """From a file, the tool declares the content size in the frame."""
    path = os.path.join(work, "entry-list")
    with open(path, "wb") as f:
        f.write(content)
    return subprocess.run(["zstd", "-q", "-c", *options, path], stdout=subprocess.PIPE, check=True).stdout


def zstd_pipe(content, *options):
    """From a pipe, it knows no size and declares none."""
    return subprocess.run(["zstd", "-q", "-c", *options], input=content, stdout=subprocess.PIPE,
                          check=True).stdout


def lines(count):
    return b"".join(b"line %05d of a file longer than the decoder's buffer\n" % i for i in range(count))


def make_packed(pack_tool, work):
    compiler = os.environ.get("CC", "x86_64-w64-mingw32-gcc-posix")
    app = os.path.join(work, "app.dll")
    subprocess.run([compiler, "-O2", "-shared", "-nostdlib", "-s", "-Wl,--entry,DllMainCRTStartup", "-o", app,
                    os.path.join(HERE, "golden_app.c")], check=True)
    files = {
        os.path.join("data", "greeting.txt"): b"Hello from a golden block.\n",
        os.path.join("data", "empty.txt"): b"",
        os.path.join("donn\u00e9es", "\u00e9t\u00e9.txt"): "\u00e9t\u00e9\n".encode(),
    }
    for relative, data in files.items():
        path = os.path.join(work, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    subprocess.run([pack_tool, "pack", "--main", app, "--add", os.path.join(work, "data") + "=data",
                    "--add", os.path.join(work, "donn\u00e9es") + "=donn\u00e9es",
                    "-o", os.path.join(HERE, "packed.zoq")], check=True)


def make_zstd_blocks(work):
    # Level 19 with the content size and checksum the tool writes by
    # default; the long file spans several Zstandard blocks and more than
    # one refill of the bootstrap's 128 KiB output buffer.
    cli = entry_list([
        ("main.dll", b"MZ: not a real DLL; neither list nor the unpacker loads it\n"),
        ("lib\\nested\\deep.txt", b"two levels down\n"),
        ("lib\\long.txt", lines(4000)),
        ("\U0001F600.txt", b"a name with a surrogate pair\n"),
    ])
    with open(os.path.join(HERE, "zstd-cli.zoq"), "wb") as f:
        f.write(wrap(zstd_file(cli, work, "-19")))

    # No content size and no checksum.
    stream = entry_list([
        ("first.dll", b"first entry\n"),
        ("empty.bin", b""),
        ("sub\\last.txt", b"last entry\n"),
    ])
    with open(os.path.join(HERE, "zstd-stream.zoq"), "wb") as f:
        f.write(wrap(zstd_pipe(stream, "-3", "--no-check")))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as work:
        make_packed(sys.argv[1], work)
        make_zstd_blocks(work)


if __name__ == "__main__":
    main()
