"""Video subtitle-removal quality: clips made here, subtitles burned in by
ffmpeg's subtitles= filter, the clean render kept as truth.

Clips (10 s, 25 fps, AAC tone; 1280x720 and 1920x1080):
  pan     slow pan and zoom over a photograph (sub-pixel, rendered with OpenCV)
  slide   static camera, a photo strip sliding behind the lower half
  static  static camera over a still photograph (nothing is ever revealed)
Four cues with short gaps, the second of two lines.

For each run (a command line that takes `clean INPUT OUTPUT` after it):
  band PSNR / SSIM and residual text share on every 0.5 s frame, against the
  clean clip; temporal error over every frame in the band:
      sum |(out[t]-out[t-1]) - (clean[t]-clean[t-1])| / sum |clean[t]-clean[t-1]|
  beside the floor (a plain re-encode of the clean clip, with the job's B-frames), the input itself and
  "paste": the input with the clean clip's pixels pasted under its text (and
  a little around it), re-encoded: what a perfect removal reaches, the coding
  noise the input brought kept, since the burned-in clip was encoded on its own;
  frames showing a cue that keep over LEFT_SHARE of its text ("left": so many
  of the frames showing one), frames and audio kept; wall time, fps and peak
  RSS of the job.

  video_quality.py --work DIR --run before="LD_LIBRARY_PATH=... zorvane --models M" \
                   --run after="build/tools/zorvane --models M" [--sizes 1280x720,1920x1080]
                   [--clips pan,slide,static] [--seconds 10] [--speed 3840x2160]
"""
import argparse
import math
import os
import shlex
import subprocess
import sys
import time

import cv2
import numpy as np
from skimage.metrics import structural_similarity

FPS = 25
PHOTO_PAN = "/usr/share/backgrounds/string.jpg"  # ukui-wallpapers, 3640x2400
PHOTO_STATIC = "/usr/lib/python3/dist-packages/skimage/data/coffee.png"
PHOTO_SLIDE = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png"
CUES = [(0.4, 2.4, "Where did you put the keys?"),
        (2.8, 5.0, "I left them on the table\\Nnext to the window."),
        (5.3, 7.4, "They are not there any more."),
        (7.8, 9.7, "Then somebody took them.")]
TEXT_DIFF = 48       # mean channel difference that marks a burned-in text pixel
LEFT_SHARE = 0.1     # a frame keeping this share of its text pixels counts as not cleaned
MIN_TEXT = 50        # a frame with fewer text pixels shows no cue
BAND_PAD = 8         # rows added above and below the text rows
PASTE_DIFF = 12      # mean channel difference the paste takes for the text's (its edges included) ...
PASTE_GROW = 2       # ... grown by this many pixels


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=isinstance(cmd, str), check=True, **kw)


def write_srt(path, seconds):
    def ts(t):
        ms = int(round(t * 1000))
        return "%02d:%02d:%02d,%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)
    with open(path, "w") as f:
        for i, (a, b, text) in enumerate(c for c in CUES if c[0] < seconds):
            f.write("%d\n%s --> %s\n%s\n\n" % (i + 1, ts(a), ts(min(b, seconds)),
                                                text.replace("\\N", "\n")))


def load(path):
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        sys.exit("cannot read %s" % path)
    return img


