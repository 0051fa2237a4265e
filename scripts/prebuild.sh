#!/usr/bin/env bash
# Builds the prebuilt binaries that the package tarball carries, into
# prebuilds/<platform>-<arch>/velmora_gif_encoder.node (not in git): linux-x64
# natively, linux-arm64 and linux-arm (armv7, hard float) with Debian's cross
# compilers. Each links libstdc++ statically and keeps to old glibc
# symbol versions (VELMORA_PREBUILT); the newest one it needs is printed.
# Usage: scripts/prebuild.sh [linux-x64 linux-arm64 linux-arm]
# Needs: cmake g++ g++-aarch64-linux-gnu g++-arm-linux-gnueabihf.
set -euo pipefail
cd "$(dirname "$0")/.."

(($# > 0)) || set -- linux-x64 linux-arm64 linux-arm
jobs=$(nproc 2>/dev/null || echo 2)
((jobs <= 8)) || jobs=8

for target in "$@"; do
  case $target in
    linux-x64) toolchain='' compiler=g++ machine='X86-64' ;;
    linux-arm64) toolchain=cmake/aarch64-linux-gnu.cmake compiler=aarch64-linux-gnu-g++ machine='AArch64' ;;
    linux-arm) toolchain=cmake/armv7-linux-gnueabihf.cmake compiler=arm-linux-gnueabihf-g++ machine='ARM' ;;
    *) echo "unknown target $target (linux-x64, linux-arm64, linux-arm)" >&2; exit 2 ;;
  esac
  command -v "$compiler" >/dev/null ||
    { echo "$target needs $compiler: apt-get install -y g++-aarch64-linux-gnu g++-arm-linux-gnueabihf" >&2; exit 1; }
  out="build/prebuild/$target"
  args=(--log-level warn -O "$out" --CDVELMORA_PREBUILT=ON --CDVELMORA_WERROR=ON)
  [[ -z $toolchain ]] || args+=("--CDCMAKE_TOOLCHAIN_FILE=$PWD/$toolchain")
  # configure every time, so that a changed option reaches an existing build folder
  npx cmake-js configure "${args[@]}" >/dev/null
  npx cmake-js build "${args[@]}" --parallel "$jobs" >/dev/null
  binary="$out/Release/velmora_gif_encoder.node"
  readelf -h "$binary" | grep -q "Machine: *.*$machine" ||
    { echo "$binary is not an $machine binary" >&2; exit 1; }
  if objdump -p "$binary" | grep -E 'NEEDED +libstdc'; then
    echo "$binary links the C++ runtime dynamically" >&2
    exit 1
  fi
  mkdir -p "prebuilds/$target"
  cp "$binary" "prebuilds/$target/velmora_gif_encoder.node"
  glibc=$(objdump -T "$binary" | grep -oE 'GLIBC_[0-9]+(\.[0-9]+)+' | sort -uV | tail -n 1)
  echo "prebuilds/$target/velmora_gif_encoder.node: $(stat -c %s "$binary") bytes, needs $glibc"
done
