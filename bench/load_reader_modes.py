"""The probes of dashboard_load.py about clients that read slowly, stop or never read: slow readers and
links, unread answers and the server's memory, non-readers, cut TCP_INFO, the spin at the cap, an
exhausted descriptor table and steady readers at given rates."""

import collections
import contextlib
import http.client
import json
import os
import pathlib
import resource
import select
import socket
import statistics
import subprocess
import sys
import threading
import time

from load_clients import HealthChecks, NonReaders, PacedReader, Sampler, SteadyReader
from load_support import (FILE_LIMITS, answered_of, asking, cpu_seconds, fetch, figures_of, raise_descriptor_limit,
                          raw_request, read_answers, rss_mib, server_sockets, serving, wrk_churn)


# The preload library's source for --short-tcp-info and --old-kernel, and the bytes of TCP_INFO it lets
# through by default; --old-kernel sets them through VYR_TCP_INFO_BYTES ("fail": the call fails).
SHORT_TCP_INFO_SOURCE = pathlib.Path(__file__).with_name("short_tcp_info.c")
SHORT_TCP_INFO = 200
OLD_KERNEL_CUTS = ["0", "104", "160", "200", "fail"]
# --old-kernel's dashboards (hourly bars): ~5.4 MB read at the cap under churn, ~1.46 MB read alone.
OLD_KERNEL_HOURS = {"cap": 5950, "alone": 1600}
OLD_KERNEL_CASES = ["cap", "cap-stopped", "alone", "alone-stopped"]


def slow_reader(port, expensive=560, rate=2e6):
    """One client reads the whole dashboard at `rate` bytes/s while `expensive` clients queue distinct builds."""
    raise_descriptor_limit(expensive + 64)
    reader = PacedReader(port, rate)
    reader.start()
    reader.body_began.wait(timeout=120)
    sockets = []
    try:
        for i in range(expensive):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sockets.append(sock)
            try:
                sock.sendall(raw_request(port, f"/api/trades?offset={i}&limit=8000", {"Accept-Encoding": "br"}))
            except OSError:
                pass  # closed already: read_answers sees it
        began = time.monotonic()
        outcomes = read_answers(sockets, 120)
        took = time.monotonic() - began
    finally:
        for sock in sockets:
            sock.close()
    reader.join(timeout=reader.length / rate * 3 + 60)
    print(f"slow reader: {reader.summary()}")
    print(f"{answered_of(outcomes)}/{expensive} expensive requests beside it answered within {took:.1f} s; "
          f"outcomes {dict(collections.Counter(outcomes))}")


def unread(server, port, clients=500, pipelined=4, seconds=45):
    """Clients that pipeline requests for large answers and never read, then leave; the server's memory."""
    raise_descriptor_limit(clients + 64)
    baseline = server_sockets(server.pid)
    start = rss_mib(server.pid)
    sampler = Sampler(server.pid)
    sampler.start()
    sockets, hung_up = [], set()
    try:
        for i in range(clients):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sockets.append(sock)
            try:
                sock.sendall(b"".join(raw_request(port, f"/api/trades?limit={8000 - i}&offset={k}")
                                      for k in range(pipelined)))
            except OSError:
                pass  # closed already: the poll below sees it
        began = time.monotonic()
        # Unread answers keep the sockets readable: only a hangup or an error says the server let go.
        poller = select.poll()
        for sock in sockets:
            poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        held = clients
        while len(hung_up) < clients and time.monotonic() - began < seconds:
            for fd, _ in poller.poll(500):
                hung_up.add(fd)
                poller.unregister(fd)
            held = server_sockets(server.pid) - baseline
            if held <= 0:
                break
        waited = time.monotonic() - began
        hung_up.update(fd for fd, _ in poller.poll(500))
    finally:
        for sock in sockets:
            sock.close()
    time.sleep(10)
    after = rss_mib(server.pid)
    sampler.done.set()
    sampler.join()
    print(f"{clients} clients, {pipelined} unread answers each: server memory {start:.0f} MiB at the start, "
          f"{sampler.peak:.0f} MiB at the peak, {after:.0f} MiB 10 s after they were gone")
    print(f"the server still held {max(held, 0)} of them after {waited:.1f} s; "
          f"{len(hung_up)} of the clients saw them closed (an unread answer holds the close back)")


