"""Records the checkout a package is built from, so an installed package
finds that checkout's build tree (build/libzorvane.so) without settings."""
import os

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


class BuildWithOrigin(build_py):
    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "zorvane", "_origin.py")
        with open(target, "w", encoding="utf-8") as f:
            f.write('"""Written at build time: the checkout this package came from."""\n')
            f.write(f"CHECKOUT = {os.path.dirname(HERE)!r}\n")


setup(cmdclass={"build_py": BuildWithOrigin})
