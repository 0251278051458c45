#!/usr/bin/env python3
"""Draws the web interface's icons (engine/webui/www/img and favicon.ico).

Every icon is 16 x 16 pixels in one style: simple filled shapes in a small
palette, antialiased by 4 x 4 supersampling. PNG files keep the alpha channel;
GIF files get one transparent colour (pixels less than half covered) and are
matted on white. Only the standard library is used, so the images can be
redrawn anywhere:

    tools/make_webui_images.py [web root]   (default engine/webui/www)
"""
import math
import os
import struct
import sys
import zlib

SIZE = 16
SUPER = 4

ACCENT = (31, 95, 153)  # the stylesheet's accent colour
INK = (52, 64, 80)
GREEN = (30, 126, 52)
RED = (184, 36, 36)
AMBER = (232, 168, 20)
WHITE = (255, 255, 255)
FOLDER = (214, 160, 56)
SKIN = (96, 118, 142)


# Shapes: each is a predicate over a point (x, y) in pixel units, 0..16.
def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def polygon(*points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i, (xi, yi) in enumerate(points):
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    return inside


def line(x0, y0, x1, y1, width):
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (width / 2) ** 2
    return inside


def minus(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


def render(layers):
    """layers: (shape, colour) pairs, painted in order (None clears); returns RGBA rows."""
    pixels = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            r = g = b = a = 0.0
            for sy in range(SUPER):
                for sx in range(SUPER):
                    x = px + (sx + 0.5) / SUPER
                    y = py + (sy + 0.5) / SUPER
                    colour = None
                    for shape, c in layers:
                        if shape(x, y):
                            colour = c
                    if colour is not None:
                        r, g, b, a = r + colour[0], g + colour[1], b + colour[2], a + 1
            n = SUPER * SUPER
            row.append((round(r / a), round(g / a), round(b / a), round(255 * a / n)) if a else (0, 0, 0, 0))
        pixels.append(row)
    return pixels


def png_bytes(pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in pixels)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def lzw_encode(indices, min_code_size):
    """The GIF variant of LZW: variable code width, clear and end codes."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    out, bits, nbits = bytearray(), 0, 0
    width = min_code_size + 1

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    table = {(i,): i for i in range(clear)}
    next_code = end + 1
    emit(clear)
    prefix = ()
    for index in indices:
        candidate = prefix + (index,)
        if candidate in table:
            prefix = candidate
            continue
        emit(table[prefix])
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            next_code, width = end + 1, min_code_size + 1
        prefix = (index,)
    if prefix:
        emit(table[prefix])
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def gif_bytes(pixels):
    palette = [(255, 255, 255)]  # index 0: transparent
    lookup = {}
    indices = []
    for row in pixels:
        for r, g, b, a in row:
            if a < 128:
                indices.append(0)
                continue
            k = a / 255  # matte on white
            colour = tuple(round(c * k + 255 * (1 - k)) for c in (r, g, b))
            if colour not in lookup:
                lookup[colour] = len(palette)
                palette.append(colour)
            indices.append(lookup[colour])
    if len(palette) > 256:
        raise ValueError("too many colours for a GIF")
    depth = max(1, math.ceil(math.log2(len(palette))))
    palette += [(0, 0, 0)] * ((1 << depth) - len(palette))
    min_code_size = max(2, depth)
    data = lzw_encode(indices, min_code_size)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255))
    return (b"GIF89a" + struct.pack("<HHBBB", SIZE, SIZE, 0x80 | (depth - 1), 0, 0) +
            bytes(v for c in palette for v in c) +
            b"\x21\xf9\x04\x01\x00\x00\x00\x00" +  # graphic control: index 0 transparent
            b"\x2c" + struct.pack("<HHHHB", 0, 0, SIZE, SIZE, 0) + bytes([min_code_size]) + blocks +
            b"\x00\x3b")


def ico_bytes(pixels):
    """An icon file holding one 16 x 16 PNG image."""
    image = png_bytes(pixels)
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image),
                                                      6 + 16) + image


def person(cx, scale=1.0, colour=SKIN):
    return [(circle(cx, 5.0, 2.8 * scale), colour),
            (rounded(cx - 5 * scale, 8.6, cx + 5 * scale, 15.5, 3.2 * scale), colour)]


def icons():
    check = polygon((4.2, 8.2), (5.8, 6.6), (7.2, 8.0), (10.6, 4.6), (12.2, 6.2), (7.2, 11.2))
    yield "img/status_normal.gif", [(circle(8, 8, 7.4), GREEN), (check, WHITE)]
    yield "img/status_major.gif", [(circle(8, 8, 7.4), RED), (line(5, 5, 11, 11, 2.2), WHITE),
                                   (line(11, 5, 5, 11, 2.2), WHITE)]
    arrow = polygon((6.3, 2), (9.7, 2), (9.7, 8), (12.5, 8), (8, 13.5), (3.5, 8), (6.3, 8))
    yield "img/vlqdown1.gif", [(rounded(0.5, 0.5, 15.5, 15.5, 3), ACCENT), (arrow, WHITE)]
    building = [(rect(2, 3, 14, 15), INK)]
    for wy in (5, 8, 11):
        for wx in (4, 7, 10):
            building.append((rect(wx, wy, wx + 2, wy + 1.6), WHITE))
    building.append((rect(7, 12.6, 9, 15), WHITE))
    yield "img/org.gif", [(rect(1, 14.5, 15, 15.5), INK)] + building
    yield "img/ou.gif", [(rounded(0.8, 2.5, 7.5, 6, 1), FOLDER), (rounded(0.8, 4, 15.2, 14, 1.2), FOLDER),
                         (rect(1.6, 6.2, 14.4, 6.9), (240, 205, 120))]
    pin = polygon((3.6, 7.2), (12.4, 7.2), (8, 15.5))
    yield "img/locality.gif", [(circle(8, 6, 4.7), RED), (pin, RED), (circle(8, 6, 1.9), WHITE)]
    def ellipse(cx, cy, a, b):
        return lambda x, y: ((x - cx) / a) ** 2 + ((y - cy) / b) ** 2 <= 1

    meridian = minus(ellipse(8, 8, 3.6, 6.6), ellipse(8, 8, 2.4, 6.6))
    yield "img/domain.gif", [(circle(8, 8, 7.4), ACCENT), (meridian, WHITE), (rect(1, 7.4, 15, 8.6), WHITE),
                             (rect(7.4, 1, 8.6, 15), WHITE)]
    yield "img/country.gif", [(rect(2, 1.5, 3.4, 15), INK), (rect(3.4, 2, 14, 5.5), RED),
                              (rect(3.4, 5.5, 14, 9), WHITE), (rect(3.4, 9, 14, 12.5), ACCENT),
                              (minus(rect(3, 1.6, 14.4, 12.9), rect(3.6, 2.1, 13.9, 12.4)), INK)]
    yield "img/user.gif", person(8)
    yield "img/group.gif", [(circle(11, 4.4, 2.4), INK), (rounded(6.5, 7.6, 15.5, 14, 2.8), INK),
                            (circle(5.6, 6.2, 3.0), None), (rounded(-0.4, 8.8, 11.6, 16.4, 3.8), None),
                            (circle(5.6, 6.2, 2.2), SKIN), (rounded(0.6, 9.8, 10.6, 15.6, 3), SKIN)]
    triangle = polygon((8, 0.8), (15.5, 14.8), (0.5, 14.8))
    yield "img/warning1.png", [(triangle, AMBER), (rounded(7.1, 5, 8.9, 10.5, 0.8), (40, 30, 0)),
                               (circle(8, 12.6, 1.05), (40, 30, 0))]
    badge_plus = [(circle(11.8, 11.8, 4.2), GREEN), (rect(9.4, 11.1, 14.2, 12.5), WHITE),
                  (rect(11.1, 9.4, 12.5, 14.2), WHITE)]
    badge_minus = [(circle(11.8, 11.8, 4.2), RED), (rect(9.4, 11.1, 14.2, 12.5), WHITE)]
    cut = [(circle(11.8, 11.8, 5.2), None)]  # a gap around the badge
    yield "img/useradd.png", person(6.2, 0.9) + cut + badge_plus
    yield "img/userdelete.png", person(6.2, 0.9) + cut + badge_minus
    q = minus(circle(8, 7.6, 4.6), circle(8, 7.6, 2.7))
    yield "favicon.ico", [(rounded(0, 0, 16, 16, 3.2), ACCENT), (q, WHITE), (line(9.6, 9.6, 12.6, 12.8, 2.2), WHITE)]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "engine",
                                                              "webui", "www")
    for name, layers in icons():
        pixels = render(layers)
        data = {".gif": gif_bytes, ".png": png_bytes, ".ico": ico_bytes}[os.path.splitext(name)[1]](pixels)
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        print(f"{path}: {len(data)} bytes")


if __name__ == "__main__":
    main()
