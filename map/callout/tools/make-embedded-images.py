#!/usr/bin/env python3
"""Draws the callout's small built-in images and writes them, as Base64 PNG
text, into CVEmbeddedImages.cpp beside this folder. Run from anywhere:
    python3 map/callout/tools/make-embedded-images.py && clang-format -i map/callout/CVEmbeddedImages.cpp
"""
import base64
import os
import struct
import zlib

WHITE = (255, 255, 255)


def png(width, height, pixel):
    """A PNG of RGBA pixels; pixel(x, y) answers (r, g, b, a) at pixel centres."""
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x + 0.5, y + 0.5)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def arrow(w, h):
    # A triangle pointing down, its base along the top edge.
    def pixel(x, y):
        half = (w / 2) * (1 - y / h)
        return (*WHITE, 255 if abs(x - w / 2) <= half else 0)
    return png(w, h, pixel)


def body(w, h, s, cap=None, anchor=None):
    # The glossy body: dark grey, lighter in its upper half; rounded ends for
    # the caps; for the anchors a piece of body with a notch of arrow.
    arrow_h = 13 * s
    def pixel(x, y):
        top, bottom = 0, h
        if anchor == "top":
            top = arrow_h
            if y < arrow_h and abs(x - w / 2) <= (w / 2 - 7 * s) * (y / arrow_h):
                return (40, 40, 40, 220)
        elif anchor == "bottom":
            bottom = h - arrow_h
            if y >= bottom and abs(x - w / 2) <= (w / 2 - 7 * s) * (1 - (y - bottom) / arrow_h):
                return (40, 40, 40, 220)
        if not top <= y < bottom:
            return (0, 0, 0, 0)
        if cap:
            # The end of the body that is rounded: its two corners there.
            r = 8 * s
            cx = r if cap == "left" else w - r
            outer = x < cx if cap == "left" else x > cx
            if outer:
                for cy in (top + r, bottom - r):
                    if (y < top + r and cy == top + r) or (y > bottom - r and cy == bottom - r):
                        if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
                            return (0, 0, 0, 0)
        shade = 90 if y - top < (bottom - top) / 2 else 40
        return (shade, shade, shade, 220)
    return png(w, h, pixel)


def images():
    for s in (1, 2):
        suffix = "" if s == 1 else "$2x"
        yield "CalloutArrow" + suffix, arrow(39 * s, 13 * s)
        yield "CVCalloutViewBackground" + suffix, body(1 * s, 57 * s, s)
        yield "CVCalloutViewLeftCap" + suffix, body(17 * s, 57 * s, s, cap="left")
        yield "CVCalloutViewRightCap" + suffix, body(17 * s, 57 * s, s, cap="right")
        yield "CVCalloutViewTopAnchor" + suffix, body(41 * s, 70 * s, s, anchor="top")
        yield "CVCalloutViewBottomAnchor" + suffix, body(41 * s, 70 * s, s, anchor="bottom")


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CVEmbeddedImages.cpp")
    lines = [
        "// Made by tools/make-embedded-images.py; run it again rather than editing.",
        '#include "map/callout/CVEmbeddedImages.h"',
        "",
        "const std::vector<CVEmbeddedImage>& cvEmbeddedImages() {",
        "  static const std::vector<CVEmbeddedImage> images = {",
    ]
    for name, data in sorted(images()):
        text = base64.b64encode(data).decode()
        pieces = [text[i:i + 76] for i in range(0, len(text), 76)]
        # Line breaks inside the text are skipped when it is decoded.
        body_text = "\n".join('       "%s\\n"' % p for p in pieces)
        lines.append('      {"%s",\n%s},' % (name, body_text))
    lines += ["  };", "  return images;", "}", ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
