"""What scripts/run shows a newcomer: the launcher's three starts in throwaway accounts, which
leave nothing behind, not even in the system's temporary folder, however the run ends."""

import ctypes
import itertools
import operator
import os
import pathlib
import random
import signal
import subprocess
import sys
import threading
import unittest
from unittest import mock

import needs
from processes import processes
import wine_harness
from takes_long import takes_long
from wine_harness import Account

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ["TOVIK_BUILD_DIR"])
LEFT = "left in /tmp:"

# In a mount namespace of its own, /tmp is a new, empty file system (but for the X11 socket
# folder that a machine has), so that what the run leaves there is seen, and only that. The
# checkout and its build stay where they are, should they be under /tmp. A network namespace of
# its own keeps its X displays apart from the other tests': their abstract sockets are per
# network namespace, and its display numbers are chosen by lock files in its own /tmp.
IN_A_TMP_OF_ITS_OWN = f"""
mount --bind /tmp /mnt && mount -t tmpfs -o mode=1777 tovik-tmp /tmp &&
mkdir -m 1777 /tmp/.X11-unix || exit 1
kept=
for folder in "$TOVIK_KEEP_SOURCE" "$TOVIK_KEEP_BUILD"; do
  case $folder in /tmp/*)
    mkdir -p "$folder" && mount --bind "/mnt/${{folder#/tmp/}}" "$folder" || exit 1
    top=${{folder#/tmp/}}; kept="$kept ! -name ${{top%%/*}}";;
  esac
done
trap '' TERM  # the run is told to stop, and this shell looks at what it left
"$@"
status=$?
echo "{LEFT}"
find /tmp -mindepth 1 -maxdepth 1 ! -name .X11-unix $kept
find /tmp/.X11-unix -mindepth 1
exit $status
"""


def mount_namespace_refusal():
    """Why no mount namespace of its own can be made here, or None."""
    made = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          capture_output=True, text=True)
    if made.returncode == 0:
        return None
    return (f"a /tmp of its own needs a mount namespace of its own, and none can be made here "
            f"({made.stderr.strip()}): run it on a machine, or in a chroot whose folder was "
            f"bound onto itself first")


@needs.require("root", os.geteuid() == 0, "a /tmp of its own needs root")
class TryingItOut(unittest.TestCase):

    def setUp(self):
        refusal = mount_namespace_refusal()
        if refusal:
            needs.skip(self, "namespaces", refusal)

    def start(self):
        env = {name: value for name, value in os.environ.items() if name != "TMPDIR"}
        env.update(TOVIK_KEEP_SOURCE=str(SOURCE), TOVIK_KEEP_BUILD=str(BUILD))
        run = subprocess.Popen(["unshare", "--mount", "--net", "--propagation", "private",
                                "sh", "-c", IN_A_TMP_OF_ITS_OWN, "sh", sys.executable,
                                str(SOURCE / "scripts" / "try_under_wine.py"), str(BUILD)],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
        self.addCleanup(self.end, run)
        return run

    @staticmethod
    def end(run):
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
        run.communicate()

    @takes_long
    def test_the_three_starts_are_shown_and_leave_nothing_in_the_temporary_folder(self):
        """Also when the run is told to stop after its first start. The cases share the build
        folder's accounts, so they run one after the other."""
        with self.subTest("to_the_end"):
            run = self.start()
            out, err = run.communicate(timeout=300)
            said, left = out.split(f"{LEFT}\n")

            self.assertEqual(run.returncode, 0, err)
            starts = [line for line in said.splitlines() if line.startswith("== ")]
            self.assertEqual(len(starts), 3, said)
            self.assertEqual(said.count("exit status: 0"), 3, said)
            self.assertIn("message box", said)
            self.assertEqual(left.splitlines(), [])
            self.assertFalse((BUILD / "try-under-wine").exists())

        with self.subTest("told_to_stop_after_its_first_start"):
            run = self.start()
            self.assertTrue(run.stdout.readline().strip() == "" and
                            run.stdout.readline().startswith("== "), "no start was shown")
            trying = [pid for pid, parent in processes() if parent == run.pid]

            os.kill(trying[0], signal.SIGTERM)
            out, err = run.communicate(timeout=120)

            self.assertEqual(run.returncode, 128 + signal.SIGTERM, err)
            self.assertEqual(out.split(f"{LEFT}\n")[1].splitlines(), [])
            self.assertFalse((BUILD / "try-under-wine").exists())


class Stopped(Exception):
    pass


class DisplayServers(unittest.TestCase):
    """A stop raises Stopped, as one ends scripts/run by unwinding it."""

    def setUp(self):
        def stopped(number, frame):
            raise Stopped

        self.addCleanup(signal.signal, signal.SIGTERM, signal.signal(signal.SIGTERM, stopped))
        self.addCleanup(end_children)

    def test_a_run_stopped_as_its_display_starts_or_ends_leaves_no_server_running(self):
        """A stop at any moment, as scripts/run gets one; a server left running would keep its
        socket in the system's temporary folder."""
        stop = (threading.main_thread().ident, signal.SIGTERM)
        for _ in range(40):
            timer = threading.Timer(random.uniform(0, 0.1), signal.pthread_kill, stop)
            try:
                timer.start()
                while True:
                    with Account.display():
                        pass
            except Stopped:
                pass
            timer.join()
            self.assertEqual(children(), [])

    def test_a_stop_that_comes_as_the_stops_are_being_held_back_is_taken_in_the_block(self):
        """Just before they are held back, as the display starts and as it ends: Python runs
        the handler of a stop that came then in the call that holds them back, once they are."""
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, ())
        for moment in ("start", "end"):
            with self.subTest(moment=moment):
                with mock.patch.object(wine_harness, "STOPS", StopAsHeldBack(moment)):
                    with self.assertRaises(Stopped):
                        with Account.display():
                            pass
                self.assertEqual(children(), [])
                self.assertEqual(signal.pthread_sigmask(signal.SIG_BLOCK, ()), mask,
                                 "a later stop would be held back for good")


class StopAsHeldBack:
    """The stops, which send SIGTERM to this thread as they are read to be held back at the
    moment given: from C, so that no check of Python's for signals comes between."""

    def __init__(self, moment):
        self.reads_to_stop = {"start": 1, "end": 2}[moment]
        self.process = os.getpid()

    def __iter__(self):
        stops = iter((signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
        if os.getpid() != self.process:  # the server's child, releasing them
            return stops
        self.reads_to_stop -= 1
        if self.reads_to_stop:
            return stops
        sent = map(getattr(ctypes.CDLL(None), "raise"), [signal.SIGTERM])
        return itertools.chain(stops, map(operator.add, sent, [signal.SIGTERM]))


def children():
    """This process's children that have not ended."""
    return [pid for pid, parent in processes() if parent == os.getpid()]


def end_children():
    """Ends a server left running as it lets itself be ended, so that it removes its socket."""
    for pid in children():
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)


if __name__ == "__main__":
    unittest.main()
