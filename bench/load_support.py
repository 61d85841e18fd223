"""What the load probes of dashboard_load.py share: the server process (started, waited for, stopped) and
its CPU time, memory and sockets; wrk, its scripts and its figures; the descriptor limit; raw requests on
loopback connections and the reading of their answers."""

import contextlib
import http.client
import os
import re
import resource
import selectors
import signal
import socket
import subprocess
import sys
import textwrap
import time


# Prints the figures wrk gathered in one parseable line.
REPORT = textwrap.dedent("""
    done = function(summary, latency, requests)
      io.write(string.format("RESULT requests=%d seconds=%.3f p50_us=%d p99_us=%d errors=%d\\n",
        summary.requests, summary.duration / 1e6, latency:percentile(50), latency:percentile(99),
        summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status
          + summary.errors.timeout))
      io.write(string.format("ERRORS connect=%d read=%d write=%d status=%d timeout=%d\\n", summary.errors.connect,
        summary.errors.read, summary.errors.write, summary.errors.status, summary.errors.timeout))
    end
""")


def random_requests(target):
    """A wrk script whose requests are GET target (a Lua expression, drawn anew for each), brotli accepted."""
    return textwrap.dedent(f"""
        init = function(args)
          math.randomseed(os.time() * 1000 + math.floor(os.clock() * 1e6) + (args[1] and tonumber(args[1]) or 0))
        end
        request = function()
          return wrk.format("GET", {target}, {{["Accept-Encoding"] = "br"}})
        end
    """) + REPORT


# Every request its own junk parameter.
JUNK = random_requests('"/api/trades?junk=" .. math.random(1, 2000000000)')
# Every request a real filter: one of 401 offsets into the trades.
FILTERS = random_requests('"/api/trades?offset=" .. math.random(0, 400)')

# The server's soft RLIMIT_NOFILE, for the modes that start it short of descriptors.
FILE_LIMITS = {"fd_limit": 24, "churn": 48, "tunnel": 48}


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fetch(port, path, headers=None, timeout=60):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def wait_until_serving(process, port, deadline=600.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if process.poll() is not None:
            sys.exit("the server ended early:\n" + process.stdout.read())
        try:
            if fetch(port, "/api/health", timeout=5)[0] == 200:
                return
        except OSError:
            time.sleep(0.1)
    sys.exit("the server did not answer")


def stop(server):
    """Ctrl+C, then kill if the server is still there 15 s later."""
    if server.poll() is None:
        server.send_signal(signal.SIGINT)
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


@contextlib.contextmanager
def serving(work, hours, env, files=None):
    """The server of `hours` hourly bars on a free loopback port, with a soft RLIMIT_NOFILE of `files` when
    given, from when it answers to the end of the block."""
    port, hard = free_port(), resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limit_files = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, hard))) if files else None
    server = subprocess.Popen([sys.executable, str(work / "server.py"), str(hours), str(port)], cwd=work, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, preexec_fn=limit_files)
    try:
        wait_until_serving(server, port)
        yield server, port
    finally:
        stop(server)


