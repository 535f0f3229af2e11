#!/bin/sh
# Installs the build tree into a scratch prefix, then builds and runs a small
# program against it twice: once through find_package(zorvane), once through
# pkg-config. The installed library must find its runtime through $ORIGIN.
# usage: install_consumer.sh BUILD_DIR CONSUMER_SRC SCRATCH
set -eu
build=$1 src=$2 scratch=$3
rm -rf "$scratch"; mkdir -p "$scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(ls -d "$prefix"/lib*/ | head -n 1)
for f in libzorvane.so libzorvane.so.0 libonnxruntime.so.1; do
  [ -e "$lib/$f" ] || { echo "missing $lib$f"; exit 1; }
done
[ "$(readlink "$lib/libzorvane.so")" = libzorvane.so.0 ] || { echo "bad SONAME chain"; exit 1; }
[ -f "$prefix/include/zorvane.h" ] || { echo "missing header"; exit 1; }

models=$prefix/share/zorvane/models
cmake -S "$src" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
if [ -f "$models/lama_fp32.onnx" ]; then
  env -u LD_LIBRARY_PATH "$scratch/cmake-build/consumer" "$models"
else
  env -u LD_LIBRARY_PATH "$scratch/cmake-build/consumer"
fi

PKG_CONFIG_PATH=$lib/pkgconfig
export PKG_CONFIG_PATH
cc -o "$scratch/pc-consumer" "$src/main.c" $(pkg-config --cflags --libs zorvane) -Wl,-rpath,"$lib"
env -u LD_LIBRARY_PATH "$scratch/pc-consumer"
echo "install consumer: ok"
