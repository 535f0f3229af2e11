"""zorvane.batch - clean many images and videos on a Dask cluster.

    python3 -m zorvane.batch INPUT... -o DIR [--scheduler ADDRESS | --workers N]
                             [--segment SECONDS] [--band START END] [--force] ...

    from distributed import Client
    results = zorvane.batch.clean_many(Client("tcp://host:8786"), ["films/"], "cleaned/")

Inputs are files or folders (walked recursively, hidden entries skipped).
Each image becomes one task, each video one task per segment: a video is cut
at its key frames into segments of about --segment seconds, each segment
cleaned into its own MP4 by a worker (frames around it read as context,
from the last frame before it without a subtitle, as the whole video's run
would have them), and
the segments joined with FFmpeg's concat demuxer (stream copy) with the
input's first audio stream muxed back in. Outputs keep the input's relative
path under DIR; videos become .mp4, images keep their extension when the
library writes that format (.png, .bmp, .tga, .jpg) and become .png otherwise.

Every output is written under a temporary name and renamed when complete, so
a rerun skips the outputs that exist and are newer than their input (--force
redoes them), and the segments already made of an unfinished video. A worker
that dies mid-task has its task rerun elsewhere by the scheduler (up to
--retries times); a file that fails is reported with the library's message
and the others go on. Ctrl-C stops the running jobs on the workers and
removes the unfinished outputs. Exit status: 0 all done, 1 some failed,
2 bad usage, 130 interrupted.

Workers need this package, libzorvane.so, the models (--models, a folder
valid on the workers) and the ffmpeg tools, and must see the inputs and DIR
under the same paths as the driver (a shared file system). Each worker
process runs one job at a time: start them with `--nthreads 1`.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import uuid
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from . import _engine
from ._engine import Cancelled, Engine, Error

DEFAULT_SEGMENT_S = 60.0
DEFAULT_WORKERS = 2
DEFAULT_RETRIES = 3
PARTS_DIR = ".zorvane-parts"
SEGMENT_NAME = "seg-{:05d}.mp4"
REPORT_EVERY_S = 1.0
CANCEL_WAIT_S = 30.0  # how long an interrupted driver waits for the workers' jobs to stop
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130

# stb_image's formats, by their first bytes; TGA and PIC have none worth testing.
IMAGE_MAGIC = (b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff", b"BM", b"GIF87a", b"GIF89a", b"8BPS",
               b"#?RADIANCE", b"#?RGBE", b"P5", b"P6")
IMAGE_EXTENSIONS = (".tga", ".pic")
IMAGE_OUTPUTS = (".png", ".bmp", ".tga", ".jpg", ".jpeg")  # kept; other images become .png


@dataclass(frozen=True)
class Options:
    """What every worker job is run with."""
    models: Optional[str] = None
    band: Optional[Tuple[int, int]] = None   # percent of the height, videos only
    threshold: Optional[float] = None
    radius: Optional[int] = None


@dataclass
class FileResult:
    """One input's outcome: status is "done", "skipped" or "failed"."""
    input: str
    output: str
    kind: str = "?"
    status: str = "pending"
    message: str = ""
    frames: int = 0
    segments: int = 0
    seconds: float = 0.0


# ---- on the workers ---------------------------------------------------------------

_engine_lock = threading.Lock()
_worker_engine: Optional[Engine] = None
_worker_options: Optional[Options] = None
_cancelled_batches: set = set()


def _engine_for(opts: Options) -> Engine:
    """This process's Engine, reloaded when a task asks for other settings."""
    global _worker_engine, _worker_options
    if _worker_engine is None or _worker_options != opts:
        if _worker_engine is not None:
            _worker_engine.close()
            _worker_engine = None
        eng = Engine(opts.models)
        if opts.threshold is not None:
            eng.threshold = opts.threshold
        if opts.radius is not None:
            eng.radius = opts.radius
        _worker_engine, _worker_options = eng, opts
    return _worker_engine


def _watch(batch: str) -> Callable[[int], None]:
    """A progress callback that stops the job once the batch is cancelled."""
    def check(_pct: int) -> None:
        if batch in _cancelled_batches:
            raise Cancelled("batch cancelled")
    return check


