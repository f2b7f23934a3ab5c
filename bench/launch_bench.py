"""Times tovik-sources.exe under Wine against two floor programs, in interleaved rounds.

Each round times two kinds of start: a true first start (every install location removed
beforehand, so the launcher and the work floor make their folders, copy themselves and write
their shortcuts anew) and a start through the installed copy. In each kind the launcher, the
work floor (the whole launch with every path typed in) and the start-only floor (Edge started,
nothing else) run one after another, in an order that changes from round to round, all under
one Wine server. The ratio to the work floor is what the launcher's own decisions cost.
"""

import argparse
import contextlib
import itertools
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
WARM_UP_ROUNDS = 3
TARGET = 1.05  # the median ratio to the work floor
KINDS = ("first start", "start through the installed copy")
PROGRAMS = ("launcher", "work floor", "start floor")
ORDERS = list(itertools.permutations(PROGRAMS))


def arguments():
    parser = argparse.ArgumentParser(prog="bench/run", description=__doc__.split("\n\n")[0])
    parser.add_argument("rounds", nargs="?", type=int, default=31,
                        help="timed rounds after %d warm-up rounds (default: 31)" % WARM_UP_ROUNDS)
    parsed = parser.parse_args()
    if parsed.rounds < 1:
        parser.error("rounds must be at least 1")
    return parsed


def build():
    jobs = str(len(os.sched_getaffinity(0)))
    for command in (["cmake", "--preset", "windows"],
                    ["cmake", "--build", "--preset", "windows", "-j", jobs]):
        subprocess.run(command, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    return ROOT / "build" / "windows"


class Bench:
    def __init__(self, folder):
        sys.path.insert(0, str(ROOT / "tests" / "e2e"))
        import build_folder
        build_folder.use(folder, "bench-accounts")
        import wine_harness
        self.harness = wine_harness
        self.account = account = wine_harness.Account("bench")
        account.install_edge()
        self.places = {
            "launcher": (account.save_launcher(), account.installed_copy,
                         [account.install_folder, account.shortcut]),
            "work floor": (
                account.save_launcher(account.downloads + r"\work-floor.exe",
                                      source=folder / "bench" / "work-floor.exe"),
                account.local_app_data + r"\work-floor\work-floor.exe",
                [account.local_app_data + r"\work-floor", account.programs + r"\work floor.lnk"]),
            "start floor": (
                account.save_launcher(r"C:\bench\start-floor.exe",
                                      source=folder / "bench" / "start-floor.exe"), None, []),
        }
        self.ends = contextlib.ExitStack()
        self.display = self.ends.enter_context(account.display())
        self.env = account.wine_environment(self.display)

    def remove_installations(self):
        for _, _, installed in self.places.values():
            for windows_path in installed:
                path = self.account.unix(windows_path)
                if path.is_dir():
                    shutil.rmtree(path)
                elif path.exists():
                    path.unlink()

    def timed(self, program, kind):
        saved, installed, _ = self.places[program]
        # Any argument tells the work floor to copy itself; the others ignore it.
        command = ["wine", saved, "first"] if kind == KINDS[0] else ["wine", installed or saved]
        started = len(self.account.edge_command_lines())
        begin = time.perf_counter()
        subprocess.run(self.harness.as_account(command), env=self.env, check=True)
        elapsed = time.perf_counter() - begin
        deadline = time.monotonic() + 30
        while len(self.account.edge_command_lines()) <= started:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{program} did not start Edge")
            time.sleep(0.01)
        time.sleep(0.05)  # let the Edge stand-in exit before the next start
        return elapsed

    def round(self, index):
        """{kind: {program: seconds}}; the programs' order turns with the round."""
        times = {}
        for kind in KINDS:
            if kind == KINDS[0]:
                self.remove_installations()
            times[kind] = {program: self.timed(program, kind) for program in ORDERS[index % len(ORDERS)]}
        return times

    def run(self, rounds):
        self.harness.hand_over(self.account.root)
        # One server throughout.
        subprocess.run(self.harness.as_account(["wineserver", "-p"]), env=self.env, check=True)
        try:
            for index in range(WARM_UP_ROUNDS):
                self.round(index)
            return [self.round(index) for index in range(rounds)]
        finally:
            subprocess.run(self.harness.as_account(["wineserver", "-k"]), env=self.env)
            self.ends.close()
            self.harness.work_folder.remove(self.harness.work())  # its accounts, template too


def report(results, folder):
    with_icon = (folder / "launcher" / "tovik-sources.exe").stat().st_size
    without_icon = (folder / "launcher" / "tovik-sources-without-icon.exe").stat().st_size
    cores = len(os.sched_getaffinity(0))
    print(f"\n{len(results)} rounds, {cores} cores, {time.strftime('%Y-%m-%d')}")
    print("\n| measure | value |\n|---|---|")
    print(f"| size with icon | {with_icon:,} bytes ({with_icon / 1024:.1f} KiB) |")
    print(f"| size without icon | {without_icon:,} bytes ({without_icon / 1024:.1f} KiB; "
          f"target 20 KiB) |")
    for kind in KINDS:
        medians = {p: statistics.median(r[kind][p] for r in results) * 1000 for p in PROGRAMS}
        print(f"| {kind}: median launcher / work floor / start floor | "
              + " / ".join(f"{medians[p]:.0f} ms" for p in PROGRAMS) + " |")
        for floor, target in (("work floor", f"; target {TARGET}"), ("start floor", "")):
            ratios = [r[kind]["launcher"] / r[kind][floor] for r in results]
            print(f"| {kind}: launcher / {floor}, median (min-max) | "
                  f"{statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f}{target}) |")


def main():
    rounds = arguments().rounds
    folder = build()
    report(Bench(folder).run(rounds), folder)


if __name__ == "__main__":
    main()
