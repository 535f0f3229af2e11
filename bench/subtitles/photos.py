#!/usr/bin/python3
"""Confirmation threshold on photos: subtitled photos (no subtitle line may be
lost) and clean photos of textured scenes (false boxes to drop).

  photos.py BUILD_DIR MODELS_DIR WORK_DIR

Makes the photos itself with ffmpeg (subtitles burned with the `subtitles=`
filter from .srt files it writes), runs the box probe on them, and prints per
threshold how many subtitle lines survive and how many false boxes remain.
A subtitle line is the run of rows where the subtitled photo differs from its
clean copy; it survives when a kept box overlaps it by half its height.
"""
import os
import subprocess
import sys

import cv2
import numpy as np

SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"
WALL = "/usr/share/backgrounds"
FONTS = "/usr/share/fonts/truetype"

SUBTITLED = ["astronaut.png", "coffee.png", "chelsea.png", "rocket.jpg", "motorcycle_left.png",
             f"{WALL}/city.png", f"{WALL}/desert.png", f"{WALL}/goldfish.png",
             f"{WALL}/gnome/wood-l.webp", "grass.png", "gravel.png", f"{WALL}/calla.png"]
TEXTURED = ["brick.png", "grass.png", "gravel.png", "coins.png", "astronaut.png", "chelsea.png",
            "coffee.png", "rocket.jpg", "hubble_deep_field.jpg", "retina.jpg",
            f"{WALL}/city.png", f"{WALL}/desert.png", f"{WALL}/goldfish.png",
            f"{WALL}/rhythm.jpg", f"{WALL}/string.jpg", f"{WALL}/the-mouse.jpg",
            f"{WALL}/rollpaper.png", f"{WALL}/focal-ubuntukylin.png",
            f"{WALL}/gnome/wood-l.webp", f"{WALL}/gnome/truchet-d.webp",
            f"{WALL}/gnome/pixels-l.webp", f"{WALL}/gnome/pixels-d.webp",
            f"{WALL}/gnome/licorice-d.webp", f"{WALL}/gnome/grid-l.webp"]
TEXTS = [
    "Where were you last night?",
    "I told you, I was at home.\nNobody believes me anyway.",
    "我们明天早上八点见面",
    "Keep the change, 42 dollars is enough.",
    "It's 7:30 - we're late!",
    "你好，世界\nHello, world",
]
STYLES = [  # (font, size, primary colour, border style)
    ("DejaVu Sans", 18, "&H00FFFFFF", 1),
    ("DejaVu Sans", 14, "&H0000FFFF", 1),
    ("WenQuanYi Zen Hei", 20, "&H00FFFFFF", 1),
    ("DejaVu Sans", 16, "&H00FFFFFF", 3),
]
SIZES = [(1280, 720), (1920, 1080), (640, 360)]
THRESHOLDS = [0.0, 0.3, 0.4, 0.5, 0.6, 0.7, 0.75, 0.8, 0.85, 0.9]


def photo(name):
    return name if os.sep in name else os.path.join(SKIMAGE, name)


