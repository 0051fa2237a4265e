#!/usr/bin/env bash
# CPU ms per encode by stage, from `perf record -e cpu-clock`.
#
#   scripts/perf-stages.sh [workload...]      (default: small medium hd)
#
# For each workload of bench/lib/workloads.js, scripts/perf-stages-run.js
# builds the frames, encodes 3 times to warm up, then encodes ENCODES times
# with the default settings (new GIFEncoder(w, h, path), addFrame each frame,
# finish()). perf is enabled through its control fifo for that loop only, so
# building the frames and the warm-up are not in the profile. This is done
# RUNS times (to show the spread), then once more without perf with the default
# pool and with VELMORA_GIF_NUM_THREADS=1 for the wall times.
#
# Attribution (scripts/perf-stages-table.py), per sample, by its own frame and
# its callers, unwound with --call-graph dwarf (the shipped build has no frame
# pointers; its .eh_frame is enough, so a stripped build unwinds too):
#  - Kernel frames first: a page-fault path (asm_exc_page_fault, clear_page,
#    handle_mm_fault) or mmap/munmap/madvise/brk is "allocation / page
#    faults"; writev/write/open/close/truncate is the write path; futex,
#    sched_yield, epoll and the scheduler are "thread pool + scheduling".
#    System-call entry/exit and interrupts go to the user side below.
#  - Else the first user frame: in libc/libstdc++, pthread_* and futex waits
#    are the thread pool, writev/write the write path, memset and the
#    allocator (malloc, free, operator new) "allocation"; any other libc
#    function (memcpy, memcmp) takes the stage of its nearest addon caller.
#  - In the addon (a *.node file), the symbol is matched by pattern, which
#    also finds a stage inlined into a lambda or template (whose name carries
#    its owner): collectSamples -> sampling; buildHistogram, CellTable,
#    RunAdder -> the quality quantiser's histogram; WuCuts, KMeans -> its
#    palette; ditherFrames and the functions of either dither -> dithering;
#    optimizeFrames, the differ's band functions and Chooser -> the frame differ of
#    optimize (rows of these four are printed only when they have samples);
#    inxsearch, indexPixels,
#    indexRegion, assignIndicesInto, ColourCache -> index assignment; NeuQuant
#    learn/alter*/contest/inxbuild -> training; makeIndexImages -> allocation
#    (the index images' first touch); Lzw*, growTo -> LZW; writeGifStream,
#    StreamWriter, FileSink -> write path; ThreadPool -> thread pool.
#  - Anything else of the process (node, V8, JIT code named through
#    --perf-basic-prof, libuv) is "JavaScript / V8".
# Allocation time is split by the stage of the nearest addon caller ("under
# index images" vs "under LZW" for the compressor's output buffer). Addon code
# that matches no pattern, and anything with no user frame, is "other"; the
# top "other" symbols are printed so the patterns can be refined.
#
# Per encode: sampled CPU ms per stage (the sum of the cpu-clock periods / the
# encodes), with the busiest thread's part of it ("1 thread"), the wall time
# in which the stage had a sample ("wall ms": 1/freq slots holding one; stages
# overlap) and CPU / that ("threads": how many ran it at once); then
# process.cpuUsage user+system over the same loop, and wall ms. The
# "perfect spread" is training + JS (serial) + (sampling + index assignment +
# allocation + LZW + other) / workers + the write path: what the wall would be
# if the parallel stages were spread over every worker at no cost.
#
# Environment: OPTIONS (a JSON object of encoder options, e.g.
# '{"quantizer":"quality","dither":"ordered"}'; default none, the class
# defaults), ENCODES (default: small 30, medium 25, hd 20, else 20), RUNS (2),
# PERF_FREQ (Hz, 1000), PERF_STACK (bytes of user stack per sample, 16384),
# KEEP=1 keeps the perf data (its directory is printed), VELMORA_PERF_ADDON
# (another build of the addon, e.g. one with -fno-omit-frame-pointer in its
# own build directory), POOL (the worker count the perfect spread divides by;
# default VELMORA_GIF_NUM_THREADS if set, else nproc).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runner="$root/scripts/perf-stages-run.js"
table="$root/scripts/perf-stages-table.py"
runs=${RUNS:-2}
freq=${PERF_FREQ:-1000}
stack=${PERF_STACK:-16384}
pool=${POOL:-${VELMORA_GIF_NUM_THREADS:-$(nproc)}}
[[ $pool =~ ^[1-9][0-9]*$ ]] || pool=$(nproc)
python=python3
command -v perf >/dev/null || { echo "perf-stages: perf is not installed (apt-get install linux-perf)" >&2; exit 1; }
addon=${VELMORA_PERF_ADDON:-$root/build/Release/velmora_gif_encoder.node}
[[ -f $addon ]] || { echo "perf-stages: no addon at $addon (npx cmake-js build)" >&2; exit 1; }

