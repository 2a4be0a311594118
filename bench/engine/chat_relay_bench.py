#!/usr/bin/env python3
"""Cuvara's chat relay against a client streaming straight from llama-server, side by side in one run.

Starts the real `cuvara` headless with a throw-away HOME, pours one fixture model, and then alternates chat
turns with the same prompt and settings (same seed, so the same tokens): one through the host ("cuvara.chat"
and the "cuvara-token"/"cuvara-done" events), one straight to the host's own llama-server (its per-load key
is read from the server's environment, as only the same user can). Per turn it measures, on the client:

  ttft  from sending the request (the RPC call, or the POST) to the first text arriving (the first
        "cuvara-token" event, or the first non-empty delta)
  tps   tokens generated / seconds from the first text to the end of the turn ("cuvara-done", or "[DONE]")

and prints every turn, the medians, and the ratios against the goals (relay tps >= 0.97 x direct, relay ttft
at most 5 ms above direct). A benchmark, not a test: figures on a shared machine are noisy, nothing fails.

    bench/engine/chat_relay_bench.py [BUILD_DIR] [--rounds N] [--tokens N] [--layers N] [--embd N]

BUILD_DIR defaults to ./build; it must hold cuvara, engine/llama-server and tests/tiny-model.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build", nargs="?", default="build")
    p.add_argument("--rounds", type=int, default=7, help="measured turns on each side")
    p.add_argument("--tokens", type=int, default=256, help="max_tokens of every turn")
    p.add_argument("--layers", type=int, default=4)
    p.add_argument("--embd", type=int, default=512)
    return p.parse_args()


class EventStream:
    """The host's event stream on a thread of its own; every event is kept with its arrival time."""

    def __init__(self, port, token):
        self.events = []
        self.cond = threading.Condition()
        self.conn = http.client.HTTPConnection("127.0.0.1", port)
        self.conn.request("GET", "/api/events?t=" + token)
        self.resp = self.conn.getresponse()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            line = self.resp.readline()
            if not line:
                return
            now = time.perf_counter()
            if line.startswith(b"data:"):
                ev = json.loads(line[5:])
                with self.cond:
                    self.events.append((now, ev))
                    self.cond.notify_all()

    def wait(self, match, start=0, limit=300):
        end = time.time() + limit
        with self.cond:
            while True:
                for i in range(start, len(self.events)):
                    if match(self.events[i][1]):
                        return i
                left = end - time.time()
                if left <= 0:
                    raise TimeoutError("no matching event")
                self.cond.wait(left)


