#!/usr/bin/python3
"""Subtitle-removal quality of the library against OpenCV's Telea inpainting.

Run by hand after a build (see run.sh beside this file), with Debian's
/usr/bin/python3 (numpy, python3-opencv, python3-skimage):

  quality.py --tool BUILD/tools/zv_maskdump --models MODELS_DIR [--work DIR]
             [--photos a,b,...] [--styles white,...] [--sizes 1280x720,...]
             [--clean-photos a,b,...] [--jobs N] [--option NAME=VALUE ...]

The data set is made at run time with tests/make_fixtures.py: every photo
(python3-skimage's data and the wallpaper packages' photographs) scaled to
every size with one subtitle burned in per style, and the clean copy. Each
subtitled image is cleaned by the library (zorvane_process_image, through
zv_maskdump, which also writes the mask the library used). Beside it, in the
same run:
  telea/lib     cv2.inpaint (Telea, radius 3) on the library's own mask
  telea/oracle  cv2.inpaint (Telea, radius 3) on the true subtitle pixels
                (where clean and subtitled differ), dilated by 2 pixels
  ours/oracle   the library's fill on that oracle mask (bench_fill --fill,
                when --fill-tool names it), which judges the fill apart
                from the mask

Measures, per image, then averaged per style, per size and overall:
  band PSNR / SSIM  over the subtitle band: the rows where clean and subtitled
                    differ, +-16 rows, full width
  resid             share of text pixels (clean and subtitled differ by more
                    than 40 in some channel) still off by more than 40
  res in / out      the library's resid split by where it lies: inside its own
                    mask (the fill's share) and outside it (the mask's share)
  miss / excess     the library's mask against the oracle mask: oracle pixels
                    the mask leaves out, and mask pixels outside the oracle,
                    both as shares of the oracle mask's area
Clean photos (no text, textures included) are cleaned too: the share of
pixels the library changes (by more than 3 in some channel) is damage.
Goals: mean band PSNR >= 28 dB, no style below 20 dB, resid <= 0.10; clean
photos changed <= 1 % on average and <= 3 % each.
Per-image rows go to WORK/images.txt.
"""
import argparse
import concurrent.futures as cf
import os
import subprocess
import sys
import time

import cv2
import numpy as np
from skimage.metrics import structural_similarity

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "make_fixtures.py")

WALLPAPERS = "/usr/share/backgrounds"
# skimage's data, then photographs from ukui-wallpapers and gnome-backgrounds.
PHOTOS = ["astronaut", "chelsea", "coffee", "motorcycle_left",
          f"{WALLPAPERS}/goldfish.png", f"{WALLPAPERS}/2004default.jpg",
          f"{WALLPAPERS}/gnome/wood-d.webp"]
CLEAN_PHOTOS = PHOTOS + ["rocket", "camera", "grass", "gravel", "brick",
                         f"{WALLPAPERS}/the-mouse.jpg", f"{WALLPAPERS}/gnome/truchet-l.webp"]
STYLES = ["white", "yellow", "bold", "two_lines", "box", "translucent", "italic_top", "cjk",
          "shadow", "wide", "small"]
SIZES = ["1280x720", "1920x1080"]
TEXTS = [
    "The quick brown fox jumps over the lazy dog",
    "Where were you when the lights went out?",
    "I told you, we leave at dawn. Pack light.",
    "Nobody said it would be easy, Marcus.",
    "Forty-two minutes until the storm hits",
    "Keep your voice down, they can hear us",
]
# Styles whose look depends on the text: one fixed text each.
STYLE_TEXTS = {
    "two_lines": ["The quick brown fox jumps\nover the lazy dog again",
                  "Where were you\nwhen the lights went out?",
                  "I told you, we leave at dawn.\nPack light, and don't be late."],
    "bold": ["Run! They are right behind us!", "Get down, now! Stay down!"],
    "wide": ["Nobody ever told me the road would be this long, so cold and so lonely"],
    "cjk": ["\u4eca\u5929\u665a\u4e0a\u6211\u4eec\u5728\u5c71\u4e0a\u89c1\u9762\uff0c\u522b\u8fdf\u5230",
            "\u4f60\u542c\u89c1\u4e86\u5417\uff1f\u5916\u9762\u6709\u4eba\u5728\u6572\u95e8"],
}
BAND_MARGIN = 16
TEXT_DIFF = 40      # a text pixel: subtitled differs from clean by more than this
RESIDUAL = 40       # a text pixel still visible: result differs from clean by more than this
CHANGED = 3         # a clean photo's pixel counts as changed beyond this
ORACLE_DILATE = 2
METHODS = ["lib", "telea/lib", "telea/oracle", "ours/oracle"]


