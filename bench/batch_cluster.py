#!/usr/bin/python3
"""batch_cluster - the batch driver on a local Dask cluster against one process.

Part 1, one long clip: a pan over a photograph with subtitles burned in,
--cue seconds each with --gap seconds between them as a film's are (--gap 0:
one cue over the whole clip), the same pan without them kept as truth, and
a tone; cleaned once by a
single Engine.clean_video and once by zorvane.batch on a local cluster of
--workers processes, cut into --segment second segments. Prints the frame
counts, durations and audio timing of input and outputs, the band PSNR of
both outputs against the clean truth, and

  band PSNR cluster - single (dB)      (goal: within 0.3)
  wall time cluster / single           (the speed-up, inverted)

Part 2, faults: --clips short clips and --images pictures through the same
cluster while one worker is killed midway; prints how many outputs are
complete and valid (goal: all).

  bench/batch_cluster.py [--seconds 120] [--size 1920x1080] [--fps 25]
                         [--cue 3.2] [--gap 0.4]
                         [--workers 3] [--segment 20] [--clips 8] [--images 20]
                         [--fault-segment 1]
                         [--keep DIR] [--models DIR] [--skip-single] [--skip-faults] [--skip-long]
  (ZORVANE_LIBRARY picks the library; default: the build tree's)
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(CHECKOUT, "python"))  # the checkout's package unless installed
sys.path.insert(0, os.path.join(CHECKOUT, "tests"))

import numpy as np  # noqa: E402

import make_fixtures  # noqa: E402
import zorvane  # noqa: E402
from zorvane import batch  # noqa: E402

BAND_PCT = (70, 100)
PAN_ZOOM = 1.25       # the photo is this much wider than the frame; the pan crosses the excess
KEY_SECONDS = 2       # a key frame every this many seconds
LINES = [make_fixtures.DEFAULT_TEXT, "Where were you on the night of the storm?",
         "I told you already, I was at home", "Nobody saw you there"]


def srt_time(s):
    ms = int(round(s * 1000))
    return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"


def write_cues(path, seconds, cue, gap):
    """Cues of `cue` seconds with `gap` seconds between them; gap 0: one cue throughout."""
    if gap <= 0:
        make_fixtures.write_srt(path, make_fixtures.DEFAULT_TEXT, seconds)
        return
    with open(path, "w", encoding="utf-8") as f:
        t, n = 0.0, 0
        while t < seconds:
            f.write(f"{n + 1}\n{srt_time(t)} --> {srt_time(min(t + cue, seconds + 1))}\n"
                    f"{LINES[n % len(LINES)]}\n\n")
            t, n = t + cue + gap, n + 1


def render(out, size, seconds, fps, subtitled, cue, gap, photo="astronaut"):
    """A pan over a photo, optionally with subtitles, and a tone."""
    w, h = size
    with tempfile.TemporaryDirectory() as tmp:
        chain = (f"scale={int(w * PAN_ZOOM) // 2 * 2}:{int(h * PAN_ZOOM) // 2 * 2}:flags=bicubic,"
                 f"crop={w}:{h}:x='(iw-{w})*t/{seconds}':y='(ih-{h})/2',format=rgb24")
        if subtitled:
            srt = os.path.join(tmp, "sub.srt")
            write_cues(srt, seconds, cue, gap)
            style = ",".join(f"{k}={v}" for k, v in make_fixtures.BASE_STYLE.items())
            chain += (f",subtitles=filename={srt}:fontsdir={make_fixtures.FONT_DIR}"
                      f":original_size={w}x{h}:force_style='{style}'")
        make_fixtures.run_ffmpeg([
            "-loop", "1", "-framerate", str(fps), "-i", make_fixtures.photo_path(photo),
            "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=44100:duration={seconds}",
            "-vf", chain + ",format=yuv420p", "-t", str(seconds), "-r", str(fps),
            "-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-pix_fmt", "yuv420p",
            "-x264-params", f"keyint={KEY_SECONDS * fps}:min-keyint={KEY_SECONDS * fps}:scenecut=0",
            "-map", "0:v:0", "-map", "1:a:0", "-c:a", "aac", "-b:a", "96k", out])


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                        "stream=codec_type,nb_read_packets,duration,start_time", "-of", "json", path],
                       capture_output=True, text=True, check=True)
    by_type = {}
    for s in json.loads(r.stdout)["streams"]:
        by_type.setdefault(s["codec_type"], s)
    return by_type


def band_psnr(path, truth, band_pct):
    """Mean over frames of the PSNR of the band rows against the truth clip."""
    import cv2
    a, b = cv2.VideoCapture(path), cv2.VideoCapture(truth)
    values = []
    while True:
        ok1, f1 = a.read()
        ok2, f2 = b.read()
        if not (ok1 and ok2):
            break
        y0, y1 = (f1.shape[0] * p // 100 for p in band_pct)
        mse = np.mean((f1[y0:y1].astype(np.float32) - f2[y0:y1]) ** 2)
        values.append(10 * np.log10(255.0 ** 2 / max(mse, 1e-10)))
    return float(np.mean(values)) if values else float("nan")


def local_client(workers):
    import dask
    from distributed import Client, LocalCluster
    dask.config.set({"distributed.scheduler.allowed-failures": 3})
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None, silence_logs=50)
    return Client(cluster), cluster


def part_one(opts, work, client):
    src, truth = os.path.join(work, "long.mp4"), os.path.join(work, "long_truth.mp4")
    render(src, opts.size, opts.seconds, opts.fps, True, opts.cue, opts.gap)
    render(truth, opts.size, opts.seconds, opts.fps, False, opts.cue, opts.gap)
    cues = f"cues of {opts.cue} s, {opts.gap} s apart" if opts.gap > 0 else "one cue throughout"
    print(f"clip: {opts.size[0]} x {opts.size[1]}, {opts.seconds} s at {opts.fps} fps, {cues}, "
          f"key frame every {KEY_SECONDS} s, band {BAND_PCT[0]}..{BAND_PCT[1]} %")
    lib = zorvane._lib.lib()
    if not lib.has("process_video_range"):
        print("note: the library has no time-range job: the cluster runs the clip as one task")
    single = os.path.join(work, "single.mp4")
    t_single = float("nan")
    if not opts.skip_single:
        with zorvane.Engine(opts.models) as eng:
            t0 = time.monotonic()
            eng.clean_video(src, single, band=BAND_PCT)
            t_single = time.monotonic() - t0
    out = os.path.join(work, "cluster")
    t0 = time.monotonic()
    r = batch.clean_many(client, [src], out, segment_s=opts.segment, band=BAND_PCT, models=opts.models,
                         quiet=True)[0]
    t_cluster = time.monotonic() - t0
    if r.status != "done":
        print(f"cluster run failed: {r.message}")
        return
    clustered = os.path.join(out, "long.mp4")
    rows = [("input", src), ("cluster", clustered)] + ([("single", single)] if not opts.skip_single else [])
    print(f"{'':8s} {'frames':>7s} {'v dur s':>9s} {'a dur s':>9s} {'a start':>8s} {'band PSNR':>10s}")
    psnr = {}
    for label, path in rows:
        p = probe(path)
        psnr[label] = band_psnr(path, truth, BAND_PCT)
        a = p.get("audio", {})
        print(f"{label:8s} {p['video']['nb_read_packets']:>7s} {float(p['video']['duration']):9.3f} "
              f"{float(a.get('duration', 'nan')):9.3f} {float(a.get('start_time', 'nan')):8.3f} "
              f"{psnr[label]:10.2f}")
    print(f"segments: {r.segments}")
    pin, pout = probe(src), probe(clustered)
    frame = 1.0 / opts.fps
    dv = float(pout["video"]["duration"]) - float(pin["video"]["duration"])
    print(f"frames cluster / input: {pout['video']['nb_read_packets']} / {pin['video']['nb_read_packets']} "
          f"({'same' if pout['video']['nb_read_packets'] == pin['video']['nb_read_packets'] else 'DIFFER'})")
    print(f"video duration cluster - input: {dv:+.4f} s ({'within' if abs(dv) <= frame else 'MORE THAN'} one frame)")
    if "audio" in pin and "audio" in pout:
        # Audio start relative to the picture's start, and the audio's length.
        sync = lambda p: float(p["audio"]["start_time"]) - float(p["video"]["start_time"])
        da = float(pout["audio"]["duration"]) - float(pin["audio"]["duration"])
        print(f"audio offset to the picture, cluster - input: {sync(pout) - sync(pin):+.4f} s; "
              f"audio duration cluster - input: {da:+.4f} s")
    else:
        print("audio: MISSING in the cluster's output" if "audio" in pin else "audio: none in the input")
    if not opts.skip_single:
        print(f"band PSNR cluster - single (dB): {psnr['cluster'] - psnr['single']:+.3f}")
        print(f"wall time cluster / single: {t_cluster:.1f} s / {t_single:.1f} s = {t_cluster / t_single:.3f}")


def part_two(opts, work, client):
    folder = os.path.join(work, "many")
    os.makedirs(folder)
    for i in range(opts.clips):
        make_fixtures.main(["clip", os.path.join(folder, f"clip{i:02d}.mp4"), "--size", "480x270",
                            "--seconds", "3", "--fps", "10", "--audio", "--text", f"Clip number {i}"])
    for i in range(opts.images):
        make_fixtures.main(["image", os.path.join(folder, f"img{i:02d}.png"), "--size", "640x360",
                            "--text", f"Picture number {i}"])
    out = os.path.join(work, "many_out")
    prog = batch.Progress(opts.clips + opts.images, quiet=True)
    killed = []

    def killer():
        while prog.files_done < (opts.clips + opts.images) // 2:
            time.sleep(0.2)
        busy = [a for a, keys in client.processing().items() if keys]
        if busy:
            pid = client.run(os.getpid, workers=[busy[0]])[busy[0]]
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    t = threading.Thread(target=killer, daemon=True)
    t.start()
    t0 = time.monotonic()
    results = batch.clean_many(client, [folder], out, segment_s=opts.fault_segment, models=opts.models,
                               progress=prog)
    elapsed = time.monotonic() - t0
    valid = 0
    for r in results:
        if r.status != "done":
            continue
        if r.kind == "image":
            valid += zorvane.read_image(r.output).shape == zorvane.read_image(r.input).shape
        else:
            pin, pout = probe(r.input), probe(r.output)
            valid += (pout["video"]["nb_read_packets"] == pin["video"]["nb_read_packets"]
                      and ("audio" in pout) == ("audio" in pin))
    segments = sum(r.segments for r in results if r.kind == "video")
    print(f"faults: {opts.clips} clips ({segments} segments) + {opts.images} images, "
          f"worker killed: {'yes' if killed else 'no'}; "
          f"{valid}/{len(results)} outputs complete and valid in {elapsed:.1f} s")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--size", type=make_fixtures.parse_size, default=(1920, 1080))
    ap.add_argument("--fps", type=int, default=25)
    ap.add_argument("--cue", type=float, default=3.2, help="seconds each subtitle shows")
    ap.add_argument("--gap", type=float, default=0.4, help="seconds between subtitles (0: one throughout)")
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--segment", type=float, default=20.0)
    ap.add_argument("--clips", type=int, default=8)
    ap.add_argument("--fault-segment", type=float, default=1.0,
                    help="segment length for the faults part (its clips are 3 s, a key frame a second)")
    ap.add_argument("--images", type=int, default=20)
    ap.add_argument("--keep", help="work in this folder and keep it")
    ap.add_argument("--models", help="model folder (default: the library's)")
    ap.add_argument("--skip-single", action="store_true")
    ap.add_argument("--skip-faults", action="store_true")
    ap.add_argument("--skip-long", action="store_true", help="the faults part only")
    opts = ap.parse_args()
    work = opts.keep or tempfile.mkdtemp(prefix="zv_batch_bench_")
    os.makedirs(work, exist_ok=True)
    client, cluster = local_client(opts.workers)
    try:
        if not opts.skip_long:
            part_one(opts, work, client)
        if not opts.skip_faults:
            part_two(opts, work, client)
    finally:
        client.close()
        cluster.close()
        if not opts.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
