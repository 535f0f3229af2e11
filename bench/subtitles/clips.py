#!/usr/bin/python3
"""Subtitle extraction against known SRT files burned into clips made here.

  clips.py BUILD_DIR MODELS_DIR WORK_DIR [--no-clean]

Writes the truth SRT (English cues with gaps, one of two lines, two back to
back, one line of Chinese), renders 10 s clips at 720p and 1080p (25 fps, a
slow pan over a photo, the SRT burned in with ffmpeg's `subtitles=` filter),
runs `zorvane subtitles` on each and compares the SRT written with the truth:
character error rate of the English cues (edit distance over the truth's
characters, whitespace normalised), cues found (once each) and the start and
end errors in frames. Then it times a clean of the same clip (`zorvane clean`)
against the extraction. Prints one table.
"""
import os
import re
import subprocess
import sys
import time

FPS = 25
SECONDS = 10
FONTS = "/usr/share/fonts/truetype"
TRUTH = [  # (start s, end s, text)
    (0.52, 2.20, "Where were you last night?"),
    (2.60, 4.40, "I told you, I was at home.\nNobody believes me anyway."),
    (4.40, 5.80, "That's not what she said."),
    (6.28, 7.60, "我们明天早上八点见面"),
    (8.00, 9.48, "Fine. See you at eight, then."),
]
CLIPS = [  # (name, size, photo, pan in pixels a second)
    ("clip720", (1280, 720), "/usr/lib/python3/dist-packages/skimage/data/coffee.png", 30),
    ("clip1080", (1920, 1080), "/usr/share/backgrounds/city.png", 40),
]


def srt_time(s):
    ms = int(round(s * 1000))
    return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"


def write_truth(path):
    with open(path, "w", encoding="utf-8") as f:
        for i, (a, b, t) in enumerate(TRUTH, 1):
            f.write(f"{i}\n{srt_time(a)} --> {srt_time(b)}\n{t}\n\n")


def read_srt(path):
    cues = []
    text = open(path, encoding="utf-8").read()
    for block in re.split(r"\n\s*\n", text.strip()):
        lines = block.splitlines()
        if len(lines) < 2:
            continue
        m = re.match(r"(\d+):(\d+):(\d+)[,.](\d+) --> (\d+):(\d+):(\d+)[,.](\d+)", lines[1])
        if not m:
            continue
        v = [int(x) for x in m.groups()]
        a = v[0] * 3600 + v[1] * 60 + v[2] + v[3] / 1000
        b = v[4] * 3600 + v[5] * 60 + v[6] + v[7] / 1000
        cues.append((a, b, "\n".join(lines[2:])))
    return cues


def make_clip(name, size, photo, pan, truth, work):
    w, h = size
    out = os.path.join(work, name + ".mp4")
    if os.path.exists(out):
        return out
    style = "FontName=DejaVu Sans,FontSize=18,Outline=2,Shadow=0,MarginV=16"
    vf = (f"scale={w + pan * SECONDS + 16}:-2,crop={w}:{h}:x='t*{pan}':y=0,format=rgb24,"
          f"subtitles=filename={truth}:fontsdir={FONTS}:original_size={w}x{h}:force_style='{style}'")
    tmp = out + ".tmp.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-loop", "1",
                    "-framerate", str(FPS), "-i", photo, "-vf", vf, "-t", str(SECONDS),
                    "-r", str(FPS), "-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
                    "-pix_fmt", "yuv420p", tmp], check=True)
    os.replace(tmp, out)
    return out


def normalise(s):
    return " ".join(s.split())


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        diag, row[0] = row[0], i
        for j in range(1, len(b) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1]))
            diag = up
    return row[len(b)]


def compare(truth, got):
    """Per truth cue: the output cues overlapping it in time, and errors."""
    rows = []
    for a, b, t in truth:
        hits = [c for c in got if min(b, c[1]) - max(a, c[0]) > 0.5 * (b - a)]
        rows.append((a, b, t, hits))
    return rows


def run(cmd):
    t0 = time.monotonic()
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if res.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{res.stderr}")
    return time.monotonic() - t0


def main(build, models, work, timed_clean=True):
    os.makedirs(work, exist_ok=True)
    truth_path = os.path.join(work, "truth.srt")
    write_truth(truth_path)
    cli = os.path.join(build, "tools", "zorvane")
    print(f"{'clip':>8} | {'cues found once':>15} | {'start err (frames)':>18} | "
          f"{'end err (frames)':>16} | {'English CER':>11} | {'Chinese CER':>11} | "
          f"{'extract s':>9} | {'clean s':>7} | {'speed-up':>8}")
    for name, size, photo, pan in CLIPS:
        clip = make_clip(name, size, photo, pan, truth_path, work)
        out_srt = os.path.join(work, name + ".srt")
        t_extract = run([cli, "-q", "--models", models, "subtitles", clip, "-o", out_srt])
        t_clean = None
        if timed_clean:
            t_clean = run([cli, "-q", "--models", models, "clean", clip,
                           os.path.join(work, name + "_clean.mp4")])
        got = read_srt(out_srt)
        rows = compare(TRUTH, got)
        once = sum(1 for r in rows if len(r[3]) == 1)
        used = sum(len(r[3]) for r in rows)
        start_err = max((abs(r[3][0][0] - r[0]) * FPS for r in rows if r[3]), default=float("nan"))
        end_err = max((abs(r[3][0][1] - r[1]) * FPS for r in rows if r[3]), default=float("nan"))
        errs = {True: [0, 0], False: [0, 0]}  # by "is English": edits, truth characters
        for a, b, t, hits in rows:
            english = all(ord(c) < 0x2E80 for c in t)
            want = normalise(t)
            have = normalise(" ".join(h[2] for h in hits))
            errs[english][0] += edit_distance(want, have)
            errs[english][1] += len(want)
        cer = {k: 100.0 * v[0] / max(1, v[1]) for k, v in errs.items()}
        speed = f"{t_clean / t_extract:.1f}x" if t_clean else "-"
        extra = f" (+{len(got) - used} extra)" if len(got) > used else ""
        print(f"{name:>8} | {once:>3} of {len(TRUTH)}{extra:<8} | {start_err:>18.1f} | "
              f"{end_err:>16.1f} | {cer[True]:>10.2f}% | {cer[False]:>10.2f}% | "
              f"{t_extract:>9.1f} | {t_clean if t_clean else float('nan'):>7.1f} | {speed:>8}")
        for a, b, t, hits in rows:
            for h in hits:
                if normalise(h[2]) != normalise(t):
                    print(f"  {name}: truth {t!r} read {h[2]!r}")
    print("goals: every cue once, start/end within 2 frames, English CER <= 3 %, speed-up >= 4x")


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 3:
        sys.exit(__doc__)
    main(*args, timed_clean="--no-clean" not in sys.argv)
