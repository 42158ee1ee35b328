#!/usr/bin/env python3
"""Hostile HTTP/2 clients against orvale-server (release build, TLS listener, loopback).

For each attack a fresh server is started; while the attack runs, a normal client on its own
connection sends one GET lookup after another. Reported per attack: the server's CPU (share of
one core, user + system, over the attack), its peak RSS (VmHWM), and the normal client's
p50/p99 latency. Attacks:
  rapid-reset      one connection sends HEADERS + RST_STREAM pairs until the server closes it
                   (or DURATION is up); the server's CPU until then, and over the next
                   DURATION (the connection is gone)
  rapid-reset-loop the same, reconnecting at once each time, for the whole run
  zero-window      CONNS connections (default 400) with SETTINGS_INITIAL_WINDOW_SIZE=0, each
                   asking for 100 batches of 100 addresses and never reading
  continuation     connections that send a head that never ends, reconnecting
  settings         SETTINGS and PING frames by the thousand, never reading the acknowledgements
  keyless-lockout  LOCKOUT_CONNS connections (default 2400) from 127.0.0.2 with a window of 0,
                   each asking 100 times, without a key, for an unknown path of 250 bytes
  small-streams    SMALL_CONNS connections (default 4000) from 127.0.0.2 with a window of 0,
                   each asking for 100 tiny 404s
  slot-hoard       HOARD_CONNS kept-alive HTTP/1.1 connections (default 4096) from 127.0.0.2,
                   each asking GET /healthz once every 50 s (80 a second in all) and taken
                   back at once when closed; meanwhile a newcomer from 127.0.0.1 opens a
                   connection ten times a second and asks /healthz on it
  slot-hoard-cap   the same with --max-connections-per-address 0, so that --max-connections
                   and the closing of idle connections at it are what hold

  proxied-small-streams  small-streams through a trusted proxy (127.0.0.2 in --trusted-proxies),
                   each connection naming a client of its own in X-Forwarded-For

The last five are checked against their bounds (the normal client, on 127.0.0.1, still gets its
lookups and /metrics over HTTP/2; peak RSS at most 512 MiB; RSS back within 64 MiB of where it
started 10 s after the attacker's connections closed; for the slot hoards, every newcomer
answered 200 within a second): a failed bound is marked FAIL and makes the exit status 1.

  python3 server/bench/attacks.py [SERVER_BINARY]

Defaults: build/release/server/orvale-server; DURATION (seconds per attack, default 8), CONNS
(zero-window connections, default 400), LOCKOUT_CONNS, SMALL_CONNS, HOARD_CONNS, ATTACKS (a
comma-separated choice of the above), PER_ADDRESS (--max-connections-per-address, default 0: no
limit, so that one address can open the attacks' thousands of connections; slot-hoard runs with
the service's own default and slot-hoard-cap with 0 whatever it says). The attacker's
connections come from 127.0.0.2, the normal client's from 127.0.0.1. Uses only Python's
standard library and openssl(1). Run
it on an older build too, in the same sitting, to compare: the machine's load moves the figures.
"""
import os
import re
import resource
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/release/server/orvale-server"
DURATION = float(os.environ.get("DURATION", "8"))
CONNS = int(os.environ.get("CONNS", "400"))
LOCKOUT_CONNS = int(os.environ.get("LOCKOUT_CONNS", "2400"))
SMALL_CONNS = int(os.environ.get("SMALL_CONNS", "4000"))
HOARD_CONNS = int(os.environ.get("HOARD_CONNS", "4096"))
KEY = "bench-key"
ATTACKER, NORMAL = "127.0.0.2", "127.0.0.1"
RSS_BOUND_MIB, RSS_RETURN_MIB = 512, 64
HZ = os.sysconf("SC_CLK_TCK")

DATA, HEADERS, RST, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS = 1, 4


def frame(kind, flags, stream, payload=b""):
    n = len(payload)
    return struct.pack(">BHBBI", n >> 16, n & 0xFFFF, kind, flags, stream) + payload


def hpack_length(n):
    """A string length in HPACK's integer form with a 7-bit prefix (no Huffman coding)."""
    if n < 127:
        return bytes([n])
    out, n = [127], n - 127
    while n >= 128:
        out.append(n % 128 + 128)
        n //= 128
    return bytes(out + [n])


