#!/usr/bin/env python3
"""The browser build against the native build, in one run: frame_bench natively, then its page
in a real headless Chromium, each measure's ratio against its bound.

    compare.py NATIVE_FRAME_BENCH SITE
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "web"))
import browser  # noqa: E402


def measures(text):
    found = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3:
            try:
                found[parts[0]] = float(parts[1])
            except ValueError:
                pass
    return found


ROUNDS = 3  # native and web runs interleaved, so that a busy moment of the machine hits both


def native_run(program):
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run([os.path.abspath(program)], cwd=folder, capture_output=True,
                              text=True, env={**os.environ, "KIVPC_DISPLAY": "none"}, timeout=300)
    return measures(done.stdout)


def web_run(chromium, server):
    chromium.open(server.url + "/frame_bench.html")
    chromium.wait_for_exit(300)
    return measures(chromium.output())


def main():
    native_program, site = sys.argv[1], sys.argv[2]
    server, chromium = browser.Server(os.path.abspath(site)), browser.Browser()
    rounds = []
    try:
        for _ in range(ROUNDS):
            rounds.append((native_run(native_program), web_run(chromium, server)))
    finally:
        chromium.close()
        server.close()
    print(f"{'measure':58} {'ratio min':>9} {'median':>7} {'target':>7}")
    for name, ratio_of, target in ROWS:
        ratios = sorted(ratio_of(native, web) for native, web in rounds)
        aim = f"<= {target:.1f}" if target else ""
        print(f"{name:58} {ratios[0]:9.2f} {ratios[len(ratios) // 2]:7.2f} {aim:>7}")
    print("(each ratio from one round's native and web run; " + str(ROUNDS) + " rounds)")


ROWS = [
    ("a frame of the guide's game, web / native",
     lambda n, w: w["paddle_frame"] / n["paddle_frame"], 2.0),
    ("inp, web / native", lambda n, w: w["inp"] / n["inp"], 3.0),
    ("a bank switch in the browser / its two 64 KB copies",
     lambda n, w: w["bank_switch"] / w["two_64k_copies"], 1.0),
    ("a bank switch natively / two 64 KB copies",
     lambda n, w: n["bank_switch"] / n["two_64k_copies"], None),
]


if __name__ == "__main__":
    main()
