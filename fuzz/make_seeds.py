#!/usr/bin/python3
"""Seed corpora for the fuzz targets, made by the fixture generator.

  make_seeds.py DIR   writes DIR/fuzz_image, DIR/fuzz_video and DIR/fuzz_detect

Images are the generator's small files of every layout; videos are tiny clips
in the common containers and codecs; detection inputs are a header (map and
image sizes, threshold, radius, band) followed by map bytes with a few bars of
"text" in them.
"""
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "make_fixtures.py")

# Tiny clips: (file name, ffmpeg output arguments).
CLIPS = [
    ("h264.mp4", ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]),
    ("mpeg4.avi", ["-c:v", "mpeg4"]),
    ("vp9.webm", ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"]),
    ("mjpeg.mov", ["-c:v", "mjpeg", "-pix_fmt", "yuvj422p"]),
    ("ffv1.mkv", ["-c:v", "ffv1"]),
    ("mpeg2.ts", ["-c:v", "mpeg2video"]),
]


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def image_seeds(out):
    run(["/usr/bin/python3", FIXTURES, "formats", out, "--size", "24x16"])


def video_seeds(out):
    os.makedirs(out, exist_ok=True)
    for name, args in CLIPS:
        cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=32x24:rate=5:duration=0.8", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=8000:duration=0.8", "-shortest",
               "-fflags", "+bitexact"] + args + [os.path.join(out, name)]
        try:
            run(cmd)
        except subprocess.CalledProcessError:
            print(f"make_seeds.py: skipped {name} (encoder missing?)", file=sys.stderr)


def detect_seeds(out):
    os.makedirs(out, exist_ok=True)
    cases = [  # map w, h, image w, h, threshold byte, radius, band start, band end
        (64, 32, 640, 360, 76, 5, 0, 0),
        (32, 32, 1280, 720, 128, 0, 200, 255),
        (96, 48, 96, 48, 10, 128, 0, 0),
        (1, 200, 30, 4000, 76, 5, 0, 0),
    ]
    for i, (mw, mh, w, h, t, r, b0, b1) in enumerate(cases):
        head = struct.pack("<HHHHBBBB", mw - 1, mh - 1, w - 1, h - 1, t, r, b0, b1)
        body = bytearray(mw * mh)
        for bar in range(3):
            y = (mh * (bar + 1)) // 4
            for x in range(mw // 8, mw - mw // 8):
                body[min(y, mh - 1) * mw + x] = 230 - 40 * bar
        with open(os.path.join(out, f"map{i}"), "wb") as f:
            f.write(head + bytes(body))


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[0]
    shutil.rmtree(root, ignore_errors=True)
    image_seeds(os.path.join(root, "fuzz_image"))
    video_seeds(os.path.join(root, "fuzz_video"))
    detect_seeds(os.path.join(root, "fuzz_detect"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
