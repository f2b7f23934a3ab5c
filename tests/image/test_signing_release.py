"""A release, in each of the release step's three modes: a build signed, verified and landed
beside the earlier release; a file signed elsewhere, verified and given its checksum; and a
release reproduced from its signature and a fresh build; the build record carried into a
release, and the part of a program named where it differs from a release's. Then the page's
recipe, run as it stands, and paths of every form."""

import hashlib
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import unittest

import pefile
from takes_long import takes_long
from signing_fixtures import (LAUNCHER, LAUNCHER_WITHOUT_ICON, RELEASE_FILES, RELEASE_NAME,
                              SHA256, SOURCE, SigningTestCase, contents, digest_algorithm,
                              error_lines, version_of)

sys.path.insert(0, str(SOURCE / "scripts"))
from release_signing import authenticode  # noqa: E402


class SignedRelease(SigningTestCase):

    def test_signs_verifies_releases_beside_the_earlier_release_and_unsigns_to_the_same_bytes(self):
        result = self.sign()

        self.assertReleased(result)
        warnings = [l for l in result.stderr.splitlines() if "warning:" in l]
        self.assertEqual(len(warnings), 1, result.stderr)
        self.assertIn("stops validating when the certificate expires", warnings[0])
        self.assertEqual(digest_algorithm(self.signed), SHA256)
        unsigned = self.work / "unsigned.exe"
        subprocess.run(["osslsigncode", "remove-signature", "-in", str(self.signed),
                        "-out", str(unsigned)], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(unsigned.read_bytes(), LAUNCHER.read_bytes())


class WithItsBuildRecord(SigningTestCase):
    """scripts/build-release writes NAME.exe.buildinfo beside the build: the release carries
    it, unless it names other bytes than the build's."""

    def test_the_record_beside_the_build_is_carried_and_one_of_other_bytes_is_refused(self):
        unsigned = self.work / "build" / "tovik-sources.exe"
        unsigned.parent.mkdir()
        shutil.copyfile(LAUNCHER, unsigned)
        record = unsigned.parent / "tovik-sources.exe.buildinfo"
        digest = hashlib.sha256(LAUNCHER.read_bytes()).hexdigest()
        cases = {"of_other_bytes": "0" * 64, "its_own": digest}
        for name, stated in cases.items():
            with self.subTest(name):
                record.write_text(f"Program: tovik-sources.exe\nSha256: {stated}\nCommit: 1\n")

                result = self.sign(unsigned)

                if stated == digest:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(sorted(p.name for p in self.release.iterdir()),
                                     sorted([*RELEASE_FILES, record.name]))
                    self.assertEqual((self.release / record.name).read_bytes(),
                                     record.read_bytes())
                    self.assertWholeRelease()
                else:
                    self.assertRefused(result, f"{record} is not the record of the build "
                                               "beside it")


class FileSignedElsewhere(SigningTestCase):
    """--verify-only: a file signed elsewhere is checked as a signed build is, and gets its
    checksum beside it."""

    def test_a_good_file_is_verified_and_gets_its_checksum_only(self):
        self.assertReleased(self.sign())
        elsewhere = self.work / "elsewhere" / "tovik-sources.exe"
        elsewhere.parent.mkdir()
        shutil.copyfile(self.signed, elsewhere)
        before = elsewhere.read_bytes()

        result = self.verify_only(elsewhere)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(elsewhere.read_bytes(), before)
        self.assertChecksumHolds(elsewhere)
        self.assertEqual(sorted(p.name for p in elsewhere.parent.iterdir()),
                         ["tovik-sources.exe", "tovik-sources.exe.sha256"])

    def test_files_that_windows_would_refuse_get_no_checksum(self):
        c = self.certificates
        short, other = c.key("short", "rsa:1024"), c.key("other")
        files = {}
        for name, options in (("sha1", ["-h", "sha1", "-certs", str(self.issued("old-way", other)),
                                        "-key", str(other)]),
                              ("short_key", ["-h", "sha256", "-certs",
                                             str(self.issued("short", short)), "-key", str(short)]),
                              ("self_signed", ["-h", "sha256", "-certs",
                                               str(c.certificate("alone", other)), "-key",
                                               str(other)])):
            files[name] = self.work / name / "tovik-sources.exe"
            files[name].parent.mkdir()
            subprocess.run(["osslsigncode", "sign", *options, "-in", str(LAUNCHER), "-out",
                            str(files[name])], check=True, capture_output=True)
        unsigned = self.work / "unsigned" / "tovik-sources.exe"
        unsigned.parent.mkdir()
        shutil.copyfile(LAUNCHER, unsigned)
        cases = {
            "sha1": (files["sha1"], "is signed with sha1"),
            "short_key": (files["short_key"], "the signer's certificate's RSA key has 1024 bits"),
            "untrusted_root": (files["self_signed"],
                               f'{files["self_signed"]} did not verify: the chain ends in the root'),
            "unsigned": (unsigned, f"{unsigned} carries no Authenticode signature"),
        }
        for name, (signed, line) in cases.items():
            with self.subTest(name):
                result = self.verify_only(signed)
                self.assertNotEqual(result.returncode, 0)
                errors = error_lines(result.stderr)
                self.assertEqual(len(errors), 1, result.stderr)
                self.assertIn(line, errors[0])
                self.assertTrue(errors[0].startswith("sign-release: "), errors[0])
                self.assertEqual([p.name for p in signed.parent.iterdir()], ["tovik-sources.exe"])


class Reproduced(SigningTestCase):
    """--reproduce: the published signature on a fresh build makes the release again."""

    def fresh_build(self):
        """The executable built anew from a copy of the source, as a user checking a download
        would build it."""
        copy = self.work / "fresh" / "source-tree"
        shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns("build", ".git",
                                                                    "__pycache__"))
        for command in (["cmake", "--preset", "windows", "-DBUILD_TESTING=OFF"],
                        ["cmake", "--build", "--preset", "windows", "--target", "tovik-sources",
                         "-j", str(len(os.sched_getaffinity(0)))]):
            subprocess.run(command, cwd=copy, check=True, stdout=subprocess.DEVNULL)
        return copy / "build" / "windows" / "launcher" / "tovik-sources.exe"

    @takes_long
    def test_a_release_is_reproduced_from_its_signature_and_a_fresh_build(self):
        authority = self.timestamp_authority()
        self.assertReleased(self.sign(TOVIK_SIGNING_TIMESTAMP_URL=authority.url,
                                      TOVIK_SIGNING_TIMESTAMP_CA=authority.certificate))
        published = self.release / "tovik-sources.exe.signature.pem"
        checker = {k: v for k, v in os.environ.items() if not k.startswith("TOVIK_SIGNING")}
        checker.update(TOVIK_SIGNING_CA=str(self.root),
                       TOVIK_SIGNING_TIMESTAMP_CA=str(authority.certificate))
        mine = self.work / "mine"

        result = self.run_script(["--reproduce", published, self.fresh_build(), mine], checker)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], f"released: {mine / RELEASE_NAME}")
        self.assertEqual(contents(mine / RELEASE_NAME), contents(self.release))
        self.assertVerified(mine / RELEASE_NAME / "tovik-sources.exe", "-TSA-CAfile",
                            str(authority.certificate))

        other = self.work / "other"
        without_icon = self.work / "without-icon" / "tovik-sources.exe"
        without_icon.parent.mkdir()
        shutil.copyfile(LAUNCHER_WITHOUT_ICON, without_icon)
        result = self.run_script(["--reproduce", published, without_icon, other], checker)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(list(other.iterdir()), [])


