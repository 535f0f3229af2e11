"""Detection and cleaning of numpy images and image files."""
import os

import numpy as np
import pytest

import zorvane
from conftest import box_error, leftovers, run_python, text_rows

GOOD = np.zeros((4, 5, 3), np.uint8)


@pytest.mark.parametrize("bad, error, words", [
    (GOOD.astype(np.float32), TypeError, ["uint8", "float32", "astype"]),
    (GOOD.astype(np.uint16), TypeError, ["uint8", "uint16"]),
    (GOOD[..., 0], ValueError, ["H x W x 3", "(4, 5)", "three channels"]),
    (np.zeros((4, 5, 4), np.uint8), ValueError, ["H x W x 3", "alpha"]),
    (np.zeros((3, 4, 5), np.uint8), ValueError, ["channels-first", "transpose"]),
    (np.zeros((1, 4, 5, 3), np.uint8), ValueError, ["H x W x 3"]),
    (np.zeros((0, 5, 3), np.uint8), ValueError, ["empty"]),
    (GOOD.tolist(), TypeError, ["numpy array", "list"]),
])
@pytest.mark.parametrize("call", ["detect", "clean", "push"])
def test_wrong_arrays_refused_with_a_clear_message(engine, bad, error, words, call):
    with pytest.raises(error) as info:
        if call == "push":
            with engine.stream(5, 4) as s:
                s.push(bad)
        else:
            getattr(engine, call)(bad)
    for w in words:
        assert w in str(info.value)


def test_sizes_above_the_library_limits_raise_its_message(engine):
    too_wide = np.zeros((1, 70000, 3), np.uint8)
    for call in (lambda: engine.detect(too_wide), lambda: engine.clean(too_wide),
                 lambda: engine.stream(70000, 2)):
        with pytest.raises(zorvane.Error, match="limit"):
            call()


@pytest.mark.parametrize("band", [(0, 0), (5, 5), (-1, 10), (10, 361), "bottom", (1, 2, 3)])
def test_bad_band_refused(engine, subtitled_rgb, band):
    with pytest.raises((ValueError, TypeError), match="band"):
        engine.clean(subtitled_rgb[0], band=band)


def test_detect_finds_the_subtitle_in_a_file_and_the_same_in_its_array(engine, subtitled, subtitled_rgb):
    from_file = engine.detect(subtitled[0])
    assert from_file and all(isinstance(b, zorvane.Box) for b in from_file)
    h = subtitled_rgb[0].shape[0]
    assert all(b.y > h * 0.7 and 0 < b.conf <= 1 for b in from_file)  # the subtitle, at the bottom
    assert engine.detect(subtitled_rgb[0]) == from_file
    assert engine.detect(subtitled_rgb[1]) == []  # the clean picture


def test_subtitled_array_cleaned_in_the_band_and_unchanged_elsewhere(engine, subtitled_rgb):
    img, clean = subtitled_rgb
    h = img.shape[0]
    boxes = engine.detect(img)
    rows = text_rows(boxes, h)
    band = (rows[0] - 20, h)
    before = img.copy()
    out = engine.clean(img, band=band)
    assert np.array_equal(img, before), "the input was changed"
    assert out.shape == img.shape and out.dtype == np.uint8
    assert np.array_equal(out[:band[0]], img[:band[0]])
    assert not np.array_equal(out[band[0]:], img[band[0]:])
    assert box_error(out, clean, boxes) < 0.7 * box_error(img, clean, boxes)  # towards the clean photo


def test_text_outside_the_band_is_kept(engine, subtitled_rgb):
    img = subtitled_rgb[0]
    assert np.array_equal(engine.clean(img, band=(0, 100)), img)


