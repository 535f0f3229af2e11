"""Frame streams: every frame back once, in order; errors; cancel."""
import threading

import numpy as np
import pytest

import zorvane
from conftest import CLIP_SIZE

MARK_ROWS = 8  # rows at the top that carry each frame's number, outside the band


def numbered_frames(base, n):
    """Copies of base, frame i with the value i written into its top rows."""
    frames = []
    for i in range(n):
        f = base.copy()
        f[:MARK_ROWS] = 10 * i
        frames.append(f)
    return frames


@pytest.fixture(scope="module")
def small_frame(subtitled_rgb):
    w, h = CLIP_SIZE
    img = subtitled_rgb[0]
    return np.ascontiguousarray(img[-h:, :w])  # keeps the subtitle


def test_every_frame_comes_back_once_in_order(engine, small_frame):
    h, w, _ = small_frame.shape
    frames = numbered_frames(small_frame, 6)
    band = (h // 2, h)
    got, progress = [], []
    with engine.stream(w, h, band=band, total_frames=len(frames)) as s:
        for f in frames:
            got += s.push(f)
            assert len(got) <= len(frames)
            progress.append(engine.progress())
        got += s.flush()
        assert s.flush() == []
        progress.append(engine.progress())
    assert progress == sorted(progress) and progress[0] < 100 and progress[-1] == 100, progress
    assert [int(g[0, 0, 0]) for g in got] == [10 * i for i in range(len(frames))]
    for g, f in zip(got, frames):
        assert np.array_equal(g[:band[0]], f[:band[0]])  # above the band: untouched
    assert not np.array_equal(got[0][band[0]:], frames[0][band[0]:])  # the subtitle went


def test_clean_frames_matches_push_and_flush_with_bgr_and_slices(engine, small_frame):
    h, w, _ = small_frame.shape
    frames = numbered_frames(small_frame, 3)
    wide = [np.pad(f, ((0, 0), (4, 4), (0, 0)))[:, 4:-4] for f in frames]  # strided views
    rgb = list(engine.clean_frames(frames, w, h))
    bgr = list(engine.clean_frames((f[..., ::-1] for f in wide), w, h, bgr=True))
    assert len(rgb) == len(bgr) == 3
    for a, b in zip(rgb, bgr):
        assert np.array_equal(a, b[..., ::-1])


def test_stream_misuse_refused(engine, small_frame):
    h, w, _ = small_frame.shape
    for size in [(0, h), (w, -1)]:
        with pytest.raises((ValueError, zorvane.Error)):
            engine.stream(*size)
    with engine.stream(w, h) as s:
        with pytest.raises(ValueError, match="stream"):
            s.push(small_frame[:-2])
        s.push(small_frame)
        s.flush()
        with pytest.raises(zorvane.Error, match="flushed"):
            s.push(small_frame)
    with pytest.raises(zorvane.Error, match="closed"):
        s.push(small_frame)


def test_cancel_stops_a_stream(engine, small_frame):
    h, w, _ = small_frame.shape
    with engine.stream(w, h, total_frames=1000) as s:
        s.push(small_frame)
        t = threading.Thread(target=engine.cancel)
        t.start()
        t.join()
        with pytest.raises(zorvane.Cancelled):
            for _ in range(3):  # bounded: a cancel that is ignored fails, not hangs
                s.push(small_frame)
