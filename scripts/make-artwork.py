#!/usr/bin/python3
"""Draws the launcher's artwork and writes it into assets/ in the formats the program embeds.

Every picture is drawn here from shapes (and, for the banner, text set by ImageMagick's
`convert` in DejaVu Sans): nothing is taken from elsewhere. Shapes are signed distance
functions; a pixel's coverage is how far inside the edge its centre lies, which gives smooth
edges from one evaluation per pixel. Run it again after changing a drawing and commit the
files it writes:

    scripts/make-artwork.py [output directory, default assets/]

Files and formats:
    corvane.ico       32 x 32 and 16 x 16, 32-bit colour with alpha and AND masks
    splash_banner.bmp 400 x 200, 8-bit palette
    icon_web.ico      16 x 16 and 32 x 32, 32-bit colour with alpha (no AND masks)
    icon_mail.ico     16 x 16 and 32 x 32, 8-bit palette with AND masks
    icon_guide.ico    16 x 16 and 32 x 32, 32-bit colour with alpha (no AND masks)
    icon_tester.ico   one 16 x 16, 8-bit palette with AND mask
    icon_start.ico    32 x 32 and 16 x 16, 8-bit palette with AND masks
"""

import math
import struct
import subprocess
import sys
from pathlib import Path

BOLD_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
REGULAR_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def rgb(hex_text, alpha=1.0):
    v = int(hex_text.lstrip("#"), 16)
    return ((v >> 16) & 255, (v >> 8) & 255, v & 255, alpha)


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(4))


# --- signed distance functions (negative inside), in drawing units --------------------------

def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - width / 2


def ellipse_ring(cx, cy, rx, ry, width):
    def d(x, y):
        k = math.hypot((x - cx) / rx, (y - cy) / ry)
        return abs(k - 1) * min(rx, ry) - width / 2
    return d


def segment(ax, ay, bx, by, width):
    def d(x, y):
        px, py, vx, vy = x - ax, y - ay, bx - ax, by - ay
        t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
        return math.hypot(px - vx * t, py - vy * t) - width / 2
    return d


def polygon(points):
    def d(x, y):
        best = float("inf")
        inside = False
        n = len(points)
        for i in range(n):
            ax, ay = points[i]
            bx, by = points[(i + 1) % n]
            vx, vy, px, py = bx - ax, by - ay, x - ax, y - ay
            t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
            best = min(best, math.hypot(px - vx * t, py - vy * t))
            if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                inside = not inside
        return -best if inside else best
    return d


