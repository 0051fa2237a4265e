#!/usr/bin/env bash
# Static checks of the prebuilt binaries, per object format, for what makes a
# binary fail to load on a user's machine (or load with more than it should):
# - ELF: the right machine; only napi_register_module_v1 exported. glibc:
#   only libc, libm, libpthread, libdl, the glibc loader and libgcc_s needed
#   (as the glibc builds have always needed), no symbol version newer than
#   GLIBC_2.28. musl: only libc.so (the musl loader), and no IFUNC, which
#   musl's loader cannot resolve.
# - Mach-O: the right processor; only /usr/lib/libSystem.B.dylib loaded;
#   every other import a Node-API function looked up in the host
#   (_napi_*, flat namespace); no ___cpu_model (libSystem has none); only
#   _napi_register_module_v1 exported (with the image's own ___dso_handle and
#   __mh_dylib_header); the minimum macOS version the README states; on arm64
#   an ad-hoc signature whose hashes verify.
# - PE: PE32+ for x86-64; only napi_register_module_v1 exported (with the
#   libunwind functions zig marks for export); imports only
#   from system DLLs (KERNEL32, ADVAPI32, ntdll, the C runtime's ucrtbase,
#   msvcrt and api-ms-win-*). The Node-API functions are bound from the host
#   at load, so no import names NODE.EXE: a host of another name (Electron)
#   would not load a binary that did.
# Usage: scripts/check-binaries.sh [TARGET=FILE ...]
#   (default: every prebuilds/<target>/velmora_gif_encoder.node)
# Needs: binutils, llvm-14 (llvm-objdump-14, llvm-nm-14), node.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

# The minimum macOS versions, as the README's Install section states them.
declare -A macos_min=([darwin-x64]=10.15 [darwin-arm64]=11.0)

