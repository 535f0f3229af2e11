#!/bin/sh
# Compares the dynamic symbols that a shared library defines with a list.
# usage: check_exports.sh LIBRARY EXPECTED_LIST
set -eu
lib=$1 expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
want=$(grep -v '^#' "$expected" | sed '/^$/d' | sort -u)
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ from $expected:"
  printf '%s\n' "$want" > /tmp/exports.want.$$
  printf '%s\n' "$actual" > /tmp/exports.actual.$$
  diff /tmp/exports.want.$$ /tmp/exports.actual.$$ || true
  rm -f /tmp/exports.want.$$ /tmp/exports.actual.$$
  exit 1
fi
echo "exports: $(printf '%s\n' "$actual" | wc -l) symbols, as expected"