def rounded_rect(x0, y0, x1, y1, r):
    cx, cy, hx, hy = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    def d(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r
    return d


def intersect(a, b):
    return lambda x, y: max(a(x, y), b(x, y))


def subtract(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


# --- canvas ----------------------------------------------------------------------------------

class Canvas:
    """Straight-alpha RGBA pixels; drawing units are scaled to pixels by `scale`."""

    def __init__(self, width, height, scale=1.0, background=(0, 0, 0, 0.0)):
        self.width, self.height, self.scale = width, height, scale
        self.px = [list(background) for _ in range(width * height)]

    def fill(self, shape, paint, opacity=1.0):
        """Paints a shape; `paint` is a colour or a function of (x, y) in drawing units."""
        s = self.scale
        for j in range(self.height):
            y = (j + 0.5) / s
            for i in range(self.width):
                x = (i + 0.5) / s
                coverage = 0.5 - shape(x, y) * s
                if coverage <= 0:
                    continue
                colour = paint(x, y) if callable(paint) else paint
                self.blend(i, j, colour, min(1.0, coverage) * opacity)

    def blend(self, i, j, colour, coverage):
        dst = self.px[j * self.width + i]
        a = colour[3] * coverage
        if a <= 0:
            return
        out_a = a + dst[3] * (1 - a)
        for c in range(3):
            dst[c] = (colour[c] * a + dst[c] * dst[3] * (1 - a)) / out_a
        dst[3] = out_a

    def overlay_mask(self, mask, colour):
        """Paints `colour` through a grey mask of the canvas's size (0-255 per pixel)."""
        for j in range(self.height):
            for i in range(self.width):
                m = mask[j * self.width + i]
                if m:
                    self.blend(i, j, colour, m / 255)

    def rgba_bytes(self):
        """(r, g, b, a) tuples of 0-255 integers, rows top first."""
        return [tuple(max(0, min(255, round(v))) for v in p[:3]) + (max(0, min(255, round(p[3] * 255))),)
                for p in self.px]


# --- drawings (icons in a 32-unit square) ----------------------------------------------------

def draw_compass(c, cx=16.0, cy=16.0, r=15.0, badge=False):
    k = r / 15.0
    deep, mid = rgb("#0B1F4D"), rgb("#1E40AF")
    c.fill(circle(cx, cy, r), lambda x, y: mix(mid, deep, math.hypot(x - cx + 3 * k, y - cy + 4 * k) / (r * 1.25)))
    c.fill(ring(cx, cy, r - 1.6 * k, 0.7 * k), rgb("#60A5FA", 0.75))
    # Ticks between the points.
    for n in range(8):
        a = n * math.pi / 4 + math.pi / 8
        c.fill(segment(cx + math.cos(a) * (r - 3.2 * k), cy + math.sin(a) * (r - 3.2 * k),
                       cx + math.cos(a) * (r - 2.2 * k), cy + math.sin(a) * (r - 2.2 * k), 0.7 * k),
               rgb("#93C5FD", 0.8))

    def point(angle, length, half_width, light, dark):
        ux, uy = math.cos(angle), math.sin(angle)
        tip = (cx + ux * length, cy + uy * length)
        side_a = (cx - uy * half_width, cy + ux * half_width)
        side_b = (cx + uy * half_width, cy - ux * half_width)
        c.fill(polygon([tip, (cx, cy), side_a]), light)
        c.fill(polygon([tip, (cx, cy), side_b]), dark)

    for n in range(4):  # the short diagonal points first, under the long ones
        a = n * math.pi / 2 + math.pi / 4
        point(a, 7.8 * k, 2.0 * k, rgb("#93C5FD"), rgb("#3B82F6"))
    for n, (light, dark) in enumerate([(rgb("#FFFFFF"), rgb("#CBD5E1"))] * 3 +
                                      [(rgb("#F87171"), rgb("#B91C1C"))]):
        a = n * math.pi / 2  # east, south, west, north
        point(a, 12.4 * k, 2.8 * k, light, dark)
    c.fill(circle(cx, cy, 1.7 * k), rgb("#FFFFFF"))
    c.fill(circle(cx, cy, 0.9 * k), rgb("#1E3A8A"))
    if badge:
        bx, by, br = cx + 9.2 * k, cy + 9.2 * k, 6.4 * k
        c.fill(circle(bx, by, br + 1.1 * k), rgb("#FFFFFF"))
        c.fill(circle(bx, by, br), lambda x, y: mix(rgb("#22C55E"), rgb("#15803D"), (y - by + br) / (2 * br)))
        c.fill(segment(bx, by - 3.6 * k, bx, by + 0.8 * k, 1.9 * k), rgb("#FFFFFF"))
        c.fill(polygon([(bx - 3.2 * k, by - 0.2 * k), (bx + 3.2 * k, by - 0.2 * k), (bx, by + 3.6 * k)]),
               rgb("#FFFFFF"))


def draw_globe(c, cx=16.0, cy=16.0, r=14.0, border=None):
    if border:
        c.fill(circle(cx, cy, r + border), rgb("#FFFFFF"))
    disc = circle(cx, cy, r)
    c.fill(disc, lambda x, y: mix(rgb("#60A5FA"), rgb("#1D4ED8"), math.hypot(x - cx + r * 0.4, y - cy + r * 0.4) / (r * 1.6)))
    line = rgb("#DBEAFE", 0.85)
    w = max(0.9, r * 0.075)
    inner = circle(cx, cy, r - w * 0.3)
    c.fill(intersect(ellipse_ring(cx, cy, r * 0.45, r, w), inner), line)
    c.fill(intersect(segment(cx, cy - r, cx, cy + r, w), inner), line)
    c.fill(intersect(segment(cx - r, cy, cx + r, cy, w), inner), line)
    for dy in (-0.55, 0.55):
        y0 = cy + r * dy
        half = math.sqrt(r * r - (r * dy) ** 2)
        c.fill(intersect(segment(cx - half, y0, cx + half, y0, w), inner), line)
    c.fill(ring(cx, cy, r - w * 0.4, w * 0.9), rgb("#1E3A8A", 0.9))
    c.fill(intersect(circle(cx - r * 0.35, cy - r * 0.4, r * 0.35), disc), rgb("#FFFFFF", 0.22))


def draw_envelope(c):
    body = rounded_rect(2.5, 6.5, 29.5, 25.5, 2.0)
    c.fill(body, rgb("#475569"))
    c.fill(rounded_rect(3.8, 7.8, 28.2, 24.2, 1.2), lambda x, y: mix(rgb("#FFFFFF"), rgb("#E2E8F0"), (y - 7) / 18))
    c.fill(segment(4.5, 8.8, 16, 17.5, 1.4), rgb("#475569"))
    c.fill(segment(16, 17.5, 27.5, 8.8, 1.4), rgb("#475569"))
    draw_globe(c, 24.0, 23.5, 6.8, border=1.3)


def draw_book(c):
    teal, deep = rgb("#0D9488"), rgb("#115E59")
    c.fill(polygon([(1.5, 9.0), (16, 11.5), (30.5, 9.0), (30.5, 26.5), (16, 29.0), (1.5, 26.5)]), deep)
    c.fill(polygon([(2.8, 7.0), (15.4, 9.4), (15.4, 26.4), (2.8, 24.2)]), rgb("#F0FDFA"))
    c.fill(polygon([(16.6, 9.4), (29.2, 7.0), (29.2, 24.2), (16.6, 26.4)]), rgb("#CCFBF1"))
    c.fill(segment(16, 9.6, 16, 27.5, 1.2), teal)
    for n in range(4):
        y = 12.2 + n * 3.3
        c.fill(segment(5.2, y - 0.9 + n * 0.05, 13.2, y + 0.55, 1.0), rgb("#14B8A6"))
        c.fill(segment(18.8, y + 0.55, 26.8, y - 0.9 + n * 0.05, 1.0), rgb("#14B8A6"))


def draw_arrows(c):
    top, bottom = rgb("#22C55E"), rgb("#15803D")
    c.fill(segment(4.0, 10.5, 20.0, 10.5, 4.0), top)
    c.fill(polygon([(18.5, 3.5), (28.5, 10.5), (18.5, 17.5)]), top)
    c.fill(segment(12.0, 21.5, 28.0, 21.5, 4.0), bottom)
    c.fill(polygon([(13.5, 14.5), (3.5, 21.5), (13.5, 28.5)]), bottom)


def icon(draw, size):
    c = Canvas(size, size, size / 32.0)
    draw(c)
    return c.rgba_bytes()


# --- banner ----------------------------------------------------------------------------------

def text_mask(width, height, text, font, pointsize, x, y, kerning=0):
    """A grey mask of `text` set by ImageMagick, its baseline starting at (x, y)."""
    out = subprocess.run(
        ["convert", "-size", f"{width}x{height}", "xc:black", "-font", font, "-pointsize", str(pointsize),
         "-kerning", str(kerning), "-fill", "white", "-annotate", f"+{x}+{y}", text,
         "-depth", "8", "gray:-"], check=True, capture_output=True).stdout
    if len(out) != width * height:
        raise RuntimeError("unexpected mask size from convert")
    return out


def banner():
    w, h = 400, 200
    c = Canvas(w, h)
    top, bottom = rgb("#0A1A3F"), rgb("#1D4ED8")
    c.fill(lambda x, y: -1e9, lambda x, y: mix(top, bottom, (y / h) * 0.75 + (x / w) * 0.35))
    # Faint chart lines behind the rose.
    for n in range(6):
        y = 22 + n * 32
        c.fill(segment(0, y, w, y, 0.8), rgb("#93C5FD", 0.10))
    for n in range(9):
        x = 20 + n * 48
        c.fill(segment(x, 0, x, h, 0.8), rgb("#93C5FD", 0.10))
    # The compass picture: a large rose at the right, a glow behind it.
    c.fill(circle(300, 100, 96), rgb("#3B82F6", 0.18))
    c.fill(ring(300, 100, 86, 1.4), rgb("#BFDBFE", 0.45))
    c.fill(ring(300, 100, 78, 0.8), rgb("#BFDBFE", 0.30))
    for n in range(72):
        a = n * math.pi / 36
        inner = 80 if n % 2 else 74
        c.fill(segment(300 + math.cos(a) * inner, 100 + math.sin(a) * inner,
                       300 + math.cos(a) * 86, 100 + math.sin(a) * 86, 0.9), rgb("#BFDBFE", 0.35))
    draw_compass(c, 300, 100, 66)
    # The wordmark and the maker's line, with a small rose as the maker's logo.
    c.overlay_mask(text_mask(w, h, "Corvane", BOLD_FONT, 44, 24, 96, kerning=-1), rgb("#FFFFFF"))
    c.fill(segment(26, 112, 200, 112, 2.0), rgb("#22C55E"))
    draw_compass(c, 36, 140, 11)
    c.overlay_mask(text_mask(w, h, "KESTA, Inc.", BOLD_FONT, 17, 53, 146), rgb("#DBEAFE"))
    c.overlay_mask(text_mask(w, h, "Desktop Launcher", REGULAR_FONT, 12, 27, 174), rgb("#93C5FD"))
    return c.rgba_bytes()


# --- formats ---------------------------------------------------------------------------------

def quantize(pixels, colours=256):
    """Median cut: a palette of at most `colours` and each pixel's index into it."""
    unique = {}
    for p in pixels:
        unique[p] = unique.get(p, 0) + 1
    boxes = [list(unique.items())]
    while len(boxes) < colours:
        best, best_range, channel = None, -1, 0
        for b in boxes:
            if len(b) < 2:
                continue
            for ch in range(3):
                values = [p[ch] for p, _ in b]
                spread = max(values) - min(values)
                if spread > best_range:
                    best, best_range, channel = b, spread, ch
        if best is None or best_range == 0:
            break
        best.sort(key=lambda e: e[0][channel])
        total = sum(n for _, n in best)
        half, run, cut = total / 2, 0, 1
        for i, (_, n) in enumerate(best):
            run += n
            if run >= half:
                cut = max(1, min(len(best) - 1, i + 1))
                break
        boxes.remove(best)
        boxes += [best[:cut], best[cut:]]
    palette, index = [], {}
    for b in boxes:
        total = sum(n for _, n in b)
        palette.append(tuple(round(sum(p[ch] * n for p, n in b) / total) for ch in range(3)))
        for p, _ in b:
            index[p] = len(palette) - 1
    return palette, [index[p] for p in pixels]


def flatten(pixel, matte=(241, 245, 249)):
    """An icon pixel made opaque over a light grey, for palette images with a mask."""
    r, g, b, a = pixel
    t = a / 255
    return tuple(round(v * t + m * (1 - t)) for v, m in zip((r, g, b), matte))


def mask_rows(alpha, size):
    """The AND mask, rows bottom first, 1 where the pixel is transparent."""
    stride = (size + 31) // 32 * 4
    out = bytearray()
    for row in range(size - 1, -1, -1):
        bits = bytearray(stride)
        for x in range(size):
            if alpha[row * size + x] < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bits
    return bytes(out)


def dib_header(width, height, bits, image_size, colours_used=0):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, image_size, 0, 0, colours_used, 0)


def ico_entry_32bit(pixels, size, with_mask):
    colour = bytearray()
    for row in range(size - 1, -1, -1):
        for x in range(size):
            r, g, b, a = pixels[row * size + x]
            colour += bytes((b, g, r, a))
    mask = mask_rows([p[3] for p in pixels], size) if with_mask else b""
    return dib_header(size, size * 2, 32, len(colour) + len(mask)) + bytes(colour) + mask


def ico_entry_8bit(pixels, size):
    opaque = [flatten(p) if p[3] >= 128 else (0, 0, 0) for p in pixels]
    palette, indices = quantize(opaque)
    palette += [(0, 0, 0)] * (256 - len(palette))
    pal = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    colour = bytearray()
    for row in range(size - 1, -1, -1):
        colour += bytes(indices[row * size:(row + 1) * size])
    mask = mask_rows([p[3] for p in pixels], size)
    return dib_header(size, size * 2, 8, len(colour) + len(mask)) + pal + bytes(colour) + mask


def ico_file(entries):
    """entries: (size, bits, bitmap bytes)."""
    header = struct.pack("<HHH", 0, 1, len(entries))
    directory, data = b"", b""
    offset = 6 + 16 * len(entries)
    for size, bits, dib in entries:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, bits, len(dib), offset + len(data))
        data += dib
    return header + directory + data