if (($# == 0)); then
  for target in linux-x64 linux-arm64 linux-arm linux-x64-musl linux-arm64-musl win32-x64 darwin-x64 darwin-arm64; do
    set -- "$@" "$target=$repo/prebuilds/$target/velmora_gif_encoder.node"
  done
fi

failures=0
problem() {
  echo "  FAIL: $*"
  failures=$((failures + 1))
}

# Every Node-API function a host exports, from node-api-headers' .def files.
napi_functions=$(cat "$repo"/node_modules/node-api-headers/def/*.def | grep -E '^ *napi_|^ *node_api_' | tr -d ' \r' | sort -u)

check_elf() {
  local target=$1 file=$2 machine libc=glibc
  case $target in
    linux-x64 | linux-x64-musl) machine='Advanced Micro Devices X86-64' ;;
    linux-arm64 | linux-arm64-musl) machine='AArch64' ;;
    linux-arm) machine='ARM' ;;
  esac
  [[ $target != *-musl ]] || libc=musl
  local header
  header=$(readelf -h "$file" 2>&1) || { problem "not an ELF file: $header"; return; }
  grep -qE "Machine: +$machine\$" <<<"$header" || problem "not an ELF file for $machine"
  local exported needed
  exported=$(nm -D --defined-only "$file" | awk '{print $3}' | sort -u | paste -sd' ')
  [[ $exported == napi_register_module_v1 ]] || problem "exports '$exported', not only napi_register_module_v1"
  needed=$(readelf -d "$file" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p' | paste -sd' ')
  local lib allowed='^libc\.so$'
  [[ $libc == musl ]] ||
    allowed='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|libgcc_s\.so\.1|ld-linux-(x86-64|aarch64|armhf)\.so\.[0-9]+)$'
  for lib in $needed; do
    [[ $lib =~ $allowed ]] || problem "needs $lib"
  done
  if [[ $libc == glibc ]]; then
    local newest
    newest=$(objdump -T "$file" | { grep -oE 'GLIBC_[0-9]+(\.[0-9]+)+' || true; } | sort -uV | tail -n 1)
    if [[ -z $newest ]]; then
      problem "binds no glibc symbol version (not a glibc build)"
    elif [[ $(printf '%s\n' "$newest" GLIBC_2.28 | sort -V | tail -n 1) != GLIBC_2.28 ]]; then
      problem "needs $newest, newer than GLIBC_2.28"
    fi
    echo "  saw: needs $needed; exports $exported; newest symbol version ${newest:-none}"
  else
    local ifunc=none
    if readelf -rW "$file" | grep -q IRELATIV || readelf -sW "$file" | grep -q ' IFUNC '; then
      ifunc=some
      problem "has IFUNC symbols or relocations, which musl cannot resolve"
    fi
    echo "  saw: needs $needed; exports $exported; IFUNC: $ifunc"
  fi
}

check_macho() {
  local target=$1 file=$2 cpu
  case $target in darwin-x64) cpu=X86_64 ;; darwin-arm64) cpu=ARM64 ;; esac
  local headers
  headers=$(llvm-objdump-14 --macho --private-headers "$file" 2>&1) || { problem "not a Mach-O file: $headers"; return; }
  grep -qE "^ *MH_MAGIC_64 +$cpu +.* DYLIB " <<<"$headers" || problem "not a 64-bit $cpu Mach-O dylib"
  local dylibs
  dylibs=$(awk '/cmd LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB$/ {getline; getline; print $2}' <<<"$headers" | paste -sd' ')
  [[ $dylibs == /usr/lib/libSystem.B.dylib ]] || problem "loads '$dylibs', not only /usr/lib/libSystem.B.dylib"
  # minos of LC_BUILD_VERSION, or version of the older LC_VERSION_MIN_MACOSX.
  local minos
  minos=$(awk '/cmd LC_BUILD_VERSION$/ {b = 1} b && $1 == "minos" {print $2; exit}
               /cmd LC_VERSION_MIN_MACOSX$/ {v = 1} v && $1 == "version" {print $2; exit}' <<<"$headers")
  [[ $minos == "${macos_min[$target]}" ]] || problem "minimum macOS $minos, not ${macos_min[$target]}"
  grep -qE "^\| \`$target\` \|.*macOS ${macos_min[$target]//./\\.}" "$repo/README.md" ||
    problem "the README's Install table does not give macOS ${macos_min[$target]} for $target"
  local symbols imports bad exported
  symbols=$(llvm-nm-14 -m -a "$file")
  ! grep -q '___cpu_model' <<<"$symbols" || problem "has ___cpu_model, which libSystem lacks"
  imports=$(grep '(undefined)' <<<"$symbols" | awk '{print $3, $4, $5}')
  # An import either names libSystem or is a Node-API function found in the host.
  bad=$(awk '$2 != "(from" || $3 != "libSystem)" {print $1}' <<<"$imports" |
    while read -r name; do
      [[ -z $name ]] || grep -qx "${name#_}" <<<"$napi_functions" || echo "$name"
    done | paste -sd' ')
  [[ -z $bad ]] || problem "imports $bad from neither libSystem nor the host's Node-API"
  # Beside the entry, the two symbols of the image itself, which zig's linker
  # exports and cannot be told not to (it takes no export list).
  exported=$(llvm-objdump-14 --macho --exports-trie "$file" | awk '/^0x/ {print $2}' | sort -u | paste -sd' ')
  [[ $exported == '___dso_handle __mh_dylib_header _napi_register_module_v1' ]] ||
    problem "exports '$exported', not only _napi_register_module_v1 (and the image's ___dso_handle, __mh_dylib_header)"
  local signature='unsigned'
  if [[ $target == darwin-arm64 ]]; then
    signature=$(node "$repo/scripts/check-macho-signature.js" "$file" --adhoc 2>&1) || problem "$signature"
  fi
  echo "  saw: loads $dylibs; $(wc -l <<<"$imports") imports; exports $exported; macOS $minos; signature: $signature"
}

check_pe() {
  local file=$2 dump
  dump=$(llvm-objdump-14 -p "$file" 2>&1) || { problem "not a PE file: $dump"; return; }
  grep -q 'file format coff-x86-64' <<<"$dump" && grep -qE '^Magic +020b' <<<"$dump" || problem "not a PE32+ x86-64 file"
  grep -qE '^Characteristics .*' <<<"$dump" && grep -q '	DLL$' <<<"$dump" || problem "not a DLL"
  local exported imports
  # Beside the entry, libunwind's functions, which zig's build of it marks
  # for export; nothing else.
  local unwinder='^(_Unwind_[A-Za-z]+|unw_[a-z_]+|_GCC_specific_handler)$' others
  exported=$(awk '/^Export Table:/ {e = 1; next} e && /^ +[0-9]+ +0x[0-9a-f]+ +/ {print $3} e && /^$/ {e = 0}' <<<"$dump" | sort -u)
  others=$(grep -vxE "$unwinder" <<<"$exported" | paste -sd' ' || true)
  [[ $others == napi_register_module_v1 ]] ||
    problem "exports '$others' besides libunwind's functions, not only napi_register_module_v1"
  exported="napi_register_module_v1 and $(grep -cE "$unwinder" <<<"$exported" || true) libunwind functions"
  # "DLL name" and its functions, from the import and delay-import tables.
  imports=$(awk '/^ *DLL Name: / {dll = $3; next} dll && /^ +[0-9]+ +[A-Za-z_]/ {print dll, $2}' <<<"$dump")
  local dlls dll name bad=''
  dlls=$(awk '{print $1}' <<<"$imports" | sort -uf | paste -sd' ')
  while read -r dll name; do
    [[ -n $dll ]] || continue
    case ${dll,,} in
      kernel32.dll | advapi32.dll | ntdll.dll | ucrtbase.dll | msvcrt.dll | api-ms-win-*.dll)
        [[ $name != napi_* && $name != node_api_* ]] || bad+=" $name@$dll" ;;
      *) bad+=" $name@$dll" ;;
    esac
  done <<<"$imports"
  [[ -z $bad ]] || problem "imports from other than system DLLs:$bad"
  echo "  saw: imports from $dlls; exports $exported"
}

for pair in "$@"; do
  target=${pair%%=*} file=${pair#*=}
  echo "$target: $file ($(stat -c %s "$file" 2>/dev/null || echo missing) bytes)"
  if [[ ! -f $file ]]; then
    problem "no such file"
    continue
  fi
  case $target in
    linux-*) check_elf "$target" "$file" ;;
    darwin-*) check_macho "$target" "$file" ;;
    win32-x64) check_pe "$target" "$file" ;;
    *) problem "unknown target $target" ;;
  esac
done
if ((failures)); then
  echo "check-binaries: $failures problems" >&2
  exit 1
fi
echo "check-binaries: $# binaries pass"
