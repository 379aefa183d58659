"""A real headless Chromium driven through its DevTools protocol, and the page server, for the
browser build's tests.

Chromium is the system's (found on PATH, or named by KIV_CHROMIUM); nothing is downloaded. It
starts with a profile of its own and none of its background connections, which a closed
network refuses.
"""
import base64
import json
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "web", "serve.py")


def chromium_path():
    named = os.environ.get("KIV_CHROMIUM")
    if named:
        return named
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    return None


class Server:
    """The page server on a free loopback port, for as long as the object lives."""

    def __init__(self, folder):
        self.process = subprocess.Popen(
            [sys.executable, SERVER, folder, "0"], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if "http://localhost:" not in line:
            raise RuntimeError("the page server did not start: " + line)
        self.url = line.split()[-1].rstrip("/")

    def close(self):
        self.process.terminate()
        self.process.wait()


class Browser:
    """One headless Chromium with one page, driven through the DevTools protocol."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="kiv-chromium-")
        args = [chromium_path(), "--headless=new", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--autoplay-policy=no-user-gesture-required",
                "--user-data-dir=" + self.profile, "--remote-debugging-port=0", "about:blank"]
        # Chromium's sandbox refuses to run as root; an ordinary user keeps it.
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        port = self._devtools_port()
        pages = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json"))
        page = next(p for p in pages if p["type"] == "page")
        self.socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=60)
        self.next_id = 0
        self.console = []
        self.call("Runtime.enable")
        self.call("Page.enable")

    def _devtools_port(self):
        marker = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(marker):
                lines = open(marker).read().split()
                if lines:
                    return int(lines[0])
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("Chromium did not open its DevTools port")

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("method") == "Runtime.consoleAPICalled":
                self.console.append(" ".join(str(a.get("value")) for a in
                                             message["params"]["args"]))
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result.get("result", {}).get("value")

    def open(self, url):
        self.call("Page.navigate", url=url)
        self.wait_for("document.readyState === 'complete' && window.kiv !== undefined", 30)

    def wait_for(self, expression, seconds):
        """Polls `expression` until it is true; its last value (false) on time-out."""
        deadline = time.monotonic() + seconds
        while True:
            value = self.evaluate(expression)
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.05)

    def wait_for_exit(self, seconds=60):
        if not self.wait_for("kiv.exitStatus !== null", seconds):
            raise AssertionError("the page's program did not end; its output:\n" + self.output())
        return self.evaluate("kiv.exitStatus")

    def output(self):
        return self.evaluate("kiv.output") or ""

    def file(self, path):
        data = self.evaluate(f"kiv.readFile({json.dumps(path)})")
        return None if data is None else base64.b64decode(data)

    def key(self, code, pressed):
        """A key as a user's keyboard gives it: by its place (`code`, e.g. 'KeyA')."""
        self.call("Input.dispatchKeyEvent", type="keyDown" if pressed else "keyUp", code=code,
                  key=code, windowsVirtualKeyCode=0)

    def mouse(self, kind, x, y, buttons=0):
        """A mouse event at the picture's pixel (x, y), as a user's pointer gives it."""
        box = self.evaluate("(() => { const c = document.getElementById('screen'); "
                            "const b = c.getBoundingClientRect(); "
                            "return [b.left, b.top, b.width / c.width, b.height / c.height]; })()")
        # Chromium takes whole CSS pixels: the first one inside the picture's pixel (the picture
        # is drawn at least as large as its pixels).
        page_x, page_y = math.ceil(box[0] + x * box[2]), math.ceil(box[1] + y * box[3])
        button = "left" if buttons & 1 else "right" if buttons & 2 else "none"
        self.call("Input.dispatchMouseEvent", type=kind, x=page_x, y=page_y, button=button,
                  buttons=buttons, clickCount=1 if kind != "mouseMoved" else 0)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def close(self):
        try:
            self.socket.close()
        finally:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
            shutil.rmtree(self.profile, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
