"""The batch driver on a local Dask cluster of two worker processes."""
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")

import zorvane  # noqa: E402
from zorvane import batch  # noqa: E402
from conftest import CLIP_SIZE, make_fixture, run_python  # noqa: E402

FPS = 10
MARK_ROWS = 16      # top rows whose grey level numbers the frame
MARK_STEP = 6       # grey levels between consecutive frames (up to 42 frames)
KEY_EVERY = 10      # frames between key frames


@pytest.fixture(scope="module")
def client():
    dask.config.set({"distributed.scheduler.allowed-failures": 3})
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


def probe(path, entries, stream="v:0"):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream, "-count_packets",
                        "-show_entries", entries, "-of", "json", path],
                       capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def frames_of(path):
    return int(probe(path, "stream=nb_read_packets")["streams"][0]["nb_read_packets"])


def numbered_clip(path, subtitled_rgb, n):
    """n frames of the subtitled picture with the frame number as a grey
    level in the top rows, a key frame every KEY_EVERY frames, and a tone."""
    w, h = CLIP_SIZE
    base = np.ascontiguousarray(subtitled_rgb[0][-h:, :w])
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
           "-s", f"{w}x{h}", "-r", str(FPS), "-i", "-",
           "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=44100:duration={n / FPS}",
           "-c:v", "libx264", "-preset", "veryfast", "-crf", "12", "-pix_fmt", "yuv420p",
           "-x264-params", f"keyint={KEY_EVERY}:min-keyint={KEY_EVERY}:scenecut=0",
           "-c:a", "aac", "-shortest", str(path)]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE)
    for i in range(n):
        f = base.copy()
        f[:MARK_ROWS] = MARK_STEP * i
        p.stdin.write(f.tobytes())
    p.stdin.close()
    assert p.wait() == 0
    return str(path)


def marks(path):
    """The frame numbers read back from a video's top rows."""
    import cv2
    cap = cv2.VideoCapture(path)
    out = []
    while True:
        ok, frame = cap.read()
        if not ok:
            return out
        out.append(int(round(frame[2:MARK_ROWS - 2].mean() / MARK_STEP)))


@pytest.mark.parametrize("keys, seconds, expect", [
    ([0, 1, 2, 3, 4, 5], 2, [(0, 2), (2, 4), (4, -1)]),
    ([0, 0.5, 2.5, 2.7, 6], 2, [(0, 2.5), (2.5, 6), (6, -1)]),
    ([3, 0, 1], 10, [(0, -1)]),
    ([], 5, [(0, -1)]),
])
def test_segments_start_at_key_frames_and_cover_the_input(keys, seconds, expect):
    assert batch.split_at_keyframes(keys, seconds) == expect


def test_inputs_that_would_collide_or_be_overwritten_are_refused(tmp_path, subtitled, clip):
    a, b = tmp_path / "a", tmp_path / "b"
    for d in (a, b):
        d.mkdir()
        shutil.copy(clip, d / "talk.mov")
    shutil.copy(subtitled[0], a / "photo.gif")         # an image the library cannot write as GIF
    pairs = dict(batch.collect([str(a)], str(tmp_path / "out")))
    assert sorted(os.path.basename(v) for v in pairs.values()) == ["photo.png", "talk.mp4"]
    with pytest.raises(ValueError, match="both"):
        batch.collect([str(a / "talk.mov"), str(b / "talk.mov")], str(tmp_path / "out"))
    shutil.copy(clip, a / "talk.mp4")
    with pytest.raises(ValueError, match="is one of the inputs"):      # talk.mov -> a/talk.mp4
        batch.collect([str(a / "talk.mov"), str(a / "talk.mp4")], str(a))
    with pytest.raises(ValueError, match="no such"):
        batch.collect([str(tmp_path / "missing")], str(tmp_path / "out"))


@pytest.fixture
def inputs(tmp_path, subtitled, clip):
    folder = tmp_path / "in"
    (folder / "sub").mkdir(parents=True)
    shutil.copy(subtitled[0], folder / "a.png")
    shutil.copy(subtitled[1], folder / "sub" / "b.png")
    shutil.copy(clip, folder / "clip.mp4")
    (folder / "junk.mp4").write_bytes(os.urandom(5000))
    with open(clip, "rb") as f:
        (folder / "sub" / "cut.mp4").write_bytes(f.read()[:3000])
    return folder


