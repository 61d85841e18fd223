"""The clients the load probes of dashboard_load.py run beside the server: health checks, a memory sampler,
paced and steady readers, crowds that never read or send nothing, and a reader of pipelined answers."""

import collections
import contextlib
import errno
import fcntl
import http.client
import re
import select
import selectors
import socket
import statistics
import struct
import termios
import threading
import time

from load_support import fetch, raise_descriptor_limit, raw_request, rss_mib


class Sampler(threading.Thread):
    """Reads the server's memory every 50 ms and keeps the peak."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0.0, threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, rss_mib(self.pid))
            time.sleep(0.05)


class HealthChecks(threading.Thread):
    """/api/health every `interval` s on a new connection, each on its own thread and given `timeout` s,
    so that a slow answer is measured without holding back the next check. finish() stops them
    and waits for those under way."""

    def __init__(self, port, interval=0.25, timeout=2):
        super().__init__(daemon=True)
        self.port, self.interval, self.timeout = port, interval, timeout
        self.tries, self.latencies, self.failures = 0, [], collections.Counter()
        self.lock, self.done = threading.Lock(), threading.Event()

    def run(self):
        checks = []
        while not self.done.is_set():
            checks.append(threading.Thread(target=self.check, daemon=True))
            checks[-1].start()
            self.done.wait(self.interval)
        for check in checks:
            check.join()

    def check(self):
        began = time.perf_counter()
        try:
            status = fetch(self.port, "/api/health", timeout=self.timeout)[0]
            outcome = None if status == 200 else str(status)
        except (OSError, http.client.HTTPException) as error:
            outcome = type(error).__name__
        with self.lock:
            self.tries += 1
            if outcome:
                self.failures[outcome] += 1
            else:
                self.latencies.append((time.perf_counter() - began) * 1000)

    def finish(self):
        self.done.set()
        self.join()

    def summary(self):
        answered = self.latencies
        figures = (f"; latency median {statistics.median(answered):.1f} ms, max {max(answered):.1f} ms"
                   if answered else "")
        failures = f"; failures {dict(self.failures)}" if self.failures else ""
        return f"/api/health: {len(answered)} of {self.tries} answered{figures}{failures}"


class PacedReader(threading.Thread):
    """Asks `path` without compression and reads it at `rate` bytes/s (on `sock` when given: connected, its
    request sent); body_began is set once the body has begun (or the read has failed before it)."""

    def __init__(self, port, rate, path="/api/dashboard-data", sock=None):
        super().__init__(daemon=True)
        self.port, self.rate, self.path, self.sock, self.body_began = port, rate, path, sock, threading.Event()
        self.length, self.received, self.end, self.seconds = 0, 0, "no answer", 0.0
        self.began, self.status = None, None  # when the body began, and the answer's status

    def run(self):
        try:
            with self.sock or socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
                if self.sock is None:
                    sock.sendall(raw_request(self.port, self.path))
                head = b""
                while b"\r\n\r\n" not in head and len(head) < 65536:
                    chunk = sock.recv(65536)
                    if not chunk:
                        self.end = "closed before the body"
                        return
                    head += chunk
                head, _, body = head.partition(b"\r\n\r\n")
                self.status = head.split(b" ", 2)[1].decode(errors="replace")
                length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                self.length = int(length.group(1)) if length else 0
                self.received = len(body)
                began = self.began = time.monotonic()
                self.body_began.set()
                end = began + self.length / self.rate * 3 + 30
                while self.received < self.length and time.monotonic() < end:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    self.received += len(chunk)
                    ahead = self.received / self.rate - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
                self.seconds = time.monotonic() - began
                self.end = "whole" if self.received >= self.length else "cut"
        except OSError as error:
            self.end = f"cut: {type(error).__name__}"
            if self.began is not None:
                self.seconds = time.monotonic() - self.began
        finally:
            self.body_began.set()

    def summary(self):
        return (f"received {self.received:,} of {self.length:,} bytes ({self.end}) in {self.seconds:.1f} s "
                f"at {self.rate / 1e6:g} MB/s")


class NonReaders:
    """`clients` connections, each with a 4 KB receive buffer, pipelining `pipelined` requests for `target`
    with `padding` bytes in an extra header of each head, and never reading; with `drip`, reading one byte
    every `drip` s instead. With `reconnect`, a client whose connection the server closes connects again and
    does it all again; without, it stays closed. Used as a context manager: the clients leave at its end."""

    def __init__(self, port, clients, target, pipelined=40, padding=2048, drip=None, reconnect=True):
        self.address, self.drip, self.reconnect = ("127.0.0.1", port), drip, reconnect
        self.request = raw_request(port, target, {"X-Padding": "x" * padding}) * pipelined
        self.connected, self.reconnects, self.failed = 0, 0, collections.Counter()
        self.lock, self.done = threading.Lock(), threading.Event()
        self.clients = [threading.Thread(target=self.client, daemon=True) for _ in range(clients)]

    def __enter__(self):
        raise_descriptor_limit(len(self.clients) + 256)
        for client in self.clients:
            client.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        for client in self.clients:
            client.join(timeout=15)

    def wait_connected(self, seconds=30):
        """Waits until every client has sent its requests once, for at most `seconds`."""
        end = time.monotonic() + seconds
        while self.connected < len(self.clients) and time.monotonic() < end:
            time.sleep(0.1)

    def client(self):
        first = True
        while not self.done.is_set():
            sock = socket.socket()
            try:
                # Set before connecting, so that the window the server sees is the small one.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 18)  # the requests go out at once
                sock.settimeout(10)
                sock.connect(self.address)
                sock.sendall(self.request)
            except OSError as error:
                sock.close()
                with self.lock:
                    self.failed[type(error).__name__] += 1
                self.done.wait(1)
                continue
            with self.lock:
                self.connected += first
                self.reconnects += not first
            first = False
            with sock:
                self.hold(sock)
            if not self.reconnect:
                return

    def hold(self, sock):
        """Returns once the server has closed the connection (as far as this client looks) or the clients leave."""
        if self.drip:
            sock.settimeout(None)  # with a timeout, recv would wait for data despite MSG_DONTWAIT
            while not self.done.wait(self.drip):
                try:
                    if not sock.recv(1, socket.MSG_DONTWAIT):
                        return
                except BlockingIOError:
                    pass
                except OSError:
                    return
        else:
            # Unread answers keep the socket readable: only a hangup or an error says the server let go.
            # The client looks once a second, as the dripping one does at its pace.
            poller = select.poll()
            poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
            while not self.done.wait(1):
                if poller.poll(0):
                    return


class SilentCrowd(threading.Thread):
    """`count` sockets that connect and send nothing; one the server closes (or that fails to connect)
    connects again at once. Used as a context manager: the sockets close at its end."""

    def __init__(self, port, count):
        super().__init__(daemon=True)
        self.address, self.count = ("127.0.0.1", port), count
        self.connected, self.reconnects, self.failed = threading.Event(), 0, collections.Counter()
        self.done = threading.Event()

    def __enter__(self):
        raise_descriptor_limit(self.count + 256)
        self.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.join(timeout=15)

    def connect(self, selector):
        sock = socket.socket()
        sock.setblocking(False)
        error = sock.connect_ex(self.address)
        if error not in (0, errno.EINPROGRESS):
            sock.close()
            self.failed[errno.errorcode.get(error, str(error))] += 1
            return
        selector.register(sock, selectors.EVENT_READ)

    def run(self):
        selector = selectors.DefaultSelector()
        try:
            for _ in range(self.count):
                self.connect(selector)
            self.connected.set()
            while not self.done.is_set():
                # Nothing is sent, so a readable socket is one the server closed (or a failed connect).
                for key, _ in selector.select(timeout=0.1):
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    self.reconnects += 1
                for _ in range(self.count - len(selector.get_map())):
                    self.connect(selector)
        finally:
            for key in list(selector.get_map().values()):
                key.fileobj.close()
            selector.close()


class AnswerReader:
    """Reads the answers that come on one socket, one after another: a head, then the body its
    Content-Length gives."""

    def __init__(self, sock):
        self.sock, self.buffer, self.at = sock, bytearray(), 0

    def fill(self):
        """Receives more bytes; False once the connection has ended."""
        if self.at > 1 << 20:
            del self.buffer[:self.at]
            self.at = 0
        chunk = self.sock.recv(1 << 20)
        self.buffer += chunk
        return bool(chunk)

    def head(self):
        """The next head (status line and fields), or None when the connection ends first."""
        while (end := self.buffer.find(b"\r\n\r\n", self.at)) < 0:
            if not self.fill():
                return None
        head = bytes(self.buffer[self.at:end])
        self.at = end + 4
        return head

    def body(self, head):
        """The body that follows `head`, or None when the connection ends first."""
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        length = int(length.group(1)) if length else 0
        while len(self.buffer) - self.at < length:
            if not self.fill():
                return None
        body = bytes(self.buffer[self.at:self.at + length])
        self.at += length
        return body

    def answer(self):
        """The next head and its body; None for either when the connection ends first."""
        head = self.head()
        return head, None if head is None else self.body(head)

    def skip_to_status_line(self):
        """Skips to the next status line; the bytes skipped, or None when the connection ends first."""
        while (found := self.buffer.find(b"HTTP/1.", self.at)) < 0:
            if not self.fill():
                return None
        skipped, self.at = found - self.at, found
        return skipped


class SteadyReader(threading.Thread):
    """Asks `path` without compression on a socket with the system's receive buffer and reads it at `rate`
    bytes/s, a share every `step` s, watching the socket between reads. It notes the bytes its kernel has
    taken (read, or waiting to be) and when they last grew, and when and how the connection ended."""

    def __init__(self, port, rate, path="/api/dashboard-data", step=0.05):
        super().__init__(daemon=True)
        self.port, self.rate, self.path, self.step = port, rate, path, step
        self.length, self.taken, self.end, self.buffer = None, 0, "no answer", None
        self.asked = self.last_taken = self.ended = None

    def run(self):
        self.asked = self.last_taken = time.monotonic()
        deadline = self.asked + 120
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
                self.buffer = sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
                sock.sendall(raw_request(self.port, self.path))
                poller = select.poll()
                poller.register(sock, select.POLLRDHUP)  # a hangup or an error is always told
                received, whole, finished = bytearray(), None, None
                while time.monotonic() < deadline:
                    now = time.monotonic()
                    taken = len(received) + self.unread(sock)
                    if taken > self.taken:
                        self.taken, self.last_taken = taken, now
                    share = int(self.rate * (now - self.asked)) - len(received)
                    if share > 0:
                        with contextlib.suppress(BlockingIOError):
                            chunk = sock.recv(min(share, 1 << 20), socket.MSG_DONTWAIT)
                            if not chunk:  # every byte sent before the server's close is read
                                self.end, self.ended = "closed", finished or now
                                return
                            received += chunk
                    if whole is None and b"\r\n\r\n" in received:
                        head = received.partition(b"\r\n\r\n")[0]
                        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                        self.length = int(length.group(1)) if length else 0
                        whole = len(head) + 4 + self.length
                        deadline = min(deadline, self.asked + whole / self.rate + 35)
                    if whole is not None and len(received) >= whole:
                        self.end, self.ended = "whole", time.monotonic()
                        return
                    if finished is not None:
                        time.sleep(self.step)
                    elif events := poller.poll(self.step * 1000):
                        if events[0][1] & (select.POLLHUP | select.POLLERR):
                            self.ended = time.monotonic()
                            self.taken = max(self.taken, len(received) + self.drained(sock))
                            self.end = "whole" if whole is not None and self.taken >= whole else "reset"
                            return
                        # The server closed after its last byte: what came before is read on at the rate.
                        finished = time.monotonic()
                        poller.unregister(sock)
                self.end = "still reading"
        except OSError as error:
            self.end, self.ended = type(error).__name__, time.monotonic()

    @staticmethod
    def unread(sock):
        """Bytes the kernel holds for the socket, not yet read."""
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]

    @staticmethod
    def drained(sock):
        """Reads what is left after the connection ended: its bytes."""
        count = 0
        with contextlib.suppress(OSError):
            while chunk := sock.recv(1 << 20, socket.MSG_DONTWAIT):
                count += len(chunk)
        return count

    def after_progress(self):
        return self.ended - self.last_taken

    def summary(self):
        rate = f"{self.rate / 1e3:g} kB/s"
        if self.end == "whole":
            return f"{rate}: whole in {self.ended - self.asked:.1f} s"
        if self.end in ("reset", "closed"):
            return (f"{rate}: {self.end} at {self.taken:,} of {self.length or 0:,} bytes, "
                    f"{self.after_progress():.1f} s after its kernel last took bytes ({self.ended - self.asked:.1f} s "
                    "after asking)")
        return f"{rate}: {self.end}, {self.taken:,} of {self.length or 0:,} bytes taken"