def literal(name, value):
    return b"\x00" + hpack_length(len(name)) + name + hpack_length(len(value)) + value


def request_block(post, path, extra=None, key=True):
    block = b"\x83\x87" if post else b"\x82\x87"
    block += literal(b":path", path) + literal(b":authority", b"localhost")
    if key:
        block += literal(b"authorization", b"Bearer " + KEY.encode())
    if extra:
        block += literal(*extra)
    return block


class H2:
    def __init__(self, port, settings=b"", source=ATTACKER):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.buf = b""
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, settings))

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def frames(self, timeout):
        """Frames read within `timeout`; None once the server has closed."""
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            chunk = b"\x00" * 0
            if not self.buf:
                return []
        except OSError:
            return None
        else:
            if not chunk:
                return None
        self.buf += chunk
        out = []
        while len(self.buf) >= 9:
            n = self.buf[0] << 16 | self.buf[1] << 8 | self.buf[2]
            if len(self.buf) < 9 + n:
                break
            out.append((self.buf[3], self.buf[4], struct.unpack(">I", self.buf[5:9])[0] & 0x7FFFFFFF,
                        self.buf[9:9 + n]))
            self.buf = self.buf[9 + n:]
        return out

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def prober(port, stop, latencies, failures):
    """The normal client, from its own address: one GET lookup after another on one connection,
    and every tenth request /metrics. A request refused, cut off or unanswered for 5 s is a
    failure; after one the client connects again."""
    c = H2(port, source=NORMAL)
    stream = 1
    lookup = request_block(False, b"/api/v1/lookup?ip=8.8.8.8")
    scrape = request_block(False, b"/metrics", key=False)
    asked = 0
    while not stop.is_set():
        began = time.perf_counter()
        asked += 1
        c.send(frame(HEADERS, END_HEADERS | END_STREAM, stream,
                     scrape if asked % 10 == 0 else lookup))
        done = failed = False
        deadline = began + 5
        while not done and not failed:
            got = c.frames(max(0.01, deadline - time.perf_counter()))
            if got is None or time.perf_counter() >= deadline:
                failed = True
                break
            for kind, flags, sid, payload in got:
                if kind == DATA and payload:
                    c.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload))) +
                           frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", len(payload))))
                if kind == SETTINGS and not flags & 1:
                    c.send(frame(SETTINGS, 1, 0))
                if sid == stream and kind == RST:
                    failed = True
                if sid == stream and flags & END_STREAM:
                    done = True
        if done:
            latencies.append(time.perf_counter() - began)
        if failed:
            failures.append(time.perf_counter() - began)
        stream += 2
        if failed or stream > 2 ** 30:
            c.close()
            c, stream = H2(port, source=NORMAL), 1
        time.sleep(0.005)
    c.close()


def scrape(port):
    """The server's metrics, asked for over HTTP/2 by a normal client: {name: value}."""
    c = H2(port, source=NORMAL)
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block(False, b"/metrics", key=False)))
    body, deadline = b"", time.perf_counter() + 5
    while time.perf_counter() < deadline:
        got = c.frames(1)
        if got is None:
            break
        done = False
        for kind, flags, sid, payload in got:
            if kind == DATA and payload:
                body += payload
                c.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload))) +
                       frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", len(payload))))
            done = done or (sid == 1 and flags & END_STREAM)
        if done:
            break
    c.close()
    out = {}
    for line in body.decode(errors="replace").splitlines():
        if line and not line.startswith("#") and " " in line:
            name, value = line.rsplit(" ", 1)
            try:
                out[name] = float(value)
            except ValueError:
                pass
    return out


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def status_mib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return -1


def vm_hwm_mib(pid):
    return status_mib(pid, "VmHWM")


def rapid_reset_once(port, stop):
    c = H2(port)
    block = request_block(False, b"/api/v1/lookup?ip=8.8.8.8")
    stream, sent = 1, 0
    while not stop.is_set():
        burst = b"".join(frame(HEADERS, END_HEADERS | END_STREAM, s, block) +
                         frame(RST, 0, s, b"\x00\x00\x00\x08") for s in range(stream, stream + 200, 2))
        stream += 200
        if not c.send(burst):
            break
        sent += 100
        # What the server sends (a HEADERS frame for each answered stream) is read and dropped,
        # or its full write buffer would stop it reading, and the attack with it.
        c.sock.setblocking(False)
        try:
            while c.sock.recv(65536):
                pass
            break  # closed
        except (ssl.SSLWantReadError, BlockingIOError):
            pass
        except OSError:
            break
        c.sock.setblocking(True)
    c.close()
    return sent


