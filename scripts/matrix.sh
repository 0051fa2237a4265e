#!/usr/bin/env bash
# The prebuilt binaries on the runtimes a user runs: official Node.js 20, 22,
# 24 and 26, Bun and Deno on x86-64, Node.js 24 on arm64 under qemu-aarch64,
# Node.js 20 on armv7 under qemu-arm, Node.js 20 for Windows under wine, and
# Bun's musl builds on x86-64 and on arm64 under qemu-aarch64 (the runtimes
# come from the npm registry, pinned in ci/matrix/package-lock.json). Each
# runs the JavaScript suite against prebuilds/<target>/ and writes the GIF set
# of ci/matrix/corpus.js, which must be byte-identical to the files of
# Node.js 20 on x86-64.
# Needs: qemu-user g++-aarch64-linux-gnu g++-arm-linux-gnueabihf (their
# sysroots), wine wine64, musl.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
((jobs <= 8)) || jobs=8
bins=ci/matrix/node_modules
# --force: the arm builds of Node.js declare their processor, and npm would
# refuse them on x86-64.
npm ci --prefix ci/matrix --no-audit --no-fund --ignore-scripts --force --loglevel=error >/dev/null
for target in linux-x64 linux-arm64 linux-arm linux-x64-musl linux-arm64-musl win32-x64; do
  [[ -f prebuilds/$target/velmora_gif_encoder.node ]] || bash scripts/prebuild.sh "$target"
done

# Node.js 24 and later, and Bun, cannot start within the 1.2 GiB address
# space of this test (libuv aborts creating its thread pool; Bun aborts at
# start), so it runs on Node.js 20 and 22 only.
oom='memory that cannot be had'
# Under qemu-user a runtime cannot start another copy of itself (the kernel
# has no binfmt handler for the foreign binary), so the tests that spawn
# a child process are left out there, and the rest run in the test's process
# (the pattern must also fail on the runner's own root test, "<root>").
spawning="held exactly until|an environment that ends|process\\.exit\\(\\) while|four workers and the main thread|a read-only place|$oom"
# Node.js 20.11.0, the newest armv7 build on npm, aborts in
# napi_get_buffer_info when addFrame gets a value that is not an
# ArrayBufferView (20.12.0 returns napi_invalid_arg, which the addon turns
# into InvalidArg); and a 32-bit Buffer cannot hold the 1 GiB frame of the
# bad-input test. Those tests are left out there.
old_node="members throw the stated code|settings as JavaScript sets them|every member with every kind of value"

# Under wine the whole suite runs (node.exe starts node.exe as Windows
# does) but for four tests of POSIX things: two expect Linux's strerror texts
# ("No such file or directory (os error 2)") where Windows gives its own
# ("Path not found. (os error 3)"), one needs process.getuid and one sh's
# ulimit.
# Also left out there: the tests that run ffmpeg (there is no ffmpeg.exe;
# under Bun for musl, the test-only libstdc++ on LD_LIBRARY_PATH reaches
# Debian's ffmpeg too, which then cannot start), and under wine those that
# run the README's blocks in a project of their own, which reaches this
# package through a junction (wine makes none).
runs_ffmpeg="two scenes get a palette each|the README's velmora-gif commands"
posix_only="failing finishes reject with the stated message|a path that cannot be written rejects exactly|a read-only place|$oom"
posix_only+="|$runs_ffmpeg|every JavaScript block of the README|the README's stream example"
# Under Deno: the tests that start the runtime as Node.js (its flags, a
# Node.js script, \`-e\` with require), and the finish's async_hooks resource,
# which Deno's Node-API does not make.
deno_differs="a read-only place|$oom|every JavaScript block of the README|the README's velmora-gif commands"
deno_differs+="|the promise settles in the async context"

out=build/matrix
rm -rf "$out" && mkdir -p "$out"
summary=()