def cancel_batch(batch: str) -> None:
    """Run on every worker (Client.run) when the driver is interrupted."""
    _cancelled_batches.add(batch)
    from ._lib import lib
    lib().cancel()


def is_image(path: str) -> bool:
    with open(path, "rb") as f:
        head = f.read(16)
    return head.startswith(IMAGE_MAGIC) or path.lower().endswith(IMAGE_EXTENSIONS)


def _ffprobe(args: List[str]) -> str:
    r = subprocess.run(["ffprobe", "-v", "error", *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise Error(f"ffprobe: {r.stderr.strip() or 'failed'}")
    return r.stdout


def count_frames(path: str) -> int:
    """Video frames (packets) of the first video stream of a file."""
    out = _ffprobe(["-select_streams", "v:0", "-count_packets", "-show_entries",
                    "stream=nb_read_packets", "-of", "csv=p=0", path])
    return int(out.strip().split(",")[0] or 0)


def plan(src: str, segment_s: float, opts: Options) -> dict:
    """What to run for one input: {"kind": "image"} or {"kind": "video",
    "ranges": [(start, end), ...], "frames": estimate}; end -1 = to the end."""
    if is_image(src):
        return {"kind": "image", "frames": 1}
    info = json.loads(_ffprobe(["-select_streams", "v:0", "-show_entries",
                                "stream=avg_frame_rate:format=duration", "-of", "json", src]))
    if not info.get("streams"):
        raise Error(f"{src}: no video stream")
    duration = float(info.get("format", {}).get("duration", 0) or 0)
    num, _, den = info["streams"][0].get("avg_frame_rate", "0/1").partition("/")
    fps = float(num) / float(den or 1) if float(den or 1) else 0.0
    ranges = [(0.0, -1.0)]
    with _engine_lock:
        eng = _engine_for(opts)
        if segment_s > 0 and duration > segment_s and eng._lib.has("video_keyframes") \
                and eng._lib.has("process_video_range"):
            ranges = split_at_keyframes(eng.keyframes(src), segment_s)
    return {"kind": "video", "ranges": ranges, "frames": int(round(duration * fps)), "duration": duration}


def split_at_keyframes(keys: Sequence[float], segment_s: float) -> List[Tuple[float, float]]:
    """Ranges [start, end) of about segment_s seconds, each starting at a key
    frame; the first starts at the first key frame, the last ends at -1."""
    keys = sorted(set(keys))
    if not keys:
        return [(0.0, -1.0)]
    starts = [keys[0]]
    for k in keys[1:]:
        if k - starts[-1] >= segment_s:
            starts.append(k)
    return [(s, e) for s, e in zip(starts, starts[1:])] + [(starts[-1], -1.0)]


def _sweep_parts(dst: str) -> None:
    """Removes temporary files a killed worker left beside dst: ours
    (.NAME.*.part*) and the library's own around them (.<ours>.zv-*)."""
    folder, base = os.path.split(dst)
    for name in os.listdir(folder or "."):
        if name.startswith(".") and f".{base}." in name and ".part" in name:
            _engine._remove(os.path.join(folder, name))


def image_task(src: str, dst: str, opts: Options) -> int:
    with _engine_lock:
        _engine_for(opts).clean(src, out=dst)
    _sweep_parts(dst)
    return 1


def _frames_written(src: str, dst: str) -> int:
    n = count_frames(dst)
    if n == 0:  # a damaged input may decode to nothing: not a cleaned video
        _engine._remove(dst)
        raise Error(f"{src}: no video frame could be decoded")
    return n


def video_task(src: str, dst: str, opts: Options, batch: str) -> int:
    with _engine_lock:
        _engine_for(opts).clean_video(src, dst, band=opts.band, progress=_watch(batch))
    _sweep_parts(dst)
    return _frames_written(src, dst)


def segment_task(src: str, dst: str, start: float, end: float, opts: Options, batch: str) -> int:
    if not os.path.exists(dst):
        with _engine_lock:
            _engine_for(opts).clean_video_range(src, dst, start, end, band=opts.band,
                                                progress=_watch(batch))
        _sweep_parts(dst)
    return _frames_written(src, dst)


def join_task(src: str, parts: List[str], ranges: List[Tuple[float, float]], dst: str) -> int:
    """Segments end to end (stream copy) with the input's first audio stream."""
    listing = dst + ".concat.txt"
    with open(listing, "w", encoding="utf-8") as f:
        f.write("ffconcat version 1.0\n")
        for part, (start, end) in zip(parts, ranges):
            f.write("file '" + part.replace("'", "'\\''") + "'\n")
            if end >= 0:  # the input's own timing, so the audio stays in sync
                f.write(f"duration {end - start:.6f}\n")
    tmp = _engine._part_name(dst)
    try:
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-itsoffset", f"{ranges[0][0]:.6f}",
               "-f", "concat", "-safe", "0", "-i", listing, "-i", src,
               "-map", "0:v:0", "-map", "1:a:0?", "-c", "copy", "-f", "mp4", tmp]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise Error(f"joining the segments of {src}: {r.stderr.strip()}")
        os.replace(tmp, dst)
    finally:
        _engine._remove(tmp)
        _engine._remove(listing)
    _sweep_parts(dst)
    for part in parts:
        _engine._remove(part)
    try:
        os.removedirs(os.path.dirname(parts[0]))  # and the empty parents
    except OSError:
        pass
    return count_frames(dst)


# ---- on the driver ----------------------------------------------------------------

def collect(inputs: Sequence[str], out_dir: str) -> List[Tuple[str, str]]:
    """(input, output) pairs; raises ValueError on a missing input, two inputs
    with one output, or an output that is an input."""
    pairs = []
    for item in inputs:
        if os.path.isdir(item):
            for root, dirs, files in os.walk(item):
                dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != PARTS_DIR)
                for name in sorted(files):
                    if not name.startswith("."):
                        path = os.path.join(root, name)
                        pairs.append((path, os.path.relpath(path, item)))
        elif os.path.isfile(item):
            pairs.append((item, os.path.basename(item)))
        else:
            raise ValueError(f"no such file or folder: {item}")
    out, seen = [], {}
    ins = {os.path.realpath(p) for p, _ in pairs}
    for src, rel in pairs:
        stem, ext = os.path.splitext(rel)
        if not is_image(src):
            ext = ".mp4"
        elif ext.lower() not in IMAGE_OUTPUTS:
            ext = ".png"  # the library writes JPEG under any other name
        dst = os.path.abspath(os.path.join(out_dir, stem + ext))
        if dst in seen:
            raise ValueError(f"{src} and {seen[dst]} would both be written to {dst}")
        if os.path.realpath(dst) in ins:
            raise ValueError(f"the output {dst} is one of the inputs")
        seen[dst] = src
        out.append((os.path.abspath(src), dst))
    return out


