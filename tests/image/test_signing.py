"""A signed release: signed with a throwaway certificate, verified, and unsigned again."""

import os
import pathlib
import shutil
import subprocess
import unittest

LAUNCHER = pathlib.Path(os.environ["TOVIK_LAUNCHER"])
SOURCE = pathlib.Path(os.environ["TOVIK_SOURCE_DIR"])
PASSWORD = "throwaway-Passw0rd"


class SignedRelease(unittest.TestCase):

    def setUp(self):
        self.work = pathlib.Path(os.environ["TOVIK_IMAGE_WORK"]) / "signing" / self._testMethodName
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        self.cert, self.key = self.work / "cert.pem", self.work / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2",
                        "-subj", "/CN=tovik test signing", "-keyout", str(self.key),
                        "-out", str(self.cert), "-passout", "env:KEY_PASSWORD"],
                       env=dict(os.environ, KEY_PASSWORD=PASSWORD), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def sign(self, **settings):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVIK_SIGNING")}
        env.update(TOVIK_SIGNING_CERT=str(self.cert), TOVIK_SIGNING_KEY=str(self.key), **settings)
        signed = self.work / "release" / "tovik-sources.exe"
        result = subprocess.run([str(SOURCE / "scripts" / "sign-release"), str(LAUNCHER),
                                 str(signed)], env=env, capture_output=True, text=True)
        return result, signed

    def test_signs_verifies_and_unsigns_to_the_same_bytes(self):
        result, signed = self.sign(TOVIK_SIGNING_KEY_PASSWORD=PASSWORD)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(PASSWORD, result.stdout + result.stderr)
        self.assertNotEqual(signed.read_bytes(), LAUNCHER.read_bytes())

        verified = subprocess.run(["osslsigncode", "verify", "-CAfile", str(self.cert),
                                   "-in", str(signed)], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("Signature verification: ok", verified.stdout)

        unsigned = self.work / "unsigned.exe"
        subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed),
                        "-out", str(unsigned)], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(unsigned.read_bytes(), LAUNCHER.read_bytes())

    def test_wrong_password_signs_nothing(self):
        result, signed = self.sign(TOVIK_SIGNING_KEY_PASSWORD="not it")
        self.assertNotEqual(result.returncode, 0)
        self.assertFalse(signed.exists())

    def test_without_settings_it_says_what_is_missing(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVIK_SIGNING")}
        result = subprocess.run([str(SOURCE / "scripts" / "sign-release"), str(LAUNCHER),
                                 str(self.work / "out.exe")], env=env, capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("TOVIK_SIGNING_CERT", result.stderr)


if __name__ == "__main__":
    unittest.main()
