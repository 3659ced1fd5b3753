#!/usr/bin/env python3
"""Many kits, one PostgreSQL: N simulated kits with eight tags at 10 Hz each, each with its own
tap writing its history into one local PostgreSQL server for SECONDS. Prints each tap's share
of a core spent on the history (its history thread) and in all, whether the server kept up
(every row in, no tap's buffer full), then, on two kits' day made in the server (8 tags at
10 Hz each: 13.8 million rows), how long a tap's page takes to answer one tag's day thinned
to 2,000 points and one kit's events for the day (a zone crossed every two minutes by each
tag): median, min and max of nine.
Usage: bench/history_fleet.py BUILD_BIN_DIR [KITS] [SECONDS]"""
import glob
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

TICKS = os.sysconf("SC_CLK_TCK")
PG = sorted(glob.glob("/usr/lib/postgresql/*/bin"))[-1]


def cpu_seconds(pid, thread=None):
    path = f"/proc/{pid}/task/{thread}/stat" if thread else f"/proc/{pid}/stat"
    fields = open(path).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def history_thread(pid):
    for task in os.listdir(f"/proc/{pid}/task"):
        if open(f"/proc/{pid}/task/{task}/comm").read().strip() == "history":
            return task
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def line_of(process, pattern):
    while True:
        line = process.stdout.readline().decode()
        if not line:
            raise RuntimeError(f"{process.args[0]} ended before {pattern}")
        match = re.match(pattern, line.strip())
        if match:
            return match


class Server:
    """A throwaway PostgreSQL on a free loopback port; the postgres user runs it under root."""

    def __init__(self):
        self.dir = tempfile.mkdtemp()
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        self.run("initdb", "-D", f"{self.dir}/data", "-U", "postgres", "--auth=trust")
        self.run("pg_ctl", "-D", f"{self.dir}/data", "-l", f"{self.dir}/log", "-w", "-o",
                 f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 "
                 "-c shared_buffers=256MB -c max_connections=100", "start")
        self.sql("postgres", "CREATE DATABASE history")

    def run(self, command, *arguments, capture=False):
        prefix = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "postgres", self.dir], check=True)
        return subprocess.run(prefix + [f"{PG}/{command}", *arguments], check=True,
                              stdout=subprocess.PIPE if capture else subprocess.DEVNULL).stdout

    def sql(self, database, statement):
        return self.run("psql", "-h", self.dir, "-p", str(self.port), "-U", "postgres", "-d",
                        database, "-Atc", statement, capture=True).decode().strip()

    def url(self):
        return f"postgresql://postgres@127.0.0.1:{self.port}/history"

    def stop(self):
        self.run("pg_ctl", "-D", f"{self.dir}/data", "-w", "-m", "fast", "stop")