def reads_in_turn(server, port, label, paths, headers=None, idle=20, gap=0.0):
    """Reads each of `paths` whole, one after another with `gap` s between; the server's memory then and
    after `idle` s. Answers differ by the second they were built in, so distinct ones count the builds."""
    start = rss_mib(server.pid)
    size, answers = 0, set()
    for i, path in enumerate(paths):
        time.sleep(gap if i else 0)
        body = fetch(port, path, headers, timeout=120)[1]
        size, answers = size + len(body), answers | {hash(body)}
    right_after = rss_mib(server.pid)
    time.sleep(idle)
    print(f"{label} ({size / 1e6:.0f} MB, {len(answers)} built): server memory {start:.0f} MiB at the start, "
          f"{right_after:.0f} MiB right after, {rss_mib(server.pid):.0f} MiB after {idle} s idle")


def distinct(server, port, count=64):
    """Distinct large answers, one after another, read whole; the server's memory then and after a pause."""
    reads_in_turn(server, port, f"{count} distinct answers read in turn",
                  [f"/api/trades?limit={8000 - i}" for i in range(count)])


def reloads(server, port, count=20, idle=10, gap=1.0):
    """The whole dashboard read in turn, as a user reloading the page does: without compression, then with
    brotli. A second between reads, so that each is built anew rather than taken from the answer cache."""
    for coding in (None, "br"):
        reads_in_turn(server, port, f"{count} reads of /api/dashboard-data, {coding or 'no compression'}",
                      ["/api/dashboard-data"] * count, {"Accept-Encoding": coding} if coding else None, idle, gap)


def target_of_size(port, size):
    """/api/trades?limit=N whose answer without compression is nearest `size` bytes (or all trades), and
    that answer's length; asking it once leaves it cached."""
    def length(limit):
        return len(fetch(port, f"/api/trades?limit={limit}")[1])

    total = json.loads(fetch(port, "/api/trades?limit=0")[1])["data"]["pagination"]["total"]
    empty, sample = length(0), min(total, 100)
    per_trade = (length(sample) - empty) / max(sample, 1)
    limit = min(total, max(1, round((size - empty) / max(per_trade, 1))))
    return f"/api/trades?limit={limit}", length(limit)


def non_readers(server, port, drip=None, clients=600, seconds=20, cpu_window=10):
    """Clients that pipeline requests for a cached answer and do not read, reconnecting when closed;
    health checks beside them and the server's CPU time while they stay."""
    target, size = target_of_size(port, 61_000)
    print(f"each of {clients} clients pipelines 40 requests for {target} ({size / 1e3:.0f} kB)"
          + (f", reading a byte every {drip} s" if drip else ", never reading"))
    with NonReaders(port, clients, target, drip=drip) as crowd:
        crowd.wait_connected()
        time.sleep(2)
        checks = HealthChecks(port, interval=0.5, timeout=35)
        checks.start()
        time.sleep((seconds - cpu_window) / 2)
        began, cpu = time.monotonic(), cpu_seconds(server.pid)
        time.sleep(cpu_window)
        cpu = (cpu_seconds(server.pid) - cpu) * 10 / (time.monotonic() - began)
        time.sleep((seconds - cpu_window) / 2)
        checks.finish()
    print(checks.summary())
    print(f"server CPU while they stay: {cpu:.2f} CPU-s per 10 s; the clients reconnected {crowd.reconnects} times"
          + (f"; failed to connect or send {dict(crowd.failed)}" if crowd.failed else ""))


def slow_link(port, rate=300e3, holders=500):
    """The whole dashboard read at `rate` bytes/s, alone and then beside clients that hold their connection unread."""
    alone = PacedReader(port, rate)
    alone.run()
    print(f"slow link alone: {alone.summary()}")
    target, _ = target_of_size(port, 61_000)
    with NonReaders(port, holders, target, reconnect=False) as crowd:
        crowd.wait_connected()
        beside = PacedReader(port, rate)
        beside.run()
    print(f"slow link beside {holders} clients that never read: {beside.summary()}")


def short_tcp_info_library(work):
    """Compiles the library that cuts TCP_INFO short into `work`; its path."""
    library = work / "short_tcp_info.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(library), str(SHORT_TCP_INFO_SOURCE), "-ldl"],
                   check=True)
    return library


def short_tcp_info(port, rate=120e3):
    """The whole dashboard read at `rate` bytes/s from a server whose TCP_INFO is cut short."""
    reader = PacedReader(port, rate)
    reader.run()
    print(f"TCP_INFO cut at {SHORT_TCP_INFO} bytes: {reader.summary()}")


