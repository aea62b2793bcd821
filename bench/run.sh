#!/usr/bin/env bash
# Runs Tessel's round-trip benchmarks from C++ and from Python, once with every process pinned to
# one CPU and once unpinned. Usage: bash bench/run.sh [BUILD_DIR] [extra options for both]
# (BUILD_DIR defaults to "build"; build it first with: cmake --build BUILD_DIR --target bench).
# BENCH_CPU picks the CPU of the pinned runs (default 0). Prints figures; asserts no time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
shift $(( $# > 0 ? 1 : 0 ))
cpu="${BENCH_CPU:-0}"

roundtrip="$build/bench/tessel-bench-roundtrip"
if [[ ! -x "$roundtrip" ]]; then
  echo "run.sh: $roundtrip is missing; build it with: cmake --build $build --target bench" >&2
  exit 1
fi

echo "Machine: $(nproc) CPUs, $(uname -srm)"
for placement in pinned unpinned; do
  pin=()
  [[ $placement == pinned ]] && pin=(--pin "$cpu")
  echo
  echo "=== C++, $placement ==="
  "$roundtrip" "${pin[@]}" "$@"
  echo
  echo "=== Python, $placement ==="
  PYTHONPATH="$build/python" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 "$here/client_roundtrip.py" "${pin[@]}" "$@"
done