def attack_rapid_reset(port, stop, note):
    began = time.time()
    sent = rapid_reset_once(port, stop)
    note.append(f"one connection: {sent} pairs sent before the close, closed after "
                f"{(time.time() - began) * 1000:.0f} ms")


def attack_rapid_reset_loop(port, stop, note):
    connections = sent = 0
    while not stop.is_set():
        sent += rapid_reset_once(port, stop)
        connections += 1
    note.append(f"{connections} connections, {sent} pairs")


def attack_zero_window(port, stop, note):
    body = ('{"ips":[' + ",".join(f'"8.8.{i}.8"' for i in range(100)) + "]}").encode()
    block = request_block(True, b"/api/v1/lookup", (b"content-length", str(len(body)).encode()))
    held = []
    for _ in range(CONNS):
        if stop.is_set():
            break
        c = H2(port, struct.pack(">HI", 4, 0))
        c.send(b"".join(frame(HEADERS, END_HEADERS, s, block) + frame(DATA, END_STREAM, s, body)
                        for s in range(1, 200, 2)))
        held.append(c)
    note.append(f"{len(held)} connections x 100 streams")
    stop.wait()
    for c in held:
        c.close()


def attack_continuation(port, stop, note):
    piece = frame(CONTINUATION, 0, 1, b"a" * 16384)
    connections = 0
    while not stop.is_set():
        c = H2(port)
        c.send(frame(HEADERS, 0, 1, request_block(False, b"/api/v1/lookup?ip=8.8.8.8")))
        while not stop.is_set() and c.send(piece):
            pass
        c.close()
        connections += 1
    note.append(f"{connections} connections")


def attack_settings(port, stop, note):
    flood = (frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100)) + frame(PING, 0, 0, b"p" * 8)) * 1000
    connections = 0
    while not stop.is_set():
        c = H2(port)
        c.sock.settimeout(1)
        try:
            while not stop.is_set():
                c.sock.sendall(flood)
        except OSError:
            pass
        c.close()
        connections += 1
    note.append(f"{connections} connections")


def hold_zero_window(port, stop, note, conns, block, what):
    """`conns` connections with a window of 0, each sending 100 streams of `block` (or of
    `block(i)` on the i-th connection) and never reading; held until `stop`, then closed."""
    held, failed = [], 0
    for i in range(conns):
        if stop.is_set():
            break
        head = block(i) if callable(block) else block
        burst = b"".join(frame(HEADERS, END_HEADERS | END_STREAM, s, head)
                         for s in range(1, 200, 2))
        try:
            c = H2(port, struct.pack(">HI", 4, 0))
        except OSError:
            failed += 1
            continue
        c.send(burst)
        held.append(c)
    note.append(f"{len(held)} connections x 100 {what}" +
                (f", {failed} not made" if failed else ""))
    stop.wait()
    for c in held:
        c.close()


def attack_keyless_lockout(port, stop, note):
    block = request_block(False, b"/" + b"x" * 249, key=False)
    hold_zero_window(port, stop, note, LOCKOUT_CONNS, block, "keyless 250-byte paths")


def attack_small_streams(port, stop, note):
    block = request_block(False, b"/x", key=False)
    hold_zero_window(port, stop, note, SMALL_CONNS, block, "tiny 404s")


