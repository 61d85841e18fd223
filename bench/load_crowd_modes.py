"""The probes of dashboard_load.py that crowd the server with connections and requests: the local
overload, queued builds among silent sockets, bursts, the descriptor limit, kept-alive and churning
connections, tunnel clients, pipelining and HEAD against GET."""

import collections
import http.client
import json
import signal
import socket
import threading
import time

from load_clients import AnswerReader, HealthChecks, Sampler, SilentCrowd
from load_support import (FILE_LIMITS, answered_of, fetch, one_connection, raise_descriptor_limit, raw_request,
                          read_answers, rss_mib, wrk, wrk_churn, wrk_summary)


def overload(server, port, script, load=True):
    """The local overload, then Ctrl+C while answers are being built."""
    size = len(fetch(port, "/api/dashboard-data")[1])
    trades = fetch(port, "/api/trades")[1]
    count = trades.count(b'"trade_id"') - 1  # and once among the filters
    print(f"dashboard: {size / 1e6:.1f} MB of JSON; /api/trades {len(trades) / 1e6:.1f} MB, {count} trades")
    if load:
        overload_load(server, port, script)
    ctrl_c_while_building(server, port)


def overload_load(server, port, script):
    """wrk's 600 connections for 12 s, health checks beside them, the server's memory."""
    start = rss_mib(server.pid)
    sampler = Sampler(server.pid)
    sampler.start()
    checks = HealthChecks(port)
    checks.start()
    out, _ = wrk(port, "/", 600, 12, script).communicate()
    checks.finish()
    left = time.monotonic()
    time.sleep(6)
    after = rss_mib(server.pid)
    sampler.done.set()
    sampler.join()
    print(wrk_summary(out))
    print(checks.summary())
    print(f"server memory: {start:.0f} MB at the start, {sampler.peak:.0f} MB at the peak, "
          f"{after:.0f} MB {time.monotonic() - left:.1f} s after the clients left")


def ctrl_c_while_building(server, port):
    """Five answers at once, one per coding, asked again as soon as they come; then Ctrl+C."""
    stop = threading.Event()

    def ask(coding):
        while not stop.is_set():
            try:
                fetch(port, "/api/dashboard-data", {"Accept-Encoding": coding} if coding else {}, timeout=30)
            except (OSError, http.client.HTTPException):
                return

    askers = [threading.Thread(target=ask, args=(coding,), daemon=True)
              for coding in ("br", "gzip", "deflate", "zstd", "")]
    for asker in askers:
        asker.start()
    time.sleep(1.5)
    began = time.perf_counter()
    server.send_signal(signal.SIGINT)
    server.wait(timeout=60)
    print(f"Ctrl+C to exit with five dashboard answers being built: {(time.perf_counter() - began) * 1000:.0f} ms")
    stop.set()


def crowd(port, queued=40, silent=2000):
    """Requests queued for their builds, then silent sockets past the connection cap."""
    raise_descriptor_limit(silent + queued + 64)
    total = json.loads(fetch(port, "/api/trades?limit=0")[1])["data"]["pagination"]["total"]
    print(f"dashboard: {total} trades")
    outcomes = [None] * queued

    def ask(i):
        try:
            status, body = fetch(port, f"/api/trades?offset={i}&limit=8000", {"Accept-Encoding": "br"}, timeout=120)
            outcomes[i] = f"{status}" if body or status != 200 else "200 without a body"
        except (OSError, http.client.HTTPException) as error:
            outcomes[i] = type(error).__name__

    began = time.perf_counter()
    askers = [threading.Thread(target=ask, args=(i,), daemon=True) for i in range(queued)]
    for asker in askers:
        asker.start()
    time.sleep(0.3)
    sockets = []
    try:
        for _ in range(silent):
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        checked = time.perf_counter()
        try:
            health = fetch(port, "/api/health", timeout=10)[0]
        except (OSError, http.client.HTTPException) as error:
            health = type(error).__name__
        health_ms = (time.perf_counter() - checked) * 1000
        for asker in askers:
            asker.join()
    finally:
        for silent_socket in sockets:
            silent_socket.close()
    counts = collections.Counter(outcomes)
    print(f"{counts['200']}/{queued} queued requests answered within {time.perf_counter() - began:.1f} s; "
          f"outcomes {dict(counts)}")
    print(f"/api/health among {silent} silent sockets: {health} in {health_ms:.0f} ms")


