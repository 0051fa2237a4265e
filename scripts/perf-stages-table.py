#!/usr/bin/env python3
"""The stage table of scripts/perf-stages.sh, from `perf script` text.

perf-stages-table.py --title T --pool P --run PERF.txt:RESULT.json [--run ...]
                     [--plain RESULT.json] [--plain1 RESULT.json]

Each --run is one profiled loop: the `perf script -F comm,tid,time,period,ip,sym,dso`
text of its samples and the runner's RESULT.json (encodes, wall, cpuUsage).
--plain / --plain1 are loops without perf, with the default pool and with
VELMORA_GIF_NUM_THREADS=1. How a sample is attributed is described in
scripts/perf-stages.sh.
"""

import argparse
import collections
import json
import re
import sys

SAMPLING = 'sampling (collectSamples)'
TRAINING = 'training (NeuQuant learn/inxbuild)'
INDEX = 'index assignment (inxsearch, colour cache)'
HISTOGRAM = 'quality: histogram (buildHistogram)'
PALETTE = 'quality: Wu cuts + k-means'
DITHER = 'dithering (ditherFrames: ordered or Floyd-Steinberg)'
DIFFER = 'optimize: frame differ (optimizeFrames)'
MEMORY = 'allocation / page faults'
LZW = 'LZW (LzwCompressor::compress)'
WRITE = 'write path (writev/write, kernel copy, open)'
THREADS = 'thread pool + scheduling/futex'
JS = 'JavaScript / V8 / libuv'
OTHER = 'other'
STAGES = [SAMPLING, TRAINING, HISTOGRAM, PALETTE, INDEX, DITHER, DIFFER, MEMORY, LZW, WRITE, THREADS, JS, OTHER]
# Stages the default settings never run: their rows are left out when empty.
OPTIONAL_STAGES = {HISTOGRAM, PALETTE, DITHER, DIFFER}

# Where allocation / page-fault time came from: the stage of the nearest
# caller, with the index images named apart.
IMAGES = 'index images (makeIndexImages)'
CONTEXTS = [IMAGES, LZW, SAMPLING, TRAINING, HISTOGRAM, PALETTE, INDEX, DITHER, DIFFER, WRITE, THREADS, JS,
            OTHER]

# Symbols of the addon (also inlined into lambdas and templates, whose names
# carry the function they belong to), first match wins.
ADDON_STAGES = [
    (re.compile(r'makeIndexImages'), IMAGES),
    (re.compile(r'collectSamples|sampleCountOf|sampling'), SAMPLING),
    (re.compile(r'buildHistogram|CellTable|RunAdder|quality::.*scan|buildPiece'), HISTOGRAM),
    (re.compile(r'WuCuts|KMeans|buildQualityPalette'), PALETTE),
    # Before index assignment: the dither's symbols name the palette search in their arguments.
    (re.compile(r'ditherFrames|ditherInto|ditherWith|orderedPiece|orderedChoice|floydSteinberg|diffuse'), DITHER),
    (re.compile(r'optimizeFrames|replayBand|findChanges|markChanges|Chooser|FrameDiff|frameDiff'), DIFFER),
    (re.compile(r'inxsearch|indexPixels|indexRegion|assignIndices|ColourCache|anyAlphaBelow|transparentIndexOf|'
                r'indexing::|nearestOtherEntry|PaletteSearch'), INDEX),
    (re.compile(r'NeuQuant|learn|inxbuild|alterneigh|altersingle|contest'), TRAINING),
    (re.compile(r'Lzw|lzw|growTo|takeRun'), LZW),
    (re.compile(r'writeGifStream|StreamWriter|FileSink|OutputFile|OutputSink|MemorySink|writeGathered'), WRITE),
    (re.compile(r'ThreadPool|Parts::ofPool|WorkControl'), THREADS),
]

# C library and C++ runtime: they take the stage of their caller, except
# these.
LIBC_MEMORY = re.compile(r'memset|malloc|free|_int_|sysmalloc|tcache|operator new|operator delete|'
                         r'unlink_chunk|mmap|munmap|madvise|brk|mremap|calloc|realloc')
LIBC_THREADS = re.compile(r'pthread_|futex|__lll_|sched_yield|condition_variable|__gthread|mutex|'
                          r'clock_nanosleep|nanosleep|epoll|syscall$')
