"""The Engine: networks loaded once, then detection, cleaning and streams."""
from __future__ import annotations

import json
import os
import tempfile
import threading
import weakref
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, List, Optional, Tuple, Union

import numpy as np

from . import _arrays
from ._lib import lib

PathLike = Union[str, "os.PathLike[str]"]
Image = Union[np.ndarray, PathLike]
Band = Optional[Tuple[int, int]]

DEFAULT_THRESHOLD = 0.3
DEFAULT_RADIUS = 2
CANCELLED = -2
PROGRESS_POLL_S = 0.1
JOIN_POLL_S = 0.05


class Error(RuntimeError):
    """A failure reported by the library; str(e) (and e.message) is its message."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class Cancelled(Error):
    """A job stopped by Engine.cancel()."""


@dataclass(frozen=True)
class Box:
    """A text box in pixels of the image, with the detector's confidence and,
    when the model folder has the recognition network, the text read in it."""
    x: int
    y: int
    w: int
    h: int
    conf: float
    text: Optional[str] = None


# The library serves one job at a time and refuses a second as "busy": calls
# from several Python threads take turns instead (an open stream still makes
# other jobs busy between its calls).
_call_lock = threading.RLock()
_open_engine: Optional["Engine"] = None


def _fspath(p: PathLike) -> bytes:
    return os.fsencode(os.fspath(p))


def _is_path(x) -> bool:
    return isinstance(x, (str, bytes, os.PathLike))


def _call(fn, *args, fail=lambda r: r != 0):
    """Calls a library function; raises Error (Cancelled for -2) with its message."""
    with _call_lock:
        r = fn(*args)
        if fail(r):
            msg = lib().error_text()
            raise (Cancelled if r == CANCELLED else Error)(msg)
        return r


def _boxes(text: bytes) -> List[Box]:
    return [Box(int(b["x"]), int(b["y"]), int(b["w"]), int(b["h"]), float(b["conf"]), b.get("text"))
            for b in json.loads(text.decode("utf-8"))]


def _umask() -> int:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return 0o022


def _part_name(dst: str) -> str:
    """A fresh name beside dst, so the output appears whole or not at all.
    It gets the mode a newly created dst would have (not mkstemp's 0600)."""
    folder, base = os.path.split(os.path.abspath(dst))
    fd, tmp = tempfile.mkstemp(prefix=f".{base}.", suffix=".part" + os.path.splitext(base)[1], dir=folder)
    try:
        os.fchmod(fd, 0o666 & ~_umask())
    finally:
        os.close(fd)
    return tmp


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _cv2():
    try:
        import cv2  # noqa: PLC0415 - optional, only for image files as arrays
    except ImportError:
        raise Error("reading or writing image files as arrays needs OpenCV (python3-opencv)") from None
    return cv2


def read_image(path: PathLike) -> np.ndarray:
    """An image file as an H x W x 3 RGB uint8 array (decoded with OpenCV)."""
    cv2 = _cv2()
    img = cv2.imread(os.fspath(path), cv2.IMREAD_COLOR)
    if img is None:
        raise Error(f"cannot read image {os.fspath(path)}")
    return _arrays.swap_rb(img)


def write_image(path: PathLike, rgb: np.ndarray) -> None:
    """Writes an RGB array to an image file, format by extension (OpenCV)."""
    cv2 = _cv2()
    if not cv2.imwrite(os.fspath(path), _arrays.swap_rb(rgb)):
        raise Error(f"cannot write image {os.fspath(path)}")


class Engine:
    """The two networks, loaded once; every job runs through an Engine.

        with zorvane.Engine() as eng:
            boxes = eng.detect("frame.png")
            clean = eng.clean(frame_rgb, band=(600, 720))

    `models` is the folder with the detection and the fill network; None
    takes the default folder (the checkout's models/ for a build tree's
    library, <prefix>/share/zorvane/models for an installed one). The library
    keeps one engine per process, so only one Engine may be open at a time.
    Jobs run one at a time; progress() and cancel() may be called from any
    thread while a video job or a stream runs.
    """

    def __init__(self, models: Optional[PathLike] = None) -> None:
        global _open_engine
        self._lib = lib()
        self.models = os.fspath(models) if models is not None else self._lib.default_models()
        with _call_lock:
            if _open_engine is not None:
                raise Error("another zorvane.Engine is open; close it first (the library keeps one per process)")
            _call(self._lib.init, _fspath(self.models))
            _open_engine = self
        self._threshold = DEFAULT_THRESHOLD
        self._radius = DEFAULT_RADIUS
        self._streams: "weakref.WeakSet[Stream]" = weakref.WeakSet()
        self._closed = False

    # ---- lifecycle -------------------------------------------------------------

    def close(self) -> None:
        """Releases the networks. Further calls raise Error."""
        global _open_engine
        with _call_lock:
            if self._closed:
                return
            self._closed = True
            for s in list(self._streams):  # a stream must not outlive the networks
                s.close()
            if _open_engine is self:
                self._lib.cleanup()
                _open_engine = None

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_closed", True) is False:
            self.close()

    def _check_open(self) -> None:
        if self._closed:
            raise Error("the engine is closed")

    # ---- options ---------------------------------------------------------------

    @property
    def threshold(self) -> float:
        """Text probability above which a pixel counts as text, in (0, 1)."""
        return self._threshold

    @threshold.setter
    def threshold(self, value: float) -> None:
        self._check_open()
        value = float(value)
        _call(self._lib.set_option, b"threshold", repr(value).encode())
        self._threshold = value

    @property
    def radius(self) -> int:
        """Pixels the mask grows around the text, 0..128."""
        return self._radius

    @radius.setter
    def radius(self, value: int) -> None:
        self._check_open()
        if isinstance(value, bool) or int(value) != value:
            raise ValueError(f"radius must be a whole number of pixels, got {value!r}")
        _call(self._lib.set_option, b"inpaint_radius", str(int(value)).encode())
        self._radius = int(value)

    def set_option(self, name: str, value) -> None:
        """Sets any of the library's options by name, as the C call does: for
        example "temporal", "detect_every", "pipeline", "crf", "preset";
        raises Error with the library's message when it refuses the value.
        threshold and radius have properties of their own."""
        self._check_open()
        _call(self._lib.set_option, str(name).encode(), str(value).encode())

    # ---- progress and cancellation ------------------------------------------------

    def progress(self) -> int:
        """Percent done (0..100) of the running or the last video job."""
        return int(self._lib.progress())

    def cancel(self) -> None:
        """Asks the running video job or stream to stop (it raises Cancelled).
        A cancel made while nothing runs is forgotten."""
        self._lib.cancel()

    # ---- detection -----------------------------------------------------------------

    def detect(self, image: Image, bgr: bool = False) -> List[Box]:
        """Text boxes of an image file or an H x W x 3 uint8 array (RGB; BGR,
        as OpenCV delivers, with bgr=True)."""
        self._check_open()
        if _is_path(image):
            text = _call(self._lib.detect, _fspath(image), fail=lambda r: r is None)
            return _boxes(text)
        rgb, stride = _arrays.rows_view(_arrays.to_rgb(_arrays.check_image(image), bgr))
        h, w, _ = rgb.shape
        text = _call(self._lib.detect_rgb, rgb.ctypes.data, w, h, stride, fail=lambda r: r is None)
        return _boxes(text)

    # ---- cleaning ------------------------------------------------------------------

    def clean(self, image: Image, band: Band = None, bgr: bool = False,
              out: Union[None, np.ndarray, PathLike] = None) -> Optional[np.ndarray]:
        """Paints the text out of an image.

        image: a file path or an H x W x 3 uint8 array (RGB, or BGR with bgr=True;
               any strides: a crop of a bigger frame is read in place).
        band:  rows (y0, y1) in pixels, 0 <= y0 < y1 <= H: only text there is
               removed, every other row comes back unchanged. None = everywhere.
        out:   None returns a new array; an array (may be `image` itself) is
               written and returned; a path writes an image file, format by
               its extension (.png, .bmp, .tga, else JPEG) and returns None.
        The array comes back in the input's channel order.
        """
        self._check_open()
        if _is_path(out) and _is_path(image) and band is None:
            self._file_job(self._lib.process_image, image, out)
            return None
        src = read_image(image) if _is_path(image) else _arrays.check_image(image)
        if _is_path(image):
            bgr = False  # decoded as RGB
        result = self._clean_array(src, band, bgr, None if _is_path(out) else out)
        if _is_path(out):
            tmp = _part_name(os.fspath(out))
            try:
                write_image(tmp, _arrays.swap_rb(result) if bgr else result)
                os.replace(tmp, os.fspath(out))
            finally:
                _remove(tmp)
            return None
        return result

    def _clean_array(self, image: np.ndarray, band: Band, bgr: bool,
                     out: Optional[np.ndarray]) -> np.ndarray:
        h, w, _ = image.shape
        y0, y1 = _arrays.check_band(band, h)
        if out is not None:
            _arrays.check_image(out, "out")
            if out.shape != image.shape:
                raise ValueError(f"out has shape {out.shape}, the image {image.shape}")
        src, s_stride = _arrays.rows_view(_arrays.to_rgb(image, bgr))
        direct = None if (out is None or bgr) else _arrays.writable_rows(out)
        dst, d_stride = direct if direct else (np.empty((h, w, 3), np.uint8), w * 3)
        _call(self._lib.clean_rgb, src.ctypes.data, s_stride, dst.ctypes.data, d_stride, w, h, y0, y1)
        if out is None:
            return _arrays.swap_rb(dst) if bgr else dst
        if not direct:
            if bgr:
                _arrays.swap_rb(dst, out)
            else:
                out[...] = dst
        return out

    def _file_job(self, fn, src: PathLike, dst: PathLike, *args) -> None:
        """Runs a file job into a temporary name beside dst, renamed when whole."""
        tmp = _part_name(os.fspath(dst))
        try:
            _call(fn, _fspath(src), os.fsencode(tmp), *args)
            os.replace(tmp, os.fspath(dst))
        finally:
            _remove(tmp)

    def clean_video(self, src: PathLike, dst: PathLike, band: Optional[Tuple[int, int]] = None,
                    progress: Optional[Callable[[int], None]] = None) -> None:
        """Cleans every frame of a video into an MP4 file (H.264, first audio
        stream copied).

        band:     (start, end) in percent of the frame height, 0 <= start < end
                  <= 100; only text in that band is removed. None = everywhere.
        progress: called on this thread with the percent done (0..100) each
                  time it rises.
        The output appears only when the job succeeded: on an error (Error),
        a cancel from another thread (Cancelled) or Ctrl-C (KeyboardInterrupt,
        which cancels the job) no file is left at dst.
        """
        self._check_open()
        lo, hi = (0, 100) if band is None else (int(band[0]), int(band[1]))
        tmp = _part_name(os.fspath(dst))
        try:
            self._run_with_progress(self._lib.process_video_region,
                                    (_fspath(src), os.fsencode(tmp), lo, hi), progress)
            os.replace(tmp, os.fspath(dst))
        finally:
            _remove(tmp)

    def clean_video_range(self, src: PathLike, dst: PathLike, start: float, end: float,
                          band: Optional[Tuple[int, int]] = None,
                          progress: Optional[Callable[[int], None]] = None) -> None:
        """Cleans the frames of src whose time stamps fall in [start, end)
        seconds into an MP4 file of their own; end < 0 = to the end. Start at
        a key frame (see keyframes()) and consecutive ranges hold every frame
        once, so their files join end to end without re-encoding. Frames
        around the range are read as context for the fill but not written.
        Otherwise as clean_video()."""
        self._check_open()
        lo, hi = (0, 100) if band is None else (int(band[0]), int(band[1]))
        tmp = _part_name(os.fspath(dst))
        try:
            self._run_with_progress(self._lib.process_video_range,
                                    (_fspath(src), os.fsencode(tmp), float(start), float(end), lo, hi),
                                    progress)
            os.replace(tmp, os.fspath(dst))
        finally:
            _remove(tmp)

    def keyframes(self, src: PathLike) -> List[float]:
        """Time stamps in seconds of the key frames of a video's first video stream."""
        self._check_open()
        text = _call(self._lib.video_keyframes, _fspath(src), fail=lambda r: r is None)
        return [float(t) for t in json.loads(text.decode("utf-8"))]

    def _run_with_progress(self, fn, args, progress) -> None:
        """Runs a job on a worker thread (the library releases the GIL) while
        this thread reports progress and stays responsive to Ctrl-C."""
        result = {}

        def work():
            with _call_lock:
                r = fn(*args)
                result["r"] = r
                if r != 0:
                    result["msg"] = self._lib.error_text()

        worker = threading.Thread(target=work, name="zorvane-job", daemon=True)
        shown = -1
        try:
            worker.start()
            while worker.is_alive():
                worker.join(PROGRESS_POLL_S)
                pct = self.progress()
                if progress is not None and pct > shown and worker.is_alive():
                    shown = pct
                    progress(pct)
        except BaseException:
            # Ctrl-C or the callback failed: stop the job before anything else.
            # The job may not have started reading the flag yet, so keep asking.
            while worker.is_alive():
                self._lib.cancel()
                worker.join(JOIN_POLL_S)
            raise
        r = result.get("r", -1)
        if r != 0:
            raise (Cancelled if r == CANCELLED else Error)(result.get("msg", "job failed"))
        if progress is not None and shown < 100:
            progress(100)

    # ---- frame streams ---------------------------------------------------------------

    def stream(self, width: int, height: int, band: Band = None, total_frames: int = 0,
               bgr: bool = False) -> "Stream":
        """A stream of video frames of one size, cleaned in order (see Stream).

        band: rows (y0, y1) in pixels, as for clean(). total_frames, when
        known, lets progress() report percent done.
        """
        self._check_open()
        s = Stream(self, width, height, band, total_frames, bgr)
        self._streams.add(s)
        return s

    def clean_frames(self, frames: Iterable[np.ndarray], width: int, height: int,
                     band: Band = None, bgr: bool = False) -> Iterator[np.ndarray]:
        """Cleans an iterable of frames, yielding one cleaned frame for each, in order."""
        with self.stream(width, height, band, bgr=bgr) as s:
            for frame in frames:
                yield from s.push(frame)
            yield from s.flush()


class Stream:
    """Video frames of one size, cleaned in order.

        with engine.stream(w, h) as s:
            for frame in frames:
                for out in s.push(frame):   # zero or more cleaned frames
                    write(out)
            for out in s.flush():           # the frames still held
                write(out)

    The library may hold a few frames (the fill looks at neighbouring frames),
    so push() returns the frames that became ready, oldest first, and flush()
    the rest; over the whole stream each pushed frame comes back once, in
    order. Frames are H x W x 3 uint8 arrays (RGB, or BGR with bgr=True; the
    output uses the same order). Engine.cancel() from another thread makes the
    next push raise Cancelled. Leaving the `with` block closes the stream;
    frames not taken out with flush() are then dropped.
    """

    def __init__(self, engine: Engine, width: int, height: int, band: Band,
                 total_frames: int, bgr: bool) -> None:
        self._engine, self._lib = engine, engine._lib
        self.width, self.height, self.bgr = int(width), int(height), bgr
        if self.width <= 0 or self.height <= 0:
            raise ValueError(f"frame size must be positive, got {width} x {height}")
        y0, y1 = _arrays.check_band(band, self.height)
        self._handle = _call(self._lib.stream_open, self.width, self.height, y0, y1, int(total_frames),
                             fail=lambda r: not r)
        self._flushed = False

    def _check(self) -> None:
        if self._handle is None:
            raise Error("the stream is closed")

    def push(self, frame: np.ndarray) -> List[np.ndarray]:
        """Cleans a frame; returns the cleaned frames now ready (oldest first)."""
        self._check()
        if self._flushed:
            raise Error("the stream was flushed; open a new one")
        frame = _arrays.check_image(frame, "frame")
        if frame.shape[:2] != (self.height, self.width):
            raise ValueError(f"frame is {frame.shape[1]} x {frame.shape[0]}, "
                             f"the stream {self.width} x {self.height}")
        rgb, stride = _arrays.rows_view(_arrays.to_rgb(frame, self.bgr))
        _call(self._lib.stream_push, self._handle, rgb.ctypes.data, stride)
        return self._ready()

    def flush(self) -> List[np.ndarray]:
        """Ends the input; returns every frame still held, oldest first."""
        self._check()
        if not self._flushed:
            _call(self._lib.stream_flush, self._handle)
            self._flushed = True
        return self._ready()

    def _ready(self) -> List[np.ndarray]:
        frames = []
        while True:
            buf = np.empty((self.height, self.width, 3), np.uint8)
            if _call(self._lib.stream_pop, self._handle, buf.ctypes.data, self.width * 3,
                     fail=lambda r: r < 0) == 0:
                return frames
            frames.append(_arrays.swap_rb(buf) if self.bgr else buf)

    def close(self) -> None:
        """Releases the stream (frames still held are dropped)."""
        with _call_lock:
            if self._handle is not None:
                self._lib.stream_close(self._handle)
                self._handle = None

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()