def burst(port, counts):
    """N connections at once, each sending GET /api/health as soon as it is connected; then every answer read."""
    raise_descriptor_limit(max(counts) + 64)
    request = raw_request(port, "/api/health")
    for count in counts:
        sockets, refused = [], 0
        try:
            for _ in range(count):
                try:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                except OSError:
                    refused += 1
                    continue
                sockets.append(sock)
                try:
                    sock.sendall(request)
                except OSError:
                    pass  # closed already: read_answers sees it
            outcomes = read_answers(sockets, 30)
        finally:
            for sock in sockets:
                sock.close()
        counts_of = collections.Counter(outcomes)
        others = {kind: n for kind, n in counts_of.items() if kind not in ("200", "closed without an answer")}
        print(f"{count} at once: answered {answered_of(outcomes)}/{count} "
              f"(closed without an answer: {counts_of['closed without an answer']})"
              + (f"; not connected: {refused}" if refused else "") + (f"; others {others}" if others else ""))
        time.sleep(2)  # the server lets the last round's connections go


def descriptor_limit(port, silent=30, probes=50, interval=0.3):
    """Silent sockets in a server short of descriptors, then /api/health on a new connection
    every `interval` s, each on its own thread so that one left waiting does not delay the next."""
    sockets, answered = [], []

    def probe():
        try:
            answered.append(fetch(port, "/api/health", timeout=2)[0] == 200)
        except (OSError, http.client.HTTPException):
            answered.append(False)

    try:
        for _ in range(silent):
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        threads = []
        for _ in range(probes):
            threads.append(threading.Thread(target=probe, daemon=True))
            threads[-1].start()
            time.sleep(interval)
        for thread in threads:
            thread.join(timeout=10)
    finally:
        for sock in sockets:
            sock.close()
    print(f"health under the descriptor limit: {sum(answered)}/{probes}")


def keepalive_crowd(port, script, connections=700, seconds=12):
    """wrk's kept-alive connections on /api/health, and health checks on new connections beside them."""
    load = wrk(port, "/api/health", connections, seconds, script, threads=2)
    time.sleep(1)  # wrk has its connections
    checks = HealthChecks(port, interval=0.25, timeout=35)
    checks.start()
    time.sleep(seconds - 2)
    checks.finish()
    out, _ = load.communicate()
    print(wrk_summary(out))
    print(checks.summary())


def churn(port, clients=64, seconds=10):
    """Clients that each connect, ask /api/health with Connection: close, read to the end and close, in a loop."""
    request = raw_request(port, "/api/health", {"Connection": "close"})
    outcomes, lock, end = collections.Counter(), threading.Lock(), time.monotonic() + seconds

    def client():
        mine = collections.Counter()
        while time.monotonic() < end:
            mine[one_connection(port, request)] += 1
        with lock:
            outcomes.update(mine)

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    others = {kind: n for kind, n in outcomes.items() if kind not in ("answered", "closed before a byte", "reset")}
    print(f"churn under a descriptor limit of {FILE_LIMITS['churn']}: {outcomes.total()} connections in {seconds} s; "
          f"answered {outcomes['answered']}, closed before a byte {outcomes['closed before a byte']}, "
          f"reset {outcomes['reset']}" + (f"; others {others}" if others else ""))


def tunnel(port, script, threads=10, each=10, delay=0.1):
    """Clients whose request follows their connection by `delay` s, beside wrk's churn of closed connections."""
    request = raw_request(port, "/api/health", {"Connection": "close"})
    outcomes, lock = collections.Counter(), threading.Lock()

    def client():
        mine = collections.Counter(one_connection(port, request, delay) for _ in range(each))
        with lock:
            outcomes.update(mine)

    with wrk_churn(port, script, 60) as out:
        began = time.monotonic()
        clients = [threading.Thread(target=client, daemon=True) for _ in range(threads)]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join()
        took = time.monotonic() - began
    others = {kind: n for kind, n in outcomes.items() if kind not in ("answered", "closed before a byte", "reset")}
    print(f"{threads * each} tunnel clients ({delay * 1000:.0f} ms to their request) under churn at a descriptor "
          f"limit of {FILE_LIMITS['tunnel']}, in {took:.1f} s: answered {outcomes['answered']}, "
          f"closed before a byte {outcomes['closed before a byte']}, reset {outcomes['reset']}"
          + (f"; others {others}" if others else ""))
    print(wrk_summary(out[0]))


def silent(port, count=2000, seconds=15):
    """Health checks on new connections among silent sockets that reconnect as soon as they are closed."""
    with SilentCrowd(port, count) as crowd:
        crowd.connected.wait(timeout=60)
        time.sleep(2)
        checks = HealthChecks(port, interval=0.25, timeout=35)
        checks.start()
        time.sleep(seconds)
        checks.finish()
    print(f"among {count} silent sockets at the default cap: {checks.summary()}")
    print(f"the silent sockets were closed and connected again {crowd.reconnects} times"
          + (f"; failed to connect {dict(crowd.failed)}" if crowd.failed else ""))


