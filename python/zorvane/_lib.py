"""Finding, loading and declaring libzorvane.so.

The library is looked for, in this order:

  1. the file named by the ZORVANE_LIBRARY environment variable;
  2. libzorvane.so inside this package's folder (a wheel that bundles it);
  3. the build tree of the checkout the package was installed from (or runs
     from): <checkout>/build/libzorvane.so;
  4. the system's (the dynamic linker's search path).

The default model folder follows the library, as the command-line tool's
follows its executable: a build tree's library uses the checkout's models
(ZV_MODELS_DIR in that build's CMakeCache.txt), an installed one
<prefix>/share/zorvane/models.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Optional

ENV_LIBRARY = "ZORVANE_LIBRARY"
LIBRARY_NAME = "libzorvane.so"
SONAME = "libzorvane.so.0"
BUILD_DIR = "build"
MODELS_CACHE_KEY = "ZV_MODELS_DIR:PATH="
INSTALL_MODELS_REL = os.path.join("share", "zorvane", "models")

_here = os.path.dirname(os.path.abspath(__file__))


def _checkout_roots() -> list[str]:
    """Checkouts this package may belong to: the one it was built from, as
    recorded at install time, and the one it sits in when run from source."""
    roots = []
    try:
        from . import _origin  # written by setup.py when the package is built
        roots.append(_origin.CHECKOUT)
    except ImportError:
        pass
    roots.append(os.path.dirname(os.path.dirname(_here)))  # <checkout>/python/zorvane
    return roots


def candidates() -> list[str]:
    """Paths tried in order (the system's search is last and not listed)."""
    env = os.environ.get(ENV_LIBRARY)
    if env:
        return [env]  # an explicit choice: no silent fallback to another copy
    paths = [os.path.join(_here, LIBRARY_NAME)]
    paths += [os.path.join(r, BUILD_DIR, LIBRARY_NAME) for r in _checkout_roots()]
    return paths


class LibraryNotFound(OSError):
    pass


def _mapped_path(name_part: str) -> Optional[str]:
    """Real path of a loaded shared object, from the process's memory map."""
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split(None, 5)
                if len(fields) == 6 and name_part in os.path.basename(fields[5].strip()):
                    return fields[5].strip()
    except OSError:
        pass
    return None


def _load() -> tuple[ctypes.CDLL, str]:
    env = os.environ.get(ENV_LIBRARY)
    tried = []
    for path in candidates():
        if not os.path.isfile(path):
            tried.append(path)
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            if env:
                raise LibraryNotFound(f"{ENV_LIBRARY}={env}: {e}") from None
            tried.append(f"{path} ({e})")
            continue
        return lib, os.path.realpath(path)
    if env:
        raise LibraryNotFound(f"{ENV_LIBRARY}={env}: no such file")
    for name in (SONAME, ctypes.util.find_library("zorvane")):
        if not name:
            continue
        try:
            lib = ctypes.CDLL(name)
        except OSError:
            tried.append(name)
            continue
        return lib, _mapped_path(LIBRARY_NAME) or name
    raise LibraryNotFound("libzorvane.so not found; tried " + ", ".join(tried) +
                          f" and the system's; set {ENV_LIBRARY} to the library's path")


c_int, c_char_p, c_void_p, c_double = ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_double

# name: (result type, argument types)
PROTOTYPES = {
    "zorvane_init": (c_int, [c_char_p]),
    "zorvane_cleanup": (None, []),
    "zorvane_set_option": (c_int, [c_char_p, c_char_p]),
    "zorvane_progress": (c_int, []),
    "zorvane_cancel": (c_int, []),
    "zorvane_last_error": (c_char_p, []),
    "zorvane_detect": (c_char_p, [c_char_p]),
    "zorvane_process_image": (c_int, [c_char_p, c_char_p]),
    "zorvane_process_video": (c_int, [c_char_p, c_char_p]),
    "zorvane_process_video_region": (c_int, [c_char_p, c_char_p, c_int, c_int]),
    "zorvane_detect_rgb": (c_char_p, [c_void_p, c_int, c_int, c_int]),
    "zorvane_clean_rgb": (c_int, [c_void_p, c_int, c_void_p, c_int, c_int, c_int, c_int, c_int]),
    "zorvane_stream_open": (c_void_p, [c_int, c_int, c_int, c_int, c_int]),
    "zorvane_stream_push": (c_int, [c_void_p, c_void_p, c_int]),
    "zorvane_stream_pop": (c_int, [c_void_p, c_void_p, c_int]),
    "zorvane_stream_flush": (c_int, [c_void_p]),
    "zorvane_stream_close": (None, [c_void_p]),
    "zorvane_process_video_range": (c_int, [c_char_p, c_char_p, c_double, c_double, c_int, c_int]),
    "zorvane_video_keyframes": (c_char_p, [c_char_p]),
}


class Library:
    """The loaded library with its functions declared. Functions the loaded
    copy lacks (an older build) are None."""

    def __init__(self) -> None:
        self.cdll, self.path = _load()
        self.fn: dict[str, Optional[ctypes._CFuncPtr]] = {}
        for name, (restype, argtypes) in PROTOTYPES.items():
            fn = getattr(self.cdll, name, None)
            if fn is not None:
                fn.restype, fn.argtypes = restype, argtypes
            self.fn[name[len("zorvane_"):]] = fn

    def __getattr__(self, short: str):
        """lib.clean_rgb(...) calls zorvane_clean_rgb; a clear error when the
        loaded copy is older than this package and lacks it."""
        fn = self.__dict__.get("fn", {}).get(short)
        if fn is None:
            raise OSError(f"{self.__dict__.get('path')} has no zorvane_{short}: "
                          "the library is older than this package")
        return fn

    def has(self, short: str) -> bool:
        return self.fn.get(short) is not None

    def error_text(self) -> str:
        msg = self.fn["last_error"]()
        return msg.decode("utf-8", "replace") if msg else "unknown error"

    def default_models(self) -> str:
        """The model folder used when Engine is given none."""
        libdir = os.path.dirname(self.path)
        cache = os.path.join(libdir, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.startswith(MODELS_CACHE_KEY):
                        return line[len(MODELS_CACHE_KEY):].strip()
        # <prefix>/lib or <prefix>/lib/<multiarch>: the first ancestor with the data folder
        d = libdir
        while True:
            cand = os.path.join(d, INSTALL_MODELS_REL)
            if os.path.isdir(cand):
                return cand
            parent = os.path.dirname(d)
            if parent == d:
                return os.path.join(os.path.dirname(libdir), INSTALL_MODELS_REL)
            d = parent


_lib: Optional[Library] = None
_lib_lock = threading.Lock()


def lib() -> Library:
    """The library, loaded on first use."""
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = Library()
        return _lib
