"""Checking numpy images and handing them to the library without copies
where the layout allows it."""
from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

CHANNELS = 3
PIXEL_BYTES = 3  # RGB24


def _describe(a: np.ndarray) -> str:
    return f"{a.dtype} array of shape {a.shape}"


def check_image(image, name: str = "image") -> np.ndarray:
    """Returns `image` as an H x W x 3 uint8 ndarray, or raises TypeError /
    ValueError saying what is wrong with it. Never copies."""
    if not isinstance(image, np.ndarray):
        raise TypeError(f"{name} must be a numpy array (H x W x 3, uint8) or a file path, "
                        f"not {type(image).__name__}")
    if image.dtype != np.uint8:
        raise TypeError(f"{name} must have dtype uint8, got {_describe(image)}"
                        + ("; scale floats to 0..255 and use .astype(np.uint8)"
                           if image.dtype.kind == "f" else ""))
    if image.ndim != 3 or image.shape[2] != CHANNELS:
        hint = ""
        if image.ndim == 3 and image.shape[0] == CHANNELS:
            hint = "; it looks channels-first: pass image.transpose(1, 2, 0)"
        elif image.ndim == 3 and image.shape[2] == 4:
            hint = "; drop the alpha channel: image[..., :3]"
        elif image.ndim == 2:
            hint = "; a grey image needs three channels: np.dstack([image] * 3)"
        raise ValueError(f"{name} must be H x W x 3 (RGB), got {_describe(image)}{hint}")
    if image.shape[0] == 0 or image.shape[1] == 0:
        raise ValueError(f"{name} is empty: shape {image.shape}")
    return image


def rows_view(image: np.ndarray) -> Tuple[np.ndarray, int]:
    """The image as rows of packed RGB pixels the library can read, with the
    row stride in bytes: the array itself when its pixels are packed within
    each row (a crop of a bigger frame is), else a packed copy."""
    s_row, s_px, s_ch = image.strides
    h, w, _ = image.shape
    packed_rows = s_ch == 1 and s_px == PIXEL_BYTES and (h == 1 or s_row >= w * PIXEL_BYTES)
    if packed_rows:
        return image, s_row if h > 1 else w * PIXEL_BYTES
    image = np.ascontiguousarray(image)
    return image, image.strides[0]


def writable_rows(out: np.ndarray) -> Optional[Tuple[np.ndarray, int]]:
    """(out, stride) when the library can write straight into `out`, else None."""
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    view, stride = rows_view(out)
    return (view, stride) if view is out else None


_cv2 = None


def _opencv():
    """OpenCV when installed (its channel swap is ten times numpy's), else False."""
    global _cv2
    if _cv2 is None:
        try:
            import cv2
            _cv2 = cv2
        except ImportError:
            _cv2 = False
    return _cv2


def swap_rb(image: np.ndarray, out: Optional[np.ndarray] = None) -> np.ndarray:
    """RGB <-> BGR into a packed array (or into `out`, which must not overlap
    `image`)."""
    cv2 = _opencv()
    if cv2:
        swapped = cv2.cvtColor(image, cv2.COLOR_RGB2BGR)
        if out is None:
            return swapped
        out[...] = swapped
        return out
    if out is None:
        out = np.empty(image.shape, np.uint8)
    # plane by plane: several times faster than copying a channel-reversed view
    out[..., 0] = image[..., 2]
    out[..., 1] = image[..., 1]
    out[..., 2] = image[..., 0]
    return out


def to_rgb(image: np.ndarray, bgr: bool) -> np.ndarray:
    """RGB pixels of `image` (a packed copy for BGR input)."""
    return swap_rb(image) if bgr else image


def check_band(band, height: int) -> Tuple[int, int]:
    """A row band (y0, y1) in pixels, 0 <= y0 < y1 <= height; None = whole frame."""
    if band is None:
        return 0, 0
    try:
        y0, y1 = (int(v) for v in band)
    except (TypeError, ValueError):
        raise TypeError(f"band must be a pair of rows (y0, y1), got {band!r}") from None
    if not 0 <= y0 < y1 <= height:
        raise ValueError(f"band rows must satisfy 0 <= y0 < y1 <= height ({height}), got ({y0}, {y1})")
    return y0, y1
