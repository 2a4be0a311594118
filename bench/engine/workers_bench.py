#!/usr/bin/env python3
"""One fixture model poured locally against the same model spread over two local workers, side by side.

Starts the real `cuvara` headless with a throw-away HOME and two `cuvara --worker` processes on loopback
ports, then alternates pours: the model alone ("local"), and the model with both workers ("split", every
layer on the workers' engines, each holding its share). After each pour it runs chat turns with the same
prompt and seed through the host's relay and measures, on the client, the time to the first token and the
generation speed (tokens / seconds from the first token to the end). It prints every turn, the medians and
the ratios split / local. On one machine a split costs speed: every token crosses both workers over TCP,
and the ratio shows how much. A benchmark, not a test: nothing fails.

    bench/engine/workers_bench.py [BUILD_DIR] [--rounds N] [--tokens N] [--layers N] [--embd N]
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_relay_bench import EventStream, Host, cellar_model, relay_turn  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build", nargs="?", default="build")
    p.add_argument("--rounds", type=int, default=3, help="pours on each side")
    p.add_argument("--turns", type=int, default=3, help="measured turns after each pour")
    p.add_argument("--tokens", type=int, default=128, help="max_tokens of every turn")
    p.add_argument("--layers", type=int, default=8)
    p.add_argument("--embd", type=int, default=512)
    return p.parse_args()


def start_worker(build, home):
    env = dict(os.environ, HOME=home)
    env.pop("XDG_CACHE_HOME", None)
    proc = subprocess.Popen([os.path.join(build, "cuvara"), "--worker", "--listen", f"127.0.0.1:{free_port()}",
                             "--threads", "1"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    line = proc.stdout.readline().decode()
    m = re.search(r"listening on (127\.0\.0\.1:\d+)", line)
    if not m:
        sys.exit("the worker did not start: " + line)
    return proc, m.group(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    a = parse_args()
    build = os.path.abspath(a.build)
    for need in ("cuvara", "engine/llama-server", "engine/ggml-rpc-server", "tests/tiny-model"):
        if not os.path.exists(os.path.join(build, need)):
            sys.exit(f"{build}/{need} is missing: build the cuvara, engine and tiny-model targets first")
    home = tempfile.mkdtemp(prefix="cuvara-workers-bench-")
    host, workers = None, []
    try:
        model = cellar_model(build, home, "workers-bench.gguf", a.layers, a.embd)
        for i in range(2):
            wh = os.path.join(home, f"worker{i}")
            os.makedirs(wh)
            workers.append(start_worker(build, wh))
        addresses = [w[1] for w in workers]
        host = Host(build, home)
        stream = EventStream(host.port, host.token)
        messages = [{"role": "system", "content": "You are a sommelier."},
                    {"role": "user", "content": "Describe a young red wine from the Douro valley."}]
        # The server runs one thread, like each worker, so both sides compute on the same number of cores.
        sides = {"local": {"path": model, "ctx": 2048, "turbo": False, "threads": 1},
                 "split": {"path": model, "ctx": 2048, "turbo": False, "threads": 1, "gpu": "off",
                           "workers": addresses}}
        print(f"model: {a.layers} layers, {a.embd} wide, q8_0; {a.tokens} tokens per turn; workers {addresses}")

        # A random fixture model talks gibberish and the server's parser now and then rejects a reply
        # mid-stream: find a seed whose reply streams cleanly (the seed fixes the tokens on both sides).
        host.call("cuvara.load", sides["local"])
        for seed in range(1, 40):
            params = {"max_tokens": a.tokens, "seed": seed, "temperature": 0.7}
            try:
                relay_turn(host, stream, f"warm{seed}", messages, params)
                break
            except RuntimeError:
                continue
        else:
            sys.exit("no seed gave a clean reply")

        rows = {"local": [], "split": []}
        for i in range(a.rounds):
            for side in (("local", "split") if i % 2 == 0 else ("split", "local")):
                load = host.call("cuvara.load", sides[side])
                if side == "split" and i == 0:
                    held = [f"{d['name']} {d['bytes'] / 1048576:.1f} MiB" for d in load["info"]["devices"]]
                    print("split buffers: " + ", ".join(held))
                relay_turn(host, stream, f"w{side}{i}", messages, params)  # the first reply after a pour warms
                for t in range(a.turns):
                    rows[side].append(relay_turn(host, stream, f"{side}{i}.{t}", messages, params))

        print(f"\n{'side':>6} {'tokens':>6} {'ttft ms':>8} {'tok/s':>8} {'server tok/s':>12}")
        for side in rows:
            for r in rows[side]:
                print(f"{side:>6} {r['n']:>6} {r['ttft'] * 1000:>8.1f} {r['tps']:>8.1f} {r['server_tps']:>12.1f}")

        def med(side, key):
            return statistics.median(r[key] for r in rows[side])

        print("\nmedians over the turns")
        print(f"  generation, tokens per second: local {med('local', 'tps'):.1f}, split {med('split', 'tps'):.1f}, "
              f"ratio split/local {med('split', 'tps') / med('local', 'tps'):.3f}")
        print(f"  time to first token: local {med('local', 'ttft') * 1000:.1f} ms, split "
              f"{med('split', 'ttft') * 1000:.1f} ms, ratio split/local {med('split', 'ttft') / med('local', 'ttft'):.3f}")
    finally:
        if host:
            try:
                host.call("cuvara.unload")
            except Exception:
                pass
            host.stop()
        for proc, _ in workers:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