def bmp_8bit(pixels, width, height):
    palette, indices = quantize([p[:3] for p in pixels])
    palette += [(0, 0, 0)] * (256 - len(palette))
    pal = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    stride = (width + 3) // 4 * 4
    rows = bytearray()
    for row in range(height - 1, -1, -1):
        rows += bytes(indices[row * width:(row + 1) * width]) + bytes(stride - width)
    offset = 14 + 40 + len(pal)
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(rows), 0, 0, offset)
    return file_header + dib_header(width, height, 8, len(rows), 256) + pal + bytes(rows)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "assets"
    out.mkdir(parents=True, exist_ok=True)
    window = lambda c: draw_compass(c, badge=True)
    start = lambda c: draw_compass(c)
    files = {
        "corvane.ico": ico_file([(32, 32, ico_entry_32bit(icon(window, 32), 32, True)),
                                 (16, 32, ico_entry_32bit(icon(window, 16), 16, True))]),
        "icon_web.ico": ico_file([(16, 32, ico_entry_32bit(icon(draw_globe, 16), 16, False)),
                                  (32, 32, ico_entry_32bit(icon(draw_globe, 32), 32, False))]),
        "icon_mail.ico": ico_file([(16, 8, ico_entry_8bit(icon(draw_envelope, 16), 16)),
                                   (32, 8, ico_entry_8bit(icon(draw_envelope, 32), 32))]),
        "icon_guide.ico": ico_file([(16, 32, ico_entry_32bit(icon(draw_book, 16), 16, False)),
                                    (32, 32, ico_entry_32bit(icon(draw_book, 32), 32, False))]),
        "icon_tester.ico": ico_file([(16, 8, ico_entry_8bit(icon(draw_arrows, 16), 16))]),
        "icon_start.ico": ico_file([(32, 8, ico_entry_8bit(icon(start, 32), 32)),
                                    (16, 8, ico_entry_8bit(icon(start, 16), 16))]),
        "splash_banner.bmp": bmp_8bit(banner(), 400, 200),
    }
    for name, data in files.items():
        (out / name).write_bytes(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