def test_slices_and_strided_views_clean_like_their_copies(engine, subtitled_rgb):
    img = subtitled_rgb[0]
    h, w, _ = img.shape
    views = [img[h // 3:, 40:w - 60],          # packed rows inside a wider frame: read in place
             img[::2, ::2],                     # stepped: copied
             np.asfortranarray(img)]            # column-major: copied
    for view in views:
        assert not view.flags.c_contiguous
        expect = engine.clean(np.ascontiguousarray(view))
        assert np.array_equal(engine.clean(view), expect)
        assert engine.detect(view) == engine.detect(np.ascontiguousarray(view))


def test_bgr_input_gives_bgr_output(engine, subtitled_rgb):
    rgb = subtitled_rgb[0]
    bgr = np.ascontiguousarray(rgb[..., ::-1])
    assert engine.detect(bgr, bgr=True) == engine.detect(rgb)
    assert np.array_equal(engine.clean(bgr, bgr=True), engine.clean(rgb)[..., ::-1])


def test_clean_into_out_arrays(engine, subtitled_rgb):
    img = subtitled_rgb[0]
    expect = engine.clean(img)
    in_place = img.copy()
    assert engine.clean(in_place, out=in_place) is in_place
    assert np.array_equal(in_place, expect)
    wide = np.zeros((img.shape[0], img.shape[1] + 10, 3), np.uint8)
    view = wide[:, 5:-5]                       # a window of a bigger buffer, written in place
    engine.clean(img, out=view)
    assert np.array_equal(view, expect) and not wide[:, :5].any() and not wide[:, -5:].any()
    with pytest.raises(ValueError, match="shape"):
        engine.clean(img, out=np.zeros((2, 2, 3), np.uint8))
    frozen = np.zeros_like(img)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        engine.clean(img, out=frozen)


def test_clean_files(engine, subtitled, subtitled_rgb, tmp_path):
    out = tmp_path / "out.png"
    assert engine.clean(subtitled[0], out=str(out)) is None
    assert np.array_equal(zorvane.read_image(out), engine.clean(subtitled_rgb[0]))
    from_path = engine.clean(subtitled[0])                # a file into an array
    assert np.array_equal(from_path, engine.clean(subtitled_rgb[0]))
    banded = tmp_path / "banded.png"                       # an array with a band into a file
    engine.clean(subtitled_rgb[0], band=(0, 100), out=banded)
    assert np.array_equal(zorvane.read_image(banded), subtitled_rgb[0])
    assert sorted(os.listdir(tmp_path)) == ["banded.png", "out.png"]


def test_file_errors_carry_the_library_message(engine, tmp_path):
    junk = tmp_path / "junk.png"
    junk.write_bytes(b"not a picture")
    for call in (lambda: engine.detect(str(junk)), lambda: engine.clean(str(junk), out=str(tmp_path / "out.png"))):
        with pytest.raises(zorvane.Error) as info:
            call()
        assert str(junk) in info.value.message and info.value.message == str(info.value)
    assert leftovers(tmp_path, "out.png") == []


def test_options(engine):
    try:
        engine.threshold = 0.5
        engine.radius = 9
        assert (engine.threshold, engine.radius) == (0.5, 9)
        for name, value in [("threshold", 1.5), ("threshold", 0), ("radius", 129), ("radius", -1)]:
            with pytest.raises(zorvane.Error):
                setattr(engine, name, value)
        with pytest.raises(ValueError):
            engine.radius = 2.5
        assert (engine.threshold, engine.radius) == (0.5, 9)  # refused values change nothing
    finally:
        engine.threshold, engine.radius = 0.3, 2


def test_one_engine_at_a_time(engine):
    with pytest.raises(zorvane.Error, match="another"):
        zorvane.Engine()


GUARDED = r'''
import ctypes, mmap, numpy as np, zorvane
PAGE = mmap.PAGESIZE
H, W, X0 = 48, 80, 16                       # a window of columns X0.. of an H x W frame
size = H * W * 3
pages = (size + PAGE - 1) // PAGE
mm = mmap.mmap(-1, (pages + 1) * PAGE)
base = ctypes.addressof(ctypes.c_char.from_buffer(mm))
libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
assert libc.mprotect(base + pages * PAGE, PAGE, 0) == 0   # PROT_NONE after the frame
frame = np.frombuffer(mm, np.uint8, size, pages * PAGE - size).reshape(H, W, 3)
frame[:] = np.random.default_rng(1).integers(0, 256, frame.shape, dtype=np.uint8)
view = frame[:, X0:]                         # its last pixel is the last byte before the guard
with zorvane.Engine() as eng:
    eng.detect(view)
    eng.clean(view, out=view)
    eng.clean(view, band=(H - 8, H))
    with eng.stream(W - X0, H) as s:
        s.push(view)
        s.flush()
print("ok")
'''


def test_buffers_ending_at_a_guard_page_are_not_overrun():
    # A read or write past the window's last pixel faults: run it in its own process.
    r = run_python(GUARDED)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
