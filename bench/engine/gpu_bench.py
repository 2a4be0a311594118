#!/usr/bin/env python3
"""llama-bench through Cuvara on the GPU and on the CPU, against llama-bench run directly.

Starts the real `cuvara` headless with a throw-away HOME, writes one fixture model into its cellar, and runs
"cuvara.bench" with `gpu` "max" and "off" in turn, each followed by the engine's own `llama-bench` run
directly with the arguments Cuvara passes ("-ngl" 99, or "-ngl" 0 "-dev" "none"). It prints every run's prompt and generation speeds, the medians,
and the ratios: Cuvara against the direct run (the overhead of going through Cuvara, near 1.0) and the GPU
against the CPU. Where the machine has no graphics processor the GPU is Mesa's software Vulkan driver
(lavapipe), which runs far slower than llama.cpp's own CPU kernels: the GPU/CPU ratio is then below 1.
GGML_VK_VISIBLE_DEVICES=0 makes llama.cpp use such a CPU-type device; a real graphics card needs nothing.
A benchmark, not a test: nothing fails.

    bench/engine/gpu_bench.py [BUILD_DIR] [--rounds N] [--layers N] [--embd N] [--threads N]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_relay_bench import Host, cellar_model  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build", nargs="?", default="build")
    p.add_argument("--rounds", type=int, default=3, help="runs of each kind")
    p.add_argument("--layers", type=int, default=4)
    p.add_argument("--embd", type=int, default=256)
    p.add_argument("--threads", type=int, default=2)
    return p.parse_args()


def direct_bench(build, model, threads, gpu):
    """The engine's llama-bench with the arguments Cuvara passes: its prompt and generation speeds."""
    args = [os.path.join(build, "engine", "llama-bench"), "-m", model, "-p", "256", "-n", "64", "-r", "2",
            "-o", "json", "-t", str(threads)]
    args += ["-ngl", "0", "-dev", "none"] if gpu == "off" else ["-ngl", "99"]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    entries = json.loads(out[out.index("["):])
    pp = [e["avg_ts"] for e in entries if e.get("n_prompt", 0) > 0]
    tg = [e["avg_ts"] for e in entries if e.get("n_gen", 0) > 0]
    return {"pp": pp[-1], "tg": tg[-1], "backend": entries[0].get("backends")}


def main():
    a = parse_args()
    build = os.path.abspath(a.build)
    cache = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "cuvara", "mesa-shaders")
    os.makedirs(cache, exist_ok=True)
    os.environ.setdefault("GGML_VK_VISIBLE_DEVICES", "0")
    os.environ.setdefault("MESA_SHADER_CACHE_DIR", cache)
    home = tempfile.mkdtemp(prefix="cuvara-gpu-bench-")
    host = None
    try:
        model = cellar_model(build, home, "bench.gguf", a.layers, a.embd)
        host = Host(build, home)
        devices = host.call("cuvara.status", {"devices": True})["devices"]
        print("devices: " + (", ".join(d["name"] for d in devices) or "none"))
        if not devices:
            sys.exit("no Vulkan device: nothing to compare")
        runs = {}
        for r in range(a.rounds):
            for gpu in ("max", "off"):
                got = host.call("cuvara.bench", {"path": model, "threads": a.threads, "gpu": gpu})
                runs.setdefault(("cuvara", gpu), []).append(got)
                direct = direct_bench(build, model, a.threads, gpu)
                runs.setdefault(("direct", gpu), []).append(direct)
                print(f"round {r + 1} gpu {gpu:>3}: cuvara pp {got['pp']:8.1f} tg {got['tg']:7.1f} t/s"
                      f" · direct pp {direct['pp']:8.1f} tg {direct['tg']:7.1f} t/s ({direct['backend']})")

        def med(who, gpu, key):
            return statistics.median(x[key] for x in runs[(who, gpu)])

        print()
        for gpu in ("max", "off"):
            for key in ("pp", "tg"):
                c, d = med("cuvara", gpu, key), med("direct", gpu, key)
                print(f"gpu {gpu:>3} {key}: cuvara {c:8.1f} · direct {d:8.1f} t/s · cuvara/direct {c / d:.3f} (goal >= 0.97)")
        for key in ("pp", "tg"):
            g, c = med("cuvara", "max", key), med("cuvara", "off", key)
            print(f"{key}: GPU {g:.1f} · CPU {c:.1f} t/s · GPU/CPU {g / c:.3f}")
    finally:
        if host:
            host.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
