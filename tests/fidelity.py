#!/usr/bin/python3
"""Compares a cleaned video with its input: what a viewer's player would see
besides the picture in the subtitle band.

  fidelity.py IN OUT [--may-drop TYPE,...] [--crf 18] [--preset medium] [--header]

Checks, with ffprobe: the streams (count and order, type, codec or the one it
was converted to, language, title), the picture's size, rotation, aspect,
colour tags, pixel format (bit depth and chroma layout; an odd size may widen
the chroma), frame count and duration within one frame; chapters and the
container's title and creation time. With ffmpeg: a flat patch in the top
left third of the first frame differs from a plain re-encode of IN with the
same settings by at most 1 level per channel on average.

Prints one table row (with --header, the header first) and, on a mismatch,
the reasons on stderr; exits 1 on a mismatch. Run with Debian's python3.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

CONVERTED = {"audio": {"aac"}, "subtitle": {"mov_text", "subrip"}}
PATCH_INSET = 4          # pixels kept off the patch's edges (chroma bleeding)
PATCH_MAX_DIFF = 1.0     # mean levels per channel


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format",
                          "-show_chapters", "-of", "json", path],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True).stdout
    return json.loads(out)


def rotation(st):
    for sd in st.get("side_data_list", []):
        if "rotation" in sd:
            return int(sd["rotation"])
    return 0


def hdr(st):
    """Mastering display and light level values, as numbers (containers store them in other units)."""
    out = {}
    for sd in st.get("side_data_list", []):
        if sd.get("side_data_type") in ("Mastering display metadata", "Content light level metadata"):
            for k, v in sd.items():
                if k != "side_data_type":
                    num, _, den = str(v).partition("/")
                    out[k] = round(float(num) / float(den or 1), 4)
    return out


def picture_of(info):
    for st in info["streams"]:
        if st["codec_type"] == "video" and not st.get("disposition", {}).get("attached_pic"):
            return st
    raise SystemExit("no picture stream")


def chroma(fmt):
    """('444'|'422'|'420', bits) of a pixel format name."""
    bits = 10 if "10" in fmt else 8
    for c in ("444", "422", "420", "411", "410"):
        if c in fmt:
            return c, bits
    return ("444" if fmt.startswith(("gbr", "rgb", "bgr")) else "420"), bits


def tags(st):
    """Language and title; MP4 keeps a track's title as its handler name."""
    t = {k.lower(): v for k, v in st.get("tags", {}).items()}
    return t.get("language", "und"), t.get("title", t.get("handler_name", ""))


def kept_streams(info, may_drop):
    # Data streams (an MP4's chapter text track) come and go with the chapters, compared apart.
    return [s for s in info["streams"] if s["codec_type"] not in may_drop and s["codec_type"] != "data"]


def compare_streams(a, b, may_drop, bad):
    ins, outs = kept_streams(a, may_drop), kept_streams(b, set())
    if len(ins) != len(outs):
        bad.append(f"streams: {len(ins)} kept expected, {len(outs)} written")
        return
    for i, (s, t) in enumerate(zip(ins, outs)):
        if s["codec_type"] != t["codec_type"]:
            bad.append(f"stream {i}: {s['codec_type']} became {t['codec_type']}")
            continue
        is_picture = s["codec_type"] == "video" and not s.get("disposition", {}).get("attached_pic")
        if not is_picture and s.get("codec_name") != t.get("codec_name") and \
                t.get("codec_name") not in CONVERTED.get(s["codec_type"], ()):
            bad.append(f"stream {i}: {s['codec_name']} became {t['codec_name']}")
        if tags(s)[0] != tags(t)[0]:
            bad.append(f"stream {i}: language {tags(s)[0]} became {tags(t)[0]}")
        if tags(s)[1] and tags(s)[1] != tags(t)[1]:
            bad.append(f"stream {i}: title {tags(s)[1]!r} became {tags(t)[1]!r}")


def duration(info, st):
    """A stream's duration; Matroska keeps it in a tag or only for the whole file."""
    for v in (st.get("duration"), st.get("tags", {}).get("DURATION"), info["format"].get("duration")):
        if v and v != "N/A":
            if ":" in str(v):
                h, m, sec = str(v).split(":")
                return int(h) * 3600 + int(m) * 60 + float(sec)
            return float(v)
    return 0.0