def answer_state(sock):
    """How far a connection that reads nothing has got, by a look that takes nothing: "answer begun",
    "closed", "reset" or "nothing yet"."""
    sock.setblocking(False)  # with a timeout, recv would wait for data despite MSG_DONTWAIT
    try:
        return "answer begun" if sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) else "closed"
    except BlockingIOError:
        return "nothing yet"
    except ConnectionResetError:
        return "reset"
    except OSError as error:
        return type(error).__name__


def spin(server, port, silent=2, clients=560, window=3):
    """Sockets that send nothing, as a browser's preconnect, then clients that ask the whole dashboard and never
    read, past the default cap; the server's CPU time while they stay."""
    raise_descriptor_limit(silent + clients + 64)
    request = raw_request(port, "/api/dashboard-data")
    sockets = []
    try:
        for i in range(silent + clients):
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            try:
                if i >= silent:
                    sockets[-1].sendall(request)
            except OSError:
                pass  # closed already: the look below sees it
        began, cpu = time.monotonic(), cpu_seconds(server.pid)
        time.sleep(window)
        cpu, took = cpu_seconds(server.pid) - cpu, time.monotonic() - began
        states = [answer_state(sock) for sock in sockets]
    finally:
        for sock in sockets:
            sock.close()
    print(f"{silent} silent sockets, then {clients} unread dashboard requests at the default cap: server CPU "
          f"{cpu:.2f} CPU-s in {took:.1f} s; the requests {dict(collections.Counter(states[silent:]))}, "
          f"the silent sockets {dict(collections.Counter(states[:silent]))}")


def fd_exhausted(server, port, rate=500e3, waiting=4, stall=2.0):
    """Requests at the gate and waiting their turn past the reader stall in a process that has no descriptor
    left; then one newcomer asks /api/health. Builds take some 20 ms, so what holds the gate is the budget of
    answers not yet delivered: readers of distinct answers of ~7 MB at `rate` bytes/s, added one at a time
    until one's answer does not begin within 1 s. That one waits at the gate; one more request joins it there.
    Each of those is read off its socket, which stays open after its answer until the end."""
    holding, sockets, outcomes = [], [], []
    while len(holding) < 100 and not sockets:
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.sendall(raw_request(port, f"/api/trades?offset={100 + len(holding)}&limit=8000"))
        if select.select([sock], [], [], 1)[0]:
            holding.append(PacedReader(port, rate, sock=sock))
            holding[-1].start()
        else:
            sockets.append(sock)  # the budget is full
    if not sockets:
        sys.exit(f"{len(holding)} readers did not fill the budget of answers")
    for i in range(1 + waiting):
        sockets.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        sockets[-1].sendall(raw_request(port, f"/api/trades?offset={i}&limit=8000", {"Accept-Encoding": "br"}))
        time.sleep(0.3 if i == 0 else 0)  # the first takes the gate's other place; the rest wait their turn
    reading = threading.Thread(target=read_answers, args=(sockets, 120, outcomes), daemon=True)
    reading.start()
    time.sleep(0.3)
    # The lowest descriptor number not open: a soft limit of it leaves none to open.
    taken = {int(fd) for fd in os.listdir(f"/proc/{server.pid}/fd")}
    limit = min(set(range(len(taken) + 1)) - taken)
    hard = resource.prlimit(server.pid, resource.RLIMIT_NOFILE)[1]
    resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (limit, hard))
    time.sleep(stall + 0.5)
    came, before = time.monotonic(), list(outcomes)
    cpu = cpu_seconds(server.pid)
    holders = sum(reader.is_alive() for reader in holding)
    unanswered = before.count("no answer in time")
    try:
        health = str(fetch(port, "/api/health", timeout=30)[0])
    except (OSError, http.client.HTTPException) as error:
        health = type(error).__name__
    took, cpu = time.monotonic() - came, cpu_seconds(server.pid) - cpu
    try:
        for thread in [reading] + holding:
            thread.join(timeout=130)
    finally:
        for sock in sockets:
            sock.close()
    print(f"out of descriptors (limit {limit}), {holders} of {len(holding)} readers holding the budget and "
          f"{unanswered} of {len(sockets)} requests unanswered when the newcomer came: {waiting} waiting their turn "
          f"{dict(collections.Counter(outcomes[2:]))} ({before[2:].count('503')} 503 before the newcomer), "
          f"2 at the gate {dict(collections.Counter(outcomes[:2]))}")
    print(f"the newcomer's /api/health: {health} in {took * 1000:.0f} ms, the server using {cpu:.2f} CPU-s meanwhile")


