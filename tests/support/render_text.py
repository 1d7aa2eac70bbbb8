#!/usr/bin/python3
"""Renders lines of text as a screenshot would show them: a PNG of UI text
in a TrueType font at a pixel size, dark on a light window or light on a
dark one, for the tests and benchmarks that recognise it.

  render_text.py OUT.png FONT SIZE_PX [--width W] [--height H] [--dark] LINE...

FONT is a font file (a .ttc's first face). The image is W pixels wide (as
wide as the longest line, with a margin, when 0) and as high as the lines
need, or H when given.
"""
import argparse
import sys

from PIL import Image, ImageDraw, ImageFont


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("font")
    p.add_argument("size", type=int)
    p.add_argument("--width", type=int, default=0)
    p.add_argument("--height", type=int, default=0)
    p.add_argument("--dark", action="store_true")
    p.add_argument("lines", nargs="+")
    a = p.parse_args()
    font = ImageFont.truetype(a.font, a.size)
    margin = max(8, a.size)
    step = int(a.size * 1.5)
    width = a.width or margin * 2 + max(int(font.getlength(line)) for line in a.lines)
    height = a.height or margin * 2 + step * len(a.lines)
    back, ink = ((30, 33, 40), (225, 228, 232)) if a.dark else ((246, 246, 246), (32, 32, 32))
    img = Image.new("RGB", (width, height), back)
    draw = ImageDraw.Draw(img)
    for i, line in enumerate(a.lines):
        draw.text((margin, margin + i * step), line, font=font, fill=ink)
    img.save(a.out, optimize=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