def is_complete(src: str, dst: str) -> bool:
    return os.path.isfile(dst) and os.path.getmtime(dst) >= os.path.getmtime(src)


class Progress:
    """Counts done work over the batch and prints a line now and then."""

    def __init__(self, files: int, stream=sys.stderr, quiet: bool = False) -> None:
        self.files, self.files_done = files, 0
        self.segments, self.segments_done = 0, 0
        self.frames_total, self.frames_done = 0, 0
        self.start, self.last = time.monotonic(), 0.0
        self.stream, self.quiet = stream, quiet

    def line(self) -> str:
        elapsed = time.monotonic() - self.start
        fps = self.frames_done / elapsed if elapsed > 0 else 0.0
        left = max(0, self.frames_total - self.frames_done)
        eta = f"{int(left / fps // 60)}:{int(left / fps % 60):02d}" if fps > 0 else "?"
        return (f"files {self.files_done}/{self.files}, segments {self.segments_done}/{self.segments}, "
                f"{fps:.1f} fps, ETA {eta}")

    def show(self, force: bool = False) -> None:
        now = time.monotonic()
        if not self.quiet and (force or now - self.last >= REPORT_EVERY_S):
            self.last = now
            print("zorvane.batch: " + self.line(), file=self.stream, flush=True)


def _parts_dir(out_dir: str, dst: str) -> str:
    return os.path.join(out_dir, PARTS_DIR, os.path.relpath(dst, out_dir))


