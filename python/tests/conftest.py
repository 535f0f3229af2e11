"""Shared fixtures: one open Engine for the session (the library keeps one
engine per process) and small subtitled pictures and clips made with
tests/make_fixtures.py."""
import os
import subprocess
import sys

import numpy as np
import pytest

import zorvane

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_FIXTURES = os.path.join(CHECKOUT, "tests", "make_fixtures.py")
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with scikit-image for the photos

IMAGE_SIZE = (640, 360)
CLIP_SIZE = (320, 180)


def make_fixture(kind, out, *args):
    subprocess.run([SYSTEM_PYTHON, MAKE_FIXTURES, kind, str(out), *map(str, args)], check=True)
    return str(out)


@pytest.fixture(scope="session")
def engine():
    with zorvane.Engine() as eng:
        yield eng


@pytest.fixture(scope="session")
def fixtures(tmp_path_factory):
    return tmp_path_factory.mktemp("fixtures")


@pytest.fixture(scope="session")
def subtitled(fixtures):
    """(subtitled image path, clean image path) at IMAGE_SIZE."""
    w, h = IMAGE_SIZE
    img, clean = fixtures / "sub.png", fixtures / "clean.png"
    make_fixture("image", img, "--clean", clean, "--size", f"{w}x{h}")
    return str(img), str(clean)


@pytest.fixture(scope="session")
def subtitled_rgb(subtitled):
    """(subtitled, clean) as RGB arrays."""
    return tuple(zorvane.read_image(p) for p in subtitled)


@pytest.fixture(scope="session")
def clip(fixtures):
    """A 2 s, 10 fps subtitled clip with audio at CLIP_SIZE."""
    w, h = CLIP_SIZE
    return make_fixture("clip", fixtures / "clip.mp4", "--size", f"{w}x{h}",
                        "--seconds", 2, "--fps", 10, "--audio")


@pytest.fixture(scope="session")
def drain_clip(fixtures):
    """A 2 s clip at IMAGE_SIZE: read whole within the temporal window's
    first frames, and large enough that cleaning what the window holds at
    the end lasts many progress polls."""
    w, h = IMAGE_SIZE
    return make_fixture("clip", fixtures / "drain.mp4", "--size", f"{w}x{h}",
                        "--seconds", 2, "--fps", 10)


@pytest.fixture(scope="session")
def long_clip(fixtures):
    """A 6 s clip: long enough that a cancel at the first progress report
    lands while the job still reads frames."""
    w, h = CLIP_SIZE
    return make_fixture("clip", fixtures / "long.mp4", "--size", f"{w}x{h}",
                        "--seconds", 6, "--fps", 10)


def text_rows(boxes, height, margin=8):
    """The rows covering every box, widened by a margin: where cleaning may act."""
    y0 = max(0, min(b.y for b in boxes) - margin)
    y1 = min(height, max(b.y + b.h for b in boxes) + margin)
    return y0, y1


def box_error(a, clean, boxes, margin=4):
    """Mean absolute difference from the clean picture over the text boxes."""
    diffs = [np.abs(a[max(0, b.y - margin):b.y + b.h + margin, max(0, b.x - margin):b.x + b.w + margin]
                    .astype(np.int16) - clean[max(0, b.y - margin):b.y + b.h + margin,
                                              max(0, b.x - margin):b.x + b.w + margin]).ravel()
             for b in boxes]
    return float(np.concatenate(diffs).mean())


def leftovers(folder, name):
    """Files in folder whose name starts with that of an output (partial outputs)."""
    return sorted(f for f in os.listdir(folder) if name in f)


def run_python(code, env=None, cwd=None, python=sys.executable):
    return subprocess.run([python, "-c", code], capture_output=True, text=True, env=env, cwd=cwd)