class WhereABuildDiffers(unittest.TestCase):
    """What --reproduce RELEASE-FOLDER names when a build with the release's signature is not
    the release's program: the first part of the image that differs, in the order of the
    file, as the release step's own function finds it."""

    def test_the_first_part_that_differs_is_named(self):
        program = LAUNCHER.read_bytes()
        image = pefile.PE(data=program)
        sections = {s.Name.rstrip(b"\0").decode(): s.PointerToRawData for s in image.sections}
        cases = {"the_same": (None, None), "in_the_headers": (0x40, "the headers"),
                 "in_the_code": (sections[".text"] + 16, "the section .text"),
                 "in_the_resources": (sections[".rsrc"] + 16, "the section .rsrc"),
                 "after_the_sections": (len(program), "the signature")}
        work = pathlib.Path(os.environ["TOVIK_IMAGE_WORK"]) / "signing" / self.id()
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        for name, (offset, part) in cases.items():
            with self.subTest(name):
                other = bytearray(program)
                if offset == len(program):
                    other += b"\0" * 8
                elif offset is not None:
                    other[offset] ^= 0xFF
                (work / name).write_bytes(other)

                self.assertEqual(authenticode.first_difference(str(work / name), str(LAUNCHER)),
                                 part)


class EveryPath(SigningTestCase):

    def test_every_path_the_file_system_allows_releases_and_verifies(self):
        odd = self.work / '-odd "quoted" \'$HOME\' back\\slash'
        odd.mkdir()
        files = {}
        for name, source in (("-cert.pem", self.cert), ("-key.pem", self.key),
                             ("-root.pem", self.root), ("-unsigned.exe", LAUNCHER)):
            files[name] = odd / name
            shutil.copyfile(source, files[name])
        releases = odd / "-out $x"

        result = self.run_script([files["-unsigned.exe"], releases], self.environment(
            cert=files["-cert.pem"], key=files["-key.pem"], trusted=files["-root.pem"]))

        self.assertEqual(result.returncode, 0, result.stderr)
        signed = releases / f"-unsigned-{version_of(LAUNCHER)}" / "-unsigned.exe"
        self.assertEqual(result.stdout.splitlines()[-1], f"released: {signed.parent}")
        self.assertVerified(signed)
        self.assertChecksumHolds(signed)
        result = self.verify_only(signed, trusted=files["-root.pem"])
        self.assertEqual(result.returncode, 0, result.stderr)