def pipeline(port, count=10_000, depth=100):
    """`count` requests on one connection: pipelined all at once, pipelined `depth` at a time, and in turn."""
    request = raw_request(port, "/api/health")

    def write(sock, requests):
        try:
            sock.sendall(requests)
        except OSError:
            pass  # closed: the reader sees it

    def asked(at_a_time):
        """Requests `at_a_time` on a new connection, the answers to each batch read before the next is written
        (all of them written by another thread while this one reads); the answers, seconds and how it ended."""
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            reader, answered, ended, writer = AnswerReader(sock), 0, "", None
            began = time.perf_counter()
            try:
                while answered < count and not ended:
                    batch = min(at_a_time, count - answered)
                    if batch == count:
                        writer = threading.Thread(target=write, args=(sock, request * batch), daemon=True)
                        writer.start()
                    else:
                        sock.sendall(request * batch)  # a few kB at most: the socket takes them at once
                    for _ in range(batch):
                        if None in reader.answer():
                            ended = "the connection ended"
                            break
                        answered += 1
            except OSError as error:
                ended = type(error).__name__
            took = time.perf_counter() - began
            if writer:
                writer.join(timeout=30)
        return answered / took, f"{answered / took:.0f}/s" + (f" ({answered} answered, {ended})" if ended else "")

    at_once, at_once_text = asked(count)
    batched, batched_text = asked(depth)
    in_turn, in_turn_text = asked(1)
    print(f"{count} /api/health on one connection: pipelined all at once {at_once_text}, {depth} at a time "
          f"{batched_text}; in turn {in_turn_text}")
    if in_turn:
        print(f"pipelined/in turn: {at_once / in_turn:.2f} all at once, {batched / in_turn:.2f} {depth} at a time")


API_PATHS = ["/api/health", "/api/endpoints", "/api/dashboard-data", "/api/trades?limit=3", "/api/trades/1",
             "/api/performance-metrics", "/api/equity-curve", "/api/drawdown-curve", "/api/monthly-returns"]


def header_fields(head):
    """A head's fields by lower-case name, repeated ones joined."""
    fields = {}
    for field in head.decode(errors="replace").split("\r\n")[1:]:
        name, _, value = field.partition(":")
        name, value = name.strip().lower(), value.strip()
        fields[name] = f"{fields[name]}, {value}" if name in fields else value
    return fields


def status_of(head):
    return head.split(b" ", 2)[1].decode(errors="replace") if head else "none"


def head_against_get(port, path, headers):
    """GET, HEAD and GET again of `path` on one kept-alive connection: whether the HEAD matched, and a line."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        reader = AnswerReader(sock)
        sock.sendall(raw_request(port, path, headers))
        get, get_body = reader.answer()
        sock.sendall(raw_request(port, path, headers, method="HEAD"))
        head = reader.head()
        try:
            sock.sendall(raw_request(port, path, headers))
            stray = reader.skip_to_status_line()
            again, again_body = reader.answer() if stray is not None else (None, None)
        except OSError:
            stray, again, again_body = None, None, None
    if get is None or get_body is None or head is None:
        return False, f"{status_of(head)} (GET {status_of(get)}); the connection ended"
    got, asked = header_fields(get), header_fields(head)
    varying = set()
    if again is not None:
        other = header_fields(again)
        varying = {name for name in got.keys() | other.keys() if got.get(name) != other.get(name)}
        if again_body != get_body:
            varying.add("content-length")
    differ = sorted(name for name in (got.keys() | asked.keys()) - varying if got.get(name) != asked.get(name))
    matched = status_of(head) == status_of(get) and not differ and stray == 0
    text = f"{status_of(head)} (GET {status_of(get)}); " + (
        "fields as the GET's" if not differ else
        "fields differ: " + ", ".join(f"{name} {asked.get(name)!r} (GET {got.get(name)!r})" for name in differ))
    text += "; " + ("the connection ended after it" if stray is None else f"{stray} body bytes after its head")
    if varying:
        text += f"; left out as varying: {', '.join(sorted(varying))}"
    return matched, text


def head_requests(port):
    """HEAD on every API path, without compression and with brotli, against the GET."""
    matched = 0
    for path in API_PATHS:
        for headers in ({}, {"Accept-Encoding": "br"}):
            ok, text = head_against_get(port, path, headers)
            matched += ok
            print(f"HEAD {path}{' (br)' if headers else ''}: {text}")
    print(f"HEAD answered as GET without a body: {matched} of {2 * len(API_PATHS)}")