def stem(photo):
    return os.path.splitext(os.path.basename(photo))[0]


def read_rgb(path):
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        raise SystemExit(f"cannot read {path}")
    return img  # BGR; every measure here is symmetric in the channels


def fixture(work, photo, size, style, text):
    tag = f"{stem(photo)}_{size}_{style}"
    sub = os.path.join(work, f"{tag}.png")
    clean = os.path.join(work, f"{stem(photo)}_{size}_clean.png")
    if not (os.path.exists(sub) and os.path.exists(clean)):
        subprocess.run([sys.executable, FIXTURES, "image", sub, "--clean", clean, "--photo", photo,
                        "--size", size, "--style", style, "--text", text], check=True)
    return tag, sub, clean


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10.0 * np.log10(255.0 ** 2 / mse)


def absdiff(a, b):
    return np.abs(a.astype(np.int16) - b.astype(np.int16)).max(axis=2)


def oracle_mask(sub, clean):
    k = 2 * ORACLE_DILATE + 1
    return cv2.dilate((absdiff(sub, clean) > 0).astype(np.uint8), np.ones((k, k), np.uint8)) > 0


def measure(result, clean, sub, lib_mask, oracle):
    diff = absdiff(sub, clean)
    band = np.zeros(diff.shape[0], bool)
    for r in np.flatnonzero(diff.any(axis=1)):
        band[max(r - BAND_MARGIN, 0):r + BAND_MARGIN + 1] = True
    text = diff > TEXT_DIFF
    off = absdiff(result, clean) > RESIDUAL
    area = max(oracle.sum(), 1)
    return {
        "band_psnr": psnr(result[band], clean[band]),
        "band_ssim": structural_similarity(result[band], clean[band], channel_axis=2,
                                           data_range=255),
        "resid": (off & text).sum() / max(text.sum(), 1),
        # The residual split by where it lies: under the mask (the fill's) or outside it (the mask's).
        "resid_in": (off & text & lib_mask).sum() / max(text.sum(), 1),
        "resid_out": (off & text & ~lib_mask).sum() / max(text.sum(), 1),
        "miss": (oracle & ~lib_mask).sum() / area,
        "excess": (lib_mask & ~oracle).sum() / area,
    }


def telea(sub, mask):
    return cv2.inpaint(sub, mask.astype(np.uint8), 3, cv2.INPAINT_TELEA)


def ours(opts, work, tag, sub_path, oracle):
    mask_path = os.path.join(work, f"{tag}_oracle.png")
    out_path = os.path.join(work, f"{tag}_ours_oracle.png")
    cv2.imwrite(mask_path, oracle.astype(np.uint8) * 255)
    run = subprocess.run([opts.fill_tool, f"--models={opts.models}", "--fill", sub_path,
                          mask_path, out_path], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"{sub_path}: bench_fill --fill failed: {run.stderr.strip()}")
    return read_rgb(out_path)


def run_library(tool, models, options, src, out, mask):
    run = subprocess.run([tool, models, src, out, mask] + options, capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"{src}: zv_maskdump failed: {run.stderr.strip()}")
    return int(run.stdout.split()[1])


