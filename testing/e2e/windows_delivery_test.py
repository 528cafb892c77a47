"""The Windows delivery as an administrator gets it: the zip holds the four programs and the
instructions; the NSIS installer, run silently under Wine, puts them into Program Files with a
Start-menu shortcut whose working directory is the install directory (the window applies the
db.dat of the directory it is started in), and registers an uninstaller that, run silently,
leaves nothing behind but the run reports and, unless asked, the tool's settings key."""
import glob
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite_env import SUITE_DB, SuiteEnv, qzposv9_password  # noqa: E402
from chain_env import clean_script_directory  # noqa: E402
from wine_env import TOOL_KEY, test_command_line  # noqa: E402
import window_driver  # noqa: E402

BUILD = None
WINE = None
PROGRAMS = ["schemalift_v10.exe", "schemalift.exe", "dbdat.exe", "schemalift_v10_set_password.exe"]
INSTRUCTIONS = "使用说明.txt"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\schemalift_v10"
MENU = os.path.join("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "云杉V10 数据库升级")
APP = "云杉管理软件V10"


def delivery(suffix):
    found = glob.glob(os.path.join(BUILD, "dist", "schemalift_v10-*-win32" + suffix))
    assert len(found) == 1, found
    return found[0]


def read_shortcut(path):
    """The target and the working directory of a shell link (.lnk): its header, the optional
    item list, the link information with the target's local path, then the counted strings."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x4c\0\0\0", "not a shell link"
    flags = struct.unpack_from("<I", data, 20)[0]
    at = 76
    if flags & 0x1:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = None
    if flags & 0x2:  # HasLinkInfo
        size, header, info_flags, _, local = struct.unpack_from("<IIIII", data, at)
        if info_flags & 0x1:  # VolumeIDAndLocalBasePath
            if header >= 0x24:
                start = at + struct.unpack_from("<I", data, at + 28)[0]
                end = start
                while data[end:end + 2] != b"\0\0":
                    end += 2
                target = data[start:end].decode("utf-16-le")
            else:
                target = data[at + local:data.index(b"\0", at + local)].decode("latin-1")
        at += size
    strings = {}
    wide = 2 if flags & 0x80 else 1  # IsUnicode
    for bit, name in ((0x4, "name"), (0x8, "relative_path"), (0x10, "working_dir"), (0x20, "arguments"),
                      (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            raw = data[at + 2:at + 2 + count * wide]
            strings[name] = raw.decode("utf-16-le" if wide == 2 else "latin-1").rstrip("\0")
            at += 2 + count * wide
    return target, strings.get("working_dir")


class DeliveryZip(unittest.TestCase):
    def test_zip_holds_the_programs_and_the_instructions(self):
        path = delivery(".zip")
        folder = os.path.basename(path)[:-len(".zip")] + "/"
        version = folder.split("-")[1]
        # Names in code page 936, as a Chinese Windows' zip folder reads them.
        with zipfile.ZipFile(path, metadata_encoding="gbk") as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist(), [folder + n for n in PROGRAMS + [INSTRUCTIONS]])
            for name in PROGRAMS:
                with open(os.path.join(BUILD, "bin", name), "rb") as f:
                    self.assertEqual(z.read(folder + name), f.read(), name)
            info = z.getinfo(folder + INSTRUCTIONS)
            text = z.read(info)
        self.assertEqual(info.flag_bits & 0x800, 0)
        # ... and the UTF-8 name in the Info-ZIP Unicode Path field for the tools that read it.
        self.assertEqual(info.extra[:2], b"\x75\x70")
        self.assertEqual(info.extra[9:].decode("utf-8"), folder + INSTRUCTIONS)
        # For Notepad: UTF-8 with a byte-order mark, CR LF.
        self.assertTrue(text.startswith(b"\xef\xbb\xbf"))
        self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
        with open(os.path.join(BUILD, "dist", INSTRUCTIONS), "rb") as f:
            self.assertEqual(f.read(), text)
        said = text.decode("utf-8")
        for needed in (version, "以管理员身份", "schemalift_v10_set_password.exe", "db.dat", "C:\\Program Files (x86)",
                       "C:\\ProgramData\\schemalift_v10\\reports\\", "RESTORE DATABASE", "撤销", "uninstall.exe /S",
                       "主机名\\SQLEXPRESS", "RESTORE VERIFYONLY", "backup_dir", "--database qzpos undo"):
            self.assertIn(needed, said)
        self.assertNotIn("@VERSION@", said)


@unittest.skipUnless(window_driver.have_tools(), "Xvfb, xdotool and ImageMagick are needed")
class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        WINE.ensure_prefix()

    def setUp(self):
        self.work = os.path.join(BUILD, "windows-wine", "delivery")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.display = window_driver.Display()
        self.tools = []
        self.env = SuiteEnv(BUILD, os.path.join(self.work, "suite"), lakeside=False)
        clean_script_directory(self.env)
        WINE.configure(self.display.name, SUITE_DB, f"127.0.0.1,{self.env.port}", self.env.suite_path,
                       qzposv9_password())
        self.drive = os.path.join(WINE.prefix, "drive_c")
        self.install_dir = os.path.join(self.drive, "Program Files", "schemalift_v10")
        self.menu = os.path.join(self.drive, MENU)
        # What an earlier run may have left.
        shutil.rmtree(self.install_dir, ignore_errors=True)
        shutil.rmtree(self.menu, ignore_errors=True)
        WINE.reg_delete(UNINSTALL_KEY)

    def tearDown(self):
        for t in self.tools:
            t.kill()
        WINE.stop()
        self.display.close()
        self.env.stop()

    def wine(self, *args, cwd=None):
        """A Windows program of the prefix, without a display; shortcuts make no Linux menu entries."""
        env = WINE.env()
        env.pop("DISPLAY", None)
        env["WINEDLLOVERRIDES"] += ";winemenubuilder.exe=d"
        return subprocess.run(["wine", *args], cwd=cwd, env=env, capture_output=True, timeout=120)

    def unix_path(self, windows_path):
        """A path on drive C: of the prefix as Linux names it."""
        drive, rest = windows_path.split(":\\", 1)
        self.assertEqual(drive.upper(), "C")
        return os.path.join(self.drive, *rest.split("\\"))

    def key_exists(self, key):
        return self.wine("reg", "query", key, "/reg:32").returncode == 0

    def files(self):
        """Every file and directory of drive C: but the temporary files' and the run reports'."""
        out = set()
        for root, dirs, names in os.walk(self.drive):
            rel = os.path.relpath(root, self.drive)
            if rel.split(os.sep)[0] == "users" and "Temp" in rel.split(os.sep) or \
                    rel.startswith(os.path.join("ProgramData", "schemalift_v10")):
                continue
            out.update(os.path.join(rel, n) for n in dirs + names)
        return out

    def install(self, setup_dir):
        r = self.wine(os.path.join(setup_dir, os.path.basename(delivery("-setup.exe"))), "/S", cwd=setup_dir)
        self.assertEqual(r.returncode, 0, r.stderr)

    def uninstall(self, *options):
        """The registered quiet uninstall; the uninstaller goes on from a copy of itself in the
        temporary directory, so this waits until the install directory is gone."""
        r = self.wine(os.path.join(self.install_dir, "uninstall.exe"), "/S", *options)
        self.assertEqual(r.returncode, 0, r.stderr)
        deadline = time.time() + 60
        while os.path.exists(self.install_dir) and time.time() < deadline:
            time.sleep(0.2)
        self.assertFalse(os.path.exists(self.install_dir), os.listdir(self.install_dir)
                         if os.path.exists(self.install_dir) else None)

    def test_silent_install_window_from_the_shortcut_silent_uninstall(self):
        before = self.files()
        # The package of the release beside the installer, as the instructions say.
        setup_dir = os.path.join(self.work, "setup")
        os.makedirs(setup_dir)
        shutil.copy(delivery("-setup.exe"), setup_dir)
        for name in ("db.dat", "db.dat.sha256"):
            shutil.copy(os.path.join(self.env.run_dir, name), setup_dir)
        self.install(setup_dir)
        self.assertEqual(sorted(os.listdir(self.install_dir)),
                         sorted(PROGRAMS + [INSTRUCTIONS, "db.dat", "db.dat.sha256", "uninstall.exe"]))
        for name in PROGRAMS:
            with open(os.path.join(self.install_dir, name), "rb") as a, open(os.path.join(BUILD, "bin", name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        self.assertTrue(self.key_exists(UNINSTALL_KEY))

        # The shortcut starts the window in the install directory, where it finds db.dat.
        target, working_dir = read_shortcut(os.path.join(self.menu, "数据库升级.lnk"))
        self.assertEqual(working_dir, "C:\\Program Files\\schemalift_v10")
        self.assertEqual(target, working_dir + "\\schemalift_v10.exe")
        # Started as the shell starts a shortcut: its target, in its working directory (Wine's
        # start.exe opens the link too, but hands the program no standard error, where the
        # window echoes its boxes for the test).
        t = window_driver.Tool(self.display, ["wine", target], self.unix_path(working_dir), WINE.env({}))
        self.tools.append(t)
        window = t.wait_window()
        self.assertIsNotNone(window, "\n".join(t.stderr_text))
        self.assertEqual(t.answer_boxes(quiet_seconds=3), [], "the connect showed a box")
        t.key(window, "alt+u")
        boxes = t.answer_boxes(quiet_seconds=8)
        self.assertEqual(len(boxes), 2, boxes)
        self.assertEqual(boxes[0], (APP, "更新成功！"))  # the package of the install directory
        self.assertTrue(boxes[1][1].startswith("存储过程重建"), boxes[1])
        t.key(window, "alt+e")
        self.assertEqual(t.wait_exit(60), 0, "\n".join(t.stderr_text))
        self.assertEqual(dict(self.env.levels())[SUITE_DB]["UPGRADE_DATE"], "20200702")
        self.assertTrue(WINE.reports(".txt"))

        # Silent uninstall: the files, the shortcuts and the uninstaller's key go; the tool's
        # settings key stays unless asked; the reports stay.
        self.uninstall()
        self.assertFalse(os.path.exists(self.menu))
        self.assertFalse(self.key_exists(UNINSTALL_KEY))
        self.assertTrue(self.key_exists(TOOL_KEY))
        self.assertTrue(WINE.reports(".txt"))
        # Installed again (no package beside the installer this time) and removed with the settings.
        shutil.rmtree(setup_dir)
        os.makedirs(setup_dir)
        shutil.copy(delivery("-setup.exe"), setup_dir)
        self.install(setup_dir)
        self.assertNotIn("db.dat", os.listdir(self.install_dir))
        self.uninstall("/REMOVESETTINGS")
        self.assertFalse(self.key_exists(TOOL_KEY))
        self.assertFalse(self.key_exists(UNINSTALL_KEY))
        self.assertEqual(self.files() - before, set())


if __name__ == "__main__":
    BUILD, WINE, argv = test_command_line()
    unittest.main(argv=argv)