def test_batch_completes_the_good_files_reports_the_bad_and_skips_on_rerun(client, inputs, tmp_path, clip):
    out = tmp_path / "out"
    log = io.StringIO()
    results = batch.clean_many(client, [str(inputs)], str(out),
                               progress=batch.Progress(5, stream=log))
    status = {os.path.relpath(r.input, inputs): r.status for r in results}
    assert status == {"a.png": "done", "clip.mp4": "done", "junk.mp4": "failed",
                      "sub/b.png": "done", "sub/cut.mp4": "failed"}
    assert all(r.message for r in results if r.status == "failed")
    assert "files 5/5" in log.getvalue().splitlines()[-1]
    names = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
    assert names == ["a.png", "clip.mp4", "sub/b.png"]  # nothing partial, nothing for the bad ones
    assert zorvane.read_image(out / "a.png").shape == zorvane.read_image(inputs / "a.png").shape
    assert frames_of(str(out / "clip.mp4")) == frames_of(clip)

    stamps = {n: os.stat(out / n).st_mtime_ns for n in names}
    again = batch.clean_many(client, [str(inputs)], str(out), quiet=True)
    assert [r.status for r in again] == [
        {"done": "skipped", "failed": "failed"}[r.status] for r in results]
    assert stamps == {n: os.stat(out / n).st_mtime_ns for n in names}
    forced = batch.clean_many(client, [str(inputs / "a.png")], str(out), force=True, quiet=True)
    assert forced[0].status == "done" and os.stat(out / "a.png").st_mtime_ns > stamps["a.png"]


def test_worker_killed_mid_task_is_retried(client, clip, tmp_path):
    out = tmp_path / "out"
    done = {}
    t = threading.Thread(target=lambda: done.update(r=batch.clean_many(client, [clip], str(out), quiet=True)))
    t.start()
    victim = None
    deadline = time.monotonic() + 120
    while victim is None and time.monotonic() < deadline:
        for addr, keys in client.processing().items():
            if any("video_task" in str(k) for k in keys):
                victim = addr
        time.sleep(0.2)
    assert victim, "the video task never started"
    time.sleep(1.0)  # well inside the job
    pid = client.run(os.getpid, workers=[victim])[victim]
    os.kill(pid, signal.SIGKILL)
    t.join(300)
    assert not t.is_alive()
    r = done["r"][0]
    assert r.status == "done", r.message
    assert frames_of(str(out / "clip.mp4")) == frames_of(clip)
    assert os.listdir(out) == ["clip.mp4"]


def test_segments_join_into_every_frame_once_with_the_audio(client, subtitled_rgb, tmp_path):
    n = 3 * KEY_EVERY + 5                          # three key-frame boundaries, a short tail
    src = numbered_clip(tmp_path / "numbered.mp4", subtitled_rgb, n)
    out = tmp_path / "out"
    results = batch.clean_many(client, [src], str(out), segment_s=KEY_EVERY / FPS,
                               band=(50, 100), quiet=True)
    assert results[0].status == "done", results[0].message
    assert results[0].segments == 4
    dst = str(out / "numbered.mp4")
    assert marks(dst) == list(range(n))            # no gap, no duplicate, in order
    fmt = "stream=duration,codec_type"
    v_in, v_out = (float(probe(p, fmt)["streams"][0]["duration"]) for p in (src, dst))
    a_in, a_out = (probe(p, fmt, "a:0")["streams"] for p in (src, dst))
    assert abs(v_in - v_out) <= 1 / FPS
    assert a_out and abs(float(a_in[0]["duration"]) - float(a_out[0]["duration"])) <= 1 / FPS
    assert os.listdir(out) == ["numbered.mp4"]     # the segments are gone


def test_command_line_exit_status(subtitled, tmp_path):
    junk = tmp_path / "junk.mkv"
    junk.write_bytes(b"\0" * 100)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    cmd = [sys.executable, "-m", "zorvane.batch", "--workers", "1", "-q", "--json"]
    r = subprocess.run(cmd + [subtitled[0], str(junk), "-o", str(tmp_path / "out")],
                       capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=280)
    assert r.returncode == 1, r.stderr
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    assert [x["status"] for x in lines] == ["done", "failed"]
    assert "junk.mkv" in r.stderr
    r = subprocess.run(cmd + [str(tmp_path / "missing.png"), "-o", str(tmp_path / "out")],
                       capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 2 and "missing.png" in r.stderr


def test_ctrl_c_stops_the_batch_and_leaves_no_partial_output(clip, tmp_path):
    out = tmp_path / "out"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    # A harness that runs the tests in the background passes SIGINT on as
    # ignored, and a program keeps that (as under nohup): the batch is started
    # with it caught here, which exec turns into the default.
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        p = subprocess.Popen([sys.executable, "-m", "zorvane.batch", "--workers", "1", "-q", clip,
                              "-o", str(out)], env=env, cwd=str(tmp_path),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    finally:
        signal.signal(signal.SIGINT, before)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and p.poll() is None:
        if out.is_dir() and any(".part" in f for f in os.listdir(out)):
            break  # the job is writing
        time.sleep(0.1)
    assert p.poll() is None, p.stderr.read()
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=120)
    assert p.returncode == 130, err
    assert os.listdir(out) == []
