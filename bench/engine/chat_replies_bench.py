#!/usr/bin/env python3
"""Sixty chat turns through Cuvara's relay as the Taste screen makes them, on a fixture model.

Starts the real `cuvara` headless with a throw-away HOME, pours one small fixture model and sends turns one after
another through "cuvara.chat" with the page's default persona and its default sampling (temperature 0.7, top_p 0.95,
top_k 40, min_p 0.05, max_tokens 2048, no seed), half of them with thinking off. A fixture model's random text often
ends in a way llama-server's chat parser cannot read back; the relay keeps such replies as written, with a note.
Prints per turn how it ended, then the counts: turns that ended as an error, turns without statistics (both should
be 0), and turns kept as written, with the run's time. A benchmark script, not a test: it takes minutes.

    bench/engine/chat_replies_bench.py [BUILD_DIR] [--turns N]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_relay_bench import EventStream, Host, cellar_model  # noqa: E402

PERSONA = ("You are Cuvara, a helpful, friendly and precise assistant running fully offline on the user's PC. "
           "Answer clearly; use Markdown when it helps.")
ASKS = ["Hello! What can you do?", "Tell me about wine.", "What goes with cheese?", "Write a short poem."]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build", nargs="?", default="build")
    p.add_argument("--turns", type=int, default=60)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    home = tempfile.mkdtemp(prefix="cuvara-replies-bench-")
    host = None
    try:
        model = cellar_model(build, home, "replies-bench.gguf", 2, 256)
        host = Host(build, home)
        stream = EventStream(host.port, host.token)
        host.call("cuvara.load", {"path": model, "ctx": 4096})
        errors = missing = kept = 0
        began = time.time()
        for i in range(a.turns):
            params = {"temperature": 0.7, "top_p": 0.95, "top_k": 40, "min_p": 0.05, "repeat_penalty": 1.05,
                      "max_tokens": 2048, "seed": "", "think": i % 3 != 2}
            tid = f"t{i}"
            start = len(stream.events)
            t0 = time.time()
            host.call("cuvara.chat", {"id": tid, "params": params, "messages": [
                {"role": "system", "content": PERSONA}, {"role": "user", "content": ASKS[i % len(ASKS)]}]})
            at = stream.wait(lambda e: e["name"] == "cuvara-done" and e["detail"]["id"] == tid, start, 900)
            d = stream.events[at][1]["detail"]
            stats = d.get("stats") or {}
            if "error" in d:
                errors += 1
                how = "error: " + d["error"]
            elif "tps" not in stats or "gen_n" not in stats:
                missing += 1
                how = "no statistics: " + str(stats)
            else:
                kept += "note" in stats
                how = f"{stats['gen_n']} tokens, finish {stats['finish']}" + (", kept as written" if "note" in stats else "")
            print(f"{i:>3} think {'on ' if params['think'] else 'off'} {time.time() - t0:6.1f} s  {how}", flush=True)
        print(f"\n{a.turns} turns in {time.time() - began:.0f} s: {errors} ended as an error, {missing} without statistics, "
              f"{kept} kept as written")
    finally:
        if host:
            host.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
