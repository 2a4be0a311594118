#!/usr/bin/env python3
"""Cuvara.exe under Wine against the Linux host: call round trips and one large HTTPS download.

Both hosts run headless with throw-away homes, side by side in one run. The Windows host runs under Wine in a
prefix made before the clock starts, so the figures include Wine's own overhead, as a Windows user's would
include Windows'. Prints:
  - the median and 95th percentile round trip of "cuvara.jobs" and "store.get" over one kept-alive connection;
  - the time of one 300 MB download from a local nginx over TLS through "cuvara.download" (WinHTTP under Wine,
    libcurl on Linux), next to `curl` fetching the same file, with the ratios.

    bench/host/windows_host_bench.py [BUILD_DIR] [--calls N] [--mb N]

BUILD_DIR defaults to ./build; it must hold cuvara and windows/bin/Cuvara.exe.
A benchmark, not a test: timings on a shared machine are noisy and nothing here passes or fails.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HostRun:
    """One headless host; `argv` starts it, its profile folder is `home`."""

    def __init__(self, argv, env, home):
        self.home = home
        self.out = open(os.path.join(home, "out"), "w+")
        self.proc = subprocess.Popen(argv, env={**os.environ, **env}, stdout=self.out, stderr=subprocess.DEVNULL)
        pattern = re.compile(r"Cuvara is serving at http://127\.0\.0\.1:(\d+)/apps/cuvara/index\.html\?t=([0-9a-f]+)")
        deadline = time.time() + 120
        while time.time() < deadline:
            with open(os.path.join(home, "out")) as f:
                m = pattern.search(f.read())
            if m:
                self.port, self.token = int(m.group(1)), m.group(2)
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        sys.exit("the host did not start: " + " ".join(argv))

    def call(self, method, args=None):
        body = json.dumps({"method": method, "args": args or {}})
        headers = {"X-Cuvara": self.token, "Content-Type": "application/json"}
        try:
            self.conn.request("POST", "/api/call", body, headers)
            return json.loads(self.conn.getresponse().read())
        except (ConnectionError, http.client.HTTPException):
            # the server closes a connection left idle for a few seconds: one new connection, once
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            self.conn.request("POST", "/api/call", body, headers)
            return json.loads(self.conn.getresponse().read())

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def round_trips(host, method, args, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        r = host.call(method, args)
        times.append(time.perf_counter() - t0)
        if not r.get("ok"):
            sys.exit(f"{method} failed: {r}")
    times.sort()
    return statistics.median(times) * 1000, times[int(len(times) * 0.95) - 1] * 1000


def download(host, url, size):
    """Seconds from the call to the finished job."""
    t0 = time.perf_counter()
    r = host.call("cuvara.download", {"url": url})
    if not r.get("ok"):
        sys.exit(f"download refused: {r}")
    job = r["value"]
    while True:
        jobs = {j["id"]: j for j in host.call("cuvara.jobs")["value"]}
        j = jobs.get(job)
        if j and j.get("state") in ("done", "error", "cancelled"):
            if j["state"] != "done":
                sys.exit(f"download ended {j['state']}: {j}")
            return time.perf_counter() - t0
        time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--calls", type=int, default=400)
    ap.add_argument("--mb", type=int, default=300)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    here = os.path.dirname(os.path.abspath(__file__))
    wine_run = os.path.join(here, "..", "..", "tests", "windows", "wine-run.sh")
    linux, exe = os.path.join(build, "cuvara"), os.path.join(build, "windows", "bin", "Cuvara.exe")
    for p in (linux, exe, wine_run):
        if not os.path.exists(p):
            sys.exit("missing " + p)

    work = tempfile.mkdtemp(prefix="cuvara-windows-host-bench-")
    prefix = os.path.join(work, "wineprefix")
    hosts, nginx = [], None
    try:
        t0 = time.perf_counter()
        subprocess.run([wine_run, prefix, "--fresh"], check=True)
        print(f"Wine prefix made in {time.perf_counter() - t0:.1f} s (once per CI run)")

        # the site: a CA and a certificate for localhost, one file of --mb MB
        site = os.path.join(work, "site")
        os.makedirs(os.path.join(site, "www", "files"))
        os.makedirs(os.path.join(site, "tmp"))
        run = lambda *a: subprocess.run(a, check=True, cwd=site, capture_output=True)  # noqa: E731
        # RSA: Wine's certificate check refuses an ECDSA signature whose r or s has a leading zero byte
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Cuvara bench CA")
        with open(os.path.join(site, "server.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost\n")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
        big = os.path.join(site, "www", "files", "big.gguf")
        with open(big, "wb") as f:
            f.write(b"GGUF" + bytes(4))
            chunk = os.urandom(1 << 20)
            for _ in range(args.mb):
                f.write(chunk)
        size = os.path.getsize(big)
        port = free_port()
        user = "user root root;\n" if os.geteuid() == 0 else ""
        temps = "".join(f"  {t}_temp_path {site}/tmp/{t};\n" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(site, "nginx.conf"), "w") as f:
            f.write(f"{user}worker_processes 1;\npid {site}/nginx.pid;\nerror_log {site}/error.log;\n"
                    f"events {{ worker_connections 64; }}\nhttp {{\n  access_log off;\n{temps}"
                    f"  server {{\n    listen 127.0.0.1:{port} ssl;\n    ssl_certificate {site}/server.pem;\n"
                    f"    ssl_certificate_key {site}/server.key;\n    root {site}/www;\n  }}\n}}\n")
        nginx = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-p", site, "-c",
                                  os.path.join(site, "nginx.conf"), "-g", "daemon off;"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        time.sleep(1)
        url = f"https://localhost:{port}/files/big.gguf"

        def host(label, argv, env_of):
            home = os.path.join(work, label)
            os.makedirs(home)
            h = HostRun(argv, {"CUVARA_NO_WINDOW": "1", "CUVARA_CA_BUNDLE": os.path.join(site, "ca.pem"),
                               **env_of(home)}, home)
            hosts.append(h)
            return h

        lin = host("linux", [linux], lambda home: {"HOME": home, "XDG_DATA_HOME": home + "/.local/share"})
        win = host("windows", [wine_run, prefix, exe],
                   lambda home: {"CUVARA_TEST_HOOKS": "1", "CUVARA_TEST_HOME": "Z:" + home.replace("/", "\\")})

        print(f"{args.calls} calls each over one kept-alive connection        median      p95")
        rows = {}
        for method, margs in (("cuvara.jobs", {}), ("store.get", {"ns": "cuvara", "key": "cfg"})):
            for label, h in (("Linux", lin), ("Windows (Wine)", win)):
                round_trips(h, method, margs, 20)  # warm
                med, p95 = round_trips(h, method, margs, args.calls)
                rows[(method, label)] = med
                print(f"  {method:<12} {label:<16}                    {med:7.3f} ms {p95:7.3f} ms")
            print(f"  {method:<12} ratio Windows/Linux (median)           "
                  f"{rows[(method, 'Windows (Wine)')] / rows[(method, 'Linux')]:5.2f}x")

        print(f"one {size / 1e6:.0f} MB download from nginx over TLS on localhost")
        t0 = time.perf_counter()
        subprocess.run(["curl", "-s", "--cacert", os.path.join(site, "ca.pem"), "-o", os.path.join(work, "curl.out"), url],
                       check=True)
        curl = time.perf_counter() - t0
        results = {"curl": curl}
        for label, h in (("Linux host (libcurl)", lin), ("Windows host (WinHTTP, Wine)", win)):
            results[label] = download(h, url, size)
        for label, secs in results.items():
            print(f"  {label:<30} {secs:7.2f} s  {size / secs / 1e6:7.1f} MB/s  {secs / curl:5.2f}x curl")
        print(f"  ratio Windows/Linux host: {results['Windows host (WinHTTP, Wine)'] / results['Linux host (libcurl)']:.2f}x")
    finally:
        for h in hosts:
            h.stop()
        if nginx:  # the master and its worker
            os.killpg(nginx.pid, 9)
            nginx.wait()
        subprocess.run([wine_run, prefix, "--end"], check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
