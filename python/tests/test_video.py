"""Video files: progress, cancellation (another thread, Ctrl-C), errors."""
import os
import threading

import pytest

import zorvane
from conftest import leftovers


def test_clean_video_reports_rising_progress(engine, long_clip, tmp_path):
    seen = []
    dst = tmp_path / "out.mp4"
    engine.clean_video(long_clip, str(dst), band=(70, 100), progress=seen.append)
    assert dst.stat().st_size > 0
    assert seen == sorted(seen) and len(set(seen)) == len(seen)
    assert seen[-1] == 100 and len(seen) >= 3, seen
    assert leftovers(tmp_path, "out.mp4") == ["out.mp4"]


def test_cancel_from_another_thread_leaves_no_output(engine, long_clip, tmp_path):
    dst = tmp_path / "out.mp4"
    started = threading.Event()

    def on_progress(pct):
        if pct > 0:
            started.set()

    def canceller():
        started.wait(60)
        engine.cancel()

    t = threading.Thread(target=canceller)
    t.start()
    with pytest.raises(zorvane.Cancelled):
        engine.clean_video(long_clip, str(dst), progress=on_progress)
    t.join()
    assert started.is_set()
    assert os.listdir(tmp_path) == []


def test_ctrl_c_cancels_the_job_and_leaves_no_output(engine, clip, long_clip, tmp_path):
    # A SIGINT raises KeyboardInterrupt on the main thread, which is where the
    # progress callback runs: raising it there takes the same path.
    def interrupt(pct):
        if pct > 0:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        engine.clean_video(long_clip, str(tmp_path / "out.mp4"), progress=interrupt)
    assert os.listdir(tmp_path) == []
    assert engine.progress() < 100  # stopped, not run to the end
    # the engine serves the next job normally
    engine.clean_video(clip, str(tmp_path / "again.mp4"))
    assert os.listdir(tmp_path) == ["again.mp4"]


def test_damaged_video_raises_the_library_message(engine, clip, tmp_path):
    broken = tmp_path / "broken.mp4"
    with open(clip, "rb") as f:
        broken.write_bytes(f.read()[:2000])
    with pytest.raises(zorvane.Error) as info:
        engine.clean_video(str(broken), str(tmp_path / "out.mp4"))
    assert info.value.message not in ("", "no error", "unknown error")
    assert sorted(os.listdir(tmp_path)) == ["broken.mp4"]
    with pytest.raises(zorvane.Error):
        engine.clean_video(clip, str(tmp_path / "out.mp4"), band=(50, 20))


def test_cancel_after_the_last_frame_was_read(engine, drain_clip, tmp_path, monkeypatch):
    # The 2 s clip is read whole before the first cleaned frame is written:
    # the temporal window hands its frames on at the end, so the first
    # progress report comes while the job drains. Writing those frames takes
    # a few tens of milliseconds; polled this often, the cancel lands within it.
    monkeypatch.setattr(zorvane._engine, "PROGRESS_POLL_S", 0.002)

    def cancel_at_first_report(pct):
        if pct > 0:
            engine.cancel()

    engine.set_option("pipeline", 0)
    engine.set_option("detect_every", 1)
    try:
        with pytest.raises(zorvane.Cancelled):
            engine.clean_video(drain_clip, str(tmp_path / "out.mp4"), progress=cancel_at_first_report)
    finally:  # the library's defaults
        engine.set_option("pipeline", 1)
        engine.set_option("detect_every", 8)
    assert os.listdir(tmp_path) == []


def test_options_the_library_refuses_raise_its_message(engine):
    for name, value in [("detect_every", 0), ("pipeline", 2), ("no_such_option", 1)]:
        with pytest.raises(zorvane.Error) as e:
            engine.set_option(name, value)
        assert name in str(e.value)
