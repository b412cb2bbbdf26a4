#!/usr/bin/env bash
# The 64-bit Windows build, cross-compiled on Debian with mingw-w64 and run
# under Wine.
#
#   tools/windows.sh [build]  installs the toolchain and Wine, builds the
#                             libraries morvane needs from Debian's source
#                             packages into a prefix kept outside the clone
#                             (once for each recipe below), then morvane
#                             into build-windows/
#   tools/windows.sh prefix   prints that prefix, building it where missing
#   tools/windows.sh wine PROGRAM [ARG]...
#                             runs a built program under Wine, finding the
#                             prefix's DLLs and the compiler's; an absolute
#                             Linux path as PROGRAM or an ARG (or after an
#                             option's "=") is given as Wine's drive Z:
#                             names it
#
# The prefix is ${XDG_CACHE_HOME:-~/.cache}/morvane/windows-prefix-HASH,
# HASH that of the recipe (this script's part between the recipe marks,
# the toolchain file and tools/windows/); the logs of its build are in
# windows-logs/ beside it, and the Wine prefix the programs run in is
# wine/ there (MORVANE_WINEPREFIX names another). MORVANE_WINDOWS_JOBS
# sets how many compilers run at once (default: one per CPU).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/morvane
toolchain=$root/cmake/mingw-w64-x86_64.cmake
triple=x86_64-w64-mingw32
wine64=/usr/lib/wine/wine64
jobs=${MORVANE_WINDOWS_JOBS:-$(nproc)}
export WINEPREFIX=${MORVANE_WINEPREFIX:-$cache/wine}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing here is .NET or HTML, and their installers ask.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

say() { echo "windows.sh: $*" >&2; }
die() { say "$*"; exit 1; }