def render(kind, w, h, n):
    """Yields n BGR frames of the clip kind at w x h."""
    if kind == "pan":
        # Filtered down to about the output's scale first, as a lens would: a
        # bilinear warp that skips source pixels aliases, and a moved camera
        # would then not see the same picture.
        photo = load(PHOTO_PAN)
        f = 1.15 * w / (photo.shape[1] * 0.6)
        src = cv2.resize(photo, None, fx=f, fy=f, interpolation=cv2.INTER_AREA)
        sh_, sw_ = src.shape[:2]
        base = min(sw_ / w, sh_ / h) * 0.6
        for i in range(n):
            t = i / max(1, n - 1)
            s = base * (1.0 - 0.18 * t)                 # source pixels per output pixel
            cx = sw_ * (0.35 + 0.25 * t)
            cy = sh_ * (0.45 + 0.08 * t)
            m = np.array([[s, 0, cx - s * w / 2], [0, s, cy - s * h / 2]], np.float64)
            yield cv2.warpAffine(src, m, (w, h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                                 borderMode=cv2.BORDER_REFLECT)
    elif kind == "slide":
        back = cv2.resize(load(PHOTO_STATIC), (w, h), interpolation=cv2.INTER_CUBIC)
        strip_h = h // 2
        photo = load(PHOTO_SLIDE)
        strip = cv2.resize(photo, (int(photo.shape[1] * strip_h / photo.shape[0]), strip_h),
                           interpolation=cv2.INTER_CUBIC)
        strip = np.concatenate([strip, strip[:, ::-1]], axis=1)  # seamless when it wraps
        for i in range(n):
            shift = 2.7 * i
            m = np.array([[1, 0, shift], [0, 1, 0]], np.float64)
            moved = cv2.warpAffine(strip, m, (w, strip_h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                                   borderMode=cv2.BORDER_WRAP)
            f = back.copy()
            f[h - strip_h:] = moved
            yield f
    elif kind == "static":
        still = cv2.resize(load(PHOTO_STATIC), (w, h), interpolation=cv2.INTER_CUBIC)
        for _ in range(n):
            yield still
    else:
        sys.exit("unknown clip kind %s" % kind)


ENCODE = ["-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p"]
AUDIO = ["-c:a", "aac", "-b:a", "96k"]
# The floor and the paste are encoded as the job encodes (its 2 B-frames,
# where libx264's default is 3): their coding noise is then the job's own.
JOB_BFRAMES = 2
REENCODE = ENCODE + ["-bf", str(JOB_BFRAMES)]


def make_clip(work, kind, w, h, seconds):
    """clean and subtitled clips (cached); returns their paths."""
    tag = "%s_%dx%d_%gs" % (kind, w, h, seconds)
    clean, sub = os.path.join(work, tag + "_clean.mp4"), os.path.join(work, tag + "_sub.mp4")
    if os.path.exists(clean) and os.path.exists(sub):
        return tag, clean, sub
    n = int(round(seconds * FPS))
    raw = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24",
           "-s", "%dx%d" % (w, h), "-r", str(FPS), "-i", "-", "-f", "lavfi", "-i",
           "sine=f=330:r=48000", "-t", str(seconds)]
    srt = os.path.join(work, tag + ".srt")
    write_srt(srt, seconds)
    style = "FontName=DejaVu Sans,Fontsize=18,Outline=1.5,Shadow=0,MarginV=18"
    subs = ["-vf", "subtitles=%s:force_style='%s'" % (srt, style)]
    for path, extra in ((clean + ".tmp.mp4", []), (sub + ".tmp.mp4", subs)):
        p = subprocess.Popen(raw + extra + ENCODE + AUDIO + ["-shortest", path], stdin=subprocess.PIPE)
        for f in render(kind, w, h, n):
            p.stdin.write(np.ascontiguousarray(f).tobytes())
        p.stdin.close()
        if p.wait() != 0:
            sys.exit("ffmpeg failed on %s" % path)
    os.replace(clean + ".tmp.mp4", clean)
    os.replace(sub + ".tmp.mp4", sub)
    return tag, clean, sub


def frames(path, w, h):
    p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], stdout=subprocess.PIPE)
    size = w * h * 3
    while True:
        b = p.stdout.read(size)
        if len(b) < size:
            break
        yield np.frombuffer(b, np.uint8).reshape(h, w, 3)
    p.wait()


def probe(path):
    """(video frames, video seconds, audio seconds or None)."""
    def dur(stream):
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                              "stream=duration,nb_frames", "-of", "csv=p=0", path],
                             capture_output=True, text=True).stdout.strip().split(",")
        return out if out != [""] else None
    v, a = dur("v:0"), dur("a:0")
    return int(v[1]), float(v[0]), float(a[0]) if a else None


