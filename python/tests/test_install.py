"""The package from a wheel in a fresh virtual environment, and how it finds
the library and the models."""
import os
import shutil
import subprocess
import sys

import pytest

import zorvane
from conftest import CHECKOUT, run_python

PACKAGE_DIR = os.path.join(CHECKOUT, "python")


@pytest.fixture(scope="module")
def fresh_venv(tmp_path_factory):
    """A new venv (with Debian's numpy) holding only a wheel built from the checkout."""
    root = tmp_path_factory.mktemp("venv")
    wheels, venv = root / "wheels", root / "env"
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
                    "--no-index", "-w", str(wheels), PACKAGE_DIR], check=True)
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    wheel = [str(p) for p in wheels.iterdir() if p.suffix == ".whl"]
    assert len(wheel) == 1, wheel
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel[0]], check=True)
    return python, root


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("ZORVANE_LIBRARY", "PYTHONPATH")}
    env.update(extra)
    return env


def test_wheel_works_in_a_fresh_venv(fresh_venv, subtitled):
    python, root = fresh_venv
    code = ("import sys, zorvane\n"
            "assert zorvane.__file__.startswith(sys.prefix), zorvane.__file__\n"
            "print(zorvane.library_path())\n"
            "with zorvane.Engine() as e:\n"
            f"    print(len(e.detect({subtitled[0]!r})))\n")
    r = run_python(code, env=clean_env(), cwd=str(root), python=python)
    assert r.returncode == 0, r.stderr
    lib_path, boxes = r.stdout.split()
    assert os.path.realpath(lib_path) == os.path.realpath(zorvane.library_path())
    assert int(boxes) >= 1


@pytest.mark.parametrize("setup, expect", [
    ("import os; os.environ['ZORVANE_LIBRARY'] = '/nonexistent/libzorvane.so'\n"
     "import zorvane\nzorvane.Engine()", "ZORVANE_LIBRARY=/nonexistent/libzorvane.so"),
    ("import zorvane\nzorvane.Engine('/nonexistent-models')", "/nonexistent-models"),
])
def test_load_failures_are_explained(fresh_venv, setup, expect):
    python, root = fresh_venv
    r = run_python(setup, env=clean_env(), cwd=str(root), python=python)
    assert r.returncode != 0
    assert expect in r.stderr, r.stderr


def test_library_named_by_the_environment_is_used(fresh_venv, tmp_path):
    python, _ = fresh_venv
    copy = tmp_path / "libzorvane.so"
    shutil.copy(zorvane.library_path(), copy)
    r = run_python("import zorvane; print(zorvane.library_path())",
                   env=clean_env(ZORVANE_LIBRARY=str(copy)), python=python)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(copy)
