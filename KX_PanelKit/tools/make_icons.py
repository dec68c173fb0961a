#!/usr/bin/env python3
"""Draws the two alert icons of the dialogs (info.png, locked.png) as plain
shapes, with Python's standard library only. Run it from anywhere; it writes
into the Resources folder beside this script's folder."""
import math
import os
import struct
import zlib

SIZE = 64


def png(path, pixel):
    rows = b""
    for y in range(SIZE):
        rows += b"\x00" + b"".join(bytes(pixel(x + 0.5, y + 0.5)) for x in range(SIZE))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                  + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def inside_rect(x, y, left, top, right, bottom):
    return left <= x <= right and top <= y <= bottom


def info(x, y):
    c = SIZE / 2
    if math.hypot(x - c, y - c) > 30:
        return (0, 0, 0, 0)
    dot = math.hypot(x - c, y - 18) <= 5
    stem = inside_rect(x, y, c - 4, 27, c + 4, 48)
    return (255, 255, 255, 255) if dot or stem else (38, 110, 205, 255)


def locked(x, y):
    c = SIZE / 2
    body = inside_rect(x, y, 12, 28, 52, 58)
    ring = 11 <= math.hypot(x - c, y - 28) <= 17 and y <= 28
    shackle = ring or inside_rect(x, y, c - 17, 20, c - 11, 30) or inside_rect(x, y, c + 11, 20, c + 17, 30)
    hole = math.hypot(x - c, y - 40) <= 4 or inside_rect(x, y, c - 2, 40, c + 2, 50)
    if body and hole:
        return (60, 45, 20, 255)
    if body:
        return (222, 160, 40, 255)
    if shackle:
        return (120, 120, 128, 255)
    return (0, 0, 0, 0)


if __name__ == "__main__":
    resources = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Resources")
    png(os.path.join(resources, "info.png"), info)
    png(os.path.join(resources, "locked.png"), locked)
