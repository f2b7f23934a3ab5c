"""scripts/build-release, and a release built again from its folder by sign-release: builds of
one commit give the same bytes and the same record, made and written as the owner of the folder
they go in; a release is reproduced from its folder byte for byte, and refused, naming the
package, once the archive has moved on; a working tree with changes is refused and nothing is
built; and a build killed at any moment leaves no mount and no process, only its folder, which
the next run removes. (Which part of a program differs from the release's is named by the
signing tests, test_signing_release.py.)

The builds are of a clone of the checkout as it stands, its changes committed there, so that
what is tested is the scripts of the working tree. They share the machine's cache of base
tarballs with the other runs, but for the one killed while it makes its own."""

import hashlib
import os
import pathlib
import pwd
import re
import shutil
import subprocess
import time
import urllib.request

import test_test_on_debian as roots
from processes import kill_at_once, processes
from takes_long import takes_long
from test_test_on_debian import (AS_NOBODY, MIRROR, SOURCE, UNREACHABLE, Roots, mounts_below,
                                 needs_no_sandbox, rooted_at)

setUpModule = roots.setUpModule
PROGRAM = "tovik-sources.exe"
RECORD = f"{PROGRAM}.buildinfo"
IDENTITY = {"GIT_AUTHOR_NAME": "tests", "GIT_AUTHOR_EMAIL": "tests@tovik.invalid",
            "GIT_COMMITTER_NAME": "tests", "GIT_COMMITTER_EMAIL": "tests@tovik.invalid"}


def git(folder, *arguments):
    return subprocess.run(["git", "-C", str(folder), *arguments], capture_output=True, text=True,
                          check=True, env=dict(os.environ, **IDENTITY)).stdout.strip()


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def fields(record):
    return dict(line.split(": ", 1) for line in record.read_text().splitlines()
                if re.match(r"^[A-Z][\w-]*: ", line))


def packages(record):
    return [line.split() for line in record.read_text().splitlines() if line.startswith(" ")]


class Builds(Roots):

    def setUp(self):
        super().setUp()
        self.checkout = self.top / "checkout"
        subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", str(SOURCE),
                        str(self.checkout)], check=True)
        for path in filter(None, git(SOURCE, "ls-files", "-z").split("\0")):
            here, there = SOURCE / path, self.checkout / path
            if here.is_file():
                shutil.copy2(here, there)
            elif there.exists():
                there.unlink()
        if git(self.checkout, "status", "--porcelain"):
            git(self.checkout, "add", "-A")
            git(self.checkout, "commit", "--quiet", "-m", "the working tree")
        self.script = self.checkout / "scripts" / "build-release"

    def build(self, output, **settings):
        return self.start(str(output), **settings)

    def finished(self, *started):
        """Waits for each run, and gives its status and what it said."""
        return [(p.wait(timeout=self.left()), p.stderr.read()) for p in started]

    def sign(self, build, releases):
        """A release of the build, signed with a throwaway key under a throwaway root."""
        keys = self.top / "keys"
        keys.mkdir()
        leaf = "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        for command in (
                ["req", "-x509", "-newkey", "rsa:3072", "-nodes", "-keyout", "root.key", "-out",
                 "root.pem", "-days", "2", "-subj", "/CN=throwaway root", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"],
                ["req", "-newkey", "rsa:3072", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
                 "-subj", "/CN=throwaway signer"],
                ["x509", "-req", "-in", "leaf.csr", "-CA", "root.pem", "-CAkey", "root.key",
                 "-CAcreateserial", "-days", "1", "-out", "leaf.pem", "-extfile", "usage.cnf"]):
            (keys / "usage.cnf").write_text(leaf + "extendedKeyUsage=codeSigning\n")
            subprocess.run(["openssl", *command], cwd=keys, check=True, capture_output=True)
        signed = subprocess.run(
            [str(self.checkout / "scripts" / "sign-release"), str(build), str(releases)],
            capture_output=True, text=True, timeout=self.left(),
            env=dict(os.environ, TOVIK_SIGNING_KEY=str(keys / "leaf.key"),
                     TOVIK_SIGNING_CERT=str(keys / "leaf.pem"),
                     TOVIK_SIGNING_CA=str(keys / "root.pem")))
        self.assertEqual(signed.returncode, 0, signed.stderr)
        return pathlib.Path(signed.stdout.splitlines()[-1].removeprefix("released: "))

    def reproduce(self, folder):
        return subprocess.Popen(
            [str(self.checkout / "scripts" / "sign-release"), "--reproduce", str(folder)],
            env=dict(os.environ, TMPDIR=str(self.temporary)), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)


