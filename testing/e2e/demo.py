"""The demo: the test server with the suite database at level 00000000 and a LakeSide
database at 20200405 (holding what step A makes, as an earlier tool left it), a configuration
of the demo's own, db.dat beside the tool, the suite's script directory, and the window. On a
desktop the user clicks the upgrade button; without a display the demo runs the window under
Xvfb, presses the button, answers each box, prints the boxes, saves screenshots, prints the
window list's summary lines and both databases' levels and version stamps. --windows runs the
Windows program schemalift_v10.exe under Wine, with the same values in the Wine prefix's
registry."""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite_env import SuiteEnv, SUITE_DB, qzposv9_password  # noqa: E402
from wine_env import Wine  # noqa: E402
import window_driver  # noqa: E402


def print_levels(env):
    for db, vals in env.levels():
        print(f"{db}: UPGRADE_DATE={vals['UPGRADE_DATE']}  DataBase_Version={vals['DataBase_Version']}  "
              f"DataBase_Version_Pos={vals['DataBase_Version_Pos']}  update_all_flag={vals['update_all_flag']}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--headless", action="store_true", help="run under Xvfb even where a display exists")
    ap.add_argument("--windows", action="store_true", help="the Windows program under Wine")
    ap.add_argument("--work", help="the demo's directory, made anew (default: demo/ of the build, "
                                   "demo-windows/ with --windows)")
    a = ap.parse_args()
    # Each program's demo has a directory of its own, so that neither run's screenshots and
    # reports take the place of the other's.
    work = os.path.abspath(a.work or os.path.join(a.build, "demo-windows" if a.windows else "demo"))
    shot = {name: os.path.join(work, name + ".png") for name in ("before", "box", "after")}
    env = SuiteEnv(a.build, work, lakeside_after_step_a=True)
    tool_env = env.tool_env()
    # A build made by the test command carries the address sanitizer: the window toolkit's own
    # allocations still held at exit are not worth a leak report at the end of the demo.
    tool_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    tool = os.path.join(os.path.abspath(a.build), "bin", "schemalift_v10")
    wine = None
    if a.windows:
        wine = Wine(a.build)
        wine.ensure_prefix()
        tool = wine.program()
        tool_env = wine.env({})

    def configure(display):
        """The Windows program's registry values, in the Wine prefix's registry."""
        if wine:
            wine.configure(display, SUITE_DB, f"127.0.0.1,{env.port}", env.suite_path, qzposv9_password())
            print(f"Windows program under Wine, prefix {wine.prefix}")
    try:
        print(f"test server on 127.0.0.1:{env.port}; configuration in {work}/xdg; run directory {env.run_dir}")
        print("before the upgrade:")
        print_levels(env)
        desktop = os.environ.get("DISPLAY") and not a.headless and not os.environ.get("CI")
        if desktop:
            e = dict(os.environ)
            e.update(tool_env)
            configure(os.environ["DISPLAY"])
            print("The window is open: click 数据库升级(&U) and answer the boxes; close the window when done.")
            subprocess.run(tool if wine else [tool], cwd=env.run_dir, env=e)
        else:
            display = window_driver.Display()
            try:
                configure(display.name)
                t = window_driver.Tool(display, tool, env.run_dir, tool_env)
                win = t.wait_window()
                if win is None:
                    print("the window did not appear:\n" + "\n".join(t.stderr_text))
                    return 1
                t.answer_boxes(quiet_seconds=3)  # a failed connect would show its boxes here
                display.screenshot(shot["before"])
                t.key(win, "alt+u")
                shown = []

                def first_box(title, text):
                    if not shown:
                        time.sleep(0.3)  # drawn
                        display.screenshot(shot["box"])
                        shown.append(title)

                for title, text in t.answer_boxes(quiet_seconds=8, on_box=first_box):
                    print(f"[box] {title}: {text}")
                display.screenshot(shot["after"])
                # the list's summary of each database, its unexpected failures and differences,
                # each database's backup and, after a run that did not end clean, the undo line
                if not wine and window_driver.can_read_lists():
                    for line in t.list_lines(win, ["数据库 ", "意外失败 ", "差异 ", "备份 ", "撤销本次升级："]) or []:
                        print(f"[list] {line}")
                t.key(win, "alt+e")
                if t.wait_exit(30) is None:
                    t.kill()
                print(f"screenshots: {shot['before']}, {shot['box']} (the first box), {shot['after']}")
            finally:
                if wine:
                    wine.stop()
                display.close()
        print("after the upgrade:")
        print_levels(env)
        for path in (wine or env).reports(".txt"):
            print(f"report: {path} (and {path[:-4]}.json)")
        return 0
    finally:
        if wine:
            wine.stop()
        env.stop()


if __name__ == "__main__":
    sys.exit(main())
