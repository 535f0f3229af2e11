#!/usr/bin/env bash
# Peak memory of the tool on hostile images against a normal 1080p image
# clean, measured in the same run: each job runs in a child whose maximum
# resident size is read back; the ratio column is against the 1080p clean
# (goal for the refused files: <= 1.5).
#   bench/image_memory.sh BUILD_DIR [MODELS_DIR]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: bench/image_memory.sh BUILD_DIR [MODELS_DIR]}
models=${2:-$here/models}
work=$(mktemp -d /tmp/zv_imgmem_XXXXXX)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$here/tests/make_fixtures.py" image "$work/photo1080.png" --size 1920x1080
/usr/bin/python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
gif = (b"GIF89a" + bytes([0xd8, 0x59, 0xd8, 0x59, 0x80, 0, 0]) + bytes([0, 0, 0, 255, 255, 255]) +
       bytes([0x2c, 0, 0, 0, 0, 0xd8, 0x59, 0xd8, 0x59, 0]) + bytes([2, 2, 0x44, 0x01, 0, 0x3b]))
open(f"{w}/claims_23000.gif", "wb").write(gif)
# A PNG header claiming 16384 x 16384 (inside the side limit, over the pixel limit).
import struct, zlib
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
ihdr = struct.pack(">IIBBBBB", 16384, 16384, 8, 2, 0, 0, 0)
open(f"{w}/claims_16384.png", "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                                          chunk(b"IDAT", zlib.compress(b"\0" * 1000)))
open(f"{w}/dht.jpg", "wb").write(bytes([0xff, 0xd8, 0xff, 0xc4, 0x00, 0x13, 0x00, 0xff, 0xff]))
PY

/usr/bin/python3 - "$build/tools/zorvane" "$models" "$work" <<'PY'
import resource, subprocess, sys, os
cli, models, w = sys.argv[1:4]
def peak(src):
    pid = os.fork()
    if pid == 0:
        with open(os.devnull, "w") as null:
            rc = subprocess.call([cli, "--models", models, "-q", "clean", src, f"{w}/out.png"],
                                 stdout=null, stderr=null)
        os._exit(rc)
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_maxrss / 1024.0
rows = [(name, *peak(f"{w}/{name}")) for name in
        ("photo1080.png", "claims_23000.gif", "claims_16384.png", "dht.jpg")]
ref = rows[0][2]
print(f"{'input':<20} {'exit':>4} {'peak MB':>9} {'ratio':>6}")
for name, rc, mb in rows:
    print(f"{name:<20} {rc:>4} {mb:>9.1f} {mb / ref:>6.2f}")
PY