def compare_picture(a, b, s, t, bad):
    def tag(st, k):
        # H.264 without a colour description means limited range: MP4 keeps no other sign of it.
        v = st.get(k, "unknown")
        return "unknown" if (k, v) == ("color_range", "tv") else v
    for k in ("width", "height", "color_range", "color_space", "color_transfer", "color_primaries"):
        if tag(s, k) != tag(t, k):
            bad.append(f"{k}: {s.get(k)} became {t.get(k)}")
    if s.get("sample_aspect_ratio", "1:1") not in (t.get("sample_aspect_ratio", "1:1"), "0:1", "N/A"):
        bad.append(f"aspect: {s.get('sample_aspect_ratio')} became {t.get('sample_aspect_ratio')}")
    if hdr(s) != hdr(t):
        bad.append(f"HDR metadata: {hdr(s)} became {hdr(t)}")
    if rotation(s) != rotation(t):
        bad.append(f"rotation: {rotation(s)} became {rotation(t)}")
    (cs, bs), (ct, bt) = chroma(s["pix_fmt"]), chroma(t["pix_fmt"])
    odd_w, odd_h = s["width"] % 2, s["height"] % 2
    want = "444" if odd_w and cs != "444" else "422" if odd_h and cs == "420" else cs
    if want in ("411", "410"):
        want = "420"
    if ct != want or bt != bs:
        bad.append(f"pixel format: {s['pix_fmt']} became {t['pix_fmt']}")
    if int(s.get("nb_read_frames", 0)) != int(t.get("nb_read_frames", 0)):
        bad.append(f"frames: {s.get('nb_read_frames')} became {t.get('nb_read_frames')}")
    num, den = (int(v) for v in s.get("avg_frame_rate", "10/1").split("/"))
    frame = den / num if num else 0.1
    ds, dt = duration(a, s), duration(b, t)
    if ds and abs(ds - dt) > frame + 1e-6:
        bad.append(f"duration: {ds:.3f} s became {dt:.3f} s")


def compare_container(a, b, bad):
    ca = [(c["start_time"], c.get("tags", {}).get("title")) for c in a.get("chapters", [])]
    cb = [(c["start_time"], c.get("tags", {}).get("title")) for c in b.get("chapters", [])]
    if ca != cb:
        bad.append(f"chapters: {ca} became {cb}")
    for k in ("title", "creation_time"):
        va, vb = a["format"].get("tags", {}).get(k), b["format"].get("tags", {}).get(k)
        if va and va != vb:
            bad.append(f"container {k}: {va} became {vb}")


def first_frame(path, w, h):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-noautorotate", "-i", path,
                          "-map", "0:v:0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         stdout=subprocess.PIPE, check=True).stdout
    return np.frombuffer(raw[:w * h * 3], np.uint8).reshape(h, w, 3).astype(np.float64)


def patch_difference(src, out, pic_out, crf, preset):
    """Mean |out - plain re-encode| per channel over the flat patch."""
    w, h = pic_out["width"], pic_out["height"]
    with tempfile.TemporaryDirectory() as d:
        ref = os.path.join(d, "ref.mkv")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-noautorotate", "-i", src, "-map", "0:v:0", "-frames:v", "1",
                        "-c:v", "libx264", "-crf", str(crf), "-preset", preset,
                        "-pix_fmt", pic_out["pix_fmt"], ref], check=True)
        a, b = first_frame(out, w, h), first_frame(ref, w, h)
    y0, y1, x0, x1 = PATCH_INSET, h // 3 - PATCH_INSET, PATCH_INSET, w // 3 - PATCH_INSET
    return np.abs(a[y0:y1, x0:x1] - b[y0:y1, x0:x1]).mean(axis=(0, 1))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("src")
    p.add_argument("out")
    p.add_argument("--may-drop", default="")
    p.add_argument("--crf", type=int, default=18)
    p.add_argument("--preset", default="medium")
    p.add_argument("--header", action="store_true")
    o = p.parse_args()
    a, b = probe(o.src), probe(o.out)
    may_drop = {t for t in o.may_drop.split(",") if t}
    bad = []
    compare_streams(a, b, may_drop, bad)
    s, t = picture_of(a), picture_of(b)
    compare_picture(a, b, s, t, bad)
    compare_container(a, b, bad)
    diff = patch_difference(o.src, o.out, t, o.crf, o.preset)
    if diff.max() > PATCH_MAX_DIFF:
        bad.append(f"flat patch differs from a plain re-encode by {diff.round(2).tolist()} levels")
    if o.header:
        print(f"{'input':<18} {'output':<6} {'streams':<24} {'size':<9} {'pix_fmt':<13} {'rot':>4} "
              f"{'sar':<5} {'colour':<28} {'frames':>6} {'patch':>5}  ok")
    streams = ",".join((x.get("codec_name", "?") if x["codec_type"] != "video" else "v") for x in b["streams"])
    colour = "/".join(t.get(k, "-") for k in ("color_range", "color_primaries", "color_transfer"))
    name = os.path.basename(o.src)
    name = name[len("kind-"):] if name.startswith("kind-") else name  # the tests' cache names
    print(f"{name:<18} {os.path.splitext(o.out)[1]:<6} {streams:<24} "
          f"{t['width']}x{t['height']:<5} {t['pix_fmt']:<13} {rotation(t):>4} "
          f"{t.get('sample_aspect_ratio', '-'):<5} {colour:<28} {t.get('nb_read_frames', '?'):>6} "
          f"{diff.max():5.2f}  {'yes' if not bad else 'NO'}")
    for reason in bad:
        print(f"  {reason}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
