"""Headless Chromium against a live plot() server: shared by the browser tests and bench/.

The server runs in a subprocess on a free loopback port and is stopped with SIGINT;
the browser is Debian's chromium driven through Debian's chromedriver.
"""

import contextlib
import json
import os
import pathlib
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Appended to a scenario's source, which defines `dashboard`.
PLOT = """
import sys as _sys, vyr as _vyr
try:
    _vyr.DashboardGenerator().plot(dashboard, int(_sys.argv[1]), False)
except KeyboardInterrupt:  # the SIGINT that stopped the server
    pass
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# A port that another process takes between free_port() and the server's bind is given up for another.
PORT_ATTEMPTS = 5
TAKEN = "Address already in use"


class PortTaken(RuntimeError):
    pass


def listens(pid, port):
    """Whether the process holds a socket that listens on the TCP port (from /proc)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in pathlib.Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                inodes.add(f"socket:[{fields[9]}]")
    held = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            held.add(os.readlink(fd))
        except OSError:
            pass
    return bool(inodes & held)


def api(port, route, timeout=60):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/{route}", timeout=timeout) as answer:
        return json.load(answer)


class PlotServer:
    """A plot() of the dashboard that `source` builds, serving on 127.0.0.1."""

    def __init__(self, source, *, cwd=None, env=None, address_space_bytes=None, start_timeout=120.0):
        def prepare():
            # A shell that starts this in the background ignores SIGINT, and children
            # inherit that: the server must still stop on it.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            if address_space_bytes is not None:
                resource.setrlimit(resource.RLIMIT_AS, (address_space_bytes, address_space_bytes))
        taken = []
        for _ in range(PORT_ATTEMPTS):
            self.port = free_port()
            # A file, not a pipe: nobody reads while the server runs, and a full pipe would block it.
            self.output = tempfile.TemporaryFile(mode="w+")
            self.process = subprocess.Popen([sys.executable, "-c", source + PLOT, str(self.port)],
                                            cwd=cwd, env={**os.environ, **(env or {})}, stdout=self.output,
                                            stderr=subprocess.STDOUT, preexec_fn=prepare)
            try:
                self._wait(start_timeout)
                return
            except PortTaken:
                taken.append(f"--- port {self.port}:\n{self.stop()}")
            except BaseException:
                self.stop()
                raise
        raise RuntimeError("every port tried was taken:\n" + "\n".join(taken))

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def _wait(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                output = self.read_output()
                raise (PortTaken if TAKEN in output else RuntimeError)("the dashboard server ended early: " + output)
            try:
                api(self.port, "health", timeout=5)
            except OSError:
                time.sleep(0.1)
                continue
            if listens(self.process.pid, self.port):
                return
            time.sleep(0.1)  # another process's server answered: this one ends or takes the port later
        raise RuntimeError("the dashboard server did not answer")

    def read_output(self):
        self.output.seek(0)
        return self.output.read()

    def stop(self, timeout=30):
        """SIGINT, as Ctrl+C would; returns what the server printed."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        text = self.read_output()
        self.output.close()
        return text


@contextlib.contextmanager
def plot_server(source, **options):
    server = PlotServer(source, **options)
    try:
        yield server
    finally:
        server.stop()


def chromium(width=1400, height=1000):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--no-first-run", "--disable-extensions", "--disable-background-networking",
                     f"--window-size={width},{height}"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER))
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(60)
    return driver


@contextlib.contextmanager
def browser(**size):
    driver = chromium(**size)
    try:
        yield driver
    finally:
        driver.quit()


def wait_until(driver, script, timeout=60.0, poll=0.05):
    """Polls a JavaScript expression until it is truthy; returns its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = driver.execute_script("return " + script)
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"still false after {timeout} s: {script}")
        time.sleep(poll)


def open_dashboard(driver, url, timeout=60.0):
    """Loads the page and waits until every panel has its answer (or its error)."""
    driver.get(url)
    try:
        wait_until(driver, "document.body.dataset.state === 'ready'", timeout)
    except TimeoutError as error:
        # What the page says and what it asked for, to tell a slow page from a stuck one.
        state = driver.execute_script("""
            return { status: document.querySelector('#status')?.textContent,
                     period: document.querySelector('#period')?.textContent,
                     asked: performance.getEntriesByType('resource').map(
                       (e) => `${new URL(e.name).pathname} ${e.responseStatus} ${Math.round(e.duration)} ms`) };""")
        raise TimeoutError(f"{error}; the page: {state}") from None


def console_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "ERROR")]


def full_page_screenshot(driver, path):
    """Resizes the window to the whole page first, so nothing is cut off; makes the folder."""
    pathlib.Path(path).parent.mkdir(parents=True, exist_ok=True)
    driver.execute_script("window.scrollTo(0, 0)")
    width = driver.execute_script("return document.documentElement.scrollWidth")
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(max(width, 1200), height + 120)
    time.sleep(0.3)
    driver.save_screenshot(str(path))