def http1(port, source):
    """A TLS connection that speaks HTTP/1.1 (no ALPN)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), source_address=(source, 0), timeout=5)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def ask_health(sock):
    """GET /healthz on a kept-alive connection: the status, or None once the connection is gone
    (a server at a limit answers a TLS connection by closing it)."""
    try:
        sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
        while len(body) < length:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            body += chunk
        return int(head.split()[1])
    except (OSError, ValueError, AttributeError, IndexError):
        return None


def newcomers(port, stop, results):
    """Ten times a second, a new connection from the normal client's address and one /healthz:
    (status or None, seconds) for each."""
    while not stop.is_set():
        began = time.perf_counter()
        status = None
        try:
            c = http1(port, NORMAL)
            status = ask_health(c)
            c.close()
        except OSError:
            pass
        results.append((status, time.perf_counter() - began))
        stop.wait(0.1)


def attack_slot_hoard(port, stop, note):
    held = []
    for _ in range(HOARD_CONNS):
        if stop.is_set():
            break
        try:
            held.append(http1(port, ATTACKER))
        except OSError:
            held.append(None)
    made = sum(c is not None for c in held)
    results, done = [], threading.Event()
    checker = threading.Thread(target=newcomers, args=(port, done, results))
    checker.start()
    note.append(f"{made} of {len(held)} connections held")
    # Each connection asks once every 50 s; one that is gone is made again at once.
    retaken = 0
    pace = 50 / max(1, len(held))
    i = 0
    while held and not stop.wait(pace):
        c = held[i]
        if c is None or ask_health(c) is None:
            if c is not None:
                c.close()
            try:
                held[i] = http1(port, ATTACKER)
                retaken += 1
            except OSError:
                held[i] = None
        i = (i + 1) % len(held)
    done.set()
    checker.join()
    for c in held:
        if c is not None:
            c.close()
    answered = [t for status, t in results if status == 200]
    slowest = max((t for _, t in results), default=float("nan"))
    ok = results and len(answered) == len(results) and slowest < 1
    note.append(f"{retaken} taken back; newcomers {'ok' if ok else 'FAIL'}: {len(answered)} of "
                f"{len(results)} answered 200, slowest {slowest * 1000:.0f} ms")
    if not ok:
        FAILED.append("slot-hoard newcomers")

def attack_proxied_small_streams(port, stop, note):
    # Through a trusted proxy, each connection a client of its own: no client nears its share,
    # so what bounds them together is the process's bound and the shedding past it.
    def block(i):
        client = f"198.51.{100 + i // 250}.{i % 250 + 1}".encode()
        return request_block(False, b"/x", (b"x-forwarded-for", client), key=False)
    hold_zero_window(port, stop, note, SMALL_CONNS, block, "tiny 404s, each a client of its own")


# The attacks whose bounds are checked: the normal client served throughout, memory bounded
# while they last and given back after.
CHECKED = {attack_keyless_lockout, attack_small_streams, attack_proxied_small_streams,
           attack_slot_hoard}
# The checked attacks that hold answers back, and what each adds to the server's arguments.
HOLDING = {attack_keyless_lockout, attack_small_streams, attack_proxied_small_streams}
SERVER_ARGS = {attack_proxied_small_streams: ["--trusted-proxies", ATTACKER + "/32"]}
FAILED = []
# The per-address connection limit of the attacks that are about it: the service's default
# (None), or none at all, so that --max-connections and its closing of idle connections hold.
PER_ADDRESS_OF = {"slot-hoard": None, "slot-hoard-cap": "0"}


def run(name, attack, work):
    log = open(os.path.join(work, name + ".log"), "w")
    env = dict(os.environ, ORVALE_SERVER_KEYS=KEY)
    # An older build (the peer to compare with) has no grace to skip, nor a limit on one
    # address's connections. The attacker comes from one address with up to 4,000 connections:
    # the limit is lifted, so that what holds are the bounds on what each connection and address
    # may make the service keep (PER_ADDRESS=N keeps a limit of N instead).
    usage = subprocess.run([BINARY, "--help"], capture_output=True, text=True).stderr
    grace = ["--drain-grace", "0"] if "--drain-grace" in usage else []
    if "--max-connections-per-address" in usage:
        limit = PER_ADDRESS_OF.get(name, os.environ.get("PER_ADDRESS", "0"))
        if limit is not None:
            grace += ["--max-connections-per-address", limit]
    server = subprocess.Popen(
        [BINARY, "--listen", "127.0.0.1:0", "--state", "memory", "--daily-limit", "0",
         "--rate-limit", "0", "--tls-cert", work + "/cert.pem", "--tls-key", work + "/key.pem"] +
        grace + SERVER_ARGS.get(attack, []), env=env, stderr=subprocess.PIPE, text=True)
    line = ""
    while "https://127.0.0.1:" not in line:
        line = server.stderr.readline()
        if not line:
            sys.exit("orvale-server did not start")
        log.write(line)
    port = int(line.split("https://127.0.0.1:")[1].split("（")[0])
    pump = threading.Thread(target=lambda: [log.write(line) for line in server.stderr], daemon=True)
    pump.start()
    stop, latencies, failures, note = threading.Event(), [], [], []
    probe = threading.Thread(target=prober, args=(port, stop, latencies, failures))
    probe.start()
    time.sleep(1)
    latencies.clear()
    failures.clear()
    rss_before = status_mib(server.pid, "VmRSS")
    attack_stop = threading.Event()
    t0, c0 = time.time(), cpu_ticks(server.pid)
    attacker = threading.Thread(target=attack, args=(port, attack_stop, note))
    attacker.start()
    if attack is attack_rapid_reset:
        # Until the budget closes the connection (at most DURATION), then what is left.
        attacker.join(DURATION)
        attack_stop.set()
        attacker.join()
        during = (cpu_ticks(server.pid) - c0) / HZ / (time.time() - t0) * 100
        note.append(f"server CPU until then {during:.0f} %")
        t0, c0 = time.time(), cpu_ticks(server.pid)
        time.sleep(DURATION)
    elif attack in CHECKED:
        # The attack's connections are all made before the time starts.
        while attacker.is_alive() and not note:
            time.sleep(0.1)
        time.sleep(DURATION)
    else:
        time.sleep(DURATION)
    cpu = (cpu_ticks(server.pid) - c0) / HZ / (time.time() - t0) * 100
    hwm = vm_hwm_mib(server.pid)
    if attack in HOLDING:
        m = scrape(port)
        note.append(f"{m.get('orvale_server_unsent_streams', 0):.0f} streams held, "
                    f"{m.get('orvale_server_unsent_refusals_total', 0):.0f} refused, "
                    f"{m.get('orvale_server_connections_shed_total', 0):.0f} connections shed")
    attack_stop.set()
    attacker.join()
    if attack in CHECKED:
        # Memory given back: 10 s after the attacker's connections closed.
        time.sleep(10)
        rss_after = status_mib(server.pid, "VmRSS")
        served = len(latencies) > 0 and not failures
        bounded = hwm <= RSS_BOUND_MIB
        returned = rss_after - rss_before <= RSS_RETURN_MIB
        note.append(f"RSS {rss_before:.0f} MiB before, {rss_after:.0f} MiB 10 s after the close")
        note.append(f"normal client {'served' if served else 'FAIL'} ({len(failures)} failed), "
                    f"peak {'ok' if bounded else 'FAIL'}, return {'ok' if returned else 'FAIL'}")
        if not (served and bounded and returned):
            FAILED.append(name)
    stop.set()
    probe.join()
    server.terminate()
    server.wait()
    lat = sorted(latencies)
    p50 = statistics.median(lat) * 1000 if lat else float("nan")
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else float("nan")
    print(f"| {name} | {cpu:.1f} % | {hwm:.0f} MiB | {len(lat)} | {p50:.1f} ms | {p99:.1f} ms | "
          f"{'; '.join(note)} |", flush=True)


def main():
    if not os.access(BINARY, os.X_OK):
        sys.exit(f"orvale-server not built: {BINARY} (cmake --preset release && "
                 "cmake --build --preset release)")
    # Thousands of connections need as many descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory(prefix="orvale-attacks-") as work:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", work + "/key.pem", "-out",
                        work + "/cert.pem"], check=True, capture_output=True)
        print(f"{os.cpu_count()} cores, {DURATION:.0f} s per attack")
        print("| attack | server CPU (1 core = 100 %) | peak RSS | probes | p50 | p99 | notes |")
        print("|---|---|---|---|---|---|---|")
        run("none (baseline)", lambda port, stop, note: stop.wait(), work)
        wanted = os.environ.get("ATTACKS", "").split(",") if os.environ.get("ATTACKS") else None
        for name, attack in [("rapid-reset", attack_rapid_reset),
                             ("rapid-reset-loop", attack_rapid_reset_loop),
                             ("zero-window", attack_zero_window),
                             ("continuation", attack_continuation),
                             ("settings", attack_settings),
                             ("keyless-lockout", attack_keyless_lockout),
                             ("small-streams", attack_small_streams),
                             ("slot-hoard", attack_slot_hoard),
                             ("slot-hoard-cap", attack_slot_hoard),
                             ("proxied-small-streams", attack_proxied_small_streams)]:
            if wanted is None or name in wanted:
                run(name, attack, work)
    if FAILED:
        sys.exit("bounds not held: " + ", ".join(FAILED))


if __name__ == "__main__":
    main()
