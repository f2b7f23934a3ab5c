"""scripts/test-on-debian and scripts/remove-root: whatever happens in a fresh root, and however
its run ends, none of its mounts is ever in the machine's mount table, no process of the run
outlives it, its folder goes (at the latest with the next run), and a removal never reaches
outside its own files. The commands run in the root are stand-ins here; the real two run in CI.

Each test owns what it starts: the script runs in a process group of its own, which the test
ends on any failure, time-out or interruption, waiting for the script's own clean-up before its
own. The test process is a subreaper: a process of a run that outlived the run becomes the
test's child, and is seen there. Processes are never found by name."""

import ctypes
import os
import pathlib
import select
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

import needs
from processes import kill_at_once, processes

SOURCE = pathlib.Path(os.environ["TOVIK_SOURCE_DIR"])
SCRIPT = SOURCE / "scripts" / "test-on-debian"
REMOVE_ROOT = SOURCE / "scripts" / "remove-root"
MIRROR = os.environ.get("TOVIK_DEBIAN_MIRROR", "http://deb.debian.org/debian")
# Every wait of one test together, clean-ups included, stays below CTest's time-out for these
# tests (tests/tools/CMakeLists.txt), so that the test, not CTest, ends what it started.
BUDGET = 900
GRACE = 60  # for a script to clean up after it was told to stop
MOUNT_TABLE_ESCAPES = (("\\040", " "), ("\\011", "\t"), ("\\012", "\n"), ("\\134", "\\"))


def interrupted(number, frame):
    raise KeyboardInterrupt(f"signal {number}")


def setUpModule():
    # CTest and a terminal end a test with SIGTERM or SIGHUP: both unwind, so the clean-ups run.
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def archive_answers():
    try:
        with urllib.request.urlopen(f"{MIRROR}/dists/bookworm/Release", timeout=30):
            return True
    except OSError:
        return False


def ignoring_sigint():
    """As a job started in the background of a shell starts."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def mounts_below(folder, table="/proc/self/mountinfo"):
    """The mount points at or below folder in a mount table, as paths."""
    points = []
    with open(table, encoding="utf-8", errors="surrogateescape") as lines:
        for line in lines:
            point = line.split()[4]
            for escaped, byte in MOUNT_TABLE_ESCAPES:
                point = point.replace(escaped, byte)
            if point == str(folder) or point.startswith(f"{folder}/"):
                points.append(point)
    return points


def rooted_at(folder):
    """The processes whose root is folder, in whatever mount namespace: the same directory is
    the same inode wherever it is mounted."""
    wanted = os.stat(folder)
    inside = []
    for pid, _ in processes():
        try:
            root = os.stat(f"/proc/{pid}/root")
        except OSError:
            continue
        if (root.st_dev, root.st_ino) == (wanted.st_dev, wanted.st_ino):
            inside.append(pid)
    return inside


def in_private_mount_namespace(steps, *arguments):
    """Runs bash steps, with arguments as $1..., in a mount namespace of its own whose mounts
    reach no other."""
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", steps,
                           "bash", *map(str, arguments)],
                          capture_output=True, text=True, timeout=60)


@needs.require("root", os.geteuid() == 0, "making a Debian root needs root")
class Roots(unittest.TestCase):
    """Each test has a temporary folder of its own, which holds every root it makes."""

    needs_archive = True

    def setUp(self):
        self.deadline = time.monotonic() + BUDGET - GRACE
        if self.needs_archive and not archive_answers():
            needs.skip(self, "archive", f"Debian's archive at {MIRROR} does not answer")
        self.temporary = self.folder("tovik-tod-test-")
        self.shims = self.folder("tovik-tod-shims-")  # stand-ins for commands, first on PATH

    def run(self, result=None):
        # unittest skips the clean-ups when a test is interrupted: run them all the same.
        try:
            return super().run(result)
        except KeyboardInterrupt:
            self.doCleanups()
            raise

    def left(self):
        return max(1.0, self.deadline - time.monotonic())

    def folder(self, prefix):
        made = pathlib.Path(tempfile.mkdtemp(prefix=prefix)).resolve()
        self.addCleanup(self.remove, made)
        return made

    def remove(self, folder):
        removed = subprocess.run([str(REMOVE_ROOT), str(folder)], capture_output=True, text=True)
        self.assertEqual(removed.returncode, 0, removed.stderr)

    def shim(self, name, text):
        (self.shims / name).write_text("#!/bin/bash\n" + text)
        (self.shims / name).chmod(0o755)

    def start(self, *arguments, commands="true", preexec_fn=None, prefix=(), **settings):
        env = dict(os.environ, TMPDIR=str(self.temporary), TOVIK_DEBIAN_COMMANDS=commands,
                   PATH=f"{self.shims}:{os.environ['PATH']}", **settings)
        process = subprocess.Popen([*prefix, str(SCRIPT), *arguments], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True,
                                   preexec_fn=preexec_fn)
        self.addCleanup(self.end, process)
        return process

    @staticmethod
    def end(process):
        """Ends the script's group, if it still runs, and waits for its own clean-up."""
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=GRACE)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        for stream in (process.stdout, process.stderr):
            if stream:
                stream.close()

    def run_script(self, *arguments, **options):
        process = self.start(*arguments, **options)
        _, err = process.communicate(timeout=self.left())
        return process.returncode, err

    def wait_for(self, condition, what):
        deadline = time.monotonic() + min(GRACE, self.left())
        while not condition():
            if time.monotonic() > deadline:
                self.fail(what)
            time.sleep(0.2)

    def run_folders(self):
        return sorted(self.temporary.glob("tovik-debian-*"))

    def assertNothingLeft(self):
        self.wait_for(lambda: not [pid for pid, ppid in processes() if ppid == os.getpid()],
                      "processes of a run outlived it")
        self.assertEqual(mounts_below(self.temporary), [])
        self.assertEqual(list(self.temporary.iterdir()), [])

    def wait_until_running(self, process):
        """Until the script's commands run in its root."""
        deadline = time.monotonic() + self.left()
        while process.poll() is None and time.monotonic() < deadline:
            for run in self.run_folders():
                if (run / "root").is_dir() and rooted_at(run / "root"):
                    return run
            time.sleep(0.2)
        said = process.communicate(timeout=GRACE)[1] if process.poll() is not None else ""
        self.fail(f"the commands never ran in a root; the script said: {said}")