LIBC_WRITE = re.compile(r'writev|__write|^write$|__libc_write|open64|__close|ftruncate|unlink')

KERNEL_FAULT = re.compile(r'exc_page_fault|handle_mm_fault|do_user_addr_fault|clear_page')
KERNEL_MM_CALL = re.compile(r'sys_munmap|sys_mmap|sys_madvise|sys_brk|sys_mremap|do_madvise|exit_mmap|'
                            r'vm_munmap|do_vmi_munmap')
KERNEL_WRITE = re.compile(r'sys_writev|sys_write|sys_pwrite|ksys_write|vfs_write|sys_openat|do_sys_open|'
                          r'sys_close|do_truncate|sys_ftruncate|sys_unlink|__fput|do_filp_open')
KERNEL_SCHED = re.compile(r'sys_futex|futex_|sys_sched_yield|sys_epoll|ep_poll|do_nanosleep|sys_clock_nanosleep|'
                          r'schedule|finish_task_switch|sys_poll|do_poll')
KERNEL_IRQ = re.compile(r'asm_sysvec|asm_common_interrupt|irq|softirq|apic_timer')

# Everything of the process that is not the kernel, the addon (a .node file)
# or these libraries is node: V8, its JIT code (perf-PID.map), libuv.
ADDON_DSO = re.compile(r'\.node$')
LIBC_DSO = re.compile(r'libc\.so|libc-|libstdc\+\+|libgcc_s|libm\.so|ld-linux')


HEADER = re.compile(r'\s(\d+)\s+(\d+\.\d+):\s+(\d+)\s*$')


def parse_frame(line):
    # "\t    addr symbol (dso)"; the symbol may hold spaces and parentheses.
    text = line.strip()
    _, _, rest = text.partition(' ')
    rest = rest.strip()
    dso = ''
    if rest.endswith(')'):
        cut = rest.rfind(' (')
        if cut >= 0:
            dso = rest[cut + 2:-1]
            rest = rest[:cut]
    return rest, dso


def samples(path):
    """(tid, time_s, period_ns, [(symbol, dso), ...] leaf first) for each sample."""
    header = None
    frames = []
    with open(path, encoding='utf-8', errors='replace') as handle:
        for line in handle:
            if not line.strip():
                if header is not None:
                    yield header + (frames,)
                header, frames = None, []
                continue
            if line[0] in ' \t':
                frames.append(parse_frame(line))
                continue
            if header is not None:
                yield header + (frames,)
            # "comm tid time: period": comm may hold spaces.
            match = HEADER.search(line)
            header = (int(match[1]), float(match[2]), int(match[3])) if match else (0, 0.0, 0)
            frames = []
    if header is not None:
        yield header + (frames,)


def addon_stage(symbol):
    for pattern, stage in ADDON_STAGES:
        if pattern.search(symbol):
            return stage
    return None


def is_library(symbol, dso):
    # A PLT stub of the addon leads to a library function.
    return bool(LIBC_DSO.search(dso)) or symbol.endswith('@plt')


def is_kernel(dso):
    return dso.startswith('[kernel') or dso == '[vdso]'


def user_context(frames):
    """The stage of the nearest user frame that names one. Addon code of no
    stage (the finish around the stages) is named by its first such frame."""
    unnamed = None
    for symbol, dso in frames:
        if is_kernel(dso) or is_library(symbol, dso):
            continue
        if not ADDON_DSO.search(dso):
            return unnamed or JS
        stage = addon_stage(symbol)
        if stage is not None:
            return stage
        if unnamed is None:
            unnamed = f'other addon code ({short(symbol, 32)})'
    return unnamed


