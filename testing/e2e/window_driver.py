"""Drives the real schemalift_v10 window under a virtual X display, as a user would:
keyboard and mouse only (xdotool), every message box answered with Enter.

The tool echoes each message box on its standard error as one line "title<TAB>text" before
it shows the box; the driver reads those lines to know which box to answer and to report
the boxes in order. The window's list is read back through the clipboard, line by line.
"""
import os
import queue
import re
import shutil
import subprocess
import threading
import time


class Display:
    """An Xvfb server on a free display number, stopped with the object."""

    def __init__(self, width=1280, height=1024):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def env(self):
        e = dict(os.environ)
        e["DISPLAY"] = self.name
        e.pop("QT_QPA_PLATFORM", None)  # the real X11 platform, not offscreen
        return e

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.name, "-window", "root", path], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def xdotool(self, *args, timeout=30):
        return subprocess.run(["xdotool", *args], env=self.env(), capture_output=True, text=True,
                              timeout=timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Tool:
    """The schemalift_v10 process on a display, with its box lines collected from stderr."""

    def __init__(self, display, command, cwd, env_extra):
        """command: the program's path, or a list (a launcher such as wine, then the program)."""
        self.display = display
        env = display.env()
        env.update(env_extra)
        self.proc = subprocess.Popen(command if isinstance(command, list) else [command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.stderr_text = []
        self.boxes = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.stderr_text.append(line)
            if "\t" in line:
                self.lines.put(line)

    def wait_window(self, title="数据库升级", timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            r = self.display.xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$")
            ids = r.stdout.split()
            if ids:
                return ids[0]
            if self.proc.poll() is not None:
                return None
            time.sleep(0.2)
        return None

    def key(self, window, keys):
        # Real key events (XTEST) into the window with the input focus: there is no window
        # manager on the virtual display, so the focus is given directly.
        self.display.xdotool("windowfocus", "--sync", window)
        self.display.xdotool("key", "--clearmodifiers", keys)

    def answer_boxes(self, quiet_seconds=8.0, limit_seconds=600, on_box=None):
        """Answers every box with Enter until none has come for quiet_seconds; on_box(title, text)
        runs while each box is on screen, before it is answered.
        Returns the boxes seen in this call as (title, text) pairs."""
        seen = []
        deadline = time.time() + limit_seconds
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=quiet_seconds)
            except queue.Empty:
                break
            title, text = line.split("\t", 1)
            seen.append((title, text))
            self.boxes.append((title, text))
            box = self.wait_window(title, timeout=30)
            if box is None:
                break
            if on_box:
                on_box(title, text)
            # Enter answers the box's one OK button.
            self.key(box, "Return")
            # the box is gone before the next step starts
            for _ in range(50):
                r = self.display.xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$")
                if box not in r.stdout.split():
                    break
                time.sleep(0.1)
        return seen

    def clipboard(self):
        """The text of the display's clipboard, or None when nobody holds it."""
        r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.display.env(),
                           capture_output=True, timeout=10)
        return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None

    def _copy(self, window, previous, wait_seconds):
        # Ctrl+C in a list copies its current line; the tool takes the clipboard a moment later.
        self.key(window, "ctrl+c")
        deadline = time.time() + wait_seconds
        text = self.clipboard()
        while text == previous and time.time() < deadline:
            time.sleep(0.05)
            text = self.clipboard()
        return text

    def list_lines(self, window, prefixes, limit=40):
        """The lines at the top of the window's list while each starts with one of prefixes, read
        as a user copies them: Tab until the focus is in the list whose top line starts with
        prefixes[0], then Ctrl+C on each line and Down to the next. None when no list shows it."""
        text = None
        for _ in range(12):
            self.key(window, "Tab")
            self.key(window, "Home")
            text = self._copy(window, text, 0.5)
            if text and text.startswith(prefixes[0]):
                break
        else:
            return None
        lines = []
        while text is not None and text.startswith(tuple(prefixes)) and len(lines) < limit:
            lines.append(text)
            self.key(window, "Down")
            following = self._copy(window, text, 1.0)
            if following == text:
                break  # the last line of the list
            text = following
        return lines

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def have_tools():
    return all(shutil.which(t) for t in ("Xvfb", "xdotool", "import"))


def can_read_lists():
    return shutil.which("xclip") is not None
