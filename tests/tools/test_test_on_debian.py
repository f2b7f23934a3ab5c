"""scripts/test-on-debian and scripts/remove-root: whatever happens in a fresh root, and however
its run ends, none of its mounts is ever in the machine's mount table, no process of the run
outlives it, its folder goes (at the latest with the next run), and a removal never reaches
outside its own files. The commands run in the root are stand-ins here; the real two run in CI.

Each test owns what it starts: the script runs in a process group of its own, which the test
ends on any failure, time-out or interruption, waiting for the script's own clean-up before its
own. The test process is a subreaper: a process of a run that outlived the run becomes the
test's child, and is seen there. Processes are never found by name. Each test keeps what it
makes in a folder made as a run's folder is, where the next run's search for what killed runs
left finds it should the test be killed.

Whether a sandbox can be made here is found out once, before the tests: where it cannot, the
tests that need one are skipped, each saying why."""

import ctypes
import fcntl
import os
import pathlib
import pwd
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import urllib.request

import needs
from processes import kill_at_once, processes, tree

SOURCE = pathlib.Path(os.environ["TOVIK_SOURCE_DIR"])
SCRIPT = SOURCE / "scripts" / "test-on-debian"
REMOVE_ROOT = SOURCE / "scripts" / "remove-root"
MIRROR = os.environ.get("TOVIK_DEBIAN_MIRROR", "http://deb.debian.org/debian")
# Every wait of one test together, clean-ups included, stays below CTest's time-out for these
# tests (tests/tools/CMakeLists.txt), so that the test, not CTest, ends what it started.
BUDGET = 900
# For a script to clean up after it was told to stop: its root's removal waited over a minute
# on the disk in CI, whose two roots run these tests and Wine's at once.
GRACE = 180
# A look at the machine's processes reads each one's files in /proc: with CI's two roots' Wine
# tests running, hundreds, which looking five times a second made a cost of its own.
LOOK_AGAIN = 0.5
MOUNT_TABLE_ESCAPES = (("\\040", " "), ("\\011", "\t"), ("\\012", "\n"), ("\\134", "\\"))
# What the script's runs, and these tests, mark and lock their folders with, and where.
TEMPORARY = pathlib.Path(os.environ.get("TMPDIR") or "/var/tmp")
MARKER = "locked-while-its-run-lives"
UNREACHABLE = "file:///nonexistent/debian"  # fails at once
AS_NOBODY = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--")
# In a session of its own, its parent gone, its output elsewhere: what a daemon started in the
# root is.
A_DAEMON = "setsid -f sh -c 'sleep 300 &' </dev/null >/dev/null 2>&1"
NO_SANDBOX = None  # why no sandbox can be made here, and what would let one be made


def interrupted(number, frame):
    raise KeyboardInterrupt(f"signal {number}")


def setUpModule():
    # CTest and a terminal end a test with SIGTERM or SIGHUP: both unwind, so the clean-ups run.
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    global NO_SANDBOX
    if os.geteuid() == 0:
        check = subprocess.run([str(SCRIPT), "--sandbox-check"], capture_output=True, text=True,
                               timeout=GRACE)
        if check.returncode != 0:
            NO_SANDBOX = check.stderr.strip().removeprefix("test-on-debian: ")


def needs_no_sandbox(test):
    """Marks a test that runs where no sandbox can be made too."""
    test.needs_no_sandbox = True
    return test