class Host:
    def __init__(self, build, home):
        env = dict(os.environ, HOME=home, CUVARA_NO_WINDOW="1", XDG_DATA_HOME=home + "/.local/share")
        env.pop("CUVARA_BIN", None)
        self.proc = subprocess.Popen([os.path.join(build, "cuvara")], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        line = self.proc.stdout.readline().decode()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/apps/cuvara/index\.html\?t=([0-9a-f]+)", line)
        if not m:
            sys.exit("cuvara did not start: " + line)
        self.port, self.token = int(m.group(1)), m.group(2)

    def call(self, method, args=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port)
        conn.request("POST", "/api/call", json.dumps({"method": method, "args": args or {}}),
                     {"X-Cuvara": self.token, "Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
        conn.close()
        if not reply["ok"]:
            raise RuntimeError(method + ": " + reply["error"])
        return reply["value"]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def server_of(host_pid):
    """Port and API key of the llama-server the host started."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            if "(llama-server)" not in stat or int(stat[stat.rindex(")") + 2:].split()[1]) != host_pid:
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        except (OSError, ValueError):
            continue
        return int(argv[argv.index(b"--port") + 1]), env[b"LLAMA_API_KEY"].decode()
    sys.exit("no llama-server found under the host")


def relay_turn(host, stream, turn_id, messages, params):
    start = len(stream.events)
    sent = time.perf_counter()
    host.call("cuvara.chat", {"id": turn_id, "messages": messages, "params": params})
    called = time.perf_counter()
    done = stream.wait(lambda e: e["name"] == "cuvara-done" and e["detail"]["id"] == turn_id, start)
    with stream.cond:
        mine = [(t, e) for t, e in stream.events[start:done + 1] if e["detail"].get("id") == turn_id]
    tokens = [(t, e) for t, e in mine if e["name"] == "cuvara-token"]
    end, detail = mine[-1][0], mine[-1][1]["detail"]
    if "error" in detail:
        raise RuntimeError(detail["error"])
    first = tokens[0][0]
    stats = detail["stats"]
    if "gen_n" not in stats:
        raise RuntimeError("no timings: " + json.dumps(stats))
    n = stats["gen_n"]
    return {"ttft": first - sent, "tps": n / (end - first), "n": n, "server_tps": stats["tps"],
            "events": len(tokens), "call": called - sent, "host_ttft": stats["ttft"]}


def direct_body(messages, params):
    # The body the host sends for these parameters.
    body = {"messages": messages, "stream": True, "stream_options": {"include_usage": True},
            "timings_per_token": False, "temperature": params.get("temperature", 0.7),
            "top_p": 0.95, "top_k": 40, "min_p": 0.05, "repeat_penalty": 1.05,
            "max_tokens": params["max_tokens"], "cache_prompt": True, "seed": params["seed"]}
    return json.dumps(body)


def direct_turn(port, key, messages, params):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    sent = time.perf_counter()
    conn.request("POST", "/v1/chat/completions", direct_body(messages, params),
                 {"Content-Type": "application/json", "Authorization": "Bearer " + key})
    resp = conn.getresponse()
    if resp.status != 200:
        raise RuntimeError(resp.read().decode())
    # Read the way a lean client does: big reads, only the first text delta and the end looked for, the
    # last chunk (the timings) decoded once. On a shared two-core machine a client that decodes every chunk
    # takes processor time from the server and would slow the side it measures.
    first = None
    pending = b""
    tail = b""
    while True:
        data = resp.read1(65536)
        if not data:
            break
        if first is None:
            pending += data
            while first is None and b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                line = line.strip()
                if line.startswith(b"data:") and line[5:].strip() != b"[DONE]":
                    for c in json.loads(line[5:]).get("choices") or []:
                        d = c.get("delta") or {}
                        if d.get("content") or d.get("reasoning_content"):
                            first = time.perf_counter()
        tail = (tail + data)[-65536:]
        if b"data: [DONE]" in tail:
            break
    end = time.perf_counter()
    conn.close()
    timings = None
    for line in tail.split(b"\n"):
        line = line.strip()
        if line.startswith(b"data:") and b'"timings"' in line:
            timings = json.loads(line[5:]).get("timings")
    if timings is None:
        raise RuntimeError("no timings")
    n = timings["predicted_n"]
    return {"ttft": first - sent, "tps": n / (end - first), "n": n, "server_tps": timings["predicted_per_second"],
            "events": None, "call": None, "host_ttft": None}


def cellar_model(build, home, name, layers, embd):
    """Writes a q8_0 fixture model of `layers` layers, `embd` wide, into the cellar of `home`; its path."""
    cellar = os.path.join(home, "Cuvara", "Cellar")
    os.makedirs(cellar, exist_ok=True)
    model = os.path.join(cellar, name)
    subprocess.run([os.path.join(build, "tests/tiny-model"), model, "--layers", str(layers),
                    "--embd", str(embd), "--ff", str(embd * 2), "--type", "q8_0"], check=True,
                   stdout=subprocess.DEVNULL)
    return model


def main():
    a = parse_args()
    build = os.path.abspath(a.build)
    for need in ("cuvara", "engine/llama-server", "tests/tiny-model"):
        if not os.path.exists(os.path.join(build, need)):
            sys.exit(f"{build}/{need} is missing: build the cuvara, engine and tiny-model targets first")
    home = tempfile.mkdtemp(prefix="cuvara-relay-bench-")
    host = None
    try:
        model = cellar_model(build, home, "relay-bench.gguf", a.layers, a.embd)
        host = Host(build, home)
        stream = EventStream(host.port, host.token)
        load = host.call("cuvara.load", {"path": model, "ctx": 4096, "turbo": False})
        port, key = server_of(host.proc.pid)
        print(f"model: {a.layers} layers, {a.embd} wide, q8_0; server threads {load['opts']['threads']}; "
              f"{a.tokens} tokens per turn; {a.rounds} turns per side")

        messages = [{"role": "system", "content": "You are a sommelier."},
                    {"role": "user", "content": "Describe a young red wine from the Douro valley."}]
        # A random fixture model talks gibberish, and now and then the server's output parser rejects it
        # mid-stream (an "error" chunk and no timings). Pick a seed whose reply streams cleanly to its end;
        # the seed fixes the tokens, so every measured turn then replies alike. This also warms both paths
        # (the prompt cache, the connection code) before measuring.
        for seed in range(1, 40):
            params = {"max_tokens": a.tokens, "seed": seed, "temperature": 0.7}
            try:
                relay_turn(host, stream, f"warm{seed}", messages, params)
                direct_turn(port, key, messages, params)
                break
            except RuntimeError:
                continue
        else:
            sys.exit("no seed gave a clean reply")
        print(f"seed {seed}")

        rows = {"relay": [], "direct": []}
        for i in range(a.rounds):
            # alternate which side goes first, so drift on the shared machine hits both alike
            order = ("relay", "direct") if i % 2 == 0 else ("direct", "relay")
            for side in order:
                if side == "relay":
                    rows[side].append(relay_turn(host, stream, f"r{i}", messages, params))
                else:
                    rows[side].append(direct_turn(port, key, messages, params))

        print(f"\n{'turn':>4} {'side':>6} {'tokens':>6} {'ttft ms':>8} {'tok/s':>8} {'server tok/s':>12} {'events':>6} {'call ms':>8} {'host ttft ms':>12}")
        for i in range(a.rounds):
            for side in ("relay", "direct"):
                r = rows[side][i]
                ev = "" if r["events"] is None else str(r["events"])
                call = "" if r["call"] is None else f"{r['call'] * 1000:.2f}"
                hostt = "" if r["host_ttft"] is None else f"{r['host_ttft'] * 1000:.0f}"
                print(f"{i:>4} {side:>6} {r['n']:>6} {r['ttft'] * 1000:>8.2f} {r['tps']:>8.1f} "
                      f"{r['server_tps']:>12.1f} {ev:>6} {call:>8} {hostt:>12}")

        def stat(side, key, fn=statistics.median):
            return fn(r[key] for r in rows[side])

        # The server's own speed swings widely from turn to turn on a shared machine, so besides the raw
        # rates each turn's client rate is also taken relative to the server's rate for that same turn:
        # what the path between the server and the client keeps of it.
        for side in rows:
            for r in rows[side]:
                r["kept"] = r["tps"] / r["server_tps"]
        ratio = stat("relay", "tps") / stat("direct", "tps")
        kept = stat("relay", "kept") / stat("direct", "kept")
        added = (stat("relay", "ttft") - stat("direct", "ttft")) * 1000
        added_min = (stat("relay", "ttft", min) - stat("direct", "ttft", min)) * 1000
        print("\nmedians over the turns (min in brackets for the time to first token)")
        print(f"  tokens per second seen by the client: relay {stat('relay', 'tps'):.1f}, "
              f"direct {stat('direct', 'tps'):.1f}, ratio {ratio:.3f}")
        print(f"  share of the server's own rate seen by the client: relay {stat('relay', 'kept'):.3f}, "
              f"direct {stat('direct', 'kept'):.3f}, ratio {kept:.3f} (goal >= 0.97: "
              f"{'met' if kept >= 0.97 else 'NOT met'})")
        print(f"  time to first token: relay {stat('relay', 'ttft') * 1000:.2f} ms "
              f"[{stat('relay', 'ttft', min) * 1000:.2f}], direct {stat('direct', 'ttft') * 1000:.2f} ms "
              f"[{stat('direct', 'ttft', min) * 1000:.2f}], added {added:.2f} ms [{added_min:.2f}] "
              f"(goal <= 5 ms: {'met' if added <= 5 else 'NOT met'})")
        print(f"  of the relay's: the cuvara.chat call {stat('relay', 'call') * 1000:.2f} ms, the host's own "
              f"request to its first delta {stat('relay', 'host_ttft') * 1000:.2f} ms")
    finally:
        if host:
            host.call("cuvara.unload")
            host.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
