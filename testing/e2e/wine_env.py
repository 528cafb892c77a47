"""The Windows program schemalift_v10.exe under Wine: the test run's Wine prefix, the suite's
registry values and the tool's own key written into it, and the command that starts the
program. The prefix is made once per run by upgrade_tool/win32/tests/wine/wine_prefix.sh."""
import argparse
import os
import shutil
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PREFIX_SCRIPT = os.path.join(SOURCE, "upgrade_tool", "win32", "tests", "wine", "wine_prefix.sh")
SUITE_KEY = "HKLM\\Software\\qzposv9"
TOOL_KEY = "HKLM\\Software\\schemalift_v10"


def windows_path(path):
    """A Linux path as the Windows program sees it (drive Z: is the root of the file system)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    def __init__(self, build, prefix=None):
        self.build = os.path.abspath(build)
        self.prefix = os.path.abspath(prefix or os.path.join(self.build, "windows-wine", "prefix"))
        self.out = os.path.join(self.build, "upgrade_tool-mingw", "out")
        self.server = None

    def env(self, base=None):
        e = dict(base if base is not None else os.environ)
        e.update({"WINEPREFIX": self.prefix, "WINEARCH": "win32", "WINEDEBUG": "-all",
                  "WINEDLLOVERRIDES": "mscoree,mshtml=", "LC_ALL": "C.UTF-8"})
        return e

    def ensure_prefix(self):
        subprocess.run([PREFIX_SCRIPT, self.prefix], check=True, stdout=subprocess.DEVNULL)

    def start_server(self, display):
        """A Wine server that stays while the steps and the program run: otherwise every wine
        command starts one and the next finds it gone (seconds each). Its desktop process draws
        on display (the X display the program will run on); stop() ends both."""
        if self.server is None or self.server.poll() is not None:
            self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env(), stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The first program of a server starts Wine's services, which inherit its standard
            # streams and live as long as the server: a program with none starts them, so later
            # commands' output pipes end with the commands.
            on_display = self.env()
            on_display["DISPLAY"] = display
            subprocess.run(["wine", "cmd", "/c", "exit"], env=on_display, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

    def run(self, *args, input_text=None):
        no_display = self.env()
        no_display.pop("DISPLAY", None)
        return subprocess.run(["wine", *args], env=no_display, input=input_text, capture_output=True,
                              text=True, check=True)

    def reg_add(self, key, name, value):
        self.run("reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f", "/reg:32")

    def reg_delete(self, key):
        no_display = self.env()
        no_display.pop("DISPLAY", None)
        subprocess.run(["wine", "reg", "delete", key, "/f", "/reg:32"], env=no_display, capture_output=True)

    def store_password(self, password):
        """The storing step: the password goes to the program on its standard input only."""
        self.run(os.path.join(self.build, "bin", "schemalift_v10_set_password.exe"), input_text=password + "\n")

    def configure(self, display, database, server_name, suite_path, password, odbc_driver="FreeTDS", encrypt=None,
                  backup_dir=None):
        """The suite's registry values and the tool's key, as an installed suite and the
        administrator's storing step leave them (with the settings encrypt and backup_dir when
        given); the program will run on X display display."""
        self.start_server(display)
        shutil.rmtree(self.reports_dir(), ignore_errors=True)  # only this run's reports
        self.reg_delete(SUITE_KEY)
        self.reg_delete(TOOL_KEY)
        self.reg_add(SUITE_KEY, "DATABASE", database)
        self.reg_add(SUITE_KEY, "ServerName", server_name)
        self.reg_add(SUITE_KEY, "PATH", windows_path(suite_path))
        self.reg_add(TOOL_KEY, "odbc_driver", odbc_driver)
        if encrypt is not None:
            self.reg_add(TOOL_KEY, "encrypt", encrypt)
        if backup_dir is not None:
            self.reg_add(TOOL_KEY, "backup_dir", backup_dir)
        self.store_password(password)

    def stop(self):
        """Ends the prefix's processes (the program, and Wine's desktop process, which is tied to
        the display the program ran on) and waits for the Wine server to end, which writes the
        registry files."""
        subprocess.run(["wineserver", "-k"], env=self.env(), check=False, capture_output=True)
        subprocess.run(["wineserver", "-w"], env=self.env(), check=False, capture_output=True)
        if self.server is not None:
            try:
                self.server.wait(30)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
            self.server = None

    def reports_dir(self):
        """Where the program writes its run reports: %ProgramData%\\schemalift_v10\\reports."""
        return os.path.join(self.prefix, "drive_c", "ProgramData", "schemalift_v10", "reports")

    def reports(self, extension):
        """The run reports written so far with that extension (".txt", ".json"), sorted."""
        d = self.reports_dir()
        return sorted(os.path.join(d, f) for f in os.listdir(d) if f.endswith(extension)) if os.path.isdir(d) else []

    def window_controls(self, display):
        """The open window's client size and its controls in creation order, as another program
        on the same display sees them: ((width, height), [(id, visible, enabled, x, y, w, h, text)])."""
        on_display = self.env()
        on_display["DISPLAY"] = display
        r = subprocess.run(["wine", os.path.join(self.out, "window_probe.exe")], env=on_display,
                           stdin=subprocess.DEVNULL, capture_output=True, check=True)
        lines = r.stdout.decode("utf-8").replace("\r\n", "\n").rstrip("\n").split("\n")
        head = lines[0].split("\t")
        controls = []
        for line in lines[1:]:
            f = line.split("\t", 7)
            controls.append((int(f[0]), f[1] == "1", f[2] == "1", *(int(x) for x in f[3:7]), f[7]))
        return (int(head[1]), int(head[2])), controls

    def window_items(self, display, control_id):
        """The items of the open window's list box control_id, top first, as another program on
        the same display reads them."""
        on_display = self.env()
        on_display["DISPLAY"] = display
        r = subprocess.run(["wine", os.path.join(self.out, "window_probe.exe"), "--items", str(control_id)],
                           env=on_display, stdin=subprocess.DEVNULL, capture_output=True, check=True)
        return r.stdout.decode("utf-8").replace("\r\n", "\n").rstrip("\n").split("\n")

    def program(self, name="schemalift_v10.exe"):
        return ["wine", os.path.join(self.build, "bin", name)]

    def registry_files(self):
        return [os.path.join(self.prefix, n) for n in ("system.reg", "user.reg", "userdef.reg")
                if os.path.exists(os.path.join(self.prefix, n))]


def test_command_line():
    """A Wine test module's command line: --build BUILD [--prefix PREFIX] and unittest's own
    arguments. Returns the build directory, the Wine of that prefix (made by ensure_prefix()
    when a test needs it) and the arguments for unittest.main."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--prefix")
    args, rest = ap.parse_known_args()
    build = os.path.abspath(args.build)
    os.makedirs(os.path.join(build, "windows-wine"), exist_ok=True)
    return build, Wine(build, args.prefix), [sys.argv[0], "-v"] + rest