class WithoutTheArchive(Roots):
    needs_archive = False

    def test_an_unknown_release_makes_nothing(self):
        status, err = self.run_script("sid")

        self.assertNotEqual(status, 0)
        self.assertEqual(err.splitlines(), [
            "test-on-debian: give one release: bookworm (Debian 12) or trixie (Debian 13)"])
        self.assertNothingLeft()

    def test_no_answer_from_debians_archive_makes_nothing(self):
        status, err = self.run_script("trixie", TOVIK_DEBIAN_MIRROR="http://127.0.0.1:9/debian")

        self.assertNotEqual(status, 0)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("does not answer", err)
        self.assertNothingLeft()

    def test_an_interrupted_question_to_the_archive_leaves_nothing(self):
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen()  # takes connections and never answers
        process = self.start("trixie",
                             TOVIK_DEBIAN_MIRROR=f"http://127.0.0.1:{silent.getsockname()[1]}")
        self.wait_for(lambda: select.select([silent], [], [], 0)[0], "the archive was never asked")

        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=GRACE)

        self.assertEqual(process.returncode, 143)
        self.assertNothingLeft()

    def test_an_interrupted_installation_of_packages_is_let_finish(self):
        """apt and dpkg ended half-way can leave the machine's package database broken."""
        log = self.shims / "apt-get.log"
        self.shim("dpkg-query", "exit 1\n")  # every package missing
        self.shim("apt-get", f'echo "$1 started" >> {log}; sleep 2; echo "$1 finished" >> {log}\n')
        process = self.start("bookworm")
        self.wait_for(lambda: log.exists(), "the packages were never installed")

        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=GRACE)

        self.assertEqual(process.returncode, 143)
        self.assertEqual(log.read_text().splitlines(), [
            "update started", "update finished", "install started", "install finished"])
        self.assertNothingLeft()

    def test_a_removal_that_would_reach_a_mount_removes_nothing(self):
        """A stand-in for /dev, holding a file, is bound into a root. While unmounting fails
        the root stays, whole; once it is unmounted, the root goes and the stand-in keeps its
        file."""
        t = self.temporary
        self.shim("umount", "exit 32\n")
        steps = """
            set -e
            t=$1 remove_root=$2 shims=$3
            mkdir -p "$t/root/dev" "$t/stand-in"
            echo node > "$t/stand-in/null"
            mount --bind "$t/stand-in" "$t/root/dev"
            status=0; PATH="$shims:$PATH" "$remove_root" "$t/root" 2> "$t/refused.err" || status=$?
            echo "$status" > "$t/refused.status"
            test -f "$t/root/dev/null" && echo yes > "$t/still-there"
            status=0; "$remove_root" "$t/root" 2> "$t/removed.err" || status=$?
            echo "$status" > "$t/removed.status"
        """
        done = in_private_mount_namespace(steps, t, REMOVE_ROOT, self.shims)

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((t / "refused.status").read_text(), "1\n")
        self.assertIn(f"still mounted below {t}/root, so nothing was removed: {t}/root/dev",
                      (t / "refused.err").read_text())
        self.assertEqual((t / "still-there").read_text(), "yes\n")
        self.assertEqual((t / "removed.status").read_text(), "0\n", (t / "removed.err").read_text())
        self.assertFalse((t / "root").exists())
        self.assertEqual((t / "stand-in" / "null").read_text(), "node\n")
        self.assertEqual(mounts_below(t), [])

    def test_a_folder_named_with_what_the_mount_table_escapes_is_removed_and_nothing_beyond(self):
        """The mount table writes a space, a tab, a newline and a backslash as \\040, \\011,
        \\012 and \\134, and a digit may follow."""
        steps = """
            set -e
            mkdir -p "$1/dev" "$2"
            echo node > "$2/null"
            mount --bind "$2" "$1/dev"
            "$3" "$1"
        """
        for name in ("run 1", "tab\t1", "new\nline", "back\\134slash"):
            with self.subTest(name):
                folder, stand_in = self.temporary / name, self.temporary / f"stand-in for {name}"

                done = in_private_mount_namespace(steps, folder, stand_in, REMOVE_ROOT)

                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertFalse(os.path.lexists(folder))
                self.assertEqual((stand_in / "null").read_text(), "node\n")

    def test_a_process_of_another_mount_namespace_is_not_taken_for_one_inside(self):
        """There the same path text names another folder: a process chrooted into a folder at
        the path of the one removed here is not the removal's to end."""
        folder = self.temporary / "root"
        folder.mkdir()
        steps = 'mount --bind / "$1" && exec chroot "$1" sleep 600'
        other = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "bash", "-c",
                                  steps, "bash", str(folder)], start_new_session=True)
        self.addCleanup(self.end, other)
        self.wait_for(lambda: os.readlink(f"/proc/{other.pid}/root") == str(folder),
                      "the process never entered its root")

        removed = subprocess.run([str(REMOVE_ROOT), str(folder)], capture_output=True, text=True)

        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertFalse(folder.exists())
        self.assertIsNone(other.poll(), "the process of the other namespace was ended")


