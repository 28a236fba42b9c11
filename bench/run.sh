#!/usr/bin/env bash
# Runs every benchmark of a Release build; each prints `BENCH <name> <value> <unit>` lines.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")  # relative to the project root, or absolute
shopt -s nullglob
for exe in "$build"/bench/*_bench; do
  "$exe"
done
for script in bench/*.py; do
  PYTHONPATH="$build/python:$PWD/testsupport/python" /usr/bin/python3 "$script"
done
