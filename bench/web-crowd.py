#!/usr/bin/env python3
"""The web server under a crowd: vboard serve with CLIENTS connections that send their
requests a byte every 200 ms (from 50 loopback addresses), and the time the page's files
and the state take to come back, then the time SIGTERM takes. Reported only.
    bench/web-crowd.py [CLIENTS]   (default 1000; run from the checkout after a build)"""
import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

clients = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
eeprom = "/tmp/web-crowd-%d.bin" % os.getpid()
serve = subprocess.Popen(
    [os.path.join(root, "build/host/vboard"), "serve", os.path.join(root, "build/arm/firmware.elf"),
     "--port", "0", "--eeprom", eeprom],
    stdout=subprocess.PIPE, text=True)
line = serve.stdout.readline()
port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
base = "http://127.0.0.1:%d" % port

crowd = []
for i in range(clients):
    s = socket.socket()
    s.bind(("127.0.2.%d" % (1 + i % 50), 0))
    s.connect(("127.0.0.1", port))
    crowd.append(s)
request = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 1000
done = False


def dribble():
    at = 0
    while not done:
        for s in crowd:
            try:
                s.send(request[at:at + 1], socket.MSG_DONTWAIT)
            except OSError:
                pass
        at += 1
        time.sleep(0.2)


threading.Thread(target=dribble, daemon=True).start()
time.sleep(1)
print("%d dribbling clients, then the page's files one at a time (seconds):" % clients)
for path in ["/", "/app.js", "/style.css", "/api/state", "/download/lcd.png"]:
    t0 = time.monotonic()
    with urllib.request.urlopen(base + path, timeout=30) as r:
        r.read()
    print("  %-18s %.4f" % (path, time.monotonic() - t0))
t0 = time.monotonic()
serve.send_signal(signal.SIGTERM)
status = serve.wait(30)
print("SIGTERM to exit: %.3f s, status %d" % (time.monotonic() - t0, status))
done = True
os.remove(eeprom)
