#!/usr/bin/python3
"""Subtitle-removal quality of the library against OpenCV's Telea inpainting.

Run by hand after a build (see run.sh beside this file), with Debian's
/usr/bin/python3 (numpy, python3-opencv, python3-skimage):

  quality.py --tool BUILD/tools/zv_maskdump --models MODELS_DIR [--work DIR]
             [--photos a,b,...] [--styles white,...] [--jobs N]
             [--option NAME=VALUE ...]   (library options, e.g. inpaint_radius=10)

The data set is made at run time with tests/make_fixtures.py: every photo
scaled to 1280x720 with one subtitle burned in per style, and the clean copy.
Each subtitled image is cleaned by the library (zorvane_process_image, through
zv_maskdump, which also writes the union of the crops' masks). Beside it, in
the same run:
  telea/lib     cv2.inpaint (Telea, radius 3) on the library's own mask
  telea/oracle  cv2.inpaint (Telea, radius 3) on the true text pixels (where
                clean and subtitled differ), dilated by 2 pixels

Measures, per image and averaged:
  band PSNR / SSIM  over the subtitle band: the rows where clean and subtitled
                    differ, +-16 rows, full width
  full PSNR         over the whole image
  resid             share of text pixels (clean and subtitled differ by more
                    than 40 in some channel) still off by more than 40
  resid@mask        the same, only over text pixels inside the library's mask
  ghost@mask        of those, the share still closer to the subtitled picture
                    than to the clean one: text that survived, as opposed to a
                    fill that differs from the hidden background
  miss              share of text pixels outside the library's mask (detector
                    misses; no inpainting can remove those)
Goal: the library's averaged band PSNR at least Telea's on the same masks, and
resid@mask near 0.
"""
import argparse
import concurrent.futures as cf
import os
import subprocess
import sys
import time
import zlib

import cv2
import numpy as np
from skimage.metrics import structural_similarity

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "make_fixtures.py")

PHOTOS = ["astronaut", "chelsea", "coffee", "motorcycle_left", "rocket", "camera"]
STYLES = ["white", "yellow", "large", "two_lines", "box"]
TEXTS = [
    "The quick brown fox jumps over the lazy dog",
    "Where were you when the lights went out?",
    "I told you, we leave at dawn. Pack light.",
    "Nobody said it would be easy, Marcus.",
    "Forty-two minutes until the storm hits",
    "Keep your voice down, they can hear us",
]
TWO_LINES = [
    "The quick brown fox jumps\nover the lazy dog again",
    "Where were you\nwhen the lights went out?",
    "I told you, we leave at dawn.\nPack light, and don't be late.",
    "Nobody said it would be easy,\nbut nobody said it'd be this hard.",
    "Forty-two minutes\nuntil the storm hits the coast",
    "Keep your voice down,\nthey can hear every word",
]
BAND_MARGIN = 16
TEXT_DIFF = 40      # a text pixel: subtitled differs from clean by more than this
RESIDUAL = 40       # a text pixel still visible: result differs from clean by more than this
ORACLE_DILATE = 2


def read_rgb(path):
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        raise SystemExit(f"cannot read {path}")
    return img  # BGR; every measure here is symmetric in the channels


def make_fixture(work, photo, style, text):
    tag = f"{photo}_{style}_{zlib.crc32(text.encode()):08x}"
    sub = os.path.join(work, f"{tag}.png")
    clean = os.path.join(work, f"{tag}_clean.png")
    if not (os.path.exists(sub) and os.path.exists(clean)):
        subprocess.run([sys.executable, FIXTURES, "image", sub, "--clean", clean, "--photo", photo,
                        "--size", "1280x720", "--style", style, "--text", text], check=True)
    return sub, clean


def psnr(a, b, rows=None):
    a = a.astype(np.float64)
    b = b.astype(np.float64)
    if rows is not None:
        a, b = a[rows], b[rows]
    mse = np.mean((a - b) ** 2)
    return 99.0 if mse == 0 else 10.0 * np.log10(255.0 ** 2 / mse)


def measure(result, clean, sub, lib_mask):
    diff = np.abs(sub.astype(np.int16) - clean.astype(np.int16)).max(axis=2)
    rows = np.flatnonzero(diff.any(axis=1))
    band = np.zeros(diff.shape[0], bool)
    for r in rows:
        band[max(r - BAND_MARGIN, 0):r + BAND_MARGIN + 1] = True
    text = diff > TEXT_DIFF
    to_clean = np.abs(result.astype(np.int16) - clean.astype(np.int16)).max(axis=2)
    to_sub = np.abs(result.astype(np.int16) - sub.astype(np.int16)).max(axis=2)
    off = to_clean > RESIDUAL
    covered = text & lib_mask
    return {
        "band_psnr": psnr(result, clean, band),
        "band_ssim": structural_similarity(result[band], clean[band], channel_axis=2,
                                           data_range=255),
        "full_psnr": psnr(result, clean),
        "resid": (off & text).sum() / max(text.sum(), 1),
        "resid_mask": (off & covered).sum() / max(covered.sum(), 1),
        "ghost_mask": (off & covered & (to_sub < to_clean)).sum() / max(covered.sum(), 1),
        "miss": (text & ~lib_mask).sum() / max(text.sum(), 1),
    }


def oracle_mask(sub, clean):
    diff = np.abs(sub.astype(np.int16) - clean.astype(np.int16)).max(axis=2) > 0
    k = 2 * ORACLE_DILATE + 1
    return cv2.dilate(diff.astype(np.uint8), np.ones((k, k), np.uint8))


