# Sourced by ./run and ./test: installs the Debian packages that are missing,
# then configures and builds in build/ (Release), with the tests for ./test.
# Quick when all is in place, and quiet once configured: the build's output
# goes to build/build.log, and to standard error only where it fails.

packages=(
  g++ make cmake pkg-config
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libxml2-dev libjpeg62-turbo-dev libpng-dev libgtest-dev
  libfreetype-dev libfontconfig-dev libharfbuzz-dev libfribidi-dev libyaml-dev rapidjson-dev
  fonts-dejavu-core fonts-wqy-microhei fonts-lohit-deva
  python3 python3-dev python3-opencv python3-numpy python3-pytest
  python3-pil libjpeg-turbo-progs
  scdoc dpkg-dev file python3-setuptools python3-wheel python3-pip
)
# ./test also fuzzes, with clang's libFuzzer, checks the Debian package
# with lintian, installs the wheel into a virtual environment, and runs the
# Slurm batch script on a real Slurm controller and node (with munge),
# which it starts, the Dask script on a Dask cluster of the machine and the
# GNU Parallel script, and reads the Kubernetes Job's YAML; strace holds
# runs between two system calls; torchvision's VOC loaders read an output
# root as a user's training would; the README's tqdm recipe runs as
# written. The package
# names are those of every Debian release from 12 on: the versioned ones
# (OpenCV's libraries, clang's runtime) come in through the unversioned
# packages that depend on the release's own.
if [ "${MORVANE_TEST_SETUP:-}" = 1 ]; then
  packages+=(clang libclang-rt-dev lintian python3-venv slurm-wlm munge strace
    python3-torchvision python3-distributed parallel python3-yaml python3-tqdm)
fi

missing_packages() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' \
      || echo "$p"
  done
}

install_missing_packages() {
  local missing
  missing=$(missing_packages)
  [ -z "$missing" ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "installing: $(echo $missing)" >&2
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >&2
}

build_project() {
  local python=/usr/bin/python3 configure=()
  [ -x "$python" ] || python=$(command -v python3)
  if [ ! -f build/CMakeCache.txt ]; then
    configure=(-DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$python")
  fi
  # ./test asks for the tests in a tree configured without them.
  if [ "${MORVANE_TEST_SETUP:-}" = 1 ] &&
    ! grep -qx 'MORVANE_TESTS:BOOL=ON' build/CMakeCache.txt 2>/dev/null; then
    configure+=(-DMORVANE_TESTS=ON)
  fi
  if [ ${#configure[@]} -gt 0 ]; then
    cmake -S . -B build "${configure[@]}" >&2
    cmake --build build -j "$(nproc)" >&2
    return
  fi
  if ! cmake --build build -j "$(nproc)" >build/build.log 2>&1; then
    cat build/build.log >&2
    echo "setup: the build failed (its output above, and in build/build.log)" >&2
    return 1
  fi
}

cd "$(dirname "${BASH_SOURCE[0]}")/.."
install_missing_packages
build_project