def evaluate(opts, work, case):
    tag, sub_path, clean_path = case
    out_path = os.path.join(work, f"{tag}_lib.png")
    mask_path = os.path.join(work, f"{tag}_libmask.png")
    boxes = run_library(opts.tool, opts.models, opts.option, sub_path, out_path, mask_path)
    sub, clean = read_rgb(sub_path), read_rgb(clean_path)
    lib_mask = cv2.imread(mask_path, cv2.IMREAD_GRAYSCALE) > 127
    oracle = oracle_mask(sub, clean)
    res = {
        "lib": measure(read_rgb(out_path), clean, sub, lib_mask, oracle),
        "telea/lib": measure(telea(sub, lib_mask), clean, sub, lib_mask, oracle),
        "telea/oracle": measure(telea(sub, oracle), clean, sub, oracle, oracle),
    }
    if opts.fill_tool:
        res["ours/oracle"] = measure(ours(opts, work, tag, sub_path, oracle), clean, sub, oracle, oracle)
    return boxes, res


def damage(opts, work, clean_path, tag):
    out_path = os.path.join(work, f"{tag}_lib.png")
    mask_path = os.path.join(work, f"{tag}_libmask.png")
    boxes = run_library(opts.tool, opts.models, opts.option, clean_path, out_path, mask_path)
    return boxes, float((absdiff(read_rgb(out_path), read_rgb(clean_path)) > CHANGED).mean())


def row_text(name, n, res):
    cells = [f"{name:<34}", f"{n:>5}"]
    for key, fmt in (("band_psnr", "{:6.2f}"), ("band_ssim", "{:6.4f}")):
        cells.append(" ".join(fmt.format(res[m][key]) for m in METHODS))
    cells.append(" ".join(f"{100 * res[m]['resid']:5.1f}" for m in METHODS))
    cells.append(f"{100 * res['lib']['resid_in']:5.1f} {100 * res['lib']['resid_out']:5.1f}")
    cells.append(f"{100 * res['lib']['miss']:5.1f} {100 * res['lib']['excess']:6.1f}")
    return " | ".join(cells)


def header(first, second):
    short = {"lib": "lib", "telea/lib": "t/lib", "telea/oracle": "t/orc", "ours/oracle": "o/orc"}
    wide = " ".join(f"{short[m]:>6}" for m in METHODS)
    narrow = " ".join(f"{short[m]:>5}" for m in METHODS)
    return (f"{first:<34} | {second:>5} | {'band PSNR (dB)':^{len(wide)}} | "
            f"{'band SSIM':^{len(wide)}} | {'resid %':^{len(narrow)}} | lib res % | lib mask/oracle %\n"
            f"{'':<34} | {'':>5} | {wide} | {wide} | {narrow} |  in   out |  miss excess")


def average(results):
    return {m: {k: float(np.mean([r[m][k] for r in results])) for k in results[0][m]}
            for m in METHODS}