def classify(frames):
    """(stage, context or None, symbol to list under "other")."""
    if not frames:
        return OTHER, None, '[no call chain]'
    kernel = [symbol for symbol, dso in frames if is_kernel(dso)]
    user = [(symbol, dso) for symbol, dso in frames if not is_kernel(dso)]
    context = user_context(user)
    if kernel:
        joined = '\n'.join(kernel)
        if KERNEL_FAULT.search(joined) or KERNEL_MM_CALL.search(joined):
            return MEMORY, context or OTHER, None
        if KERNEL_WRITE.search(joined):
            return WRITE, None, None
        if KERNEL_SCHED.search(joined):
            return THREADS, None, None
        # System call entry and exit, interrupts: charged to the user side.
    if not user:
        return OTHER, None, f'[kernel] {kernel[0]} <- {kernel[-1]}'
    symbol, dso = user[0]
    if is_library(symbol, dso):
        if LIBC_THREADS.search(symbol):
            return THREADS, None, None
        if LIBC_WRITE.search(symbol):
            return WRITE, None, None
        if LIBC_MEMORY.search(symbol):
            return MEMORY, context or OTHER, None
        if context is None or context.startswith('other'):
            return OTHER, None, f'{symbol} [{dso.rsplit("/", 1)[-1]}] under {context}'
        return (MEMORY, IMAGES, None) if context == IMAGES else (context, None, None)
    if not ADDON_DSO.search(dso):
        return JS, None, None
    stage = addon_stage(symbol)
    if stage == IMAGES:
        return MEMORY, IMAGES, None
    if stage is not None:
        return stage, None, None
    return OTHER, None, f'{symbol} [{dso.rsplit("/", 1)[-1]}]'


