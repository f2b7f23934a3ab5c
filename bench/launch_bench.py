"""Times tovik-sources.exe under Wine against the floor program, in alternating pairs.

Usage: launch_bench.py BUILD_FOLDER [PAIRS]. Prints a table: the executable's size with and
without the icon, then, for a first start (the launcher copies itself) and a start through the
installed copy, the median wall time of each program and the median of the per-pair ratios.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import time

build = pathlib.Path(sys.argv[1]).resolve()
PAIRS = int(sys.argv[2]) if len(sys.argv) > 2 else 31
WARM_UP = 3
os.environ.update(TOVIK_LAUNCHER=str(build / "launcher" / "tovik-sources.exe"),
                  TOVIK_LAUNCHER_WITHOUT_ICON=str(build / "launcher" /
                                                  "tovik-sources-without-icon.exe"),
                  TOVIK_EDGE_STAND_IN=str(build / "tests" / "e2e" / "edge-stand-in.exe"),
                  TOVIK_E2E_WORK=str(build / "bench-accounts"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from wine_harness import LAUNCHER, VAULT_ADDRESS, WITHOUT_ICON, Account, edge_path  # noqa: E402

FLOOR = build / "bench" / "launch-floor.exe"


def main():
    account = Account("bench")
    account.install_edge()
    saved = account.save_launcher()
    floor = account.save_launcher(r"C:\bench\launch-floor.exe", source=FLOOR)
    display, xvfb = account.start_display()
    env = account.wine_environment(display)
    edge = edge_path(account.edge_roots[0])
    env.update(TOVIK_FLOOR_EDGE=edge, TOVIK_FLOOR_ARGUMENTS=(
        f'--app={VAULT_ADDRESS} --user-data-dir="{account.profile_folder}"'))
    subprocess.run(["wineserver", "-p"], env=env, check=True)  # one server for every run
    try:
        subprocess.run(["wine", saved], env=env, check=True)  # installs, so both cases exist
        wait_for_edge(account, 1)
        rows = [("first start, copying itself", saved), ("start through the installed copy",
                                                         account.installed_copy)]
        results = [(title, *pairs(account, env, program, floor)) for title, program in rows]
    finally:
        subprocess.run(["wineserver", "-k"], env=env)
        xvfb.kill()
    print_table(results)


def wait_for_edge(account, count):
    deadline = time.monotonic() + 30
    while len(account.edge_command_lines()) < count:
        if time.monotonic() > deadline:
            raise RuntimeError("Edge was not started")
        time.sleep(0.01)
    time.sleep(0.05)  # let the stand-in exit before the next run


def timed(account, env, program):
    started = len(account.edge_command_lines())
    begin = time.perf_counter()
    subprocess.run(["wine", program], env=env, check=True)
    elapsed = time.perf_counter() - begin
    wait_for_edge(account, started + 1)
    return elapsed


def pairs(account, env, program, floor):
    for _ in range(WARM_UP):
        timed(account, env, program)
        timed(account, env, floor)
    launcher_times, floor_times, ratios = [], [], []
    for index in range(PAIRS):
        # Alternate which goes first, so neither always runs on a warmer system.
        if index % 2 == 0:
            mine, base = timed(account, env, program), timed(account, env, floor)
        else:
            base, mine = timed(account, env, floor), timed(account, env, program)
        launcher_times.append(mine)
        floor_times.append(base)
        ratios.append(mine / base)
    return (statistics.median(launcher_times), statistics.median(floor_times),
            statistics.median(ratios))


def print_table(results):
    with_icon, without_icon = LAUNCHER.stat().st_size, WITHOUT_ICON.stat().st_size
    print(f"\n| measure | value |\n|---|---|")
    print(f"| size with icon | {with_icon} bytes ({with_icon / 1024:.1f} KiB) |")
    print(f"| size without icon | {without_icon} bytes ({without_icon / 1024:.1f} KiB; "
          f"target 20 KiB) |")
    for title, mine, base, ratio in results:
        print(f"| {title}: launcher / floor, median of {PAIRS} pairs | "
              f"{mine * 1000:.0f} ms / {base * 1000:.0f} ms, ratio {ratio:.3f} (target 1.25) |")


if __name__ == "__main__":
    main()
