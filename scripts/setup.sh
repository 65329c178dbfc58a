#!/usr/bin/env bash
# Installs everything a fresh Debian machine needs to build and test onefile,
# and cross-builds libzstd for Windows into the build tree.
# Idempotent: a second run only checks and returns within seconds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ONEFILE_BUILD_DIR:-$ROOT/build}"
DEPS="$BUILD/deps"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  wine wine64
  libzstd-dev zstd googletest libcli11-dev
  procps util-linux
  python3-pefile icoutils osslsigncode openssl libssl-dev
  # The window tests: an X server of their own, and tools that find, read
  # and photograph windows on it.
  xvfb xdotool imagemagick x11-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# libzstd for Windows: no Debian binary package exists, so build Debian's own
# source package with mingw-w64.
ZSTD_PREFIX="$DEPS/zstd-mingw"
# The decoder is most of every onefile executable, so it is built for size:
# no decoders for the pre-1.0 legacy formats (onefile-pack never writes
# them), and one variant of the hot loops instead of a plain and a BMI2
# copy of each. This costs about 2% of decoding speed.
ZSTD_C_FLAGS="-DDYNAMIC_BMI2=0 -DHUF_FORCE_DECOMPRESS_X1 -DZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT"
ZSTD_CONFIG="legacy=off;cflags=$ZSTD_C_FLAGS"
ZSTD_STAMP="$ZSTD_PREFIX/onefile-build-config"
if [ ! -f "$ZSTD_PREFIX/lib/libzstd.a" ] || [ ! -f "$ZSTD_PREFIX/bin/zstd.exe" ] \
   || [ "$(cat "$ZSTD_STAMP" 2>/dev/null)" != "$ZSTD_CONFIG" ]; then
  mkdir -p "$DEPS/src"
  if ! ls -d "$DEPS"/src/libzstd-*/ >/dev/null 2>&1; then
    # Enable source lists by deriving them from the machine's own binary lists.
    SRC_LIST=/etc/apt/sources.list.d/onefile-deb-src.sources
    if [ ! -f "$SRC_LIST" ]; then
      if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$SRC_LIST" >/dev/null
      elif [ -f /etc/apt/sources.list ]; then
        grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' \
          | $SUDO tee /etc/apt/sources.list.d/onefile-deb-src.list >/dev/null
      fi
      $SUDO apt-get update -qq
    fi
    # Newest source version first; a suite may list a version whose files it
    # does not serve (a security update), so fall back to the next one.
    fetched=""
    for version in $(apt-cache showsrc libzstd | sed -n 's/^Version: //p' | sort -Vr -u); do
      if ( cd "$DEPS/src" && apt-get source -qq --download-only "libzstd=$version" ) >/dev/null 2>&1; then
        fetched="$version"; break
      fi
      rm -f "$DEPS"/src/libzstd_*
    done
    [ -n "$fetched" ] || { echo "setup: no libzstd source package could be fetched" >&2; exit 1; }
    # The signing key is not on the machine; apt has already checked the
    # files against the signed release index.
    ( cd "$DEPS/src" && dpkg-source -x ./libzstd_*.dsc >/dev/null 2>&1 )
  fi
  src="$(ls -d "$DEPS"/src/libzstd-*/ | head -n1)"
  echo "setup: cross-building zstd from $src"
  cmake -S "$src/build/cmake" -B "$DEPS/zstd-build" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc-posix \
    -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix \
    -DCMAKE_RC_COMPILER=x86_64-w64-mingw32-windres \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$ZSTD_PREFIX" \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_PROGRAMS=ON -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_PROGRAMS_LINK_SHARED=OFF -DZSTD_MULTITHREAD_SUPPORT=ON \
    -DZSTD_LEGACY_SUPPORT=OFF -DCMAKE_C_FLAGS="$ZSTD_C_FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
  cmake --build "$DEPS/zstd-build" >/dev/null
  cmake --install "$DEPS/zstd-build" >/dev/null
  echo "$ZSTD_CONFIG" > "$ZSTD_STAMP"
fi
# The installed onefile package carries the decoder, and with it the licence.
if [ ! -f "$ZSTD_PREFIX/share/doc/zstd/LICENSE" ]; then
  mkdir -p "$ZSTD_PREFIX/share/doc/zstd"
  cp "$(ls -d "$DEPS"/src/libzstd-*/ | head -n1)/LICENSE" "$ZSTD_PREFIX/share/doc/zstd/LICENSE"
fi
echo "setup: ready (Windows zstd in $ZSTD_PREFIX)"
