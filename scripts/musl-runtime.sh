#!/usr/bin/env bash
# A musl runtime for Bun's musl builds, test-only: Debian has musl's C library
# but no libstdc++ for musl, which Bun links dynamically. This makes
# OUT/lib/libstdc++.so.6 from Debian's own libstdc++.a (built for glibc),
# with just the objects that Bun's undefined symbols pull in, linked against
# musl's libc.so plus ci/matrix/musl-shim.c for the few glibc functions
# libstdc++ and libgcc's unwinder call that musl lacks. The loader and
# libc.musl-<arch>.so.1 sit beside it (the arm64 ones from Debian's musl:arm64
# package, fetched with apt-get download into OUT, nothing installed).
# Run x64 with LD_LIBRARY_PATH=OUT/lib; arm64 with qemu-aarch64 -L OUT and
# QEMU_SET_ENV=LD_LIBRARY_PATH=/lib. Our own musl binaries need none of this.
# Usage: scripts/musl-runtime.sh x64|arm64 OUT BUN
# Needs: musl (x64), g++-aarch64-linux-gnu (arm64).
set -euo pipefail
arch=$1 out=$2 bun=$3
mkdir -p "$out/lib"
case $arch in
  x64)
    gcc=gcc loader=ld-musl-x86_64.so.1 musl_name=libc.musl-x86_64.so.1
    libc=/usr/lib/x86_64-linux-musl/libc.so
    [[ -f $libc ]] || { echo "needs Debian's musl: apt-get install -y musl" >&2; exit 1; } ;;
  arm64)
    gcc=aarch64-linux-gnu-gcc loader=ld-musl-aarch64.so.1 musl_name=libc.musl-aarch64.so.1
    libc=$out/musl/lib/aarch64-linux-musl/libc.so
    if [[ ! -f $libc ]]; then
      # A private apt state for arm64, so the machine's own is left alone.
      apt="$out/apt"
      mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
      opts=(-qq -o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o "Dir::State::Lists=$apt/lists"
        -o "Dir::Cache=$apt/cache" -o Dir::State::status=/dev/null)
      apt-get "${opts[@]}" update
      (cd "$apt" && apt-get "${opts[@]}" download musl:arm64 2>/dev/null)
      dpkg-deb -x "$apt"/musl_*_arm64.deb "$out/musl"
    fi ;;
  *) echo "usage: $0 x64|arm64 OUT BUN" >&2; exit 2 ;;
esac
ln -sf "$(realpath "$libc")" "$out/lib/$loader"
ln -sf "$loader" "$out/lib/$musl_name"

# Bun's undefined symbols that musl does not define are what libstdc++ must give.
nm -D --defined-only "$libc" | awk '{print $3}' | sort -u >"$out/musl.symbols"
nm -D --undefined-only "$bun" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u >"$out/bun.needs"
comm -23 "$out/bun.needs" "$out/musl.symbols" >"$out/libstdc++.needs"
file_of() { "$gcc" -print-file-name="$1"; }
"$gcc" -O2 -fPIC -fno-stack-protector -c "$(dirname "$0")/../ci/matrix/musl-shim.c" -o "$out/musl-shim.o"
"$gcc" -shared -nostdlib -o "$out/lib/libstdc++.so.6" -Wl,-soname,libstdc++.so.6 -Wl,--no-undefined \
  "$(file_of crtbeginS.o)" "$out/musl-shim.o" $(sed 's/^/-Wl,--undefined=/' "$out/libstdc++.needs") \
  "$(file_of libstdc++.a)" "$(file_of libgcc_eh.a)" "$(file_of libgcc.a)" "$libc" "$(file_of crtendS.o)"
nm -D --defined-only "$out/lib/libstdc++.so.6" | awk '{print $3}' | sort -u >"$out/libstdc++.symbols"
missing=$(comm -23 "$out/libstdc++.needs" "$out/libstdc++.symbols")
# Bun's weak references (w) may stay unresolved; a strong one may not.
strong_missing=$(nm -D --undefined-only "$bun" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u | comm -12 - <(echo "$missing"))
[[ -z $strong_missing ]] || { echo "libstdc++.a lacks what Bun needs:" $strong_missing >&2; exit 1; }
echo "musl runtime for $arch in $out/lib: libstdc++.so.6 of $(wc -l <"$out/libstdc++.needs") symbols, $(stat -c %s "$out/lib/libstdc++.so.6") bytes"