def telea(sub, mask):
    return cv2.inpaint(sub, mask.astype(np.uint8), 3, cv2.INPAINT_TELEA)


METHODS = ["lib", "telea/lib", "telea/oracle"]


def row_text(name, boxes, res):
    cells = [f"{name:<26}", f"{boxes:>5}"]
    for key, fmt in (("band_psnr", "{:6.2f}"), ("band_ssim", "{:6.4f}"), ("full_psnr", "{:6.2f}")):
        cells.append(" ".join(fmt.format(res[m][key]) for m in METHODS))
    cells.append(" ".join(f"{100 * res[m]['resid']:5.1f}" for m in METHODS))
    cells.append(f"{100 * res['lib']['resid_mask']:5.1f}")
    cells.append(f"{100 * res['lib']['ghost_mask']:5.1f}")
    cells.append(f"{100 * res['lib']['miss']:5.1f}")
    return " | ".join(cells)


def header():
    m = "  lib  t/lib t/orc"
    return (f"{'image':<26} | boxes | {'band PSNR (dB)':^20} | {'band SSIM':^20} | "
            f"{'full PSNR (dB)':^20} | {'resid %':^17} | res@m | gho@m | miss%\n"
            f"{'':<26} |       | {m:<20} | {m:<20} | {m:<20} | {m:<17} |  lib  |  lib  |  lib")


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tool", required=True, help="the zv_maskdump program of a build")
    p.add_argument("--models", required=True, help="folder with both networks")
    p.add_argument("--work", default=None, help="folder for the data set and results")
    p.add_argument("--photos", default=",".join(PHOTOS))
    p.add_argument("--styles", default=",".join(STYLES))
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    p.add_argument("--option", action="append", default=[],
                   help="NAME=VALUE for zorvane_set_option; may be repeated")
    opts = p.parse_args(argv)
    work = opts.work or os.path.join(os.path.dirname(os.path.abspath(opts.tool)), "quality")
    os.makedirs(work, exist_ok=True)

    cases = []
    for i, photo in enumerate(opts.photos.split(",")):
        for j, style in enumerate(opts.styles.split(",")):
            texts = TWO_LINES if style == "two_lines" else TEXTS
            cases.append((photo, style, texts[(i + j) % len(texts)]))

    t0 = time.time()
    with cf.ThreadPoolExecutor(max_workers=max(opts.jobs, 1)) as pool:
        files = list(pool.map(lambda c: make_fixture(work, *c), cases))
    print(f"data set: {len(cases)} images in {work} ({time.time() - t0:.1f} s)")
    if opts.option:
        print(f"library options: {' '.join(opts.option)}")

    rows, results = [], []
    lib_seconds = 0.0
    for (photo, style, _), (sub_path, clean_path) in zip(cases, files):
        name = f"{photo}/{style}"
        out_path = os.path.join(work, f"{photo}_{style}_lib.png")
        mask_path = os.path.join(work, f"{photo}_{style}_libmask.png")
        t = time.time()
        run = subprocess.run([opts.tool, opts.models, sub_path, out_path, mask_path] + opts.option,
                             capture_output=True, text=True)
        lib_seconds += time.time() - t
        if run.returncode != 0:
            raise SystemExit(f"{name}: zv_maskdump failed: {run.stderr.strip()}")
        boxes = int(run.stdout.split()[1])
        sub, clean = read_rgb(sub_path), read_rgb(clean_path)
        lib_mask = cv2.imread(mask_path, cv2.IMREAD_GRAYSCALE) > 127
        res = {
            "lib": measure(read_rgb(out_path), clean, sub, lib_mask),
            "telea/lib": measure(telea(sub, lib_mask), clean, sub, lib_mask),
            "telea/oracle": measure(telea(sub, oracle_mask(sub, clean)), clean, sub, lib_mask),
        }
        results.append(res)
        rows.append(row_text(name, boxes, res))

    print(f"library: {lib_seconds:.1f} s for {len(cases)} images (process start and model "
          f"loading included)\n")
    print(header())
    for r in rows:
        print(r)
    avg = {m: {k: float(np.mean([r[m][k] for r in results])) for k in results[0][m]}
           for m in METHODS}
    print("-" * 158)
    print(row_text("average", "", avg))

    d_band = avg["lib"]["band_psnr"] - avg["telea/lib"]["band_psnr"]
    d_ssim = avg["lib"]["band_ssim"] - avg["telea/lib"]["band_ssim"]
    d_full = avg["lib"]["full_psnr"] - avg["telea/lib"]["full_psnr"]
    d_orc = avg["lib"]["band_psnr"] - avg["telea/oracle"]["band_psnr"]
    print(f"\nlibrary - telea on the same mask: band PSNR {d_band:+.2f} dB, band SSIM "
          f"{d_ssim:+.4f}, full PSNR {d_full:+.2f} dB")
    print(f"library - telea on the oracle mask: band PSNR {d_orc:+.2f} dB")
    print(f"residual text: {100 * avg['lib']['resid']:.2f} % of text pixels, "
          f"{100 * avg['lib']['resid_mask']:.2f} % inside the library's mask, of which "
          f"{100 * avg['lib']['ghost_mask']:.2f} % still look like the subtitle; "
          f"detector misses {100 * avg['lib']['miss']:.2f} %")
    met = d_band >= 0
    print(f"goal band PSNR >= telea on the same mask: {'met' if met else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