def stopped_reader(port, seconds, taken=64 * 1024):
    """Asks /api/dashboard-data without compression on a 64 kB receive buffer, takes `taken` bytes (the head
    and a little), then nothing: when the server closed or reset the connection, looked for `seconds`."""
    try:
        with asking(port, "/api/dashboard-data", 64 * 1024) as sock:
            received = 0
            while received < taken:
                chunk = sock.recv(taken - received)
                if not chunk:
                    return f"stopped reader closed after {received:,} bytes, before it stopped"
                received += len(chunk)
            stopped = time.monotonic()
            # Unread bytes keep the socket readable: only a hangup or an error says the server let go.
            poller = select.poll()
            poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
            events = poller.poll(seconds * 1000)
            took = time.monotonic() - stopped
    except OSError as error:
        return f"stopped reader: {type(error).__name__} before it stopped"
    if not events:
        return f"stopped reader still open {took:.1f} s after it stopped"
    kind = "reset" if events[0][1] & (select.POLLHUP | select.POLLERR) else "closed"
    return f"stopped reader {kind} {took:.1f} s after it stopped"


def old_kernel(work, env, script, cuts, cases):
    """For each cut of TCP_INFO, a paced reader of the dashboard and one that stops: at the cap under churn,
    and alone."""
    for cut in cuts:
        cut_env = dict(env, VYR_TCP_INFO_BYTES=cut)
        label = "TCP_INFO failing" if cut == "fail" else f"TCP_INFO cut at {cut} bytes"
        if {"cap", "cap-stopped"} & set(cases):
            with serving(work, OLD_KERNEL_HOURS["cap"], cut_env, FILE_LIMITS["churn"]) as (_, port):
                with wrk_churn(port, script) as out:
                    found = []
                    if "cap" in cases:
                        reader = PacedReader(port, 150e3, sock=asking(port, "/api/dashboard-data", 64 * 1024))
                        reader.run()
                        found.append(reader.summary())
                    if "cap-stopped" in cases:
                        found.append(stopped_reader(port, 30))
            print(f"{label}, at the cap under churn ({figures_of(out[0])[4]} wrk requests): " + "; ".join(found))
        if {"alone", "alone-stopped"} & set(cases):
            with serving(work, OLD_KERNEL_HOURS["alone"], cut_env) as (_, port):
                reader = None
                if "alone" in cases:
                    reader = PacedReader(port, 20e3, sock=asking(port, "/api/dashboard-data", 64 * 1024))
                    reader.start()
                found = [stopped_reader(port, 60)] if "alone-stopped" in cases else []
                if reader is not None:
                    reader.join()
                    found.insert(0, reader.summary())
            print(f"{label}, alone: " + "; ".join(found))


def steady_readers(work, env, script, hours, rates, trials):
    """Readers of the dashboard at `rates` (bytes/s), all at once, at the cap under churn and alone, `trials`
    times; one line per reader, then the outcomes and medians per rate and server."""
    found = collections.defaultdict(list)  # (server, rate): readers
    for trial in range(1, trials + 1):
        for case, files in (("at the cap", FILE_LIMITS["churn"]), ("alone", None)):
            with serving(work, hours, env, files) as (_, port):
                with wrk_churn(port, script) if files else contextlib.nullcontext([]) as out:
                    readers = [SteadyReader(port, rate) for rate in rates]
                    for reader in readers:
                        reader.start()
                    for reader in readers:
                        reader.join()
            load = f", {figures_of(out[0])[4]} wrk requests" if out else ""
            buffers = sorted({reader.buffer for reader in readers if reader.buffer})
            print(f"trial {trial}, {case} (receive buffers {buffers} bytes{load}): "
                  + "; ".join(reader.summary() for reader in readers))
            for reader in readers:
                found[case, reader.rate].append(reader)
    print(f"over {trials} trials (medians):")
    for (case, rate), readers in found.items():
        ends = collections.Counter(reader.end for reader in readers)
        whole = [reader.ended - reader.asked for reader in readers if reader.end == "whole"]
        cut = [reader for reader in readers if reader.end in ("reset", "closed")]
        parts = [f"{n} {end}" for end, n in ends.items()]
        if whole:
            parts.append(f"whole in {statistics.median(whole):.1f} s")
        if cut:
            parts.append(f"cut at {statistics.median(r.taken for r in cut):,.0f} bytes, "
                         f"{statistics.median(r.after_progress() for r in cut):.1f} s after the last taken "
                         f"({min(r.after_progress() for r in cut):.1f}-{max(r.after_progress() for r in cut):.1f}), "
                         f"{statistics.median(r.ended - r.asked for r in cut):.1f} s after asking")
        print(f"  {case}, {rate / 1e3:g} kB/s: " + ", ".join(parts))