def profile(perf_text):
    stage_ns = collections.Counter()
    context_ns = collections.Counter()
    other_ns = collections.Counter()
    thread_ns = collections.defaultdict(collections.Counter)  # stage -> tid -> ns
    count = 0
    slots = collections.defaultdict(set)  # stage -> sample-period slots with a sample of it
    for tid, time, period, frames in samples(perf_text):
        count += 1
        stage, context, label = classify(frames)
        stage_ns[stage] += period
        thread_ns[stage][tid] += period
        if period > 0:
            slots[stage].add(int(time * 1e9) // period)
            slots['*'].add(int(time * 1e9) // period)
        if context is not None:
            context_ns[context] += period
        if stage == OTHER and label is not None:
            other_ns[label] += period
    busiest = {stage: max(tids.values()) for stage, tids in thread_ns.items()}
    # The wall time a stage ran in: the sample-period slots holding a sample of it.
    width = sum(stage_ns.values()) // max(1, count)  # the sample period, ns
    span = {stage: len(found) * width for stage, found in slots.items()}
    return {'stages': stage_ns, 'contexts': context_ns, 'other': other_ns, 'samples': count, 'busiest': busiest,
            'span': span}


def short(symbol, width=110):
    symbol = re.sub(r'std::span<([^<>]|<[^<>]*>)*>', 'span<..>', symbol)
    symbol = re.sub(r'\(([^()]|\([^()]*\))*\)', '(..)', symbol)
    return symbol if len(symbol) <= width else symbol[:width - 3] + '...'


def spread_text(values):
    if len(values) < 2:
        return ''
    low, high = min(values), max(values)
    mean = sum(values) / len(values)
    relative = (high - low) / mean * 100 if mean > 0 else 0.0
    return f'{high - low:7.2f} {relative:5.1f}%'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--title', required=True)
    parser.add_argument('--pool', type=int, required=True)
    parser.add_argument('--run', action='append', required=True)
    parser.add_argument('--plain')
    parser.add_argument('--plain1')
    parser.add_argument('--top', type=int, default=8)
    args = parser.parse_args()

    runs = []
    for spec in args.run:
        perf_text, result = spec.rsplit(':', 1)
        with open(result, encoding='utf-8') as handle:
            runs.append((profile(perf_text), json.load(handle)))

    n = len(runs)
    head = ''.join(f'{"run " + str(i + 1):>9}' for i in range(n))
    print(f'== {args.title} ==')
    print(f'CPU ms per encode by stage ({runs[0][1]["encodes"]} encodes per run; spread = max - min over the runs;'
          ' "1 thread" = the busiest thread\'s part of it; "wall ms" = the time with a sample of the stage'
          ' (1/freq slots), "threads" = CPU / that; the last three are means of the runs)')
    print(f'{"stage":<56}{head}{"   spread (ms, %)" if n > 1 else ""}   share  1 thread  wall ms threads')

    def row(label, values, total=None, busiest=None, span=None):
        cells = ''.join(f'{v:9.2f}' for v in values)
        share = f'{sum(values) / sum(total) * 100:5.1f}%' if total and sum(total) > 0 else ''
        one = f'{busiest:9.2f}' if busiest is not None else ''
        wall = f'{span:9.2f}{sum(values) / len(values) / span:8.1f}' if span else ''
        print(f'{label:<56}{cells}  {spread_text(values):>15}  {share:>6}{one}{wall}'.rstrip())

    per_encode = lambda ns, result: ns / 1e6 / result['encodes']  # noqa: E731
    totals = [per_encode(sum(p['stages'].values()), r) for p, r in runs]
    figures = {}
    for stage in STAGES:
        values = [per_encode(p['stages'][stage], r) for p, r in runs]
        figures[stage] = values
        if stage in OPTIONAL_STAGES and not any(v >= 0.005 for v in values):
            continue
        busiest = sum(per_encode(p['busiest'].get(stage, 0), r) for p, r in runs) / n
        span = sum(per_encode(p['span'].get(stage, 0), r) for p, r in runs) / n
        row(stage, values, totals, busiest, span)
        if stage == MEMORY:
            seen = collections.Counter()
            for p, r in runs:
                seen.update(p['contexts'])
            extra = [c for c, _ in seen.most_common() if c not in CONTEXTS]
            for context in CONTEXTS + extra:
                values_c = [per_encode(p['contexts'][context], r) for p, r in runs]
                if any(v >= 0.005 for v in values_c):
                    row(f'  under {context}', values_c, totals)
    row('sampled CPU total', totals, None, None, sum(per_encode(p['span'].get('*', 0), r) for p, r in runs) / n)
    cpu = [r['userMsPerEncode'] + r['systemMsPerEncode'] for _, r in runs]
    row('process CPU (cpuUsage user+system)', cpu)
    row('  of which system', [r['systemMsPerEncode'] for _, r in runs], cpu)
    row('wall ms per encode, under perf', [r['wallMsPerEncode'] for _, r in runs])
    print(f'{"samples":<56}' + ''.join(f'{p["samples"]:9d}' for p, _ in runs))

    other = collections.Counter()
    for p, r in runs:
        for label, ns in p['other'].items():
            other[label] += per_encode(ns, r) / n
    if other:
        print(f'top "other" symbols (ms per encode, mean of the runs):')
        for label, ms in other.most_common(args.top):
            print(f'  {ms:7.2f}  {short(label)}')

    mean = lambda values: sum(values) / len(values)  # noqa: E731
    serial = mean(figures[TRAINING]) + mean(figures[JS])
    parallel = sum(mean(figures[s]) for s in (SAMPLING, HISTOGRAM, PALETTE, INDEX, DITHER, DIFFER, MEMORY, LZW,
                                                 OTHER))
    write = mean(figures[WRITE])
    print('scaling (wall ms per encode, no perf):')
    plain = plain1 = None
    if args.plain:
        with open(args.plain, encoding='utf-8') as handle:
            plain = json.load(handle)
        print(f'  default pool ({args.pool} workers): median {plain["wallMsMedian"]:.2f}, mean {plain["wallMsPerEncode"]:.2f}'
              f', CPU {plain["userMsPerEncode"] + plain["systemMsPerEncode"]:.2f} ({plain["encodes"]} encodes)')
    if args.plain1:
        with open(args.plain1, encoding='utf-8') as handle:
            plain1 = json.load(handle)
        print(f'  VELMORA_GIF_NUM_THREADS=1:   median {plain1["wallMsMedian"]:.2f}, mean {plain1["wallMsPerEncode"]:.2f}'
              f', CPU {plain1["userMsPerEncode"] + plain1["systemMsPerEncode"]:.2f} ({plain1["encodes"]} encodes)')
    if plain and plain1:
        print(f'  speed-up {plain1["wallMsMedian"] / plain["wallMsMedian"]:.2f}x on {args.pool} workers')
    ideal = serial + parallel / args.pool + write
    print(f'  perfect spread = serial (training + JS) {serial:.2f} + parallel (the other stages but write and thread pool)'
          f' {parallel:.2f} / {args.pool} + write {write:.2f} = {ideal:.2f}')
    if plain:
        print(f'  default wall / perfect spread = {plain["wallMsMedian"] / ideal:.2f}')
    print()


if __name__ == '__main__':
    sys.exit(main())
