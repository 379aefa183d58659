#!/usr/bin/env python3
# Types into tickrun inside real terminal emulators and reads what it reported in DEBUG.LOG:
# the keys a terminal gives a program, measured as a person would see them. Not part of the test
# suite (each case takes seconds, and the terminals are not among the project's packages).
#
#   tests/manual/terminal_table.py build/debug/TEST/EVENT/tickrun [TERMINAL,...] [CASE,...]
#
# Needs Xvfb, openbox and xdotool, and the terminals to try (xterm, alacritty, kitty, stterm,
# konsole, gnome-terminal; a missing one is said so). Keys go through XTEST to the focused
# window, as a keyboard's do. Prints a Markdown table: terminal, case, reports expected, seen.
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TERMINALS = ["xterm", "alacritty", "kitty", "stterm", "konsole", "gnome-terminal", "foot"]
WAYLAND_ONLY = {"foot"}  # no window under Xvfb, and XTEST cannot type into it
SHIFT, CTRL, ALT = 0x01, 0x04, 0x10  # the left keys' bits in tickrun's report


def command(terminal, program, title):
    """The command line that opens `program` in `terminal` under `title`."""
    return {
        "xterm": ["xterm", "-T", title, "-e"],
        "alacritty": ["alacritty", "--title", title, "-e"],
        "kitty": ["kitty", "--title", title],
        "stterm": ["stterm", "-t", title, "-e"],
        "konsole": ["konsole", "--nofork", "--separate", "-e"],
        "gnome-terminal": ["gnome-terminal", "--wait", "--title", title, "--"],
    }[terminal] + program


def tap(code, modifiers=0):
    return [(1000 + code, modifiers), (code, modifiers)]


def chord(modifier, key):
    """The modifier held around the key's press and release, as a finger does."""
    return [["keydown", modifier], ["keydown", key], ["keyup", key], ["keyup", modifier]]


LETTERS = [0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23]  # a to h
CASES = [
    ("abcdefgh at 50 ms", [["type", "--delay", "50", "abcdefgh"]], sum(map(tap, LETTERS), [])),
    ("abcdefgh at once", [["type", "--delay", "0", "abcdefgh"]], sum(map(tap, LETTERS), [])),
    ("Shift+a", chord("shift", "a"), tap(0x1E, SHIFT)),
    ("Ctrl+a", chord("ctrl", "a"), tap(0x1E, CTRL)),
    ("Alt+a", chord("alt", "a"), tap(0x1E, ALT)),
    ("Ctrl+F1", chord("ctrl", "F1"), tap(0x3B, CTRL)),
    ("Delete", [["key", "Delete"]], tap(0x53)),
    ("Insert", [["key", "Insert"]], tap(0x52)),
    ("Up", [["key", "Up"]], tap(0x48)),
]

REPORT = re.compile(r"theEvent == (\d+)\r?\n[^\n]*theDest[^\n]*\n[^\n]*theData  == ([^\r\n]*)")


def reports(log):
    text = open(log, errors="replace").read() if os.path.exists(log) else ""
    return [(int(event), 0 if data.strip() == "(nil)" else int(data, 16))
            for event, data in REPORT.findall(text)]


def shown(events):
    return " ".join(("+" if e >= 1000 else "-") + f"{e % 1000:02X}" + (f"/{m:x}" if m else "")
                    for e, m in events)


SERVER = None  # our Xvfb: keys go nowhere once it is gone, lest they reach another's display


def xdotool(env, *args):
    if SERVER.poll() is not None:
        raise SystemExit("Xvfb ended")
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                          timeout=20).stdout


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


def measure(env, tickrun, terminal, case):
    """The reports tickrun logged for one case, or None when the terminal did not start."""
    _, steps, _ = case
    work = tempfile.mkdtemp(prefix="terminal-table-")
    log = os.path.join(work, "DEBUG.LOG")
    title = f"tickrun-{terminal}-{os.getpid()}-{time.monotonic_ns()}"
    program = ["env", "KIVPC_DISPLAY=none", f"--chdir={work}", tickrun]
    shell = subprocess.Popen(command(terminal, program, title), env=env, cwd=work,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    window = []
    # konsole names its window itself: found by its process instead.
    search = ["--pid", str(shell.pid)] if terminal == "konsole" else ["--name", title]
    found = wait_for(lambda: window.extend(xdotool(env, "search", *search).split()) or window,
                     10)
    seen = None
    if found:
        # Ready once its timers run and the terminal has answered its key-protocol query.
        wait_for(lambda: "running 2 TTimers" in open(log, errors="replace").read()
                 if os.path.exists(log) else False, 10)
        time.sleep(1.0)
        xdotool(env, "windowfocus", "--sync", window[0])
        for step in steps:
            xdotool(env, *step)
        time.sleep(1.0)
        seen = reports(log)
        xdotool(env, "key", "Escape")
    try:
        shell.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(shell.pid, signal.SIGKILL)
        shell.wait()
    shutil.rmtree(work, ignore_errors=True)
    return seen


def start_display():
    """Xvfb on a display of its own, far above those the test suite's servers take, and its name."""
    for number in range(170, 200):
        if os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        server = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x1024x24",
                                   "-nolisten", "tcp", "-noreset"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{number}") or
                    server.poll() is not None, 10) and server.poll() is None:
            return server, f":{number}"
        server.wait()
    raise SystemExit("no display for Xvfb")


def main():
    tickrun = os.path.abspath(sys.argv[1])
    terminals = sys.argv[2].split(",") if len(sys.argv) > 2 else TERMINALS
    only = sys.argv[3].split(",") if len(sys.argv) > 3 else None
    global SERVER
    server, display = start_display()
    SERVER = server
    env = dict(os.environ, DISPLAY=display, LANG="C.UTF-8", LC_ALL="C.UTF-8",
               LIBGL_ALWAYS_SOFTWARE="1")
    env.pop("WAYLAND_DISPLAY", None)
    manager = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        print("| terminal | case | reports expected | reports seen | right |")
        print("|---|---|---|---|---|")
        for terminal in terminals:
            if terminal in WAYLAND_ONLY:
                print(f"| {terminal} | - | - | (Wayland only: not measured under Xvfb) | - |")
                continue
            if not shutil.which(command(terminal, [], "")[0]):
                print(f"| {terminal} | - | - | (not installed) | - |")
                continue
            for case in CASES:
                name, _, expected = case
                if only and name not in only:
                    continue
                seen = measure(env, tickrun, terminal, case)
                if seen is None:
                    print(f"| {terminal} | {name} | {len(expected)} | (did not start) | - |")
                    continue
                print(f"| {terminal} | {name} | {len(expected)}: {shown(expected)} | "
                      f"{len(seen)}: {shown(seen)} | {'yes' if seen == expected else 'NO'} |",
                      flush=True)
    finally:
        manager.terminate()
        server.terminate()
        manager.wait()
        server.wait()


if __name__ == "__main__":
    main()