workloads=("$@")
[[ ${#workloads[@]} -gt 0 ]] || workloads=(small medium hd)

work=$(mktemp -d /tmp/velmora-perf-stages.XXXXXX)
cleanup() {
  if [[ ${KEEP:-0} == 1 ]]; then echo "perf data kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "perf-stages: $(git -C "$root" log -1 --format='%h %s' 2>/dev/null || echo 'no git') $(git -C "$root" diff --quiet 2>/dev/null || echo '(with uncommitted changes)')"
echo "addon: $addon"
echo "machine: $(nproc) CPUs, load at start:$(uptime | sed 's/.*load average://')"
echo "perf record -e cpu-clock -F $freq --call-graph dwarf,$stack; $runs runs per workload; pool $pool"
echo "options: ${OPTIONS:-none (class defaults)}"
echo

for name in "${workloads[@]}"; do
  case $name in
    small) encodes=${ENCODES:-30} ;;
    medium) encodes=${ENCODES:-25} ;;
    hd) encodes=${ENCODES:-20} ;;
    *) encodes=${ENCODES:-20} ;;
  esac
  args=()
  for ((run = 1; run <= runs; run++)); do
    dir="$work/$name-$run"
    mkdir -p "$dir"
    mkfifo "$dir/ctl" "$dir/ack"
    # The JIT map (perf-PID.map) goes to /tmp; node's own log to the run's directory.
    (cd "$dir" && perf record -q -e cpu-clock -F "$freq" --call-graph "dwarf,$stack" \
        --control "fifo:$dir/ctl,$dir/ack" --delay=-1 -o "$dir/perf.data" -- \
        node --perf-basic-prof "$runner" "$name" "$encodes" "$dir/result.json" "$dir/ctl" "$dir/ack" \
        >"$dir/record.log" 2>&1) || { cat "$dir/record.log" >&2; exit 1; }
    perf script -i "$dir/perf.data" -F comm,tid,time,period,ip,sym,dso --no-inline >"$dir/samples.txt" 2>"$dir/script.log"
    rm -f "/tmp/perf-$(node -p "require('$dir/result.json').pid").map"
    args+=(--run "$dir/samples.txt:$dir/result.json")
  done
  node "$runner" "$name" "$encodes" "$work/$name-plain.json"
  VELMORA_GIF_NUM_THREADS=1 node "$runner" "$name" "$encodes" "$work/$name-plain1.json"
  spec=$(node -e "const w=require('$root/bench/lib/workloads.js').WORKLOADS['$name']; console.log(w.width+'x'+w.height+'x'+w.frames)")
  "$python" "$table" --title "$name $spec${OPTIONS:+ $OPTIONS}" --pool "$pool" "${args[@]}" \
    --plain "$work/$name-plain.json" --plain1 "$work/$name-plain1.json"
done
echo "load at end:$(uptime | sed 's/.*load average://')"