def make_locked_folder(parent):
    """A folder in parent made as a run of the script makes its own: marked, and locked for as
    long as the returned descriptor is open."""
    made = pathlib.Path(tempfile.mkdtemp(prefix="tovik-debian-tests.", dir=parent)).resolve()
    made.chmod(0o711)  # others pass through it, and cannot open it to hold its lock
    held = os.open(made, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(held, fcntl.LOCK_EX)
    (made / MARKER).touch()
    return made, held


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


def what_runs_below(top):
    """Each process from top down, with its state, what it waits in, and its command line."""
    seen = []
    for pid in sorted(tree(top)):
        try:
            state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
            waits = pathlib.Path(f"/proc/{pid}/wchan").read_text()
            command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
        except OSError:
            continue
        seen.append(f"{pid} {state} {waits or '-'} {command.decode(errors='replace')[:120]}")
    return "; ".join(seen)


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
    script = SCRIPT  # what start() runs

    def setUp(self):
        self.deadline = time.monotonic() + BUDGET - GRACE
        if NO_SANDBOX and not getattr(getattr(self, self._testMethodName), "needs_no_sandbox",
                                      False):
            needs.skip(self, "sandbox", NO_SANDBOX)
        if self.needs_archive and not archive_answers():
            needs.skip(self, "archive", f"Debian's archive at {MIRROR} does not answer")
        self.top, held = make_locked_folder(TEMPORARY)
        self.addCleanup(os.close, held)
        self.addCleanup(self.remove, self.top)
        self.temporary = self.top / "tmp"
        self.shims = self.top / "shims"  # stand-ins for commands, first on PATH
        self.temporary.mkdir()
        self.shims.mkdir()

    def run(self, result=None):
        # unittest skips the clean-ups when a test is interrupted: run them all the same.
        try:
            return super().run(result)
        except KeyboardInterrupt:
            self.doCleanups()
            raise

    def left(self):
        return max(1.0, self.deadline - time.monotonic())

    def remove(self, folder):
        removed = subprocess.run([str(REMOVE_ROOT), str(folder)], capture_output=True, text=True)
        self.assertEqual(removed.returncode, 0, removed.stderr)

    def shim(self, name, text):
        (self.shims / name).write_text("#!/bin/bash\n" + text)
        (self.shims / name).chmod(0o755)

    def start(self, *arguments, commands="true", preexec_fn=None, prefix=(), terminal=None,
              pass_fds=(), **settings):
        env = dict(os.environ, TMPDIR=str(self.temporary), TOVIK_DEBIAN_COMMANDS=commands,
                   PATH=f"{self.shims}:{os.environ['PATH']}")
        env.update(settings)
        streams = ((terminal,) * 3 if terminal is not None else
                   (subprocess.DEVNULL, subprocess.PIPE, subprocess.PIPE))
        process = subprocess.Popen([*prefix, str(self.script), *arguments], env=env,
                                   stdin=streams[0], stdout=streams[1], stderr=streams[2],
                                   text=True, start_new_session=True, preexec_fn=preexec_fn,
                                   pass_fds=pass_fds)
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

    def holder(self, *options):
        """A process that holds namespaces of its own (unshare's options) until the test ends."""
        holder = subprocess.Popen(["unshare", *options, "sleep", "infinity"],
                                  start_new_session=True)
        self.addCleanup(self.end, holder)
        self.wait_for(lambda: os.readlink(f"/proc/{holder.pid}/ns/uts") !=
                      os.readlink("/proc/self/ns/uts") or os.readlink(
                          f"/proc/{holder.pid}/ns/mnt") != os.readlink("/proc/self/ns/mnt"),
                      "the namespaces were never made")
        return holder

    def left_folder(self, name, marked=True):
        """A folder of root's such as a killed run leaves, unlocked."""
        folder = self.temporary / name
        folder.mkdir()
        (folder / "kept").write_text("kept\n")
        if marked:
            (folder / MARKER).touch()
        return folder

    def silent_archive(self):
        """An archive that takes connections and never answers, and its address."""
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        return silent, f"http://127.0.0.1:{silent.getsockname()[1]}/debian"

    def wait_for(self, condition, what, within=GRACE):
        deadline = time.monotonic() + min(within, self.left())
        while not condition():
            if time.monotonic() > deadline:
                self.fail(what)
            time.sleep(LOOK_AGAIN)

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
            time.sleep(LOOK_AGAIN)
        said = process.communicate(timeout=GRACE)[1] if process.poll() is not None else ""
        self.fail(f"the commands never ran in a root; the script said: {said}")


class WithoutTheArchive(Roots):
    needs_archive = False

    @needs_no_sandbox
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
        """apt and dpkg ended half-way can leave the machine's package database broken: not a
        signal, nor a write to the pipe of a starter that is gone, ends them."""
        log = self.shims / "apt-get.log"
        self.shim("dpkg-query", "exit 1\n")  # every package missing
        self.shim("apt-get", f'echo "$1 started" >> {log}; sleep 2; echo "$1 says" >&2\n'
                             f'echo "$1 finished" >> {log}\n')
        cases = {"SIGTERM": 143, "the_starter_gone": None}
        for name, status in cases.items():
            with self.subTest(name):
                log.unlink(missing_ok=True)
                process = self.start("bookworm")
                self.wait_for(lambda: log.exists(), "the packages were never installed")

                installed = ["update started", "update finished", "install started",
                             "install finished"]
                if status:
                    process.send_signal(signal.SIGTERM)
                    process.communicate(timeout=GRACE)
                    self.assertEqual(process.returncode, status)
                    self.assertEqual(log.read_text().splitlines(), installed)
                else:
                    process.stdout.close()
                    process.stderr.close()
                    process.wait(timeout=GRACE)
                    self.assertEqual(log.read_text().splitlines()[:4], installed)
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
        for name in ("run 1", "tab\t1", "new\nline", "back\\134slash", "back\\040slash"):
            with self.subTest(name):
                folder, stand_in = self.temporary / name, self.temporary / f"stand-in for {name}"

                done = in_private_mount_namespace(steps, folder, stand_in, REMOVE_ROOT)

                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertFalse(os.path.lexists(folder))
                self.assertEqual((stand_in / "null").read_text(), "node\n")

    def test_a_removal_leaves_a_folder_whose_name_begins_with_the_removed_ones(self):
        """Removing run1 neither unmounts what is mounted in run10 nor ends a process rooted
        there."""
        steps = """
            set -e
            t=$1 remove_root=$2
            mkdir -p "$t/run1" "$t/run10/dev" "$t/stand-in"
            mount --bind "$t/stand-in" "$t/run10/dev"
            python3 -c 'import os, sys, time; os.chroot(sys.argv[1]); time.sleep(600)' \\
              "$t/run10" & rooted=$!
            trap 'kill "$rooted" 2>/dev/null || true' EXIT
            until [ "$(readlink "/proc/$rooted/root")" = "$t/run10" ]; do sleep 0.1; done
            "$remove_root" "$t/run1"
            mountpoint -q "$t/run10/dev" || echo "$t/run10/dev was unmounted"
            kill -0 "$rooted" 2>/dev/null || echo "the process rooted in $t/run10 was ended"
        """
        done = in_private_mount_namespace(steps, self.temporary, REMOVE_ROOT)

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertFalse((self.temporary / "run1").exists())
        self.assertTrue((self.temporary / "run10" / "dev").is_dir())

    def test_a_process_of_another_mount_namespace_is_not_taken_for_one_inside(self):
        """There the same path text names another folder: a process chrooted into a folder at
        the path of the one removed here is not the removal's to end."""
        folder = self.temporary / "root"
        folder.mkdir()
        steps = 'mount --bind / "$1" && exec chroot "$1" sleep 600'
        other = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "bash", "-c",
                                  steps, "bash", str(folder)], start_new_session=True)
        self.addCleanup(self.end, other)
        # Its root's path, read from another namespace, depends on where this one's root is.
        self.wait_for(lambda: pathlib.Path(f"/proc/{other.pid}/cmdline").read_bytes() ==
                      b"sleep\x00600\x00", "the process never entered its root")

        removed = subprocess.run([str(REMOVE_ROOT), str(folder)], capture_output=True, text=True)

        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertFalse(folder.exists())
        self.assertIsNone(other.poll(), "the process of the other namespace was ended")


    @needs_no_sandbox
    def test_a_missing_temporary_folder_is_named(self):
        missing = self.temporary / "missing"

        status, err = self.run_script("bookworm", TMPDIR=str(missing))

        self.assertNotEqual(status, 0)
        self.assertEqual(err.splitlines(), [
            f"test-on-debian: the temporary folder {missing} (TMPDIR) is not a folder"])

    @needs_no_sandbox
    def test_a_temporary_folder_in_which_another_account_may_rename_is_refused(self):
        """Open to all and not sticky, below such a folder, another account's, or a link to one
        open to all: that account could rename a run's folder away and put a link of its own in
        its place. Nothing is swept, made or asked for there."""
        asked, mirror = self.silent_archive()
        nobody = pwd.getpwnam("nobody")
        open_to_all, linked_to = self.temporary / "open to all", self.temporary / "linked to"
        below, nobodys = open_to_all / "below", self.temporary / "nobody's"
        link = self.temporary / "link"
        for folder in (open_to_all, linked_to, below, nobodys):
            folder.mkdir()
        open_to_all.chmod(0o777)
        linked_to.chmod(0o777)
        os.chown(nobodys, nobody.pw_uid, nobody.pw_gid)
        link.symlink_to(linked_to)
        cases = {  # TMPDIR, the folder refused, its owner
            "open_to_all": (open_to_all, open_to_all, "root"),
            "below_one_open_to_all": (below, open_to_all, "root"),
            "another_accounts": (nobodys, nobodys, "nobody"),
            "a_link_to_one_open_to_all": (link, linked_to, "root"),
        }
        for name, (given, refused, owner) in cases.items():
            with self.subTest(name):
                theirs = given / "tovik-debian-bookworm.theirs"
                theirs.mkdir()
                (theirs / MARKER).touch()
                os.chown(theirs, nobody.pw_uid, nobody.pw_gid)
                os.chown(theirs / MARKER, nobody.pw_uid, nobody.pw_gid)
                killed = given / "tovik-debian-bookworm.killed"  # root's, as a killed run leaves
                killed.mkdir()
                (killed / MARKER).touch()
                there = sorted(given.rglob("*"))

                status, err = self.run_script("bookworm", TMPDIR=str(given),
                                              TOVIK_DEBIAN_MIRROR=mirror)

                self.assertNotEqual(status, 0)
                self.assertEqual(len(err.splitlines()), 1, err)
                mode = stat.filemode(refused.stat().st_mode)
                self.assertIn(f"temporary folder {given} (TMPDIR) is refused: {refused} ({mode}, "
                              f"owned by {owner})", err)
                self.assertIn("a sticky one such as /tmp", err)
                self.assertEqual(sorted(given.rglob("*")), there)
                self.assertFalse(select.select([asked], [], [], 0)[0], "the archive was asked")

    def test_another_account_chooses_nothing_that_a_run_removes(self):
        """In a temporary folder open to all and sticky, as /tmp is, an ordinary account keeps
        swapping a folder of its own for a link to a folder of root's, has a folder of notes,
        and keeps trying to rename every run's folder away: the search for what killed runs
        left takes neither of its folders, nor the folder linked to, and no run's folder is
        renamed."""
        shared = self.temporary
        shared.chmod(0o1777)
        linked = self.top / "root's folder"
        linked.mkdir()
        (linked / MARKER).touch()
        (linked / "kept").write_text("kept\n")
        swapping = f"""
import ctypes, os, sys
os.mkdir("tovik-debian-notes")
open("tovik-debian-notes/{MARKER}", "w").close()
open("tovik-debian-notes/notes", "w").write("notes\\n")
os.mkdir("tovik-debian-swapped")
open("tovik-debian-swapped/{MARKER}", "w").close()
os.symlink(sys.argv[1], "tovik-debian-link")
libc = ctypes.CDLL(None)
while True:
    libc.renameat2(-100, b"tovik-debian-swapped", -100, b"tovik-debian-link", 2)
"""
        stealing = """
import os
while True:
    for name in os.listdir("."):
        if name.startswith("tovik-debian-bookworm."):
            try:
                os.rename(name, "stolen-" + name)
            except OSError:
                pass
"""
        swapper = subprocess.Popen([*AS_NOBODY, "/usr/bin/python3", "-c", swapping,
                                    str(linked)],
                                   cwd=shared, start_new_session=True)
        self.addCleanup(self.end, swapper)
        stealer = subprocess.Popen([*AS_NOBODY, "/usr/bin/python3", "-c", stealing],
                                   cwd=shared, start_new_session=True)
        self.addCleanup(self.end, stealer)
        self.wait_for(lambda: os.path.lexists(shared / "tovik-debian-link"),
                      "the other account never made its link")

        for _ in range(10):
            status, err = self.run_script("bookworm", TOVIK_DEBIAN_MIRROR=UNREACHABLE)
            self.assertIn("does not answer", err)
            self.assertTrue((linked / "kept").exists(), err)

        self.assertEqual((shared / "tovik-debian-notes" / "notes").read_text(), "notes\n")
        self.end(swapper)
        self.end(stealer)
        self.assertEqual(sorted(path.name for path in shared.iterdir()),
                         ["tovik-debian-link", "tovik-debian-notes", "tovik-debian-swapped"])
        for name in ("tovik-debian-notes", "tovik-debian-swapped", "tovik-debian-link"):
            entry = shared / name
            if entry.is_dir() and not entry.is_symlink():
                subprocess.run([str(REMOVE_ROOT), str(entry)], check=True)
            else:
                entry.unlink()
        self.assertNothingLeft()

    def test_a_removal_refuses_a_folder_whose_name_comes_to_mean_another(self):
        """The name is swapped for a link to another folder right after the first look at it."""
        given, other = self.temporary / "root", self.top / "other"
        for folder in (given, other):
            folder.mkdir()
            (folder / "file").write_text("file\n")
        swapping_after_the_first_look = (
            f'if mkdir {self.shims}/swapped 2>/dev/null; then\n'
            f'  said=$(/usr/bin/$(basename "$0") "$@")\n'
            f'  mv {given} {given}.moved && ln -s {other} {given}\n'
            f'  printf "%s\\n" "$said"; exit\n'
            f'fi\n'
            f'exec /usr/bin/$(basename "$0") "$@"\n')
        for looking in ("stat", "realpath"):
            self.shim(looking, swapping_after_the_first_look)

        removed = subprocess.run([str(REMOVE_ROOT), str(given)], capture_output=True, text=True,
                                 env=dict(os.environ, PATH=f"{self.shims}:{os.environ['PATH']}"))

        self.assertNotEqual(removed.returncode, 0)
        self.assertIn("nothing was removed", removed.stderr)
        self.assertEqual((other / "file").read_text(), "file\n")
        self.assertEqual((self.temporary / "root.moved" / "file").read_text(), "file\n")

    def test_a_killed_runs_folder_whose_name_comes_to_mean_another_removes_only_itself(self):
        """Right after the search has locked the folder, another account (the test, here) gives
        its name to another folder of root's in a temporary folder open to all."""
        killed = self.left_folder("tovik-debian-bookworm.killed")
        other = self.temporary / "root's other folder"
        other.mkdir()
        (other / "its own").write_text("its own\n")
        self.shim("flock", f'if [ "$*" = "-n 197" ]; then\n'
                           f'  /usr/bin/flock "$@" || exit\n'
                           f'  mv "{killed}" "{killed}.moved" && mv "{other}" "{killed}"\n'
                           f'  exit\n'
                           f'fi\n'
                           f'exec /usr/bin/flock "$@"\n')

        status, err = self.run_script("bookworm", TOVIK_DEBIAN_MIRROR=UNREACHABLE)

        self.assertIn("does not answer", err)
        self.assertTrue((killed / "its own").exists(), err)
        self.assertFalse(pathlib.Path(f"{killed}.moved").exists(), err)
        subprocess.run([str(REMOVE_ROOT), str(killed)], check=True)
        self.assertNothingLeft()

    def test_only_a_locking_runs_folder_that_no_run_holds_is_removed(self):
        """A folder of an older version's run, which locks nothing and marks nothing, may be
        that of a live run."""
        older = self.left_folder("tovik-debian-bookworm.older", marked=False)
        killed = self.left_folder("tovik-debian-bookworm.killed")

        status, err = self.run_script("bookworm", TOVIK_DEBIAN_MIRROR=UNREACHABLE)

        self.assertIn(f"removing {killed}, which a run that was killed left", err)
        self.assertFalse(killed.exists())
        self.assertEqual((older / "kept").read_text(), "kept\n")

    def test_another_account_stalls_no_run(self):
        held = subprocess.Popen([*AS_NOBODY, "flock", str(self.temporary), "sleep", "600"],
                                start_new_session=True)
        self.addCleanup(self.end, held)
        time.sleep(1)

        process = self.start("bookworm", TOVIK_DEBIAN_MIRROR=UNREACHABLE)
        _, err = process.communicate(timeout=GRACE)
        self.assertIn("does not answer", err)
        self.end(held)
        self.assertNothingLeft()

    def test_a_start_through_sudo_works_in_the_temporary_folder_it_was_given(self):
        """With the real sudo, started by an ordinary account that may use it without a
        password: in a mount namespace of its own, where a drop-in says so, never in the
        machine's /etc."""
        if not shutil.which("sudo"):
            self.skipTest("sudo is not installed (scripts/install-dependencies installs it)")
        if "\nNoNewPrivs:\t1" in pathlib.Path("/proc/self/status").read_text():
            self.skipTest("no program can gain privileges here (no_new_privs, as in a sandbox)")
        killed = self.left_folder("tovik-debian-bookworm.killed")
        self.temporary.chmod(0o755)
        # A copy of the scripts, which the account can reach wherever the checkout is.
        scripts = self.top / "source" / "scripts"
        scripts.mkdir(parents=True)
        for name in ("test-on-debian", "debian-roots.sh", "remove-root", "install-dependencies"):
            shutil.copy2(SOURCE / "scripts" / name, scripts / name)
        self.top.joinpath("source").chmod(0o755)
        steps = """
            set -e
            mount -t tmpfs -o mode=0755 tovik-sudoers /etc/sudoers.d
            echo 'nobody ALL=(ALL:ALL) NOPASSWD: ALL' > /etc/sudoers.d/tovik-tests
            chmod 0440 /etc/sudoers.d/tovik-tests
            exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- env -i \
              PATH=/usr/sbin:/usr/bin:/sbin:/bin TMPDIR="$1" TOVIK_DEBIAN_MIRROR="$2" "$3" bookworm
        """
        started = in_private_mount_namespace(steps, self.temporary, UNREACHABLE,
                                             scripts / "test-on-debian")

        self.assertIn("does not answer", started.stderr)
        self.assertIn(f"removing {killed}, which a run that was killed left", started.stderr)
        self.assertFalse(killed.exists())
        self.assertNothingLeft()

    def test_a_killed_tests_folder_is_removed_by_the_next_run(self):
        test = subprocess.Popen(
            [sys.executable, "-c", "import sys, time, test_test_on_debian as t\n"
             "print(t.make_locked_folder(sys.argv[1])[0], flush=True)\ntime.sleep(600)",
             str(self.temporary)], cwd=pathlib.Path(__file__).parent, stdout=subprocess.PIPE,
            text=True, start_new_session=True)
        self.addCleanup(self.end, test)
        folder = pathlib.Path(test.stdout.readline().strip())
        (folder / "root").mkdir()
        pinning = subprocess.Popen([*AS_NOBODY, "flock", "-s", str(folder), "sleep", "600"],
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.end, pinning)
        time.sleep(1)

        test.kill()
        test.wait()
        status, err = self.run_script("bookworm", TOVIK_DEBIAN_MIRROR=UNREACHABLE)

        self.assertIn(f"removing {folder}, which a run that was killed left", err)
        self.assertFalse(folder.exists())