def clean_many(client, inputs: Sequence[str], out_dir: str, *, segment_s: float = DEFAULT_SEGMENT_S,
               band: Optional[Tuple[int, int]] = None, models: Optional[str] = None,
               threshold: Optional[float] = None, radius: Optional[int] = None,
               force: bool = False, quiet: bool = False,
               progress: Optional[Progress] = None) -> List[FileResult]:
    """Cleans every input into out_dir on the cluster behind `client`; returns
    one FileResult per input. Raises KeyboardInterrupt after cancelling the
    jobs and removing unfinished outputs when interrupted."""
    from distributed import as_completed

    out_dir = os.path.abspath(out_dir)
    pairs = collect(inputs, out_dir)
    opts = Options(models=os.path.abspath(models) if models else None, band=band,
                   threshold=threshold, radius=radius)
    batch = uuid.uuid4().hex
    results = {dst: FileResult(src, dst) for src, dst in pairs}
    prog = progress or Progress(len(pairs), quiet=quiet)
    pending = as_completed()
    meta: Dict = {}      # future -> (what, dst, extra)
    parts: Dict[str, dict] = {}

    def submit(what, dst, fn, *args, extra=None):
        fut = client.submit(fn, *args, pure=False)
        meta[fut] = (what, dst, extra)
        pending.add(fut)

    for src, dst in pairs:
        if force:
            _engine._remove(dst)
            shutil.rmtree(_parts_dir(out_dir, dst), ignore_errors=True)
        if is_complete(src, dst):
            results[dst].status = "skipped"
            prog.files_done += 1
            continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        submit("plan", dst, plan, src, segment_s, opts)

    def fail(dst, message):
        r = results[dst]
        if r.status == "pending":
            r.status, r.message = "failed", message
            prog.files_done += 1
            for fut, (_, d, _) in list(meta.items()):
                if d == dst:
                    fut.cancel()
            shutil.rmtree(_parts_dir(out_dir, dst), ignore_errors=True)

    try:
        for fut in pending:
            what, dst, extra = meta.pop(fut)
            r = results[dst]
            if r.status != "pending" or fut.status == "cancelled":
                continue
            try:
                value = fut.result()
            except Exception as e:  # a job's failure, with the library's message
                fail(dst, str(e) or type(e).__name__)
                continue
            if what == "plan":
                r.kind = value["kind"]
                prog.frames_total += value["frames"]
                if r.kind == "image":
                    submit("file", dst, image_task, r.input, dst, opts)
                elif len(value["ranges"]) == 1:
                    submit("file", dst, video_task, r.input, dst, opts, batch)
                else:
                    folder = _parts_dir(out_dir, dst)
                    os.makedirs(folder, exist_ok=True)
                    segs = [os.path.join(folder, SEGMENT_NAME.format(i)) for i in range(len(value["ranges"]))]
                    parts[dst] = {"ranges": value["ranges"], "paths": segs, "left": len(segs)}
                    r.segments = len(segs)
                    prog.segments += len(segs)
                    for path, (start, end) in zip(segs, value["ranges"]):
                        submit("segment", dst, segment_task, r.input, path, start, end, opts, batch)
            elif what == "segment":
                prog.segments_done += 1
                prog.frames_done += value
                parts[dst]["left"] -= 1
                if parts[dst]["left"] == 0:
                    p = parts.pop(dst)
                    submit("join", dst, join_task, r.input, p["paths"], p["ranges"], dst)
            else:  # a whole file, or the join of its segments
                if what == "file":
                    prog.frames_done += value
                r.frames, r.status = value, "done"
                prog.files_done += 1
            prog.show()
    except KeyboardInterrupt:
        _interrupt(client, batch, list(meta), results, out_dir)
        raise
    _prune_parts(out_dir)
    prog.show(force=True)
    return [results[dst] for _, dst in pairs]


def wait_idle(timeout: float) -> bool:
    """Run on every worker: returns once its running job (if any) has ended."""
    if _engine_lock.acquire(timeout=timeout):
        _engine_lock.release()
        return True
    return False


def _interrupt(client, batch, futures, results, out_dir) -> None:
    """Stops the jobs on the workers and removes what they left unfinished."""
    client.cancel(futures)
    try:
        client.run(cancel_batch, batch)
        client.run(wait_idle, CANCEL_WAIT_S)
    except Exception:  # the cluster may already be going down
        pass
    for r in results.values():
        if r.status == "pending":
            shutil.rmtree(_parts_dir(out_dir, r.output), ignore_errors=True)
            if os.path.isdir(os.path.dirname(r.output)):
                _sweep_parts(r.output)
    _prune_parts(out_dir)