def band_rows(clean, sub, w, h):
    """Rows the burned-in text touches, padded."""
    hit = np.zeros(h, bool)
    for c, s in zip(frames(clean, w, h), frames(sub, w, h)):
        d = np.abs(c.astype(np.int16) - s).mean(axis=2) > TEXT_DIFF
        hit |= d.any(axis=1)
    ys = np.nonzero(hit)[0]
    if len(ys) == 0:
        sys.exit("no subtitle found in %s" % sub)
    return max(0, ys[0] - BAND_PAD), min(h, ys[-1] + 1 + BAND_PAD)


def make_paste(work, tag, clean, sub, w, h, y0, y1):
    """The input with the clean pixels under its text, encoded as the floor is (cached)."""
    path = os.path.join(work, tag + "_paste_bf%d.mp4" % JOB_BFRAMES)
    if os.path.exists(path):
        return path
    p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                          "rgb24", "-s", "%dx%d" % (w, h), "-r", str(FPS), "-i", "-", "-i", sub,
                          "-map", "0:v", "-map", "1:a?"] + REENCODE + ["-c:a", "copy", path + ".tmp.mp4"],
                         stdin=subprocess.PIPE)
    kernel = np.ones((2 * PASTE_GROW + 1, 2 * PASTE_GROW + 1), np.uint8)
    for c, s in zip(frames(clean, w, h), frames(sub, w, h)):
        text = np.zeros((h, w), np.uint8)
        text[y0:y1] = np.abs(c[y0:y1].astype(np.int16) - s[y0:y1]).mean(axis=2) > PASTE_DIFF
        text = cv2.dilate(text, kernel).astype(bool)
        out = s.copy()
        out[text] = c[text]
        p.stdin.write(np.ascontiguousarray(out).tobytes())
    p.stdin.close()
    if p.wait() != 0:
        sys.exit("ffmpeg failed on %s" % path)
    os.replace(path + ".tmp.mp4", path)
    return path


def score(out, clean, sub, w, h, y0, y1):
    """Per-clip scores of `out` against the clean clip."""
    psnrs, ssims, res_hit, res_all = [], [], 0, 0
    text_frames = left_frames = 0
    num = den = 0.0
    prev_o = prev_c = None
    step = FPS // 2
    for i, (o, c, s) in enumerate(zip(frames(out, w, h), frames(clean, w, h), frames(sub, w, h))):
        ob, cb = o[y0:y1].astype(np.float32), c[y0:y1].astype(np.float32)
        if prev_o is not None:
            num += float(np.abs((ob - prev_o) - (cb - prev_c)).sum())
            den += float(np.abs(cb - prev_c).sum())
        prev_o, prev_c = ob, cb
        sb = s[y0:y1].astype(np.float32)
        text = np.abs(sb - cb).mean(axis=2) > TEXT_DIFF
        left = np.abs(ob - cb).mean(axis=2) > 0.5 * np.abs(sb - cb).mean(axis=2)
        if text.sum() >= MIN_TEXT:
            text_frames += 1
            left_frames += int((text & left).sum() > LEFT_SHARE * text.sum())
        if i % step:
            continue
        mse = float(((ob - cb) ** 2).mean())
        psnrs.append(99.0 if mse == 0 else 10 * math.log10(255 ** 2 / mse))
        og = cv2.cvtColor(o[y0:y1], cv2.COLOR_RGB2GRAY)
        cg = cv2.cvtColor(c[y0:y1], cv2.COLOR_RGB2GRAY)
        ssims.append(structural_similarity(og, cg, data_range=255))
        res_all += int(text.sum())
        res_hit += int((text & left).sum())
    return {"psnr": float(np.mean(psnrs)), "psnr_min": float(np.min(psnrs)),
            "ssim": float(np.mean(ssims)), "residual": res_hit / max(1, res_all),
            "temporal": num / max(den, 1e-9), "left": "%d/%d" % (left_frames, text_frames)}