class InAFreshRoot(Roots):

    def test_the_commands_run_in_the_release_on_a_clone(self):
        status, err = self.run_script(
            "bookworm", commands='grep -q "^12\\." /etc/debian_version && test -x scripts/run')

        self.assertEqual(status, 0, err)
        self.assertIn("Debian 12 (bookworm): passed", err)
        self.assertNothingLeft()

    def test_a_failure_in_the_root_leaves_no_mount_not_even_its_own(self):
        status, err = self.run_script("trixie", commands="mount -t tmpfs none /mnt && exit 3")

        self.assertEqual(status, 3, err)
        self.assertIn("Debian 13 (trixie): failed with status 3", err)
        self.assertNothingLeft()

    def test_the_root_changes_nothing_of_the_machine(self):
        """Not the machine's /dev/shm, nor the device file system under it, and not the
        checkout that the root's clone was made from."""
        probe = f"probe-of-{self.temporary.name}"
        objects = pathlib.Path(subprocess.run(
            ["git", "-C", str(SOURCE), "rev-parse", "--path-format=absolute", "--git-path",
             "objects"], capture_output=True, text=True, check=True).stdout.strip())
        before = {path: path.stat().st_mode for path in objects.rglob("*") if path.is_file()}
        commands = (f"touch /dev/shm/{probe} && "
                    "find .git/objects -type f -exec chmod 0600 {} + && "
                    "test -n \"$(find .git/objects -type f -perm 0600)\"")

        status, err = self.run_script("bookworm", commands=commands)

        self.assertEqual(status, 0, err)
        self.assertFalse(pathlib.Path("/dev/shm", probe).exists())
        under = in_private_mount_namespace(
            'bound=$(mktemp -d) && mount --bind /dev "$bound" && test ! -e "$bound/shm/$1"; '
            'status=$?; umount "$bound"; rmdir "$bound"; exit $status', probe)
        self.assertEqual(under.returncode, 0, "the file is on the machine's device file system")
        self.assertEqual({path: path.stat().st_mode for path in before}, before)
        self.assertNothingLeft()

    def test_an_interrupted_run_leaves_nothing(self):
        cases = {
            "SIGINT": (signal.SIGINT, None),
            "SIGINT_ignored_on_entry": (signal.SIGINT, ignoring_sigint),
            "SIGTERM": (signal.SIGTERM, None),
            "SIGHUP_ignoring_SIGINT": (signal.SIGHUP, ignoring_sigint),
        }
        for name, (sent, preexec_fn) in cases.items():
            with self.subTest(name):
                process = self.start("bookworm", commands="sleep 600", preexec_fn=preexec_fn)
                self.wait_until_running(process)

                process.send_signal(sent)
                process.communicate(timeout=GRACE)

                self.assertNotEqual(process.returncode, 0)
                self.assertNothingLeft()

    def test_a_signal_as_a_step_ends_still_removes_everything(self):
        """The step that runs the commands ends just as the script is told to stop, so that
        there is no process left to end when it cleans up."""
        self.shim("setsid", 'case "$*" in *last-step*) kill -TERM "$PPID"; exit 0;; esac\n'
                            'exec /usr/bin/setsid "$@"\n')

        status, err = self.run_script("trixie", commands="true # last-step")

        self.assertEqual(status, 143, err)
        self.assertNothingLeft()

    def test_a_killed_run_leaves_no_mount_nor_process_and_the_next_run_removes_its_folder(self):
        """As CTest ends a test that runs too long: SIGKILL to every process of the run. It
        runs in a mount namespace whose / is shared, as systemd makes the machine's, and
        which outlives the run."""
        holder = subprocess.Popen(["unshare", "--mount", "--propagation", "shared", "sleep",
                                   "infinity"], start_new_session=True)
        self.addCleanup(self.end, holder)
        table = f"/proc/{holder.pid}/mountinfo"
        self.wait_for(lambda: os.readlink(f"/proc/{holder.pid}/ns/mnt") !=
                      os.readlink("/proc/self/ns/mnt"), "the namespace was never made")
        process = self.start("bookworm", commands="sleep 600",
                             prefix=("nsenter", f"--mount=/proc/{holder.pid}/ns/mnt", "--"))
        run = self.wait_until_running(process)
        self.assertEqual(mounts_below(self.temporary, table), [])

        kill_at_once(process.pid)
        process.communicate(timeout=GRACE)

        self.wait_for(lambda: not [pid for pid, ppid in processes()
                                   if ppid == os.getpid() and pid != holder.pid],
                      "processes of the killed run still live")
        self.assertEqual(mounts_below(self.temporary, table), [])
        self.end(holder)
        self.assertEqual(self.run_folders(), [run])
        status, err = self.run_script("trixie")
        self.assertEqual(status, 0, err)
        self.assertIn(f"removing {run}, which a run that was killed left", err)
        self.assertNothingLeft()

    def test_a_run_whose_starter_is_gone_still_removes_its_root(self):
        """As when the test process is killed: nobody reads the script's output any more."""
        process = self.start("bookworm", commands="sleep 5; echo still talking")
        self.wait_until_running(process)

        process.stdout.close()
        process.stderr.close()
        process.wait(timeout=self.left())

        self.assertNothingLeft()

    def test_two_runs_at_once_each_have_a_root_of_their_own(self):
        commands = "test ! -e /root/taken && touch /root/taken && sleep 5"
        processes = [self.start("trixie", commands=commands) for _ in range(2)]

        results = [(p.wait(timeout=self.left()), p.stderr.read()) for p in processes]

        self.assertEqual([status for status, _ in results], [0, 0], results)
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
