"""The browser build in a real headless Chromium, against the native build of the same programs.

    web_test.py SITE NATIVE_BIN [unittest arguments]

SITE is the browser build's folder of pages (build/web/site), NATIVE_BIN the native build's
folder of programs (build/debug). Each program runs natively with a key script in a folder of
its own, then in its page with the same script (or the same keys typed into the page), and the
two must leave the same pictures, reports and sound.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import browser  # noqa: E402
import snapshots  # noqa: E402

SITE = NATIVE = None


def native_run(program, env, seconds=60):
    """Runs a native program headless in a new folder; (folder, status, output)."""
    folder = tempfile.mkdtemp(prefix="kiv-native-")
    full_env = {"PATH": "/usr/bin:/bin", "HOME": folder, "KIVPC_DISPLAY": "none", **env}
    done = subprocess.run([os.path.join(NATIVE, program)], cwd=folder, env=full_env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=seconds)
    return folder, done.returncode, (done.stdout + done.stderr).decode(errors="replace")


def query(settings):
    from urllib.parse import urlencode
    return "?" + urlencode(settings)


def snapshot_files(names):
    return sorted(n for n in names if n.startswith("snapshots/") and n.endswith(".png"))


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = browser.Server(SITE)
        cls.browser = browser.Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.close()

    def page(self, name, settings):
        self.browser.open(f"{self.server.url}/{name}.html{query(settings)}")

    def assert_same_snapshots(self, native_folder):
        native = sorted(os.listdir(os.path.join(native_folder, "snapshots")))
        web = snapshot_files(self.browser.evaluate("kiv.files()"))
        self.assertEqual(["snapshots/" + n for n in native], web)
        for name in native:
            with open(os.path.join(native_folder, "snapshots", name), "rb") as f:
                expected = snapshots.read_indexed_png(f.read())
            got = snapshots.read_indexed_png(self.browser.file("snapshots/" + name))
            self.assertEqual(expected[:2], got[:2], name + ": size")
            self.assertEqual(expected[2], got[2], name + ": palette")
            differ = sum(a != b for a, b in zip(expected[3], got[3]))
            self.assertEqual(differ, 0, f"{name}: {differ} pixels differ")


class PixelrunTest(PageTest):
    def test_snapshots_equal_the_native_builds(self):
        settings = {"KIVPC_KEYS": "ready enter ready enter", "KIVPC_SNAPSHOT": "snapshots"}
        folder, status, output = native_run("TEST/SCREEN/pixelrun", settings)
        self.assertEqual(status, 0, output)
        self.page("pixelrun", settings)
        self.assertEqual(self.browser.wait_for_exit(120), 0, self.browser.output())
        self.assert_same_snapshots(folder)
        shutil.rmtree(folder)


class PaddleTest(PageTest):
    # To a known state: the title, a game started and paused with the ball still on the paddle,
    # and the goodbye; nothing in it depends on how fast the ticks came.
    SCRIPT = "ready enter wait:300 p wait:300 esc ready enter"

    def test_a_game_played_by_script_equals_the_native_builds(self):
        settings = {"KIVPC_KEYS": self.SCRIPT, "KIVPC_SNAPSHOT": "snapshots"}
        folder, status, output = native_run("examples/paddle", settings)
        self.assertEqual(status, 0, output)
        self.page("paddle", settings)
        self.assertEqual(self.browser.wait_for_exit(120), 0, self.browser.output())
        self.assert_same_snapshots(folder)
        shutil.rmtree(folder)


class PaintTest(PageTest):
    # The mouse of a key script: a colour picked, a stroke, another colour, a line and a click;
    # each pick sounds its colour's note and the goodbye plays a tune, recorded in a WAV.
    SCRIPT = ("mouse:60,10 click:left mouse:100,100 mousedown:left mouse:300,100 mouse:300,300 "
              "mouseup:left mouse:170,10 click:left mouse:400,200 mousedown:left mouse:500,200 "
              "mouseup:left mouse:350,150 click:left esc ready enter")

    def test_the_mouse_draws_and_the_speaker_sounds_as_natively(self):
        settings = {"KIVPC_KEYS": self.SCRIPT, "KIVPC_SNAPSHOT": "snapshots",
                    "KIVPC_SOUND": "paint.wav"}
        folder, status, output = native_run("examples/paint", settings)
        self.assertEqual(status, 0, output)
        self.page("paint", settings)
        self.assertEqual(self.browser.wait_for_exit(120), 0, self.browser.output())
        self.assert_same_snapshots(folder)
        with open(os.path.join(folder, "paint.wav"), "rb") as f:
            expected = snapshots.notes(*snapshots.wav_samples(f.read()))
        got = snapshots.notes(*snapshots.wav_samples(self.browser.file("paint.wav")))
        self.assertEqual(len(expected), 5, f"two picks and the goodbye's three notes: {expected}")
        self.assertEqual(len(got), len(expected), f"native {expected}, web {got}")
        # Each note's pitch, and its length to a timer tick (60 a second) and a bit.
        tick = 1 / 60 + 0.005
        for (hz, seconds, _), (web_hz, web_seconds, _) in zip(expected, got):
            self.assertAlmostEqual(web_hz, hz, delta=hz * 0.01)
            self.assertAlmostEqual(web_seconds, seconds, delta=tick)
        # The goodbye's three notes and two rests, whole: a clock running fast or slow in the
        # browser shows here, where it would hide inside one note's tick.
        def goodbye(found):
            return found[-1][2] + found[-1][1] - found[-3][2]
        self.assertAlmostEqual(goodbye(got), goodbye(expected), delta=tick)
        shutil.rmtree(folder)


class PaintByHandTest(PageTest):
    def test_the_pages_mouse_draws_and_its_speaker_sounds(self):
        self.page("paint", {"KIVPC_SNAPSHOT": "snapshots"})
        self.assertTrue(self.browser.wait_for("kiv.mouseListening()", 30),
                        "paint's mouse driver never listened:\n" + self.browser.output())
        steps = [("mouseMoved", 60, 10, 0), ("mousePressed", 60, 10, 1),
                 ("mouseReleased", 60, 10, 0), ("mouseMoved", 100, 100, 0),
                 ("mousePressed", 100, 100, 1), ("mouseMoved", 200, 100, 1),
                 ("mouseMoved", 300, 100, 1), ("mouseReleased", 300, 100, 0)]
        for kind, x, y, buttons in steps:
            self.browser.mouse(kind, x, y, buttons)
            self.browser.evaluate("new Promise(r => setTimeout(r, 60))")  # a frame or more apart
        self.assertTrue(self.browser.wait_for("kiv.tonesHeard.includes(250)", 10),
                        "blue's note never sounded: " + str(self.browser.evaluate("kiv.tonesHeard")))
        self.browser.key("Escape", True)
        self.browser.key("Escape", False)
        self.assertTrue(self.browser.wait_for("kiv.waitingForKey()", 30))
        self.browser.key("Enter", True)
        self.browser.key("Enter", False)
        self.assertEqual(self.browser.wait_for_exit(60), 0, self.browser.output())
        pictures = [snapshots.read_indexed_png(self.browser.file(name))
                    for name in snapshot_files(self.browser.evaluate("kiv.files()"))]
        # The last look at the drawing (the very last snapshot is the text screen put back).
        width, height, palette, pixels = [p for p in pictures if p[:2] == (640, 480)][-1]
        blue = 1
        line = [pixels[100 * width + x] for x in range(100, 301)]
        self.assertGreaterEqual(line.count(blue), 190, "the stroke along y = 100 in blue")


# The keys a user types into tickrun's page, by place, and the same keys as a key script.
TYPED = [("KeyA", True), ("KeyA", False), ("ShiftLeft", True), ("KeyB", True), ("KeyB", False),
         ("ShiftLeft", False), ("ArrowUp", True), ("ArrowUp", False), ("F1", True),
         ("F1", False), ("Escape", True), ("Escape", False)]
SCRIPT = "ready " + " wait:50 ".join(
    ("down:" if pressed else "up:") + {"KeyA": "a", "KeyB": "b", "ShiftLeft": "lshift",
                                      "ArrowUp": "up", "F1": "f1", "Escape": "esc"}[code]
    for code, pressed in TYPED)


def reports(log):
    """tickrun's lines in DEBUG.LOG: its steps and a report of every key transition. The two C
    libraries print a null pointer differently ("(nil)" and "0"); that is all they may differ in."""
    return [line.replace("(nil)", "0") for line in log.splitlines() if line.strip()]


class TickrunTest(PageTest):
    def test_typed_keys_give_the_native_builds_reports(self):
        folder, status, output = native_run("TEST/EVENT/tickrun", {"KIVPC_KEYS": SCRIPT})
        self.assertEqual(status, 0, output)
        with open(os.path.join(folder, "DEBUG.LOG"), encoding="latin-1") as f:
            expected = reports(f.read())
        self.assertTrue(expected, "tickrun reported no keys natively:\n" + output)
        self.page("tickrun", {})
        self.assertTrue(self.browser.wait_for("kiv.waitingForKey()", 60),
                        "tickrun's page never waited for a key:\n" + self.browser.output())
        for code, pressed in TYPED:
            self.browser.key(code, pressed)
            self.browser.wait_for("kiv.keyboardIdle()", 10)
        self.assertEqual(self.browser.wait_for_exit(60), 0, self.browser.output())
        got = reports(self.browser.file("DEBUG.LOG").decode("latin-1"))
        self.assertEqual(expected, got)
        shutil.rmtree(folder)


class ReloadTest(PageTest):
    def test_a_page_reloaded_mid_run_starts_clean(self):
        self.page("tickrun", {})
        self.assertTrue(self.browser.wait_for("kiv.waitingForKey()", 60))
        self.browser.key("KeyA", True)
        self.browser.key("KeyA", False)
        self.browser.wait_for("kiv.keyboardIdle()", 10)
        self.browser.call("Page.reload")
        self.browser.wait_for("document.readyState === 'complete' && window.kiv !== undefined",
                              30)
        self.assertTrue(self.browser.wait_for("kiv.waitingForKey()", 60))
        self.browser.key("Escape", True)
        self.browser.key("Escape", False)
        self.assertEqual(self.browser.wait_for_exit(60), 0, self.browser.output())
        log = self.browser.file("DEBUG.LOG").decode("latin-1")
        # Only the second run's Esc: nothing of the first run's 'a' survived the reload.
        self.assertNotIn("1030", log)


class StallTest(PageTest):
    def test_a_loop_without_safe_points_is_said_on_the_page(self):
        self.page("stall", {})
        said = self.browser.wait_for(
            "document.getElementById('status').textContent.includes('sees no interrupt')", 20)
        self.assertTrue(said, "the page never said that the program reached no safe point")
        self.assertEqual(self.browser.wait_for_exit(30), 0, self.browser.output())
        self.assertIn("done", self.browser.output())


if __name__ == "__main__":
    SITE, NATIVE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
