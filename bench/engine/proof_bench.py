#!/usr/bin/env python3
"""A proof through Cuvara against llama-perplexity run directly, on the same bottle and text.

Writes a q8_0 fixture model (8 layers, 512 wide) into a throw-away HOME's cellar, starts the real `cuvara` headless
and runs "cuvara.proof" on the sample text that comes with Cuvara (512 tokens a chunk, 24 chunks) to its end; then
runs build/engine/llama-perplexity with the same arguments. One run each, the direct one last so that a cold file
cache can only flatter it. Prints both times, both perplexities (they must be equal) and the ratio against the goal
of at most 1.05x.

    bench/engine/proof_bench.py [BUILD_DIR] [--chunks N]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_relay_bench import EventStream, Host, cellar_model  # noqa: E402

GOAL = 1.05


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build", nargs="?", default="build")
    p.add_argument("--chunks", type=int, default=24)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    program = os.path.join(build, "engine/llama-perplexity")
    text = os.path.join(build, "engine/samples/jargon-file.txt")
    threads = os.cpu_count() or 1
    home = tempfile.mkdtemp(prefix="cuvara-proof-bench-")
    host = None
    try:
        model = cellar_model(build, home, "proof-bench.gguf", 8, 512)
        host = Host(build, home)
        stream = EventStream(host.port, host.token)
        began = time.time()
        job = host.call("cuvara.proof", {"path": model, "text": text, "ctx": 512, "chunks": a.chunks,
                                         "threads": threads, "gpu": "off"})
        at = stream.wait(lambda e: e["name"] == "cuvara-job" and e["detail"]["id"] == job
                         and e["detail"]["state"] != "running", 0, 1800)
        through = time.time() - began
        end = stream.events[at][1]["detail"]
        if end["state"] != "done":
            sys.exit(f"the proof ended {end['state']}: {end.get('error')}")
        result = end["result"]

        args = [program, "-m", model, "-f", text, "-c", "512", "-t", str(threads), "-ngl", "0",
                "--chunks", str(a.chunks)]
        began = time.time()
        run = subprocess.run(args, capture_output=True, text=True)
        direct = time.time() - began
        m = re.search(r"Final estimate: PPL = ([0-9.]+) \+/- ([0-9.]+)", run.stdout + run.stderr)
        if run.returncode != 0 or not m:
            sys.exit("llama-perplexity failed:\n" + run.stderr[-2000:])

        ratio = through / direct
        print(f"{result['chunks']} chunks of 512 tokens, {threads} threads")
        print(f"through Cuvara   {through:7.2f} s   PPL {result['ppl']} +/- {result['ppl_error']}")
        print(f"direct           {direct:7.2f} s   PPL {m.group(1)} +/- {m.group(2)}")
        print(f"ratio            {ratio:7.3f}x  (goal: at most {GOAL}x) {'met' if ratio <= GOAL else 'MISSED'}")
        if float(m.group(1)) != result["ppl"]:
            print("the two perplexities differ")
    finally:
        if host:
            host.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