class ARelease(Builds):
    """Root, or sudo, building an ordinary account's checkout into folders of that account's,
    three times at once, to compare; and once signed, reproduced from its folder: one set of
    builds for all of it, since each costs a root. What is made in the account's folders is
    the account's, and a link it put there leads no write of root's out of them."""

    @takes_long
    def test_is_built_alike_as_its_folders_owner_and_reproduced_unless_a_package_moved_on(self):
        nobody = pwd.getpwnam("nobody")
        self.top.chmod(0o755)
        theirs = self.top / "theirs"
        theirs.mkdir()
        os.chown(theirs, nobody.pw_uid, nobody.pw_gid)
        roots_file = self.top / "roots-file"
        roots_file.write_text("root's\n")
        roots_file.chmod(0o600)
        for name in (PROGRAM, RECORD, f".{PROGRAM}.new", f".{RECORD}.new"):
            subprocess.run([*AS_NOBODY, "ln", "-s", str(roots_file), str(theirs / name)],
                           check=True)
        commit = git(self.checkout, "rev-parse", "HEAD")
        epoch = git(self.checkout, "log", "-1", "--format=%ct")
        subprocess.run(["chown", "-R", "nobody:", str(self.checkout)], check=True)
        outputs = {"their_folder": theirs,
                   "a_folder_made_in_theirs": theirs / "made" / "release",
                   "build_release_in_their_checkout": self.checkout / "build" / "release"}

        results = dict(zip(outputs, self.finished(
            *(self.start(*([] if name.startswith("build_") else [str(output)]))
              for name, output in outputs.items()))))

        for name, output in outputs.items():
            with self.subTest(name):
                self.assertEqual(results[name][0], 0, results[name][1])
                made = [output.parent] if output.parent != self.top else []
                for path in (*made, output, output / PROGRAM, output / RECORD):
                    self.assertFalse(path.is_symlink(), path)
                    self.assertEqual(path.stat().st_uid, nobody.pw_uid, path)
                self.assertEqual(sha256(output / PROGRAM), sha256(theirs / PROGRAM))
                self.assertEqual((output / RECORD).read_text(), (theirs / RECORD).read_text())
        self.assertEqual(roots_file.read_text(), "root's\n")
        self.assertEqual(roots_file.stat().st_uid, 0)
        record = fields(theirs / RECORD)
        with urllib.request.urlopen(f"{MIRROR}/dists/trixie/Release", timeout=30) as release:
            archive_date = re.search(r"^Date: (.*)$", release.read().decode(), re.M).group(1)
        self.assertEqual(record["Commit"], commit)
        self.assertEqual(record["Source-Date-Epoch"], epoch)
        self.assertEqual(record["Debian-Release"], "trixie")
        self.assertEqual(record["Archive-Date"], archive_date)
        self.assertEqual(record["Sha256"], sha256(theirs / PROGRAM))
        installed = {name for name, _, _ in packages(theirs / RECORD)}
        self.assertLessEqual({"cmake", "g++-mingw-w64-x86-64-posix", "dpkg"}, installed)

        release = self.sign(theirs / PROGRAM, self.top / "releases")
        self.assertEqual((release / RECORD).read_bytes(), (theirs / RECORD).read_bytes())
        # As once Debian's archive has moved on: a package of another version in the record.
        moved_on = self.top / "moved-on" / release.name
        shutil.copytree(release, moved_on)
        version = next(v for name, v, _ in packages(release / RECORD) if name == "cmake")
        (moved_on / RECORD).write_text((release / RECORD).read_text().replace(
            f" cmake {version} ", " cmake 0.1-1 "))
        # A record that states other bytes than the program's, which is its commit's build.
        misstated = self.top / "misstated" / release.name
        shutil.copytree(release, misstated)
        (misstated / RECORD).write_text(re.sub(r"(?m)^Sha256: .*$", f"Sha256: {'0' * 64}",
                                               (release / RECORD).read_text()))
        cases = {"as_released": (release, None),
                 "a_package_moved_on": (moved_on, f"cmake 0.1-1 in the record, {version} here"),
                 "a_record_of_other_bytes": (misstated, "is not the record of the build")}

        started = {name: self.reproduce(folder) for name, (folder, _) in cases.items()}
        said = {name: process.communicate(timeout=self.left()) for name, process in started.items()}

        for name, (folder, refusal) in cases.items():
            with self.subTest(name):
                out, err = said[name]
                if refusal is None:
                    self.assertEqual(started[name].returncode, 0, err)
                    self.assertEqual(out.splitlines()[-1],
                                     f"reproduced byte for byte: {folder / PROGRAM}")
                else:
                    self.assertNotEqual(started[name].returncode, 0)
                    self.assertTrue(err.splitlines()[-1].startswith("sign-release: "), err)
                    self.assertIn(refusal, err.splitlines()[-1])
                    self.assertNotIn(refusal, "".join(err.splitlines()[:-1]))
                    if name == "a_package_moved_on":
                        self.assertNotIn("built:", err, "a root of other packages was built in")
                self.assertEqual([p.name for p in folder.parent.iterdir()], [release.name])
        self.assertNothingLeft()


