#!/usr/bin/env python3
"""The Windows engine under Wine against the Linux engine: pouring and chat turns through each host, in one run.

Starts the Linux `cuvara` and `Cuvara.exe` under Wine (a prefix made before the clock starts) side by side,
headless, with throw-away homes holding the same fixture model. On each side, taking turns so that drift on the
shared machine hits both alike:

  pour  seconds of "cuvara.load" (the host starts llama-server, waits for its health and answers), then
        "cuvara.unload"; the last pour stays for the turns
  ttft  from the "cuvara.chat" call to the first "cuvara-token" event, seen by the client
  tps   tokens generated / seconds from the first text to "cuvara-done", seen by the client; and the server's own
        generation rate from the turn's statistics

Prints every measurement, the medians and the ratios Windows / Linux. No goal: the ratios show what the Windows
build of the engine and Wine cost together. A benchmark, not a test: figures on a shared machine are noisy.

    bench/engine/windows_engine_bench.py [BUILD_DIR] [--pours N] [--rounds N] [--tokens N] [--layers N] [--embd N]

BUILD_DIR defaults to ./build; it must hold cuvara, engine/llama-server, tests/tiny-model and
windows/bin/Cuvara.exe with its engine/ folder.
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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_relay_bench import EventStream, relay_turn  # noqa: E402

PROMPT = [{"role": "system", "content": "You are a sommelier."},
          {"role": "user", "content": "Describe a young red wine from the Douro valley."}]


class Side:
    """One headless host, its event stream and the fixture model as that host names it."""

    def __init__(self, label, argv, env, home, model, named):
        self.label, self.home, self.model = label, home, named
        self.out = open(os.path.join(home, "out"), "w+")
        self.proc = subprocess.Popen(argv, env={**os.environ, "CUVARA_NO_WINDOW": "1", **env}, stdout=self.out,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        pattern = re.compile(r"Cuvara is serving at http://127\.0\.0\.1:(\d+)/apps/cuvara/index\.html\?t=([0-9a-f]+)")
        deadline = time.time() + 120
        while time.time() < deadline:
            with open(os.path.join(home, "out")) as f:
                m = pattern.search(f.read())
            if m:
                self.port, self.token = int(m.group(1)), m.group(2)
                self.stream = EventStream(self.port, self.token)
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        sys.exit(f"the {label} host did not start: " + " ".join(argv))

    def call(self, method, args=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        conn.request("POST", "/api/call", json.dumps({"method": method, "args": args or {}}),
                     {"X-Cuvara": self.token, "Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
        conn.close()
        if not reply["ok"]:
            raise RuntimeError(f"{self.label} {method}: {reply['error']}")
        return reply["value"]

    def pour(self):
        t0 = time.perf_counter()
        self.call("cuvara.load", {"path": self.model, "ctx": 4096, "turbo": False})
        return time.perf_counter() - t0

    def stop(self):
        try:
            self.call("cuvara.unload")
        except Exception:  # noqa: BLE001 - the host may be gone already
            pass
        os.killpg(self.proc.pid, 9)
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--pours", type=int, default=3, help="pours on each side")
    ap.add_argument("--rounds", type=int, default=5, help="measured chat turns on each side")
    ap.add_argument("--tokens", type=int, default=128, help="max_tokens of every turn")
    ap.add_argument("--layers", type=int, default=4)
    ap.add_argument("--embd", type=int, default=512)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    here = os.path.dirname(os.path.abspath(__file__))
    wine_run = os.path.join(here, "..", "..", "tests", "windows", "wine-run.sh")
    exe = os.path.join(build, "windows", "bin", "Cuvara.exe")
    for need in (os.path.join(build, "cuvara"), os.path.join(build, "engine", "llama-server"),
                 os.path.join(build, "tests", "tiny-model"), exe,
                 os.path.join(build, "windows", "bin", "engine", "llama-server.exe"), wine_run):
        if not os.path.exists(need):
            sys.exit(f"{need} is missing: build the Linux and Windows hosts and engines first")

    work = tempfile.mkdtemp(prefix="cuvara-windows-engine-bench-")
    prefix = os.path.join(work, "wineprefix")
    sides = []
    try:
        t0 = time.perf_counter()
        subprocess.run([wine_run, prefix, "--fresh"], check=True)
        print(f"Wine prefix made in {time.perf_counter() - t0:.1f} s (once per run)")

        def home_with_model(label):
            home = os.path.join(work, label)
            cellar = os.path.join(home, "Cuvara", "Cellar")
            os.makedirs(cellar)
            model = os.path.join(cellar, "engine-bench.gguf")
            subprocess.run([os.path.join(build, "tests", "tiny-model"), model, "--layers", str(a.layers), "--embd",
                            str(a.embd), "--ff", str(a.embd * 2), "--type", "q8_0"], check=True,
                           stdout=subprocess.DEVNULL)
            return home, model

        home, model = home_with_model("linux")
        linux_env = {"HOME": home, "XDG_DATA_HOME": home + "/.local/share"}
        sides.append(Side("Linux", [os.path.join(build, "cuvara")], linux_env, home, model, model))
        home, model = home_with_model("windows")
        win_env = {"CUVARA_TEST_HOOKS": "1", "CUVARA_TEST_HOME": "Z:" + home.replace("/", "\\")}
        sides.append(Side("Windows", [wine_run, prefix, exe], win_env, home, model, "Z:" + model))
        print(f"model: {a.layers} layers, {a.embd} wide, q8_0; {a.tokens} tokens per turn; "
              f"{a.pours} pours and {a.rounds} turns per side")

        pours = {s.label: [] for s in sides}
        for i in range(a.pours):
            for s in (sides if i % 2 == 0 else sides[::-1]):
                pours[s.label].append(s.pour())
                if i < a.pours - 1:
                    s.call("cuvara.unload")
        for s in sides:
            print(f"  pour {s.label:<8} " + "  ".join(f"{p:6.2f} s" for p in pours[s.label]))

        # a random fixture model talks gibberish, and now and then the server's output parser rejects it
        # mid-stream: each side picks the first seed whose reply streams cleanly (this also warms both paths)
        params = {}
        for s in sides:
            for seed in range(1, 40):
                try:
                    relay_turn(s, s.stream, f"warm{seed}", PROMPT, {"max_tokens": a.tokens, "seed": seed, "temperature": 0.7})
                    params[s.label] = {"max_tokens": a.tokens, "seed": seed, "temperature": 0.7}
                    break
                except RuntimeError:
                    continue
            else:
                sys.exit(f"no seed gave a clean reply on {s.label}")

        turns = {s.label: [] for s in sides}
        for i in range(a.rounds):
            for s in (sides if i % 2 == 0 else sides[::-1]):
                turns[s.label].append(relay_turn(s, s.stream, f"t{i}", PROMPT, params[s.label]))
        print(f"\n{'turn':>4} {'side':>8} {'tokens':>6} {'ttft ms':>8} {'tok/s':>8} {'server tok/s':>12}")
        for i in range(a.rounds):
            for s in sides:
                r = turns[s.label][i]
                print(f"{i:>4} {s.label:>8} {r['n']:>6} {r['ttft'] * 1000:>8.1f} {r['tps']:>8.1f} {r['server_tps']:>12.1f}")

        med = statistics.median
        rows = [("time to pour (s)", lambda lb: med(pours[lb]), "{:.2f}"),
                ("time to first token (ms)", lambda lb: med(r["ttft"] for r in turns[lb]) * 1000, "{:.1f}"),
                ("tokens per second, client", lambda lb: med(r["tps"] for r in turns[lb]), "{:.1f}"),
                ("tokens per second, server", lambda lb: med(r["server_tps"] for r in turns[lb]), "{:.1f}")]
        print(f"\nmedians{'':<22}{'Linux':>10}{'Windows':>10}  Windows/Linux")
        for name, fn, fmt in rows:
            lin, win = fn("Linux"), fn("Windows")
            print(f"  {name:<27}{fmt.format(lin):>10}{fmt.format(win):>10}  {win / lin:5.2f}x")
    finally:
        for s in sides:
            s.stop()
        subprocess.run([wine_run, prefix, "--end"], check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