def run_job(cmd, src, dst, reuse=False):
    """(wall seconds, peak RSS MiB) of one clean job; exits on failure. With
    reuse, an output already there is scored again (its figures kept beside it)."""
    t = dst + ".time.txt"
    if reuse and os.path.exists(dst) and os.path.exists(t):
        wall, rss = open(t).read().split()[-2:]
        return float(wall), int(rss) / 1024.0
    full = "/usr/bin/time -o %s -f '%%e %%M' %s -q clean %s %s" % (t, cmd, shlex.quote(src),
                                                                shlex.quote(dst))
    r = subprocess.run(full, shell=True, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("job failed (%d): %s\n%s" % (r.returncode, full, r.stderr))
    wall, rss = open(t).read().split()[-2:]
    return float(wall), int(rss) / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--run", action="append", default=[], help="LABEL=COMMAND")
    ap.add_argument("--sizes", default="1280x720,1920x1080")
    ap.add_argument("--clips", default="pan,slide,static")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--speed", default="", help="sizes for speed/memory only, e.g. 3840x2160")
    ap.add_argument("--speed-seconds", type=float, default=2)
    ap.add_argument("--reuse", action="store_true", help="score outputs of an earlier run again")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    runs = [r.split("=", 1) for r in a.run]
    hdr = "%-22s %-16s %7s %7s %6s %6s %7s %6s %7s %7s %6s %8s %7s" % (
        "clip", "run", "psnr", "min", "ssim", "resid", "tempo", "x_flr", "left", "frames", "a_ok", "fps",
        "rss_MB")
    print(hdr)
    for size in a.sizes.split(","):
        w, h = map(int, size.split("x"))
        for kind in a.clips.split(","):
            tag, clean, sub = make_clip(a.work, kind, w, h, a.seconds)
            y0, y1 = band_rows(clean, sub, w, h)
            floor = os.path.join(a.work, tag + "_floor_bf%d.mp4" % JOB_BFRAMES)
            if not os.path.exists(floor):
                sh(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clean] + REENCODE +
                   ["-c:a", "copy", floor])
            n_in, _, a_in = probe(sub)
            base = score(floor, clean, sub, w, h, y0, y1)["temporal"]
            paste = make_paste(a.work, tag, clean, sub, w, h, y0, y1)
            rows = [("floor", floor, None), ("input", sub, None), ("paste", paste, None)]
            for label, cmd in runs:
                out = os.path.join(a.work, "%s_%s.mp4" % (tag, label))
                rows.append((label, out, run_job(cmd, sub, out, a.reuse)))
            for label, path, job in rows:
                s = score(path, clean, sub, w, h, y0, y1)
                n, vd, ad = probe(path)
                a_ok = ad is not None and a_in is not None and abs(ad - a_in) <= 1.0 / FPS + 0.03
                fps = "%8.2f" % (n_in / job[0]) if job else "%8s" % "-"
                rss = "%7.0f" % job[1] if job else "%7s" % "-"
                print("%-22s %-16s %7.2f %7.2f %6.3f %6.3f %7.3f %6.2f %7s %7s %6s %s %s" % (
                    tag, label, s["psnr"], s["psnr_min"], s["ssim"], s["residual"], s["temporal"],
                    s["temporal"] / max(base, 1e-9), s["left"], "%d/%d" % (n, n_in), "yes" if a_ok else "NO",
                    fps, rss), flush=True)
    for size in [s for s in a.speed.split(",") if s]:
        w, h = map(int, size.split("x"))
        tag, _, sub = make_clip(a.work, "pan", w, h, a.speed_seconds)
        n_in = probe(sub)[0]
        for label, cmd in runs:
            out = os.path.join(a.work, "%s_%s.mp4" % (tag, label))
            wall, rss = run_job(cmd, sub, out, a.reuse)
            print("%-22s %-16s speed only: %d frames, %.1f s, %.2f fps, peak RSS %.0f MB" % (
                tag, label, n_in, wall, n_in / wall, rss), flush=True)


if __name__ == "__main__":
    main()