class Refusals(Builds):
    needs_archive = False

    def test_a_working_tree_with_changes_is_refused_naming_them_and_nothing_is_built(self):
        readme = self.checkout / "README.md"
        cases = {
            "changed": (lambda: readme.write_text(readme.read_text() + "changed\n"),
                        " M README.md"),
            "added": (lambda: git(self.checkout, "add", "README.md"), "M  README.md"),
            "new_file": (lambda: (self.checkout / "new.txt").write_text("new\n"), "?? new.txt"),
        }
        output = self.top / "output"
        for name, (change, named) in cases.items():
            with self.subTest(name):
                change()

                status, err = self.finished(self.build(output))[0]

                self.assertNotEqual(status, 0)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("uncommitted changes", err)
                self.assertIn(named, err)
                self.assertFalse(output.exists())
                self.assertNothingLeft()

    def test_a_record_without_a_known_release_or_commit_is_refused_in_one_line(self):
        commit = git(self.checkout, "rev-parse", "HEAD")
        cases = {"no_release": (f"Commit: {commit}\n", "is not a build record"),
                 "another_release": (f"Commit: {commit}\nDebian-Release: sid\n",
                                     "is not a build record"),
                 "no_commit": ("Debian-Release: trixie\n", "is not a build record"),
                 "a_commit_not_here": (f"Commit: {'0' * 40}\nDebian-Release: trixie\n",
                                       f"the recorded commit {'0' * 40} is not in")}
        output = self.top / "output"
        for name, (text, refusal) in cases.items():
            with self.subTest(name):
                record = self.top / f"{name}.buildinfo"
                record.write_text(text)

                status, err = self.finished(self.start("--like", str(record), str(output)))[0]

                self.assertNotEqual(status, 0)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("build-release: "), err)
                self.assertIn(refusal, err)
                self.assertFalse(output.exists())
                self.assertNothingLeft()

    @needs_no_sandbox
    def test_without_cap_sys_admin_it_says_why_in_one_line_and_builds_nothing(self):
        output = self.top / "output"
        for arguments in ("--sandbox-check", str(output)):
            with self.subTest(arguments):
                done = subprocess.run(
                    ["setpriv", "--bounding-set", "-sys_admin", "--", str(self.script), arguments],
                    env=dict(os.environ, TMPDIR=str(self.temporary)), capture_output=True,
                    text=True, timeout=60)

                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith(
                    "build-release: no sandbox can be made here ("), done.stderr)
                self.assertFalse(output.exists())
                self.assertNothingLeft()


class Killed(Builds):

    @takes_long
    def test_a_killed_build_leaves_no_mount_nor_process_and_the_next_run_removes_its_folder(self):
        """SIGKILL to every process of the run at once, as CTest ends a test, at each of its
        long steps: the base system made (in a cache of the test's own), the root extracted,
        the build in it."""
        def making(run):
            return any(run.glob("mmdebstrap.*"))

        def extracting(run):
            return (run / "root").is_dir()

        def building(run):
            return (run / "root/root/tovik-sources").is_dir() and rooted_at(run / "root")

        cases = {"making_the_base_system": (making, {"XDG_CACHE_HOME": str(self.top / "cache")}),
                 "extracting_the_root": (extracting, {}), "building": (building, {})}
        for name, (moment, settings) in cases.items():
            with self.subTest(name):
                process = self.build(self.top / name, **settings)
                # Another run may be making the base system: the wait may be long.
                while not any(moment(run) for run in self.temporary.glob("tovik-debian-build-*")):
                    self.assertIsNone(process.poll(), f"the run ended before {name}")
                    self.assertGreater(self.left(), 1.0, f"the run never came to {name}")
                    time.sleep(0.1)

                kill_at_once(process.pid)
                process.communicate(timeout=60)

                self.wait_for(lambda: not [pid for pid, ppid in processes()
                                           if ppid == os.getpid()],
                              "processes of the killed run still live")
                self.assertEqual(mounts_below(self.temporary), [])
                left = list(self.temporary.glob("tovik-debian-build-*"))
                self.assertEqual(len(left), 1)
                next_run = self.build(self.top / "next", TOVIK_DEBIAN_MIRROR=UNREACHABLE)
                status, err = self.finished(next_run)[0]
                self.assertIn(f"removing {left[0]}, which a run that was killed left", err)
                self.assertIn("does not answer", err)
                self.assertNothingLeft()