def wrk(port, path, connections, seconds, script, headers=(), threads=None):
    command = ["wrk", "-t", str(threads or min(connections, 4)), "-c", str(connections), "-d", f"{seconds}s",
               "--timeout", "30s", "-s", str(script)]
    for header in headers:
        command += ["-H", header]
    return subprocess.Popen(command + [f"http://127.0.0.1:{port}{path}"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def figures(process):
    out, _ = process.communicate()
    return figures_of(out)


def figures_of(out):
    found = re.search(r"RESULT requests=(\d+) seconds=([\d.]+) p50_us=(\d+) p99_us=(\d+) errors=(\d+)", out)
    if not found:
        sys.exit("wrk gave no figures:\n" + out)
    requests, seconds, p50, p99, errors = found.groups()
    return int(requests) / float(seconds), int(p50) / 1000, int(p99) / 1000, int(errors), int(requests)


def wrk_summary(out):
    """wrk's figures and its errors by kind, in one line."""
    rate, p50, p99, errors, requests = figures_of(out)
    kinds = re.search(r"ERRORS (.*)", out)
    return (f"wrk: {requests} requests, {rate:.0f} req/s, p50 {p50:.1f} ms, p99 {p99:.1f} ms, {errors} errors"
            + (f" ({kinds.group(1)})" if kinds else ""))


def line(label, measured):
    rate, p50, p99, errors, requests = measured
    print(f"{label:<44} {rate:>10.0f} req/s   p50 {p50:>8.2f} ms   p99 {p99:>8.2f} ms   "
          f"({requests} requests, {errors} errors)")


@contextlib.contextmanager
def wrk_churn(port, script, seconds=600):
    """wrk churning /api/health with Connection: close (4 threads, 40 connections) for the block, from 1 s
    before it, for at most `seconds`; the list it yields holds wrk's output after the block."""
    load = wrk(port, "/api/health", 40, seconds, script, ["Connection: close"], threads=4)
    out = []
    try:
        time.sleep(1)  # wrk churns
        yield out
    finally:
        load.send_signal(signal.SIGINT)  # wrk stops and reports
        out.append(load.communicate(timeout=30)[0])


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for entry in status:
                if entry.startswith("VmRSS:"):
                    return int(entry.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def cpu_seconds(pid):
    """The CPU time the process has used, user and system, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()  # from the state on: utime and stime are 12th and 13th
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_sockets(pid):
    """How many sockets the server holds open."""
    count = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
    except OSError:
        pass
    return count


def raise_descriptor_limit(needed):
    """Raises this process's soft RLIMIT_NOFILE to `needed` descriptors, as far as the hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        wanted = needed if hard == resource.RLIM_INFINITY else min(hard, needed)
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def raw_request(port, path, headers=None, method="GET"):
    fields = "".join(f"{name}: {value}\r\n" for name, value in (headers or {}).items())
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{fields}\r\n".encode()


def one_connection(port, request, delay=0.0):
    """Connects, sends `request` `delay` s later, reads to the end and closes: "answered", "closed before a
    byte", "reset", "cut mid-answer" or the error's name."""
    received = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            if delay:
                time.sleep(delay)
            sock.sendall(request)
            while chunk := sock.recv(65536):
                received += chunk
    except ConnectionResetError:
        return "reset"
    except OSError as error:
        return type(error).__name__
    if not received:
        return "closed before a byte"
    return "answered" if b"\r\n\r\n" in received else "cut mid-answer"


def asking(port, path, receive_buffer):
    """A connection with a receive buffer of `receive_buffer` bytes (set before connecting, so that the window
    is of its size) that has sent its request for `path`."""
    sock = socket.socket()
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.settimeout(30)
        sock.connect(("127.0.0.1", port))
        sock.sendall(raw_request(port, path))
    except OSError:
        sock.close()
        raise
    return sock


def read_answers(sockets, seconds, outcomes=None):
    """Reads one answer off each socket, all at once, for at most `seconds`. Per socket: the
    answer's status ("200", ...), "closed without an answer", "closed mid-answer" or "no answer in time".
    `outcomes`, an empty list when given, is filled as the answers come, for a look meanwhile."""
    outcomes = [] if outcomes is None else outcomes
    outcomes += ["no answer in time"] * len(sockets)
    heads, statuses, left = [b""] * len(sockets), [None] * len(sockets), [None] * len(sockets)
    selector = selectors.DefaultSelector()
    for i, sock in enumerate(sockets):
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, i)
    end = time.monotonic() + seconds
    while selector.get_map() and time.monotonic() < end:
        for key, _ in selector.select(timeout=min(1.0, max(0.0, end - time.monotonic()))):
            i = key.data
            try:
                chunk = key.fileobj.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                outcomes[i] = "closed mid-answer" if heads[i] else "closed without an answer"
            elif left[i] is None:
                heads[i] += chunk
                head, ended, body = heads[i].partition(b"\r\n\r\n")
                if ended:
                    statuses[i] = head.split(b" ", 2)[1].decode(errors="replace")
                    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                    left[i] = (int(length.group(1)) if length else 0) - len(body)
            else:
                left[i] -= len(chunk)
            if left[i] is not None and left[i] <= 0:
                outcomes[i] = statuses[i]
            if not chunk or outcomes[i] == statuses[i]:
                selector.unregister(key.fileobj)
    selector.close()
    return outcomes


def answered_of(outcomes):
    """How many outcomes of read_answers are whole answers, whatever their status."""
    return sum(1 for outcome in outcomes if outcome[0].isdigit())