def grouped(cases, results, key):
    groups = {}
    for (tag, *_), res in zip(cases, results):
        groups.setdefault(key(tag), []).append(res)
    return groups


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tool", required=True, help="the zv_maskdump program of a build")
    p.add_argument("--models", required=True, help="folder with both networks")
    p.add_argument("--work", default=None, help="folder for the data set and results")
    p.add_argument("--photos", default=",".join(PHOTOS))
    p.add_argument("--styles", default=",".join(STYLES))
    p.add_argument("--sizes", default=",".join(SIZES))
    p.add_argument("--clean-photos", default=",".join(CLEAN_PHOTOS),
                   help="photos cleaned without any text (empty: none)")
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--fill-tool", default=None,
                   help="the bench_fill program of a build, for ours/oracle (omitted: no column)")
    p.add_argument("--option", action="append", default=[],
                   help="NAME=VALUE for zorvane_set_option; may be repeated")
    opts = p.parse_args(argv)
    if not opts.fill_tool:
        METHODS.remove("ours/oracle")
    work = opts.work or os.path.join(os.path.dirname(os.path.abspath(opts.tool)), "quality")
    os.makedirs(work, exist_ok=True)
    jobs = max(opts.jobs, 1)

    wanted = []
    photos, styles, sizes = opts.photos.split(","), opts.styles.split(","), opts.sizes.split(",")
    for i, photo in enumerate(photos):
        for j, style in enumerate(styles):
            texts = STYLE_TEXTS.get(style, TEXTS)
            for size in sizes:
                wanted.append((photo, size, style, texts[(i + j) % len(texts)]))
    t0 = time.time()
    with cf.ThreadPoolExecutor(max_workers=jobs) as pool:
        cases = list(pool.map(lambda s: fixture(work, *s), wanted))
    print(f"data set: {len(cases)} images in {work} ({time.time() - t0:.1f} s)")
    if opts.option:
        print(f"library options: {' '.join(opts.option)}")

    t0 = time.time()
    with cf.ThreadPoolExecutor(max_workers=jobs) as pool:
        done = list(pool.map(lambda c: evaluate(opts, work, c), cases))
    print(f"library and references: {time.time() - t0:.1f} s for {len(cases)} images\n")
    results = [r for _, r in done]
    with open(os.path.join(work, "images.txt"), "w") as f:
        f.write(header("image", "boxes") + "\n")
        for (tag, *_), (boxes, res) in zip(cases, done):
            f.write(row_text(tag, boxes, res) + "\n")

    style_of = {tag: want[2] for (tag, *_), want in zip(cases, wanted)}
    size_of = {tag: want[1] for (tag, *_), want in zip(cases, wanted)}
    print(header("style", "imgs"))
    by_style = grouped(cases, results, style_of.get)
    for style in styles:
        print(row_text(style, len(by_style[style]), average(by_style[style])))
    print("-" * 130)
    for size, group in grouped(cases, results, size_of.get).items():
        print(row_text(f"all at {size}", len(group), average(group)))
    avg = average(results)
    print(row_text("overall", len(results), avg))

    worst = min(styles, key=lambda s: average(by_style[s])["lib"]["band_psnr"])
    worst_psnr = average(by_style[worst])["lib"]["band_psnr"]
    lib = avg["lib"]
    print(f"\nlibrary - telea on the same mask: band PSNR "
          f"{lib['band_psnr'] - avg['telea/lib']['band_psnr']:+.2f} dB; "
          f"- telea on the oracle mask: {lib['band_psnr'] - avg['telea/oracle']['band_psnr']:+.2f} dB")
    if "ours/oracle" in avg:
        print(f"our fill - telea, both on the oracle mask: band PSNR "
              f"{avg['ours/oracle']['band_psnr'] - avg['telea/oracle']['band_psnr']:+.2f} dB, "
              f"resid {avg['ours/oracle']['resid']:.3f} against {avg['telea/oracle']['resid']:.3f}")
    print(f"library mask against the oracle: misses {100 * lib['miss']:.1f} %, "
          f"excess {100 * lib['excess']:.1f} % of the oracle area")
    verdict = lambda ok: "met" if ok else "NOT met"
    print(f"goal mean band PSNR >= 28 dB: {lib['band_psnr']:.2f} {verdict(lib['band_psnr'] >= 28)}; "
          f"worst style {worst} {worst_psnr:.2f} dB >= 20: {verdict(worst_psnr >= 20)}; "
          f"resid {lib['resid']:.3f} <= 0.10: {verdict(lib['resid'] <= 0.10)}")

    clean_photos = [c for c in opts.clean_photos.split(",") if c]
    if clean_photos:
        blank = [(photo, size) for photo in clean_photos for size in sizes]
        with cf.ThreadPoolExecutor(max_workers=jobs) as pool:
            paths = list(pool.map(lambda ps: fixture(work, ps[0], ps[1], "white", "x")[2], blank))
            dmg = list(pool.map(lambda a: damage(opts, work, a[0], f"{stem(a[1][0])}_{a[1][1]}_notext"),
                                zip(paths, blank)))
        print(f"\nclean photos (no text): share of pixels changed by more than {CHANGED}")
        for (photo, size), (boxes, share) in zip(blank, dmg):
            print(f"  {stem(photo) + ' ' + size:<34} boxes {boxes:>2}  changed {100 * share:6.2f} %")
        shares = [s for _, s in dmg]
        print(f"goal mean <= 1 %: {100 * np.mean(shares):.2f} % {verdict(np.mean(shares) <= 0.01)}; "
              f"none > 3 %: max {100 * max(shares):.2f} % {verdict(max(shares) <= 0.03)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