def fleet(bindir, server, kits, seconds):
    processes, taps = [], []
    try:
        for k in range(kits):
            kit = subprocess.Popen([f"{bindir}/zorvan-kit", "--listen", "127.0.0.1:0", "--tags",
                                    "8", "--rate", "80"], stdout=subprocess.PIPE)
            processes.append(kit)
            port = int(line_of(kit, r"listening: .*:(\d+)$").group(1))
            tap = subprocess.Popen([f"{bindir}/zorvan-tap", "--kit", f"127.0.0.1:{port}",
                                    "--listen", "127.0.0.1:0", "--quiet", "--kit-name",
                                    f"hall-{k}", "--history", server.url()],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            processes.append(tap)
            taps.append(tap)
            line_of(tap, r"listening: ")
        time.sleep(3)
        threads = [history_thread(tap.pid) for tap in taps]
        before = [(cpu_seconds(t.pid), cpu_seconds(t.pid, th)) for t, th in zip(taps, threads)]
        rows_before = int(server.sql("history", "SELECT count(*) FROM zorvan.track"))
        start = time.monotonic()
        time.sleep(seconds)
        after = [(cpu_seconds(t.pid), cpu_seconds(t.pid, th)) for t, th in zip(taps, threads)]
        elapsed = time.monotonic() - start
        time.sleep(2)
        rows = int(server.sql("history", "SELECT count(*) FROM zorvan.track")) - rows_before
    finally:
        for p in processes:
            p.terminate()
        for p in processes:
            p.wait(timeout=30)
    full = sum(b"buffer" in tap.stderr.read() for tap in taps)
    history = [(a[1] - b[1]) / elapsed * 100 for a, b in zip(after, before)]
    whole = [(a[0] - b[0]) / elapsed * 100 for a, b in zip(after, before)]
    print(f"fleet: {kits} taps, 8 tags at 10 Hz each, {elapsed:.0f} s")
    print(f"  history thread, % of a core per tap: median {statistics.median(history):.2f}, "
          f"min {min(history):.2f}, max {max(history):.2f}")
    print(f"  the whole tap, % of a core: median {statistics.median(whole):.2f}, "
          f"min {min(whole):.2f}, max {max(whole):.2f}")
    print(f"  rows in: {rows} of about {kits * 80 * elapsed:.0f} expected "
          f"({rows / elapsed:.0f} a second); taps whose buffer filled: {full}")


def day(bindir, server):
    start = 1796083200000  # 2026-12-01 00:00 UTC
    for kit in ("day-a", "day-b"):
        server.sql("history", f"""
            SET search_path TO zorvan;
            INSERT INTO kits(name) VALUES ('{kit}');
            INSERT INTO track SELECT k.id, 5 + tag, {start} + i * 100,
                   (10000 + 9000 * sin(i / 900.0 + tag))::int, (5000 + 4000 * sin(i / 420.0))::int,
                   1200, 40, 800, -300, 100, 0
            FROM kits k, generate_series(0, 7) tag, generate_series(0, 863999) i
            WHERE k.name = '{kit}';
            INSERT INTO seconds SELECT kit, tag, t / 1000, t, x, y, z, sigma, vx, vy, 1000, zones
            FROM track WHERE kit = (SELECT id FROM kits WHERE name = '{kit}') AND t % 1000 = 0;
            INSERT INTO minutes SELECT kit, t / 60000, tag, count(*) FROM track
            WHERE kit = (SELECT id FROM kits WHERE name = '{kit}') GROUP BY 1, 2, 3;
            INSERT INTO events SELECT k.id, {start} + i * 120000 + tag, 5 + tag, 'West', i % 2,
                   0, 0, 0
            FROM kits k, generate_series(0, 7) tag, generate_series(0, 719) i
            WHERE k.name = '{kit}';
            ANALYZE;""")
    kit = subprocess.Popen([f"{bindir}/zorvan-kit", "--listen", "127.0.0.1:0"],
                           stdout=subprocess.PIPE)
    port = int(line_of(kit, r"listening: .*:(\d+)$").group(1))
    tap = subprocess.Popen([f"{bindir}/zorvan-tap", "--kit", f"127.0.0.1:{port}", "--listen",
                            "127.0.0.1:0", "--quiet", "--kit-name", "day-a", "--history",
                            server.url(), "--web", "127.0.0.1:0"], stdout=subprocess.PIPE)
    web = line_of(tap, r"web: (http://\S+)/$").group(1)
    window = "from=2026-12-01T00:00:00Z&to=2026-12-02T00:00:00Z"
    try:
        for name, path in (("a tag's day thinned to 2,000 points",
                            f"/api/history/track?tag=7&points=2000&{window}"),
                           ("one kit's events for the day", f"/api/history/events?{window}")):
            times = []
            for _ in range(10):
                began = time.monotonic()
                body = urllib.request.urlopen(web + path, timeout=60).read()
                times.append((time.monotonic() - began) * 1000)
            times = times[1:]  # the first warms the server's cache
            print(f"{name}: median {statistics.median(times):.0f} ms, min {min(times):.0f}, "
                  f"max {max(times):.0f} ({len(body)} bytes)")
    finally:
        for p in (tap, kit):
            p.terminate()
            p.wait(timeout=30)


def main():
    bindir = sys.argv[1]
    kits = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    server = Server()
    try:
        fleet(bindir, server, kits, seconds)
        day(bindir, server)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