# Windows: a wine prefix of its own that says Windows 10 (node.exe 20 refuses
# wine's default, Windows 7). The registry reaches the disk when the wine
# server ends. It is kept outside the repository, since its drive Z: links
# to /.
export WINEPREFIX="${VELMORA_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-gif-encoder/wine}" WINEDEBUG=-all NODE_EXE="$bins/node20-win-x64/bin/node.exe"
started=$SECONDS
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  wine wineboot -i >/dev/null 2>&1
  winecfg -v win10 >/dev/null 2>&1
  wineserver -w
fi
grep -q '"ProductName"="Microsoft Windows 10"' "$WINEPREFIX/system.reg" || { echo "the wine prefix is not Windows 10" >&2; exit 1; }
summary+=("wine prefix: $((SECONDS - started)) s")
# musl: the loader, libc and a test-only libstdc++ that Bun's musl builds need.
started=$SECONDS
bash scripts/musl-runtime.sh x64 build/musl-x64 "$bins/bun-x64-musl/bin/bun" >/dev/null
bash scripts/musl-runtime.sh arm64 build/musl-arm64 "$bins/bun-arm64-musl/bin/bun" >/dev/null
summary+=("musl runtimes: $((SECONDS - started)) s")

# run NAME TARGET SUITE COMMAND...: the suite (full, no-oom, windows, bun,
# bun-musl, bun-in-process, in-process, in-process-old, or corpus for none) and the
# corpus with COMMAND as the runtime.
run() {
  local name=$1 target=$2 suite=$3 skip=$spawning
  shift 3
  local runtime=("$@") log="$out/$name.log" started=$SECONDS status=0
  export VELMORA_GIF_TEST_ADDON="prebuilds/$target/velmora_gif_encoder.node"
  # Pillow, ffmpeg and Chromium read our GIFs in the main suite; the runtimes
  # here are checked by the byte-identical GIF set.
  export VELMORA_TEST_VIEWERS=off
  echo "== $name: $("${runtime[@]}" -e 'console.log(process.versions.bun ? `Bun ${process.versions.bun}` : globalThis.Deno ? `Deno ${Deno.version.deno}` : `Node.js ${process.version}`, process.arch)')"
  case $suite in
    corpus) : >"$log" ;;
    full) "${runtime[@]}" --test --test-reporter=tap --test-concurrency="$jobs" test/js/*.test.js >"$log" 2>&1 || status=$? ;;
    no-oom) "${runtime[@]}" --test --test-reporter=tap --test-concurrency="$jobs" --test-skip-pattern="$oom" test/js/*.test.js >"$log" 2>&1 || status=$? ;;
    # Paths that start with ./ name files; a bare one is a filter on every
    # file bun finds under the folder, following links (a wine prefix's drive
    # Z: links to /).
    bun) "${runtime[@]}" test --timeout 120000 -t "^(?!$oom)" ./test/js/*.test.js >"$log" 2>&1 || status=$? ;;
    deno)
      # Deno's runner cannot leave tests out by name (its filter has no
      # look-ahead): all run, and only those of $deno_differs may fail.
      "${runtime[@]}" test test/js/ >"$log" 2>&1 || status=$?
      if ((status != 0)); then
        local failures reported
        failures=$(sed -n '/^ FAILURES/,$p' "$log" | grep ' => ' | sort -u || true)
        reported=$(grep -oE '\| [0-9]+ failed' "$log" | tail -n 1 | grep -oE '[0-9]+' || true)
        if [[ -n $failures && $(wc -l <<<"$failures") == "$reported" ]] && ! grep -Ev "^($deno_differs)" <<<"$failures"; then
          status=0
        fi
      fi ;;
    bun-musl) "${runtime[@]}" test --timeout 120000 -t "^(?!(?:$oom|$runs_ffmpeg))" ./test/js/*.test.js >"$log" 2>&1 || status=$? ;;
    bun-in-process)
      "${runtime[@]}" test --timeout 300000 -t "^(?!(?:$skip))" ./test/js/{bad-input,class,finish,load,worker,faults}.test.js \
        >"$log" 2>&1 || status=$? ;;
    windows)
      # Two at a time: with more, wine now and then fails to start the child
      # node.exe of a test (spawnSync gives no status and no output).
      "${runtime[@]}" --test --test-reporter=tap --test-concurrency=2 --test-name-pattern="^(?!(?:$posix_only|<root>))" \
        test/js/*.test.js >"$log" 2>&1 || status=$? ;;
    in-process | in-process-old)
      [[ $suite == in-process ]] || skip+="|$old_node"
      : >"$log"
      for file in test/js/{bad-input,class,finish,load,worker,faults}.test.js; do
        "${runtime[@]}" --test-reporter=tap --test-name-pattern="^(?!(?:$skip))[a-z]" "$file" >>"$log" 2>&1 || status=$?
      done ;;
  esac
  local counts
  if [[ $suite == corpus ]]; then
    counts='none, '
  elif [[ $suite == deno ]]; then
    counts=$(grep -E '^(ok|FAILED) \|' "$log" | tail -n 1 | grep -oE '[0-9]+ (passed|failed)' | awk '{printf "%s %s, ", $2, $1}')
    counts+="each failure one of deno_differs, "
  elif [[ $suite == bun* ]]; then
    counts=$(grep -E '^ *[0-9]+ (pass|fail|skip)$' "$log" | awk '{printf "%s %s, ", $2, $1}')
  else
    counts=$(awk '/^# (pass|fail|skipped) /{n[$2]+=$3} END{printf "pass %d, fail %d, skipped %d, ", n["pass"], n["fail"], n["skipped"]}' "$log")
  fi
  mkdir -p "$out/corpus/$name"
  "${runtime[@]}" ci/matrix/corpus.js "$out/corpus/$name" >>"$log" 2>&1 || status=$?
  (cd "$out/corpus/$name" && sha256sum -- *.gif) >"$out/corpus/$name.sha256"
  local identical=yes
  if [[ -f $out/corpus/node20-x64.sha256 ]] && ! cmp -s "$out/corpus/node20-x64.sha256" "$out/corpus/$name.sha256"; then
    identical=no
    status=1
  fi
  summary+=("$name: tests ${counts%, }; $(wc -l <"$out/corpus/$name.sha256") GIFs identical to node20-x64: $identical; $((SECONDS - started)) s")
  if ((status != 0)); then
    tail -n 60 "$log"
    echo "$name: FAILED (see $log)" >&2
    printf '%s\n' "${summary[@]}"
    exit 1
  fi
}

run node20-x64 linux-x64 full "$bins/node20-x64/bin/node"
run node22-x64 linux-x64 full "$bins/node22-x64/bin/node"
run node24-x64 linux-x64 no-oom "$bins/node24-x64/bin/node"
run node26-x64 linux-x64 no-oom "$bins/node26-x64/bin/node"
run bun-x64 linux-x64 bun "$bins/bun-x64/bin/bun"
run deno-x64 linux-x64 deno ci/matrix/deno.sh
run node24-arm64 linux-arm64 in-process qemu-aarch64 -L /usr/aarch64-linux-gnu "$bins/node24-arm64/bin/node"
run node20-armv7 linux-arm in-process-old qemu-arm -L /usr/arm-linux-gnueabihf "$bins/node20-armv7l/bin/node"
run node20-win-x64 win32-x64 windows ci/matrix/wine-node.sh
# The Windows binary binds Node-API from the executable that loads it, not
# from one named node.exe: the corpus again from a copy called app.exe, as
# an Electron-style host is.
mkdir -p build/renamed-host && cp "$NODE_EXE" build/renamed-host/app.exe
NODE_EXE=build/renamed-host/app.exe run app-win-x64 win32-x64 corpus ci/matrix/wine-node.sh
run bun-x64-musl linux-x64-musl bun-musl env LD_LIBRARY_PATH="$PWD/build/musl-x64/lib" "$bins/bun-x64-musl/bin/bun"
run bun-arm64-musl linux-arm64-musl bun-in-process env QEMU_SET_ENV=LD_LIBRARY_PATH=/lib \
  qemu-aarch64 -L build/musl-arm64 "$bins/bun-arm64-musl/bin/bun"

echo "platform matrix:"
printf '  %s\n' "${summary[@]}"
cat "$out/corpus/node20-x64.sha256"
