#!/usr/bin/env python3
"""cuvara-fuse against llama-quantize --pure and cp on one mid-size fixture model, same machine, same run.

Prints wall time and peak resident memory of each command (best of N runs, page cache warmed before each),
the ratios against the goals, and whether the tensor data of cuvara-fuse's re-bottled outputs is byte for
byte what llama-quantize --pure writes (tensor data only, per tensor stored in the same type by both).

    bench/fuse/fuse_bench.py [BUILD_DIR] [--layers N] [--runs N] [--keep-files]

BUILD_DIR defaults to ./build; it must hold engine/cuvara-fuse, engine/llama-quantize and tests/tiny-model.
A benchmark, not a test: timings on a shared machine are noisy and nothing here passes or fails.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

# ggml type id -> (block size, bytes per block), for the types these outputs hold
TYPE_SIZES = {0: (1, 4), 1: (1, 2), 2: (32, 18), 6: (32, 22), 8: (32, 34), 12: (256, 144), 13: (256, 176),
              14: (256, 210), 30: (1, 2)}
TYPE_NAMES = {0: "f32", 1: "f16", 2: "q4_0", 6: "q5_0", 8: "q8_0", 12: "q4_K", 13: "q5_K", 14: "q6_K", 30: "bf16"}


def read_gguf(path):
    """Tensor table of a GGUF file: {name: (type, absolute offset, byte size)}."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def take(fmt):
        nonlocal pos
        v = struct.unpack_from("<" + fmt, data, pos)
        pos += struct.calcsize("<" + fmt)
        return v[0]

    def string():
        nonlocal pos
        n = take("Q")
        s = data[pos:pos + n].decode("utf-8", "replace")
        pos += n
        return s

    scalar = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(t):
        if t == 8:
            return string()
        if t == 9:
            at, n = take("I"), take("Q")
            return [value(at) for _ in range(n)]
        return take(scalar[t])

    assert data[:4] == b"GGUF", path
    pos = 4
    take("I")
    n_tensors, n_kv = take("Q"), take("Q")
    alignment = 32
    for _ in range(n_kv):
        key = string()
        v = value(take("I"))
        if key == "general.alignment":
            alignment = v
    infos = []
    for _ in range(n_tensors):
        name = string()
        dims = [take("Q") for _ in range(take("I"))]
        infos.append((name, dims, take("I"), take("Q")))
    start = (pos + alignment - 1) // alignment * alignment
    table = {}
    for name, dims, t, off in infos:
        n = 1
        for d in dims:
            n *= d
        blk, size = TYPE_SIZES.get(t, (1, 0))
        table[name] = (t, start + off, n // blk * size, data)
    return table


def measure(argv, warm, runs):
    """Best wall time (s) of `runs` runs, with the peak RSS (MiB) and CPU time (user + system, s) of that run."""
    best = None
    for _ in range(runs):
        for path in warm:
            with open(path, "rb") as f:
                while f.read(1 << 24):
                    pass
        os.sync()  # earlier runs' dirty pages are written back before the clock starts, not during the run
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("failed: " + " ".join(argv))
        if best is None or wall < best[0]:
            best = (wall, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime)
    return best


def compare(ours, theirs):
    a, b = read_gguf(ours), read_gguf(theirs)
    same, differ, type_diff = 0, [], []
    for name, (ta, oa, sa, da) in a.items():
        if name not in b:
            type_diff.append(f"{name}: only in cuvara-fuse's file")
            continue
        tb, ob, sb, db = b[name]
        if ta != tb:
            type_diff.append(f"{name}: cuvara-fuse {TYPE_NAMES.get(ta, ta)}, llama-quantize {TYPE_NAMES.get(tb, tb)}")
        elif da[oa:oa + sa] == db[ob:ob + sb]:
            same += 1
        else:
            differ.append(name)
    return same, differ, type_diff


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--layers", type=int, default=10)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--keep-files", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    fuse = os.path.join(build, "engine", "cuvara-fuse")
    quantize = os.path.join(build, "engine", "llama-quantize")
    tiny = os.path.join(build, "tests", "tiny-model")
    for p in (fuse, quantize, tiny):
        if not os.access(p, os.X_OK):
            sys.exit("missing " + p)
    threads = str(len(os.sched_getaffinity(0)))

    work = tempfile.mkdtemp(prefix="cuvara-fuse-bench-")
    try:
        a, b = os.path.join(work, "a.gguf"), os.path.join(work, "b.gguf")
        shape = ["--embd", "1024", "--ff", "2816", "--heads", "16", "--kv-heads", "4", "--layers", str(args.layers),
                 "--type", "f16"]
        subprocess.run([tiny, a, "--seed", "1"] + shape, check=True)
        subprocess.run([tiny, b, "--seed", "2"] + shape, check=True)
        size = os.path.getsize(a)
        print(f"model: {args.layers} blocks, n_embd 1024, n_ff 2816, vocab 32000, F16, {size / 2**20:.0f} MiB; "
              f"{threads} threads; best of {args.runs}")

        out = lambda name: os.path.join(work, name)

        def row(label, argv, warm):
            wall, rss, cpu = measure(argv, warm, args.runs)
            print(f"  {label:<40} {wall:8.2f} s {rss:7.0f} MiB {cpu:8.2f} s", flush=True)
            return wall, rss, cpu

        print(f"  {'command':<40} {'wall':>10} {'peak RSS':>11} {'CPU':>10}")
        lq8 = row("llama-quantize --pure q8_0", [quantize, "--pure", a, out("lq8.gguf"), "q8_0", threads], [a])
        fq8 = row("cuvara-fuse pick 0 -> q8_0", [fuse, "-e", "default pick 0\nout q8_0", "-o", out("fq8.gguf"), a], [a])
        lq4 = row("llama-quantize --pure q4_k", [quantize, "--pure", a, out("lq4.gguf"), "q4_k", threads], [a])
        fq4 = row("cuvara-fuse pick 0 -> q4_k", [fuse, "-e", "default pick 0\nout q4_k", "-o", out("fq4.gguf"), a], [a])
        blend = row("cuvara-fuse linear a+b -> q8_0", [fuse, "-e", "default linear\nout q8_0", "-o", out("blend.gguf"), a, b], [a, b])
        cp = row("cp", ["cp", a, out("copy.gguf")], [a])
        keep = row("cuvara-fuse keep (copy of one source)", [fuse, "-e", "out keep", "-o", out("keep.gguf"), a], [a])

        print("goals:")
        goals = [
            ("q8_0 time vs llama-quantize (goal <= 1.0x)", fq8[0] / lq8[0]),
            ("q8_0 peak memory vs llama-quantize (goal <= 1.0x)", fq8[1] / lq8[1]),
            ("q4_k time vs llama-quantize (goal <= 1.0x)", fq4[0] / lq4[0]),
            ("q4_k peak memory vs llama-quantize (goal <= 1.0x)", fq4[1] / lq4[1]),
            ("two-source blend vs one-source llama-quantize q8_0 (goal <= 1.5x)", blend[0] / lq8[0]),
            ("keep copy vs cp (goal <= 2.0x)", keep[0] / cp[0]),
        ]
        for label, ratio in goals:
            print(f"  {label:<68} {ratio:5.2f}x")
        print(f"  (CPU time ratios: q8_0 {fq8[2] / lq8[2]:.2f}x, q4_k {fq4[2] / lq4[2]:.2f}x, "
              f"blend {blend[2] / lq8[2]:.2f}x, keep {keep[2] / max(cp[2], 1e-3):.2f}x)")

        print("tensor data against llama-quantize --pure:")
        for kind, ours, theirs in (("q8_0", "fq8.gguf", "lq8.gguf"), ("q4_k", "fq4.gguf", "lq4.gguf")):
            same, differ, type_diff = compare(out(ours), out(theirs))
            print(f"  {kind}: {same} tensors byte-identical, {len(differ)} differ"
                  + (": " + ", ".join(differ) if differ else ""))
            for line in type_diff:
                print(f"    stored differently: {line}")
        ta, tk = read_gguf(a), read_gguf(out("keep.gguf"))
        equal = all(tk[n][3][tk[n][1]:tk[n][1] + tk[n][2]] == ta[n][3][ta[n][1]:ta[n][1] + ta[n][2]] for n in ta)
        print(f"  keep: tensor data {'identical to' if equal else 'DIFFERENT from'} the source")
    finally:
        if args.keep_files:
            print("files kept in", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
