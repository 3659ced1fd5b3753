#!/usr/bin/env python3
# 30 s probes of the tap's page, all on loopback: "ping", four clients that send pings as fast as
# they can and never read (coming back when closed), or "slow", 64 clients from 127.0.0.1 that
# send a header byte every 3 s. Meanwhile a viewer reads the relay and a client from 127.0.0.2
# loads the page every half second. Usage: bench/web_probe.py BUILD/bin ping|slow
import socket, subprocess, sys, threading, time, re
BIN = sys.argv[1]; kind = sys.argv[2]; SECONDS = 30
kit = subprocess.Popen([f"{BIN}/zorvan-kit", "--listen", "127.0.0.1:0", "--rate", "221"], stdout=subprocess.PIPE, text=True)
kport = int(re.search(r":(\d+)$", kit.stdout.readline().strip()).group(1))
tap = subprocess.Popen([f"{BIN}/zorvan-tap", "--kit", f"127.0.0.1:{kport}", "--listen", "127.0.0.1:0", "--quiet", "--web", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
web = int(re.search(r":(\d+)/$", tap.stdout.readline().strip()).group(1))
tport = int(re.search(r":(\d+)$", tap.stdout.readline().strip()).group(1))
host = f"127.0.0.1:{web}"
stop = time.time() + SECONDS
def rss():
    for l in open(f"/proc/{tap.pid}/status"):
        if l.startswith("VmRSS:"): return int(l.split()[1])
gaps = [0.0]
def viewer():
    v = socket.create_connection(("127.0.0.1", tport)); last = time.time()
    v.settimeout(1)
    while time.time() < stop:
        try:
            if v.recv(65536): now = time.time(); gaps.append(now - last); last = now
        except socket.timeout: pass
threading.Thread(target=viewer, daemon=True).start()
def flood():
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096); s.connect(("127.0.0.1", web))
    s.sendall(f"GET /live HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://{host}\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    ping = (b"\x89\xfd\x01\x02\x03\x04" + b"p" * 125) * 64
    s.settimeout(0.2)
    while time.time() < stop:
        try: s.send(ping)
        except socket.timeout: pass
        except OSError: s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096); s.connect(("127.0.0.1", web)); s.sendall(f"GET /live HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://{host}\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
def slow():
    s = socket.create_connection(("127.0.0.1", web)); head = f"GET / HTTP/1.1\r\nHost: {host}\r\nX: " + "a" * 100
    i = 0
    while time.time() < stop:
        try: s.send(head[i % len(head)].encode()); i += 1
        except OSError:
            try: s = socket.create_connection(("127.0.0.1", web))
            except OSError: pass
        time.sleep(3)
threads = [threading.Thread(target=flood if kind == "ping" else slow, daemon=True) for _ in range(4 if kind == "ping" else 64)]
for t in threads: t.start()
loads = []; peak = 0
while time.time() < stop:
    peak = max(peak, rss())
    t0 = time.time()
    try:
        c = socket.socket(); c.bind(("127.0.0.2", 0)); c.settimeout(10); c.connect(("127.0.0.1", web))
        c.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()); ok = c.recv(100).startswith(b"HTTP/1.1 200")
        loads.append((time.time() - t0) if ok else 99)
    except OSError: loads.append(99)
    time.sleep(0.5)
print(f"{kind}: peak resident {peak/1024:.1f} MB, page loads {len(loads)}, slowest {max(loads)*1000:.0f} ms, longest viewer gap {max(gaps)*1000:.0f} ms")
tap.terminate(); kit.terminate()
