"""Background load on loopback for stress runs of the live tests: small HTTP servers, each
in a process of its own on 127.0.0.1, hammered by client processes that connect, ask once,
read the answer and close, over and over, for a bounded time.

    python3 bench/loopback_hammer.py [--seconds S] [--servers N] [--clients-per-server C]
                                     [--threads T]

Every process ends by itself after S seconds (at most one hour); it prints the requests
answered and the failures once done.
"""

import argparse
import multiprocessing
import socket
import socketserver
import threading
import time

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
MOST_SECONDS = 3600


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(5)
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                chunk = self.request.recv(4096)
                if not chunk:
                    return
                head += chunk
            self.request.sendall(ANSWER)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    request_queue_size = 512


def serve(port_out, seconds):
    with Server(("127.0.0.1", 0), Handler) as server:
        port_out.put(server.server_address[1])
        threading.Timer(seconds + 2, server.shutdown).start()
        server.serve_forever()


def hammer(port, threads, seconds, counts):
    until = time.monotonic() + seconds
    answered = [0] * threads
    failed = [0] * threads

    def client(i):
        while time.monotonic() < until:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.sendall(REQUEST)
                    got = b""
                    while chunk := s.recv(4096):
                        got += chunk
                answered[i] += got.endswith(b"ok")
                failed[i] += not got.endswith(b"ok")
            except OSError:
                failed[i] += 1
                time.sleep(0.01)

    workers = [threading.Thread(target=client, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    counts.put((sum(answered), sum(failed)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--servers", type=int, default=2)
    parser.add_argument("--clients-per-server", type=int, default=3)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    seconds = min(args.seconds, MOST_SECONDS)
    ports, counts = multiprocessing.Queue(), multiprocessing.Queue()
    servers = [multiprocessing.Process(target=serve, args=(ports, seconds)) for _ in range(args.servers)]
    for s in servers:
        s.start()
    clients = []
    for _ in range(args.servers):
        port = ports.get(timeout=30)
        for _ in range(args.clients_per_server):
            clients.append(multiprocessing.Process(target=hammer, args=(port, args.threads, seconds, counts)))
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    answered = failed = 0
    for _ in clients:
        a, f = counts.get(timeout=30)
        answered, failed = answered + a, failed + f
    for s in servers:
        s.join(timeout=10)
        if s.is_alive():
            s.terminate()
    print(f"loopback hammer: {answered} answered, {failed} failed in {seconds:.0f} s")


if __name__ == "__main__":
    main()
