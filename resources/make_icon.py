"""Draws the tovik sources icon: a bold white "t" on a violet tile.

Writes tovik-sources.png (256 x 256, 32-bit RGBA) and tovik-sources.ico, whose one entry is that
PNG. Needs only Python's standard library. Run it again after changing the drawing and commit
both files; the build reads the .ico and runs no image tool.
"""

import pathlib
import struct
import zlib

SIZE = 256
SAMPLES = 4  # per axis, for anti-aliased edges
TOP_LEFT = (122, 84, 255)
BOTTOM_RIGHT = (52, 28, 168)
INK = (255, 255, 255)


def in_rounded_square(x, y, inset=8, radius=56):
    low, high = inset, SIZE - inset
    if not (low <= x <= high and low <= y <= high):
        return False
    cx = min(max(x, low + radius), high - radius)
    cy = min(max(y, low + radius), high - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_letter_t(x, y):
    stem_left, stem_right, stem_top = 100, 146, 34
    bar_top, bar_bottom, bar_left, bar_right = 82, 122, 60, 194
    foot_x, foot_y, inner, outer = 178, 150, 32, 78
    if bar_left <= x <= bar_right and bar_top <= y <= bar_bottom:
        return True
    # The stem, its top cut on a slant as in a written t.
    if stem_left <= x <= stem_right and stem_top <= y <= foot_y:
        return y >= stem_top + (stem_right - x) * 0.35
    # The foot: a quarter ring curving from the stem to the right, cut square.
    if x <= foot_x + 10 and y >= foot_y:
        distance = ((min(x, foot_x) - foot_x) ** 2 + (y - foot_y) ** 2) ** 0.5
        return inner <= distance <= outer
    return False


def pixel(px, py):
    tile = ink = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if in_rounded_square(x, y):
                tile += 1
                ink += in_letter_t(x, y)
    if tile == 0:
        return (0, 0, 0, 0)
    t = (px + py) / (2 * SIZE)
    background = [round(a + (b - a) * t) for a, b in zip(TOP_LEFT, BOTTOM_RIGHT)]
    share = ink / tile
    color = [round(bg + (fg - bg) * share) for bg, fg in zip(background, INK)]
    return (*color, round(255 * tile / SAMPLES ** 2))


def png(rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\0" + bytes(value for rgba in row for value in rgba) for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(image):
    # One entry: width and height 0 mean 256; 1 plane, 32 bits per pixel, the PNG itself.
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def main():
    here = pathlib.Path(__file__).resolve().parent
    image = png([[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)])
    (here / "tovik-sources.png").write_bytes(image)
    (here / "tovik-sources.ico").write_bytes(ico(image))


if __name__ == "__main__":
    main()
