"""What the README shows, against what the programs do: the sample summary of the demo's run
(the window's list and the report) is what a demo run gives, the command that runs one test
selects exactly one test, and the Windows demo keeps to a directory of its own."""
import argparse
import glob
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BUILD = None
SUMMARY = re.compile(r"^\[list\] 数据库 (\S+)：完成 (\d+)，预期失败 (\d+)，意外失败 (\d+)，与 V10 的差异 (\d+)", re.M)
REPORT_COUNTS = re.compile(r"^(完成|预期失败|意外失败|与 V10 的差异)：(\d+)$|^全部请求（(\d+)）：$", re.M)


def readme():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        return f.read()


def demo(*args):
    p = subprocess.run([sys.executable, os.path.join(HERE, "demo.py"), "--build", BUILD, "--headless", *args],
                       capture_output=True, text=True, timeout=240)
    assert p.returncode == 0, p.stdout + p.stderr
    return p.stdout


def report_counts(text):
    return [(m.group(1) or "全部请求", m.group(2) or m.group(3)) for m in REPORT_COUNTS.finditer(text)]


def tree(directory):
    """Every file below directory with its size and modification time."""
    out = {}
    for root, _, names in os.walk(directory):
        for n in names:
            st = os.stat(os.path.join(root, n))
            out[os.path.join(root, n)] = (st.st_size, st.st_mtime_ns)
    return out


class Readme(unittest.TestCase):
    def test_sample_counts_are_those_of_a_demo_run(self):
        work = os.path.join(BUILD, "e2e", "readme_demo")
        shown = demo("--work", work)
        run = SUMMARY.findall(shown)
        self.assertEqual([r[0] for r in run], ["qzpos", "LakeSide"], shown)
        self.assertEqual(SUMMARY.findall(readme()), run)
        # The report's sample: the counts of the suite database's report.
        [report] = glob.glob(os.path.join(work, "state", "schemalift_v10", "reports", "qzpos_*.txt"))
        with open(report, encoding="utf-8-sig") as f:
            written = report_counts(f.read().replace("\r\n", "\n"))
        sample = readme().split("schemalift_v10 升级报告", 1)[1].split("```", 1)[0]
        self.assertEqual(report_counts(sample), written)
        self.assertEqual(len(written), 5)

    def test_one_test_command_selects_one_test(self):
        m = re.search(r"^ctest --test-dir build -R '([^']+)' --output-on-failure", readme(), re.M)
        self.assertIsNotNone(m, "the README shows no command that runs one test")
        p = subprocess.run(["ctest", "--test-dir", BUILD, "-N", "-R", m.group(1)], capture_output=True, text=True,
                           check=True)
        self.assertIn("Total Tests: 1\n", p.stdout)


class WindowsDemo(unittest.TestCase):
    def test_windows_demo_keeps_to_its_own_directory(self):
        linux = os.path.join(BUILD, "demo")
        untouched = tree(linux)
        shown = demo("--windows")
        windows = os.path.join(BUILD, "demo-windows")
        m = re.search(r"^screenshots: (\S+), (\S+) \(the first box\), (\S+)$", shown, re.M)
        self.assertIsNotNone(m, shown)
        self.assertEqual(m.groups(), tuple(os.path.join(windows, n + ".png") for n in ("before", "box", "after")))
        for path in m.groups():
            self.assertTrue(os.path.getsize(path) > 0, path)
        self.assertIn("[box] 云杉管理软件V10: 更新成功！", shown)
        self.assertEqual(tree(linux), untouched)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args, rest = ap.parse_known_args()
    BUILD = os.path.abspath(args.build)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