def ffmpeg(args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y"] + args, check=True)


def make_pair(src, size, text, style, work, tag):
    w, h = size
    srt = os.path.join(work, tag + ".srt")
    with open(srt, "w", encoding="utf-8") as f:
        f.write(f"1\n00:00:00,000 --> 00:00:10,000\n{text}\n\n")
    font, fsize, colour, border = style
    force = (f"FontName={font},FontSize={fsize},PrimaryColour={colour},OutlineColour=&H00000000,"
             f"BorderStyle={border},Outline=2,Shadow=0,MarginV=16")
    base = f"scale={w}:{h}:flags=bicubic,format=rgb24"
    sub, clean = os.path.join(work, tag + ".png"), os.path.join(work, tag + "_clean.png")
    ffmpeg(["-i", src, "-vf", f"{base},subtitles=filename={srt}:fontsdir={FONTS}"
            f":original_size={w}x{h}:force_style='{force}'", "-frames:v", "1", sub])
    ffmpeg(["-i", src, "-vf", base, "-frames:v", "1", clean])
    return sub, clean


def text_lines(sub, clean):
    """Row ranges (y0, y1) and column ranges of the burned text, from the difference."""
    a, b = cv2.imread(sub).astype(int), cv2.imread(clean).astype(int)
    diff = np.abs(a - b).max(axis=2) > 40
    rows = diff.any(axis=1)
    lines, y = [], 0
    while y < len(rows):
        if rows[y]:
            y0 = y
            while y < len(rows) and rows[y]:
                y += 1
            cols = np.where(diff[y0:y].any(axis=0))[0]
            if y - y0 >= 4:
                lines.append((y0, y, cols.min(), cols.max() + 1))
        y += 1
    return lines


def probe(build, models, images):
    out = subprocess.run([os.path.join(build, "bench/subtitles/zv_rec_probe"), models] + images,
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    boxes = {}
    for line in out.splitlines():
        f = line.split("\t")
        x, y, w, h = (int(v) for v in f[1].split())
        boxes.setdefault(f[0], []).append((x, y, w, h, float(f[3]), f[4] == "1", f[5] if len(f) > 5 else ""))
    return boxes


def covered(line, boxes, thr):
    y0, y1, x0, x1 = line
    for (x, y, w, h, conf, word, _) in boxes:
        if word and conf >= thr:
            overlap = min(y + h, y1) - max(y, y0)
            if 2 * overlap >= min(h, y1 - y0) and x < x1 and x + w > x0:
                return True
    return False


def main(build, models, work):
    os.makedirs(work, exist_ok=True)
    subtitled = []
    i = 0
    for p in SUBTITLED:
        for k in range(2):
            text, style, size = TEXTS[i % len(TEXTS)], STYLES[i % len(STYLES)], SIZES[i % len(SIZES)]
            if any(ord(c) > 0x2E80 for c in text):
                style = STYLES[2]
            subtitled.append(make_pair(photo(p), size, text, style, work, f"sub{i:02d}"))
            i += 1
    clean = []
    for j, p in enumerate(TEXTURED):
        out = os.path.join(work, f"tex{j:02d}.png")
        w, h = SIZES[j % 2]
        ffmpeg(["-i", photo(p), "-vf", f"scale={w}:{h}:flags=bicubic", "-frames:v", "1", out])
        clean.append(out)
    boxes = probe(build, models, [s for s, _ in subtitled] + clean)
    lines = {s: text_lines(s, c) for s, c in subtitled}
    n_lines = sum(len(v) for v in lines.values())
    found = sum(1 for s in lines for l in lines[s] if covered(l, boxes.get(s, []), -1.0))
    weakest = min((max((b[4] for b in boxes.get(s, []) if b[5] and covered(l, [b], -1.0)), default=0.0)
                   for s in lines for l in lines[s] if covered(l, boxes.get(s, []), -1.0)), default=0.0)
    false_all = sum(len(boxes.get(c, [])) for c in clean)
    print(f"subtitled photos: {len(subtitled)}, subtitle lines: {n_lines}, "
          f"found by detection: {found}, weakest line's best recognition confidence: {weakest:.3f}")
    print(f"clean textured photos: {len(clean)}, false boxes by detection alone: {false_all}")
    print(f"{'threshold':>9} | {'lines kept':>10} | {'lines lost':>10} | {'false boxes':>11} | {'cut':>6}")
    for thr in THRESHOLDS:
        kept = sum(1 for s in lines for l in lines[s] if covered(l, boxes.get(s, []), thr))
        false_kept = sum(1 for c in clean for b in boxes.get(c, []) if b[5] and b[4] >= thr)
        cut = f"{false_all / false_kept:.1f}x" if false_kept else "all"
        print(f"{thr:>9.2f} | {kept:>10} | {found - kept:>10} | {false_kept:>11} | {cut:>6}")
    print("false boxes kept at 0.5 and above:")
    for c in clean:
        for b in boxes.get(c, []):
            if b[5] and b[4] >= 0.5:
                print(f"  {os.path.basename(c)} conf {b[4]:.3f} text {b[6]!r}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
