#!/usr/bin/env python3
"""cuvara-fuse.exe under Wine against the Linux cuvara-fuse: the q8_0 re-bottle of the benchmark model.

Both tools re-bottle the same F16 fixture model (the one bench/fuse/fuse_bench.py uses) to q8_0 with the same
recipe; the Windows tool runs under Wine in a throw-away prefix made before the clock starts, so the figure
includes Wine's own start-up and system-call overhead, as a Windows user's would include Windows'. Prints wall
and CPU time of each (best of N runs, page cache warmed before each), the ratio, Wine's bare start-up, and
whether the two outputs are byte-identical.

    bench/fuse/windows_bench.py [BUILD_DIR] [--layers N] [--runs N]

BUILD_DIR defaults to ./build; it must hold engine/cuvara-fuse, windows/bin/cuvara-fuse.exe and tests/tiny-model.
A benchmark, not a test: timings on a shared machine are noisy and nothing here passes or fails.
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fuse_bench import measure  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--layers", type=int, default=10)
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    here = os.path.dirname(os.path.abspath(__file__))
    wine_run = os.path.join(here, "..", "..", "tests", "windows", "wine-run.sh")
    fuse = os.path.join(build, "engine", "cuvara-fuse")
    exe = os.path.join(build, "windows", "bin", "cuvara-fuse.exe")
    tiny = os.path.join(build, "tests", "tiny-model")
    for p in (fuse, exe, tiny, wine_run):
        if not os.path.exists(p):
            sys.exit("missing " + p)

    work = tempfile.mkdtemp(prefix="cuvara-windows-bench-")
    prefix = os.path.join(work, "wineprefix")
    try:
        t0 = time.perf_counter()
        subprocess.run([wine_run, prefix, "--fresh"], check=True)
        made = time.perf_counter() - t0
        a = os.path.join(work, "a.gguf")
        subprocess.run([tiny, a, "--seed", "1", "--embd", "1024", "--ff", "2816", "--heads", "16", "--kv-heads", "4",
                        "--layers", str(args.layers), "--type", "f16"], check=True)
        size = os.path.getsize(a)
        threads = len(os.sched_getaffinity(0))
        print(f"model: {args.layers} blocks, n_embd 1024, n_ff 2816, vocab 32000, F16, {size / 2**20:.0f} MiB; "
              f"{threads} threads; best of {args.runs}; Wine prefix made in {made:.1f} s (once per CI run)")
        recipe = "default pick 0\nout q8_0"
        lin, win = os.path.join(work, "linux.gguf"), os.path.join(work, "windows.gguf")

        def row(label, argv):
            wall, _, cpu = measure(argv, [a], args.runs)
            print(f"  {label:<44} {wall:8.2f} s {cpu:8.2f} s", flush=True)
            return wall, cpu

        print(f"  {'command':<44} {'wall':>10} {'CPU':>10}")
        start = row("cuvara-fuse.exe --version under Wine", [wine_run, prefix, exe, "--version"])
        # the same start, opening of the model and exit without the blending: what is left is the re-bottle itself
        li = row("cuvara-fuse --inspect (Linux)", [fuse, "--inspect", a])
        wi = row("cuvara-fuse.exe --inspect (Wine)", [wine_run, prefix, exe, "--inspect", "Z:" + a])
        lq = row("cuvara-fuse pick 0 -> q8_0 (Linux)", [fuse, "-e", recipe, "-o", lin, a])
        wq = row("cuvara-fuse.exe pick 0 -> q8_0 (Wine)", [wine_run, prefix, exe, "-e", recipe, "-o", "Z:" + win, "Z:" + a])
        print("ratio:")
        print(f"  Windows tool under Wine vs Linux tool, q8_0 re-bottle (wall)      {wq[0] / lq[0]:5.2f}x")
        print(f"  the same without Wine's bare start-up ({start[0]:.2f} s)              "
              f"{max(wq[0] - start[0], 1e-3) / lq[0]:5.2f}x")
        print(f"  the re-bottle alone (each minus its own --inspect run)          "
              f"{max(wq[0] - wi[0], 1e-3) / max(lq[0] - li[0], 1e-3):5.2f}x")
        print(f"  (CPU time ratio {wq[1] / max(lq[1], 1e-3):.2f}x; the Wine server's own CPU time is not counted)")
        same = filecmp.cmp(lin, win, shallow=False)
        print(f"  outputs {'byte-identical' if same else 'DIFFERENT'}")
    finally:
        subprocess.run([wine_run, prefix, "--end"], check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
