#!/usr/bin/env python3
"""Two glasses of the same fixture model streaming at once against one glass alone.

Starts the real `cuvara` headless with a throw-away HOME and pours one fixture model into both glasses (two
`llama-server`s, each with its own threads), then alternates rounds: a chat turn through the first glass
alone ("alone"), and one turn through each glass started at the same moment ("pair", as Compare on the Taste
screen sends them). Per turn it measures, on the client, the time to the first token and the whole turn, and
takes the generation speed from the server's timings (a fast reply can arrive in too few batches to time on
the client); it prints every turn, the medians, and the ratios pair / alone. On a machine with few cores the two servers share them, and the ratio shows what that costs.
A benchmark, not a test: nothing fails.

    bench/engine/glasses_bench.py [BUILD_DIR] [--rounds N] [--tokens N] [--layers N] [--embd N] [--threads N]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_relay_bench import EventStream, Host, cellar_model  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build", nargs="?", default="build")
    p.add_argument("--rounds", type=int, default=5, help="measured rounds on each side")
    p.add_argument("--tokens", type=int, default=128, help="max_tokens of every turn")
    p.add_argument("--layers", type=int, default=4)
    p.add_argument("--embd", type=int, default=512)
    p.add_argument("--threads", type=int, default=1, help="threads of each server")
    return p.parse_args()


def glass_turn(host, stream, turn_id, glass, messages, params, start):
    """One turn through one glass: its figures, measured from the call to its events."""
    sent = time.perf_counter()
    host.call("cuvara.chat", {"id": turn_id, "glass": glass, "messages": messages, "params": params})
    done = stream.wait(lambda e: e["name"] == "cuvara-done" and e["detail"]["id"] == turn_id, start)
    with stream.cond:
        mine = [(t, e) for t, e in stream.events[start:done + 1] if e["detail"].get("id") == turn_id]
    tokens = [t for t, e in mine if e["name"] == "cuvara-token"]
    end, detail = mine[-1][0], mine[-1][1]["detail"]
    if "error" in detail:
        raise RuntimeError(detail["error"])
    stats = detail["stats"]
    if "gen_n" not in stats or not tokens:
        raise RuntimeError("no timings: " + str(stats))
    return {"glass": glass, "ttft": tokens[0] - sent, "tps": stats["tps"], "n": stats["gen_n"],
            "secs": end - sent}


def pair_turns(host, stream, name, messages, params):
    """A turn through each glass, both started at once (two threads): their figures."""
    start = len(stream.events)
    rows, errors = [None, None], []

    def run(k):
        try:
            rows[k] = glass_turn(host, stream, f"{name}-{k + 1}", k + 1, messages, params, start)
        except Exception as e:  # reported below, after both ended
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError(str(errors[0]))
    return rows


def main():
    a = parse_args()
    build = os.path.abspath(a.build)
    for need in ("cuvara", "engine/llama-server", "tests/tiny-model"):
        if not os.path.exists(os.path.join(build, need)):
            sys.exit(f"{build}/{need} is missing: build the cuvara, engine and tiny-model targets first")
    home = tempfile.mkdtemp(prefix="cuvara-glasses-bench-")
    host = None
    try:
        model = cellar_model(build, home, "glasses-bench.gguf", a.layers, a.embd)
        host = Host(build, home)
        stream = EventStream(host.port, host.token)
        pour = {"path": model, "ctx": 2048, "turbo": False, "threads": a.threads}
        host.call("cuvara.load", pour)
        host.call("cuvara.load", dict(pour, glass=2))
        print(f"model: {a.layers} layers, {a.embd} wide, q8_0; {a.threads} thread(s) per server; "
              f"{a.tokens} tokens per turn; {a.rounds} rounds per side; {os.cpu_count()} processors")
        messages = [{"role": "system", "content": "You are a sommelier."},
                    {"role": "user", "content": "Describe a young red wine from the Douro valley."}]

        # A random fixture model talks gibberish, and now and then the server's parser rejects a reply
        # mid-stream: find a seed whose reply streams cleanly on both glasses (same model, same tokens).
        for seed in range(1, 40):
            params = {"max_tokens": a.tokens, "seed": seed, "temperature": 0.7}
            try:
                pair_turns(host, stream, f"warm{seed}", messages, params)
                break
            except RuntimeError:
                continue
        else:
            sys.exit("no seed gave a clean reply")

        rows = {"alone": [], "pair": []}
        for i in range(a.rounds):
            for side in (("alone", "pair") if i % 2 == 0 else ("pair", "alone")):
                if side == "alone":
                    rows[side].append(glass_turn(host, stream, f"alone{i}", 1, messages, params, len(stream.events)))
                else:
                    rows[side].extend(pair_turns(host, stream, f"pair{i}", messages, params))

        print(f"\n{'side':>6} {'glass':>5} {'tokens':>6} {'ttft ms':>8} {'tok/s':>8} {'turn s':>7}")
        for side in rows:
            for r in rows[side]:
                print(f"{side:>6} {r['glass']:>5} {r['n']:>6} {r['ttft'] * 1000:>8.1f} {r['tps']:>8.1f} {r['secs']:>7.2f}")

        def med(side, key, glass=None):
            return statistics.median(r[key] for r in rows[side] if glass is None or r["glass"] == glass)

        print("\nmedians over the turns")
        for g in (1, 2):
            print(f"  pair, glass {g}: {med('pair', 'tps', g):.1f} tokens per second, "
                  f"first token {med('pair', 'ttft', g) * 1000:.1f} ms")
        print(f"  alone: {med('alone', 'tps'):.1f} tokens per second, first token {med('alone', 'ttft') * 1000:.1f} ms")
        print(f"  ratio pair/alone: generation {med('pair', 'tps') / med('alone', 'tps'):.3f}, "
              f"time to first token {med('pair', 'ttft') / med('alone', 'ttft'):.3f}")
    finally:
        if host:
            host.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