def _prune_parts(out_dir: str) -> None:
    """Removes the empty folders of the segment area."""
    root = os.path.join(out_dir, PARTS_DIR)
    for folder, _, _ in sorted(os.walk(root), key=lambda e: -len(e[0])):
        try:
            os.rmdir(folder)
        except OSError:
            pass  # not empty


# ---- command line -----------------------------------------------------------------

def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python3 -m zorvane.batch",
                                description="Clean many images and videos on a Dask cluster.")
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="files or folders")
    p.add_argument("-o", "--output-dir", required=True, metavar="DIR")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler")
    where.add_argument("--workers", type=int, default=DEFAULT_WORKERS, metavar="N",
                       help=f"local cluster of N worker processes (default {DEFAULT_WORKERS})")
    p.add_argument("--segment", type=float, default=DEFAULT_SEGMENT_S, metavar="SECONDS",
                   help=f"segment length of long videos (default {DEFAULT_SEGMENT_S:g}; 0 = whole files)")
    p.add_argument("--band", type=int, nargs=2, metavar=("START", "END"),
                   help="videos: remove text only between START and END percent of the height")
    p.add_argument("--models", metavar="DIR", help="model folder, as the workers see it")
    p.add_argument("--threshold", type=float)
    p.add_argument("--radius", type=int)
    p.add_argument("--retries", type=int, default=DEFAULT_RETRIES, metavar="N",
                   help="local cluster: how often a task may lose its worker (default %(default)s)")
    p.add_argument("--force", action="store_true", help="redo outputs that are already complete")
    p.add_argument("-q", "--quiet", action="store_true")
    p.add_argument("--json", action="store_true", help="one JSON result per input on stdout")
    return p


def _local_client(workers: int, retries: int):
    import dask
    from distributed import Client, LocalCluster
    dask.config.set({"distributed.scheduler.allowed-failures": retries})
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    return Client(cluster), cluster


def main(argv: Optional[Sequence[str]] = None) -> int:
    opts = _parser().parse_args(argv)
    if opts.band and not 0 <= opts.band[0] < opts.band[1] <= 100:
        print("zorvane.batch: --band needs 0 <= START < END <= 100", file=sys.stderr)
        return EXIT_USAGE
    if opts.workers < 1 or opts.segment < 0:
        print("zorvane.batch: --workers must be >= 1 and --segment >= 0", file=sys.stderr)
        return EXIT_USAGE
    try:
        collect(opts.inputs, os.path.abspath(opts.output_dir))
    except ValueError as e:
        print(f"zorvane.batch: {e}", file=sys.stderr)
        return EXIT_USAGE
    cluster = None
    try:
        if opts.scheduler:
            from distributed import Client
            client = Client(opts.scheduler)
        else:
            client, cluster = _local_client(opts.workers, opts.retries)
        with client:
            results = clean_many(client, opts.inputs, opts.output_dir, segment_s=opts.segment,
                                 band=tuple(opts.band) if opts.band else None, models=opts.models,
                                 threshold=opts.threshold, radius=opts.radius, force=opts.force,
                                 quiet=opts.quiet)
    except KeyboardInterrupt:
        print("zorvane.batch: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    finally:
        if cluster is not None:
            cluster.close()
    failed = [r for r in results if r.status == "failed"]
    for r in results:
        if opts.json:
            print(json.dumps(r.__dict__))
        if r.status == "failed":
            print(f"zorvane.batch: error: {r.input}: {r.message}", file=sys.stderr)
    if not opts.quiet:
        done = sum(r.status == "done" for r in results)
        skipped = sum(r.status == "skipped" for r in results)
        print(f"zorvane.batch: {done} done, {skipped} skipped, {len(failed)} failed", file=sys.stderr)
    return EXIT_FAILED if failed else EXIT_OK


if __name__ == "__main__":
    # Through the imported module, so the tasks pickle by reference to it
    # (with its per-process engine) rather than by value from __main__.
    from zorvane.batch import main as _main
    sys.exit(_main())