recipe_hash() {
  {
    sed -n '/^# ---- recipe/,/^# ---- end of recipe/p' "${BASH_SOURCE[0]}"
    cat "$toolchain" "$root"/tools/windows/*
  } | sha256sum | cut -c1-16
}

# ---- recipe ------------------------------------------------------------------
# What is built, from which of Debian 12's source packages, and how. A
# change here makes a new prefix.
suite=bookworm
host_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools nasm wine64 wine cmake make dpkg-dev python3 meson ninja-build
)
source_packages=(
  zlib libjpeg-turbo libpng1.6 libxml2 googletest tiff libwebp openjpeg2 imath openexr
  opencv freetype harfbuzz fribidi libyaml rapidjson python3.11
)

# configure_and_install NAME SOURCE [CMAKE_ARG]...: a static Release
# build of the CMake project at SOURCE into the prefix.
configure_and_install() {
  local name=$1 source=$2
  shift 2
  cmake -S "$source" -B "$work/$name-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DMORVANE_WINDOWS_PREFIX="$partial" -DCMAKE_INSTALL_PREFIX="$partial" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
  cmake --build "$work/$name-build" -j "$jobs"
  cmake --install "$work/$name-build"
}

build_zlib() {
  # Only the static library, named as FindZLIB looks for it.
  cmake -S "$work/zlib" -B "$work/zlib-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release
  cmake --build "$work/zlib-build" -j "$jobs" --target zlibstatic
  install -D -m 644 "$work/zlib-build/libzlibstatic.a" "$partial/lib/libz.a"
  install -m 644 "$work/zlib/zlib.h" "$work/zlib-build/zconf.h" "$partial/include/"
  # Its pkg-config file, which FreeType's requires.
  mkdir -p "$partial/lib/pkgconfig"
  printf '%s\n' "prefix=$partial" 'libdir=${prefix}/lib' 'includedir=${prefix}/include' '' \
    'Name: zlib' 'Description: zlib compression library' \
    "Version: $(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$work/zlib/zlib.h")" \
    'Libs: -L${libdir} -lz' 'Cflags: -I${includedir}' > "$partial/lib/pkgconfig/zlib.pc"
}

build_libjpeg_turbo() {
  configure_and_install libjpeg-turbo "$work/libjpeg-turbo" -DENABLE_SHARED=OFF \
    -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DWITH_TURBOJPEG=OFF -DCMAKE_ASM_NASM_COMPILER=nasm
}

build_libpng() {
  configure_and_install libpng "$work/libpng1.6" -DPNG_SHARED=OFF -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF
}

build_libxml2() {
  # Static, so its headers must not declare its functions as exported
  # (LIBXML_STATIC in its own build, not only in its users').
  configure_and_install libxml2 "$work/libxml2" -DCMAKE_C_FLAGS=-DLIBXML_STATIC \
    -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_LZMA=OFF \
    -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_HTTP=OFF \
    -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_MODULES=OFF -DLIBXML2_WITH_PROGRAMS=OFF \
    -DLIBXML2_WITH_TESTS=OFF
}

build_googletest() {
  configure_and_install googletest "$work/googletest" -DBUILD_GMOCK=OFF
}

build_tiff() {
  configure_and_install tiff "$work/tiff" -Dtiff-tools=OFF -Dtiff-tests=OFF \
    -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF -Djbig=OFF -Dlzma=OFF -Dzstd=OFF \
    -Dwebp=OFF -Dlerc=OFF -Dlibdeflate=OFF
}

build_libwebp() {
  configure_and_install libwebp "$work/libwebp" -DWEBP_BUILD_ANIM_UTILS=OFF \
    -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF \
    -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF \
    -DWEBP_BUILD_LIBWEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF
}

build_openjpeg2() {
  configure_and_install openjpeg2 "$work/openjpeg2" -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF
}

build_imath() {
  configure_and_install imath "$work/imath" -DPYTHON=OFF
}

build_openexr() {
  configure_and_install openexr "$work/openexr" -DOPENEXR_BUILD_TOOLS=OFF \
    -DOPENEXR_INSTALL_EXAMPLES=OFF -DOPENEXR_INSTALL_TOOLS=OFF
}

# OpenCV's core, imgproc and imgcodecs as DLLs without a version in their
# names, over the codec libraries above (Debian's tarball has no 3rdparty/
# to build its own from).
build_opencv() {
  configure_and_install opencv "$work/opencv" -DBUILD_SHARED_LIBS=ON \
    -DBUILD_LIST=core,imgproc,imgcodecs -DOPENCV_DLLVERSION= \
    -DBUILD_ZLIB=OFF -DBUILD_JPEG=OFF -DBUILD_PNG=OFF -DBUILD_TIFF=OFF -DBUILD_WEBP=OFF \
    -DBUILD_OPENJPEG=OFF -DBUILD_OPENEXR=OFF -DBUILD_JASPER=OFF \
    -DWITH_JPEG=ON -DWITH_PNG=ON -DWITH_TIFF=ON -DWITH_WEBP=ON -DWITH_OPENJPEG=ON \
    -DWITH_OPENEXR=ON -DWITH_JASPER=OFF -DWITH_IPP=OFF -DWITH_ITT=OFF -DWITH_LAPACK=OFF \
    -DWITH_EIGEN=OFF -DWITH_OPENCL=OFF -DWITH_PROTOBUF=OFF -DWITH_QUIRC=OFF -DWITH_ADE=OFF \
    -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_DSHOW=OFF -DWITH_MSMF=OFF \
    -DWITH_WIN32UI=OFF -DWITH_GDAL=OFF -DWITH_GDCM=OFF -DWITH_TBB=OFF -DWITH_OPENMP=OFF \
    -DWITH_VTK=OFF -DWITH_IMGCODEC_HDR=ON -DWITH_IMGCODEC_SUNRASTER=ON \
    -DWITH_IMGCODEC_PXM=ON -DWITH_IMGCODEC_PFM=ON \
    -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF \
    -DBUILD_JAVA=OFF -DBUILD_opencv_python2=OFF -DBUILD_opencv_python3=OFF \
    -DBUILD_DOCS=OFF -DINSTALL_CREATE_DISTRIB=OFF -DOPENCV_DOWNLOAD_TRIES_LIST= \
    -DOPENCV_GENERATE_PKGCONFIG=OFF -DBUILD_INFO_SKIP_TIMESTAMP=ON \
    -DCMAKE_CXX_FLAGS=-DOPJ_STATIC -DCMAKE_C_FLAGS=-DOPJ_STATIC
}

# FreeType for the contact sheet's text, over the zlib above (without it
# FreeType builds its own copy, whose symbols clash with that one's): the
# fonts it opens are plain TrueType and OpenType files; HarfBuzz, below,
# shapes the text it draws, FreeType's own use of HarfBuzz (for
# auto-hinting) is left out.
build_freetype() {
  configure_and_install freetype "$work/freetype" -DFT_REQUIRE_ZLIB=ON -DFT_DISABLE_BZIP2=ON \
    -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
}

# HarfBuzz shapes the sheet's labels, over the FreeType above: its own
# library alone, without glib, ICU, Cairo or the subsetter.
build_harfbuzz() {
  configure_and_install harfbuzz "$work/harfbuzz" -DHB_HAVE_FREETYPE=ON -DHB_BUILD_SUBSET=OFF \
    -DHB_HAVE_GLIB=OFF -DHB_HAVE_ICU=OFF -DHB_HAVE_GOBJECT=OFF -DHB_BUILD_UTILS=OFF
}

# FriBidi orders them: a static library built by meson, whose cross file
# names the compilers above.
build_fribidi() {
  meson setup "$work/fribidi-build" "$work/fribidi" --cross-file "$root/tools/windows/meson-cross.ini" \
    --prefix="$partial" --libdir=lib --buildtype=release --default-library=static -Ddocs=false
  ninja -C "$work/fribidi-build" -j "$jobs"
  ninja -C "$work/fribidi-build" install
}

# libyaml reads the YAML files of dataset roots: its static library, and
# the pkg-config file that its autotools build writes and its CMake build
# does not.
build_libyaml() {
  local version
  configure_and_install libyaml "$work/libyaml"
  mkdir -p "$partial/lib/pkgconfig"
  version=$(sed -n 's/^set (YAML_VERSION_[A-Z]* \([0-9]*\))$/\1/p' "$work/libyaml/CMakeLists.txt" |
    paste -sd .)
  printf '%s\n' "prefix=$partial" 'libdir=${prefix}/lib' 'includedir=${prefix}/include' '' \
    'Name: LibYAML' 'Description: Library to parse and emit YAML' "Version: $version" \
    'Libs: -L${libdir} -lyaml' 'Cflags: -I${includedir}' > "$partial/lib/pkgconfig/yaml-0.1.pc"
}

# RapidJSON reads and writes the COCO JSONs: headers only, copied, with a
# pkg-config file (its own CMake project writes one only for Unix).
build_rapidjson() {
  mkdir -p "$partial/lib/pkgconfig"
  cp -r "$work/rapidjson/include/rapidjson" "$partial/include/"
  printf '%s\n' "prefix=$partial" 'includedir=${prefix}/include' '' 'Name: RapidJSON' \
    'Description: A fast JSON parser/generator for C++ with both SAX/DOM style API' \
    "Version: $(sed -n 's/^#define RAPIDJSON_\(MAJOR\|MINOR\|PATCH\)_VERSION \([0-9]*\)$/\2/p' \
      "$work/rapidjson/include/rapidjson/rapidjson.h" | paste -sd .)" \
    'Cflags: -I${includedir}' > "$partial/lib/pkgconfig/RapidJSON.pc"
}

# What Python's extension modules build against, without an interpreter:
# headers with a Windows pyconfig.h, and import libraries for python27.dll
# (every function and variable its headers import) and python3.dll (the
# stable ABI, as python3.11's PC/python3dll.c lists it).
build_python() {
  local py27 cc=$triple-gcc-posix
  mkdir -p "$partial/python3/include" "$partial/python3/libs"
  cp -r "$work/python3.11/Include/." "$partial/python3/include/"
  cp "$work/python3.11/PC/pyconfig.h" "$partial/python3/include/"
  python3 "$root/tools/windows/python_def.py" stable "$work/python3.11/PC/python3dll.c" \
    > "$partial/python3/libs/python3.def"
  $triple-dlltool -d "$partial/python3/libs/python3.def" -D python3.dll \
    -l "$partial/python3/libs/libpython3.dll.a"
  py27=$(python2_headers) || { say "no Python 2.7 headers (pyenv's 2.7.18): no 2.7 module"; return 0; }
  mkdir -p "$partial/python27/include" "$partial/python27/libs"
  cp -r "$py27/." "$partial/python27/include/"
  cp "$root/tools/windows/python27-pyconfig.h" "$partial/python27/include/pyconfig.h"
  python3 "$root/tools/windows/python_def.py" headers "$cc" "$partial/python27/include" \
    python27.dll > "$partial/python27/libs/python27.def"
  $triple-dlltool -d "$partial/python27/libs/python27.def" -D python27.dll \
    -l "$partial/python27/libs/libpython27.dll.a"
}

build_order=(
  zlib libjpeg_turbo libpng libxml2 googletest tiff libwebp openjpeg2 imath openexr opencv
  freetype harfbuzz fribidi libyaml rapidjson python
)
# ---- end of recipe -------------------------------------------------------------

# The headers of pyenv's CPython 2.7.18, where pyenv has one.
python2_headers() {
  local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv} dir
  dir=$pyenv_root/versions/2.7.18/include/python2.7
  [ -f "$dir/Python.h" ] && echo "$dir"
}

install_host_packages() {
  local missing=() p
  for p in "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' \
      || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# A deb-src line for $suite, where apt has none, so that apt-get source
# finds its packages.
add_source_suite() {
  local known
  known=$(apt-cache madison zlib 2>/dev/null || true)
  [[ $known == *" $suite/main Sources"* ]] && return 0
  say "adding deb-src for $suite"
  cat > /etc/apt/sources.list.d/morvane-$suite-src.sources <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -qq
}

# Each source package of $suite, downloaded once into $cache/sources and
# unpacked (with Debian's patches) into $work under its own name.
unpack_sources() {
  local p dsc
  mkdir -p "$cache/sources"
  for p in "${source_packages[@]}"; do
    dsc=$(ls "$cache/sources/${p}_"*.dsc 2>/dev/null | head -n 1 || true)
    if [ -z "$dsc" ]; then
      (cd "$cache/sources" && apt-get source --download-only -qq "$p/$suite" >&2)
      dsc=$(ls "$cache/sources/${p}_"*.dsc | head -n 1)
    fi
    dpkg-source -x "$dsc" "$work/$p" > /dev/null
  done
}

# Builds the prefix into a folder of its own, renamed into place once
# whole, each library's output in its own log.
build_prefix() {
  local step start
  work=$cache/windows-work-$hash
  partial=$prefix.partial
  logs=$cache/windows-logs-$hash
  rm -rf "$work" "$partial" "$logs"
  mkdir -p "$work" "$partial/include" "$partial/lib" "$logs"
  say "building the libraries into $prefix (logs in $logs)"
  add_source_suite
  unpack_sources > "$logs/sources.log" 2>&1 || { tail -n 20 "$logs/sources.log" >&2; die "cannot fetch the sources"; }
  for step in "${build_order[@]}"; do
    start=$SECONDS
    if ! "build_$step" > "$logs/$step.log" 2>&1; then
      tail -n 30 "$logs/$step.log" >&2
      die "building $step failed (log: $logs/$step.log)"
    fi
    say "$step: $((SECONDS - start)) s"
  done
  for p in "${source_packages[@]}"; do
    ls "$cache/sources/${p}_"*.dsc | head -n 1 | xargs -n 1 basename
  done > "$partial/sources.txt"
  # pkg-config files name the folder they were installed into.
  sed -i "s|$partial|$prefix|g" "$partial"/lib/pkgconfig/*.pc
  rm -rf "$work"
  mv "$partial" "$prefix"
}

# The prefix for this recipe, built where missing; older recipes' prefixes
# are removed.
ensure_prefix() {
  hash=$(recipe_hash)
  prefix=$cache/windows-prefix-$hash
  [ -f "$prefix/sources.txt" ] && return 0
  mkdir -p "$cache"
  exec 9> "$cache/windows.lock"
  flock 9
  if [ ! -f "$prefix/sources.txt" ]; then
    install_host_packages
    build_prefix
    find "$cache" -maxdepth 1 -name 'windows-prefix-*' ! -name "windows-prefix-$hash" \
      -exec rm -rf {} +
  fi
  exec 9>&-
}

# The Wine prefix, made once before programs run in it side by side.
ensure_wine_prefix() {
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  say "making the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$wine64" wineboot --init > /dev/null 2>&1
  wineserver -w
}

# The fonts that the contact sheet's tests draw with, put in the Wine
# prefix's fonts folder as a Windows has its own there (Wine brings none),
# each copied whole under its own name.
wine_fonts=(
  /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  /usr/share/fonts/truetype/wqy/wqy-microhei.ttc
  /usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf
)
ensure_wine_fonts() {
  local folder=$WINEPREFIX/drive_c/windows/Fonts font name
  for font in "${wine_fonts[@]}"; do
    name=$(basename "$font")
    { [ -f "$font" ] && [ ! -f "$folder/$name" ]; } || continue
    mkdir -p "$folder"
    cp "$font" "$folder/.$name.$$" && mv "$folder/.$name.$$" "$folder/$name"
  done
}

build_morvane() {
  local build=$root/build-windows
  # A tree configured over an older prefix (since removed) has that one's
  # paths in its cache: it is configured afresh.
  if [ -f "$build/CMakeCache.txt" ] && [ "$(cat "$build/prefix-used" 2>/dev/null)" != "$prefix" ]; then
    rm -f "$build/CMakeCache.txt"
  fi
  mkdir -p "$build"
  echo "$prefix" > "$build/prefix-used"
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DMORVANE_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DMORVANE_MANUAL=OFF \
    -DMORVANE_TESTS=ON \
    -DPython3_EXECUTABLE=/usr/bin/python3 \
    -DPython3_INCLUDE_DIR="$prefix/python3/include" \
    -DPython3_LIBRARY="$prefix/python3/libs/libpython3.dll.a" \
    -DPython2_INCLUDE_DIR="$prefix/python27/include" \
    -DPython2_LIBRARY="$prefix/python27/libs/libpython27.dll.a" \
    -DMORVANE_LINUX_CLI="$root/build/morvane" >&2
  cmake --build "$build" -j "$jobs" >&2
}

# ARG as Wine sees it: an absolute path of this machine on drive Z:.
wine_arg() {
  local arg=$1
  case $arg in
    /*) [ -e "/${arg#/}" ] || [ -e "$(dirname "$arg")" ] && arg="Z:$arg" ;;
    --*=/*) local value=${arg#*=}
            [ -e "$value" ] || [ -e "$(dirname "$value")" ] && arg="${arg%%=*}=Z:$value" ;;
  esac
  printf '%s' "$arg"
}

run_wine() {
  [ $# -ge 1 ] || die "usage: tools/windows.sh wine PROGRAM [ARG]..."
  if [ -z "${MORVANE_WINDOWS_PREFIX:-}" ]; then
    ensure_prefix
    MORVANE_WINDOWS_PREFIX=$prefix
  fi
  ensure_wine_prefix
  ensure_wine_fonts
  local program=$1 args=() arg
  shift
  for arg in "$@"; do args+=("$(wine_arg "$arg")"); done
  local runtime
  runtime=$(dirname "$($triple-g++-posix -print-file-name=libstdc++-6.dll)")
  export WINEPATH="Z:$MORVANE_WINDOWS_PREFIX/bin;Z:$runtime;Z:/usr/$triple/lib"
  exec "$wine64" "$program" "${args[@]}"
}

case ${1:-build} in
  build)
    ensure_prefix
    ensure_wine_prefix
    build_morvane
    ;;
  prefix)
    ensure_prefix
    echo "$prefix"
    ;;
  wine)
    shift
    run_wine "$@"
    ;;
  *)
    die "usage: tools/windows.sh [build|prefix|wine PROGRAM [ARG]...]"
    ;;
esac
