#!/usr/bin/python3
"""Per-frame scores of one cleaned clip of video_quality.py, to see which
frames carry a clip's error: in the subtitle band, the mean |output - clean|
under the burned-in text and over the whole band, and the frame's share of
the temporal error (|(out[t] - out[t-1]) - (clean[t] - clean[t-1])| over
|clean[t] - clean[t-1]|).

  /usr/bin/python3 bench/video_quality/per_frame.py --work DIR --tag slide_1280x720_10s --run after
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import video_quality as vq  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True, help="video_quality.py's --work folder")
    ap.add_argument("--tag", required=True, help="clip, e.g. slide_1280x720_10s")
    ap.add_argument("--run", required=True, help="label of the run whose output is scored")
    a = ap.parse_args()
    w, h = map(int, a.tag.split("_")[1].split("x"))
    base = os.path.join(a.work, a.tag)
    clean, sub, out = base + "_clean.mp4", base + "_sub.mp4", base + "_%s.mp4" % a.run
    y0, y1 = vq.band_rows(clean, sub, w, h)
    print("band rows %d..%d" % (y0, y1))
    print("%5s %7s %8s %8s %7s" % ("frame", "text", "err_text", "err_band", "tempo"))
    prev = None
    for i, (o, c, s) in enumerate(zip(vq.frames(out, w, h), vq.frames(clean, w, h), vq.frames(sub, w, h))):
        ob, cb, sb = (x[y0:y1].astype(np.float32) for x in (o, c, s))
        text = np.abs(sb - cb).mean(axis=2) > vq.TEXT_DIFF
        err = np.abs(ob - cb).mean(axis=2)
        tempo = 0.0
        if prev is not None:
            po, pc = prev
            tempo = float(np.abs((ob - po) - (cb - pc)).sum()) / max(1.0, float(np.abs(cb - pc).sum()))
        prev = (ob, cb)
        print("%5d %7d %8.2f %8.2f %7.3f" % (i, int(text.sum()), float(err[text].mean()) if text.any() else 0.0,
                                             float(err.mean()), tempo))


if __name__ == "__main__":
    main()
