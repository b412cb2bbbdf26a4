#!/usr/bin/env bash
# A short, bounded fuzz run of one libFuzzer target (annotation, jpeg or
# yolo), built with clang in build-fuzz/ and seeded from the tests' data.
# Run by ./test (as the CTest tests "fuzz_annotation", "fuzz_jpeg" and
# "fuzz_yolo", after "fuzz_build").
#
#   tools/fuzz.sh TARGET [SECONDS]     # builds, then fuzzes (20 s unless told)
#   tools/fuzz.sh build                # builds only
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
seconds=${2:-20}
if [ -z "${MORVANE_FUZZ_BUILT:-}" ]; then
  if [ ! -f build-fuzz/CMakeCache.txt ]; then
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DMORVANE_FUZZ=ON >/dev/null
  fi
  cmake --build build-fuzz -j "$(nproc)" >/dev/null
fi
[ "$target" = build ] && exit 0

seeds=build-fuzz/seeds-$target
corpus=build-fuzz/corpus-$target
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus"
raccoon=${MORVANE_DATASETS:-../shared/datasets}/raccoon

# Copies the first $2 files of directory $1 into the seeds, if it exists.
copy_some() {
  [ -d "$1" ] || return 0
  local file count=0
  for file in "$1"/*; do
    [ "$count" -lt "$2" ] || break
    cp "$file" "$seeds"/
    count=$((count + 1))
  done
}

case $target in
  annotation)
    cp data/Annotations/* tests/fuzz/seeds/*.xml "$seeds"/
    copy_some "$raccoon/Annotations" 20
    ;;
  jpeg)
    cp data/JPEGImages/* "$seeds"/
    copy_some "$raccoon/JPEGImages" 5
    ;;
  yolo)
    cp tests/fuzz/seeds/*.yaml tests/fuzz/seeds/*.txt "$seeds"/
    ;;
  *)
    echo "fuzz.sh: no target $target" >&2
    exit 2
    ;;
esac
exec "build-fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 "$corpus" "$seeds"