class Recipe(unittest.TestCase):
    """The page on releasing shows a release made end to end with throwaway keys: run as it
    stands there, it releases."""

    def recipe(self):
        page = (SOURCE / "docs" / "releasing.md").read_text()
        section = page[page.index("## Try it with throwaway keys"):]
        return section[section.index("```sh\n") + 6:section.index("\n```\n")]

    def test_the_throwaway_recipe_releases(self):
        if LAUNCHER != SOURCE / "build" / "windows" / "launcher" / "tovik-sources.exe":
            self.skipTest("the recipe signs the build in build/windows")
        work = pathlib.Path(os.environ["TOVIK_IMAGE_WORK"]) / "signing" / self.id()
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TOVIK_SIGNING", "SOFTHSM"))
               and not k.lower().endswith("_proxy")}
        process = subprocess.Popen(["bash", "-euo", "pipefail", "-c", self.recipe()], cwd=SOURCE,
                                   env=dict(env, TMPDIR=str(work)), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        try:
            out, err = process.communicate(timeout=150)
        finally:  # the recipe's authority too, if the recipe stopped before it ended it
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()

        self.assertEqual(process.returncode, 0, out + err)
        released = [line for line in out.splitlines() if line.startswith("released: ")]
        self.assertEqual(len(released), 1, out)
        folder = pathlib.Path(released[0][len("released: "):])
        self.assertEqual(folder.parent.parent.parent, work)
        self.assertEqual(folder.name, RELEASE_NAME)
        self.assertIn("timestamped by: http://127.0.0.1:", out)
        self.assertTrue(out.rstrip().endswith("tovik-sources.exe: OK"), out)
        self.assertNotIn("warning", err)


if __name__ == "__main__":
    unittest.main()
