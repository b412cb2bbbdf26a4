#!/usr/bin/env bash
# The whole test suite once more, every target built with AddressSanitizer
# and UndefinedBehaviorSanitizer, in build-sanitize/. Run by ./test (as the
# CTest test "sanitized_suite"); quick when that build is up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
if ! grep -qx 'MORVANE_TESTS:BOOL=ON' build-sanitize/CMakeCache.txt 2>/dev/null; then
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_SANITIZE=ON \
    -DMORVANE_TESTS=ON -DPython3_EXECUTABLE="$python" >/dev/null
fi
cmake --build build-sanitize -j "$(nproc)" >/dev/null
cd build-sanitize
# Leaks are checked too, in every process but the Python interpreter's.
exec ctest --output-on-failure -j "$(nproc)" -LE packaging