class WhereNoSandboxCanBeMade(Roots):
    """Found out before anything is made or downloaded: in a chroot whose folder is no mount
    point, and without CAP_SYS_ADMIN."""

    needs_archive = False
    REFUSAL = "test-on-debian: no sandbox can be made here ("

    def refuses(self, done, asked):
        self.assertNotEqual(done.returncode, 0)
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith(self.REFUSAL), done.stderr)
        self.assertIn("a chroot whose folder was bound onto itself", lines[0])
        self.assertFalse(select.select([asked], [], [], 0)[0], "the archive was asked")

    def test_in_a_chroot_whose_folder_is_no_mount_point(self):
        asked, mirror = self.silent_archive()
        chroot = self.top / "chroot"
        steps = """
            set -e
            c=$1 source=$2 mirror=$3
            for d in /usr /etc /proc /sys /dev "$source"; do mkdir -p "$c$d"; mount --rbind "$d" "$c$d"; done
            for d in bin sbin lib lib64; do ln -s "usr/$d" "$c/$d"; done
            mkdir -p "$c/run" "$c/scratch"
            for arguments in --sandbox-check bookworm; do
              chroot "$c" env TMPDIR=/scratch TOVIK_DEBIAN_MIRROR="$mirror" \
                "$source/scripts/test-on-debian" \
                $arguments 2>&1 >/dev/null | sed "s/^/$arguments: /" >&2 || true
            done
            find "$c/scratch" -mindepth 1
        """
        done = in_private_mount_namespace(steps, chroot, SOURCE, mirror)

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "", "the script made something")
        for arguments in ("--sandbox-check", "bookworm"):
            said = [line.removeprefix(f"{arguments}: ") for line in done.stderr.splitlines()
                    if line.startswith(f"{arguments}: ")]
            self.refuses(subprocess.CompletedProcess([], 1, "", "\n".join(said)), asked)
            self.assertIn("Failed to make / slave", said[0])

    @needs_no_sandbox
    def test_in_a_chroot_without_proc(self):
        made = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                              capture_output=True, text=True)
        if made.returncode:
            needs.skip(self, "namespaces", "the chroot of this test needs a mount namespace of "
                       f"its own, and none can be made here ({made.stderr.strip()})")
        asked, mirror = self.silent_archive()
        chroot = self.top / "chroot"
        steps = """
            set -e
            c=$1 source=$2 mirror=$3
            mkdir "$c" && mount --bind "$c" "$c"
            for d in /usr /etc /sys /dev "$source"; do mkdir -p "$c$d"; mount --rbind "$d" "$c$d"; done
            for d in bin sbin lib lib64; do ln -s "usr/$d" "$c/$d"; done
            mkdir -p "$c/proc" "$c/run" "$c/scratch"
            chroot "$c" env TMPDIR=/scratch TOVIK_DEBIAN_MIRROR="$mirror" \
              "$source/scripts/test-on-debian" \
              bookworm >/dev/null || true
            find "$c/scratch" -mindepth 1
        """
        done = in_private_mount_namespace(steps, chroot, SOURCE, mirror)

        self.assertEqual(done.stdout, "", "the script made something")
        self.assertEqual(done.stderr.splitlines(), [
            "test-on-debian: no sandbox can be made here (no /proc is mounted): mount it first "
            "(mount -t proc proc /proc)"])
        self.assertFalse(select.select([asked], [], [], 0)[0], "the archive was asked")

    @needs_no_sandbox
    def test_without_cap_sys_admin(self):
        asked, mirror = self.silent_archive()
        for arguments in ("--sandbox-check", "bookworm"):
            with self.subTest(arguments):
                done = subprocess.run(
                    ["setpriv", "--bounding-set", "-sys_admin", "--", str(SCRIPT), arguments],
                    env=dict(os.environ, TMPDIR=str(self.temporary), TOVIK_DEBIAN_MIRROR=mirror),
                    capture_output=True, text=True, timeout=GRACE)

                self.refuses(done, asked)
                self.assertNothingLeft()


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
                try:
                    _, err = process.communicate(timeout=GRACE)
                except subprocess.TimeoutExpired as late:
                    self.fail(f"the run went on {GRACE} s after {name}; it said: {late.stderr}; "
                              f"its processes: {what_runs_below(process.pid)}")

                self.assertNotEqual(process.returncode, 0)
                self.assertNotIn("/proc/", err)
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
        holder = self.holder("--mount", "--propagation", "shared")
        table = f"/proc/{holder.pid}/mountinfo"
        # -r and -w keep the holder's root and folder: --mount= alone would move the script
        # to the namespace's root, outside a chroot that the test runs in.
        process = self.start("bookworm", commands="sleep 600",
                             prefix=("nsenter", "-t", str(holder.pid), "-m", "-r", "-w", "--"))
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

    def test_a_run_started_while_another_runs_leaves_the_others_folder(self):
        """The second run's search for what killed runs left passes over the first's folder,
        which the first's lock holds: the first keeps its root, and both pass."""
        first = self.start("trixie", commands="touch /root/taken && "
                           "until test -e /root/go; do sleep 0.2; done && test -e /root/taken")
        run = self.wait_until_running(first)

        status, err = self.run_script("trixie", commands="test ! -e /root/taken")

        self.assertEqual(status, 0, err)
        self.assertNotIn("which a run that was killed left", err)
        self.assertEqual(self.run_folders(), [run], err)
        (run / "root" / "root" / "go").touch()
        _, first_err = first.communicate(timeout=self.left())
        self.assertEqual(first.returncode, 0, first_err)
        self.assertIn("Debian 13 (trixie): passed", first_err)
        self.assertNothingLeft()

    def test_the_run_ends_with_its_commands_and_leaves_no_process_that_left_them(self):
        """Not one in a session of its own, whose parent is gone. The run is waited for only a
        while after its commands end: what outlives them may hold its output."""
        process = self.start("bookworm", commands=f"{A_DAEMON}; touch /root/ended")
        self.wait_for(lambda: process.poll() is not None or
                      any(self.temporary.glob("tovik-debian-*/root/root/ended")),
                      "the commands never ran in a root", within=BUDGET)

        try:
            _, err = process.communicate(timeout=GRACE)
        except subprocess.TimeoutExpired as late:
            self.fail(f"the run went on after its commands had ended; it said: {late.stderr}; "
                      f"its processes: {what_runs_below(process.pid)}")

        self.assertEqual(process.returncode, 0, err)
        self.assertNothingLeft()

    def test_the_commands_die_with_the_script_killed_alone_and_the_next_run_removes_its_folder(
            self):
        """Its process alone, not its group. Its output is not waited for: what outlives the
        script may hold it."""
        process = self.start("bookworm", commands=f"{A_DAEMON}; sleep 300")
        run = self.wait_until_running(process)

        process.kill()
        process.wait(timeout=GRACE)

        self.wait_for(lambda: not rooted_at(run / "root"), "the commands outlived the script")
        status, err = self.run_script("trixie")
        self.assertEqual(status, 0, err)
        self.assertIn(f"removing {run}, which a run that was killed left", err)
        self.assertNothingLeft()

    def test_the_root_cannot_type_into_the_starters_terminal(self):
        """TIOCSTI, with CAP_SYS_ADMIN, pushes input into any terminal that a process holds."""
        pushing = ("perl -e 'for my $t (*STDIN, *STDOUT, *STDERR) "
                   "{ ioctl($t, 0x5412, $_) for split //, qq(touch /pushed\\n) } "
                   "if (open(my $t, q(<), q(/dev/tty))) "
                   "{ ioctl($t, 0x5412, $_) for split //, qq(touch /pushed\\n) }'")
        terminal, starters_side = os.openpty()
        self.addCleanup(os.close, terminal)
        self.addCleanup(os.close, starters_side)
        said = []
        reader = threading.Thread(target=read_all, args=(terminal, said), daemon=True)
        reader.start()

        process = self.start("bookworm", commands=pushing, terminal=starters_side,
                             preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        process.wait(timeout=self.left())

        os.set_blocking(starters_side, False)
        try:
            pushed = os.read(starters_side, 1000)
        except BlockingIOError:
            pushed = b""
        self.assertEqual(pushed, b"", b"".join(said))
        self.assertEqual(process.returncode, 0, b"".join(said))
        self.assertNothingLeft()

    def test_the_root_has_its_own_host_name_and_ipc_and_not_the_machines_power(self):
        """Run in stand-ins for the machine's host name and IPC namespaces."""
        holder = self.holder("--uts", "--ipc")
        in_holder = ("nsenter", "-t", str(holder.pid), "-u", "-i", "--")
        name = subprocess.run([*in_holder, "hostname"], capture_output=True, text=True,
                              check=True).stdout
        commands = ("perl -e 'my $n = q(tovik-renamed); syscall(170, $n, length $n) == 0 or die $!' "
                    "&& ipcmk -M 4096 >/dev/null && "
                    "! (echo tovik-renamed > /proc/sys/kernel/hostname) 2>/dev/null && "
                    "grep CapBnd /proc/self/status >&2")

        status, err = self.run_script("trixie", commands=commands, prefix=in_holder)

        self.assertEqual(status, 0, err)
        self.assertEqual(subprocess.run([*in_holder, "hostname"], capture_output=True,
                                        text=True, check=True).stdout, name)
        segments = subprocess.run([*in_holder, "cat", "/proc/sysvipc/shm"], capture_output=True,
                                  text=True, check=True).stdout.splitlines()[1:]
        self.assertEqual(segments, [])
        bounding = int(next(line for line in err.splitlines()
                            if line.startswith("CapBnd:")).split()[1], 16)
        machine_wide = {"net_admin": 12, "net_raw": 13, "sys_module": 16, "sys_rawio": 17,
                        "sys_boot": 22, "sys_time": 25, "syslog": 34}
        self.assertEqual([cap for cap, bit in machine_wide.items() if bounding >> bit & 1], [])
        self.end(holder)
        self.assertNothingLeft()

    def test_the_root_holds_no_descriptor_that_leads_out_of_it(self):
        """Not the run's lock of its folder, nor a folder that the starter left open."""
        outside = self.temporary / "outside-the-root"  # beside the run's folder
        outside.write_text("outside\n")
        left_open = os.open(self.temporary, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, left_open)
        commands = ('for d in /proc/$$/fd/*; do for p in "$d" "$d/.."; do '
                    f'! test -e "$p/{outside.name}" || {{ echo "$p leads out" >&2; exit 1; }}; '
                    'done; done')

        status, err = self.run_script("bookworm", commands=commands, pass_fds=(left_open,))

        self.assertEqual(status, 0, err)
        outside.unlink()
        self.assertNothingLeft()

    def test_the_root_gets_no_capability_that_its_starter_could_hand_down(self):
        """A starter with inheritable capabilities, as in some containers: root keeps them
        across exec, whatever the bounding set. In a root of this script's, whose bounding set
        is the sandbox's, there is none that the sandbox drops to hand down."""
        bounding = int(re.search(r"^CapBnd:\s*(\w+)$", pathlib.Path("/proc/self/status")
                                 .read_text(), re.MULTILINE).group(1), 16)
        machine_wide = {cap: bit for cap, bit in {"net_admin": 12, "sys_module": 16,
                                                  "sys_rawio": 17}.items() if bounding >> bit & 1}
        if not machine_wide:
            self.skipTest("this bounding set holds none of the capabilities that the sandbox "
                          "drops, as in a root of test-on-debian: none can be handed down")
        inheritable = ("setpriv", "--inh-caps", ",".join(f"+{cap}" for cap in machine_wide), "--")

        status, err = self.run_script("bookworm", prefix=inheritable,
                                      commands="grep -E '^Cap(Prm|Eff|Amb):' /proc/self/status >&2")

        self.assertEqual(status, 0, err)
        for line in err.splitlines():
            if line.startswith("Cap"):
                held = int(line.split()[1], 16)
                self.assertEqual([cap for cap, bit in machine_wide.items() if held >> bit & 1],
                                 [], line)
        self.assertIn("CapEff:", err)
        self.assertNothingLeft()

    def test_a_corrupt_cached_tarball_is_removed_and_said_so_after_a_wait_that_is_said(self):
        cache = self.top / "cache"
        tarball = cache / "tovik-sources" / "debian-bookworm.tar"
        tarball.parent.mkdir(parents=True)
        tarball.write_bytes(b"not a tarball\n" * 100)
        (cache / "tovik-sources" / "debian-bookworm.tar.new").touch()  # a killed run's

        with open(f"{tarball}.lock", "a") as lock:  # as another run that makes the tarball
            fcntl.flock(lock, fcntl.LOCK_EX)
            process = self.start("bookworm", XDG_CACHE_HOME=str(cache))
            self.wait_for(lambda: any(self.temporary.glob("tovik-debian-*/Release")),
                          "the archive never answered")
            time.sleep(7)
        _, err = process.communicate(timeout=self.left())
        status = process.returncode

        self.assertIn(f"test-on-debian: waiting for {tarball}.lock", err)
        self.assertNotEqual(status, 0)
        self.assertIn(f"test-on-debian: the base system of bookworm in {tarball} could not be "
                      "extracted, so it was removed", err)
        self.assertEqual(sorted(path.name for path in tarball.parent.iterdir()),
                         ["debian-bookworm.tar.lock"])
        self.assertNothingLeft()

    def test_a_full_temporary_folder_keeps_the_cached_tarball(self):
        """The extraction fails for want of space, not for a broken tarball."""
        cache = self.top / "cache"
        tarball = cache / "tovik-sources" / "debian-bookworm.tar"
        tarball.parent.mkdir(parents=True)
        system = self.top / "system"  # a base system's package database, and a large file
        (system / "var" / "lib" / "dpkg").mkdir(parents=True)
        (system / "var" / "lib" / "dpkg" / "status").write_text("Package: base-files\n")
        (system / "large").write_bytes(bytes(4 << 20))
        subprocess.run(["tar", "-C", str(system), "-cf", str(tarball), "."], check=True)
        full = ("unshare", "--mount", "--propagation", "private", "bash", "-c",
                'mount -t tmpfs -o size=1m tovik-full "$TMPDIR" && exec "$@"', "full")

        status, err = self.run_script("bookworm", prefix=full, XDG_CACHE_HOME=str(cache))

        self.assertNotEqual(status, 0)
        self.assertIn(f"{tarball} is kept", err)
        self.assertTrue(tarball.is_file(), err)
        self.assertNothingLeft()

    def test_an_immutable_file_in_the_root_is_removed_with_it(self):
        deep = "d" * 100  # 45 of them make a path longer than any that a file can be opened by
        commands = ("touch /root/immutable /root/append-only && chattr +i /root/immutable && "
                    "chattr +a /root/append-only && cd /root && "
                    f"for i in $(seq 45); do mkdir {deep} && cd {deep}; done && "
                    "touch immutable && chattr +i immutable")

        status, err = self.run_script("bookworm", commands=commands)

        self.assertEqual(status, 0, err)
        self.assertIn("Debian 12 (bookworm): passed", err)
        self.assertNothingLeft()


def read_all(descriptor, said):
    """What a terminal shows, until it is closed."""
    while True:
        try:
            chunk = os.read(descriptor, 1000)
        except OSError:
            return
        if not chunk:
            return
        said.append(chunk)


if __name__ == "__main__":
    unittest.main()
