#!/usr/bin/python3
"""python_overhead - what the Python package adds to each frame, on a
1920 x 1080 frame with a one-line subtitle.

Each timed Python call (Engine.clean into a new array, Engine.clean into a
given array, Stream.push) is paired with the C call it makes: the library
function is wrapped so the same iteration times both, and the difference is
the package's own work (checks, output allocation, the lock, ctypes). The
table gives medians over the runs; the last line is the ratio that matters:

  Python call / C call   (1.00 = no overhead)

  bench/python_overhead.py [--runs N] [--models DIR]
  (ZORVANE_LIBRARY picks the library; default: the build tree's)
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(CHECKOUT, "python"))  # the checkout's package unless installed

import numpy as np  # noqa: E402

import zorvane  # noqa: E402
from zorvane import _lib  # noqa: E402

WIDTH, HEIGHT = 1920, 1080


def make_frame():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "frame.png")
        subprocess.run(["/usr/bin/python3", os.path.join(CHECKOUT, "tests", "make_fixtures.py"), "image",
                        path, "--size", f"{WIDTH}x{HEIGHT}"], check=True)
        return zorvane.read_image(path)


class Timed:
    """Stands in for one library function and adds up the time spent in it."""

    def __init__(self, lib, name):
        self.lib, self.name, self.real = lib, name, lib.fn[name]
        self.spent = 0.0

    def __call__(self, *args):
        t0 = time.perf_counter()
        r = self.real(*args)
        self.spent += time.perf_counter() - t0
        return r

    def __enter__(self):
        self.lib.fn[self.name] = self
        return self

    def __exit__(self, *exc):
        self.lib.fn[self.name] = self.real


def measure(lib, names, call, runs):
    """Median (python total, time in C) per call over `runs` calls."""
    totals, inner = [], []
    for _ in range(runs):
        timers = [Timed(lib, n) for n in names]
        for t in timers:
            t.__enter__()
        try:
            t0 = time.perf_counter()
            call()
            totals.append(time.perf_counter() - t0)
        finally:
            for t in timers:
                t.__exit__()
        inner.append(sum(t.spent for t in timers))
    return statistics.median(totals), statistics.median(inner)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--models")
    opts = ap.parse_args()
    frame = make_frame()
    crop_parent = np.zeros((HEIGHT, WIDTH + 64, 3), np.uint8)
    crop_parent[:, 32:32 + WIDTH] = frame
    crop = crop_parent[:, 32:32 + WIDTH]  # a window of a wider buffer, read in place
    out = np.empty_like(frame)
    lib = _lib.lib()
    with zorvane.Engine(opts.models) as eng:
        eng.clean(frame)  # warm-up: first runs allocate the networks' arenas
        cases = [
            ("clean(frame) -> new array", ["clean_rgb"], lambda: eng.clean(frame)),
            ("clean(frame, out=buf)", ["clean_rgb"], lambda: eng.clean(frame, out=out)),
            ("clean(window of a wider frame)", ["clean_rgb"], lambda: eng.clean(crop)),
            ("clean(bgr frame, bgr=True)", ["clean_rgb"], lambda: eng.clean(frame, bgr=True)),
            ("stream.push(frame)", ["stream_push", "stream_pop"], None),
        ]
        print(f"{WIDTH} x {HEIGHT}, median of {opts.runs} calls; library {lib.path}")
        print(f"{'call':34s} {'python ms':>10s} {'C ms':>10s} {'overhead ms':>12s} {'ratio':>7s}")
        worst = 0.0
        for label, names, call in cases:
            stream = None
            if call is None:  # an open stream is the running job: clean() would be busy
                stream = eng.stream(WIDTH, HEIGHT)
                call = lambda: stream.push(frame)  # noqa: E731
            total, inner = measure(lib, names, call, opts.runs)
            if stream is not None:
                stream.flush()
                stream.close()
            ratio = total / inner if inner > 0 else float("nan")
            worst = max(worst, ratio)
            print(f"{label:34s} {total * 1e3:10.2f} {inner * 1e3:10.2f} "
                  f"{(total - inner) * 1e3:12.3f} {ratio:7.4f}")
    print(f"Python call / C call (worst case above): {worst:.4f}")


if __name__ == "__main__":
    main()
