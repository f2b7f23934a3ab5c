"""Secrets: no password or PIN is ever seen, in the run's output, a trace, an argument or a
child's environment, and a PIN written where it would be seen is refused."""

import os
import stat
import unittest

from signing_fixtures import PASSWORD, PIN, SECRETS, SOFTHSM, WRONG_PASSWORD, SigningTestCase


class NoSecretSeen(SigningTestCase):
    """The password reaches one program through a pipe: never a trace, an argument or a
    child's environment.

    Two traces that a developer or a CI runner may turn on are tried: Python's line trace,
    which prints the source of every line run, so that a secret made into code or printed by
    it would show; and bash's xtrace, through SHELLOPTS, which every bash that a child starts
    inherits and which prints each command with its arguments expanded. The shims of the
    children are bash scripts that send their xtrace to the children's log."""

    def shims(self):
        """openssl and osslsigncode on PATH that log their arguments and environment, then run
        the real ones."""
        folder, log = self.work / "shims", self.work / "children.log"
        folder.mkdir()
        for name in ("openssl", "osslsigncode"):
            shim = folder / name
            shim.write_text(f'#!/bin/bash\nexec {{trace}}>>"{log}"; BASH_XTRACEFD=$trace\n'
                            f'{{ printf "%s\\n" "$0 $*"; env; }} >> "{log}"\n'
                            f'exec /usr/bin/{name} "$@"\n')
            shim.chmod(shim.stat().st_mode | stat.S_IXUSR)
        return folder, log

    def test_no_password_in_a_trace_an_argument_or_a_childs_environment(self):
        folder, log = self.shims()
        path = f"{folder}:{os.environ['PATH']}"
        tracing = ["/usr/bin/python3", "-m", "trace", "--trace", "--ignore-dir", "/usr/lib"]
        for name, command, extra in (("python_trace", tracing, {}),
                                     ("shellopts_xtrace", [], {"SHELLOPTS": "xtrace"})):
            for password in (PASSWORD, WRONG_PASSWORD):
                with self.subTest(f"{name}_{'right' if password == PASSWORD else 'wrong'}_password"):
                    result = self.sign(command=command, password=password, PATH=path,
                                       releases=self.work / f"{name}-{password == PASSWORD}",
                                       **extra)
                    refused = "sign-release: cannot read the private key" in result.stderr
                    self.assertEqual(refused, password != PASSWORD, result.stderr[-500:])
                    if command:  # trace keeps no exit status
                        self.assertIn('os.environ.pop("TOVIK_SIGNING_KEY_PASSWORD"', result.stdout,
                                      "the trace did not pass where the password is taken")
                    else:
                        self.assertEqual(result.returncode, int(refused), result.stderr[-500:])
        children = log.read_text()
        self.assertIn("osslsigncode sign", children)
        self.assertIn("+ exec /usr/bin/osslsigncode sign ", children, "no xtrace was logged")
        for secret in SECRETS:
            self.assertNotIn(secret, children)


class NoPinInTheUri(SigningTestCase):
    """A pkcs11: URI stands in the settings, where a trace or a listing of the environment shows
    it: one that carries a PIN is refused."""

    def test_a_pin_written_into_the_token_uri_is_refused_and_never_shown(self):
        """libp11 reads a PIN anywhere in the URI, in its query and in its path too, and takes
        the scheme in any case: a URI in either setting, written so, with spaces around it, is
        refused before anything could show it."""
        key = "pkcs11:token=absent;object=release;type=private"
        cases = {"query": ("key", f"{key}?pin-value={PIN}"),
                 "path": ("key", f"{key};pin-value={PIN}"),
                 "after_another_query_attribute": ("key",
                                                   f"{key}?module-name=x&pin-source=file:/tmp/{PIN}"),
                 "scheme_in_capitals": ("key", f"PKCS11:token=absent;pin-value={PIN}"),
                 "scheme_in_mixed_case": ("key", f"Pkcs11:token=absent?pin-value={PIN}"),
                 "spaces_around_it": ("key", f"  pkcs11:token=absent;pin-value={PIN} "),
                 "in_the_certificate_setting": ("cert",
                                                f" PKCS11:token=absent;type=cert;pin-value={PIN}")}
        for where, (setting, uri) in cases.items():
            with self.subTest(where):
                result = self.sign(**{setting: uri}, password=None,
                                   TOVIK_SIGNING_PKCS11_MODULE=SOFTHSM)
                self.assertRefused(result, f"the pkcs11: URI in TOVIK_SIGNING_{setting.upper()} "
                                           "carries a PIN "
                                           f"({'pin-source' if 'source' in uri else 'pin-value'})")


if __name__ == "__main__":
    unittest.main()
