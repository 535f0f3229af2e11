"""zorvane - remove burned-in text (subtitles) from images and videos.

A thin layer over libzorvane.so (through ctypes) for numpy images, image and
video files, and streams of video frames from any decoder:

    import zorvane

    with zorvane.Engine() as eng:             # loads the two networks
        eng.threshold = 0.4                   # optional
        boxes = eng.detect("frame.png")       # [Box(x=..., y=..., w=..., h=..., conf=...)]
        clean = eng.clean(frame)              # H x W x 3 uint8 RGB array in, same out
        eng.clean("in.jpg", out="out.png")
        eng.clean_video("in.mkv", "out.mp4", band=(80, 100),
                        progress=lambda pct: print(pct, "%"))

Failures raise zorvane.Error with the library's message (zorvane.Cancelled
when a job was cancelled). Which libzorvane.so is loaded: see
zorvane.library_path() and the ZORVANE_LIBRARY environment variable.
"""
from ._engine import Box, Cancelled, Engine, Error, Stream, read_image, write_image
from ._lib import lib as _library

__all__ = ["Box", "Cancelled", "Engine", "Error", "Stream", "read_image", "write_image",
           "library_path", "default_models", "__version__"]
__version__ = "0.1.0"


def library_path() -> str:
    """Path of the libzorvane.so in use (loads it if needed)."""
    return _library().path


def default_models() -> str:
    """The model folder an Engine uses when given none."""
    return _library().default_models()
