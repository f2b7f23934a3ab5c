"""The vault's host is chosen when configuring, and only a plain DNS name is taken."""

import os
import pathlib
import shutil
import subprocess
import unittest

SOURCE = pathlib.Path(os.environ["TOVIK_SOURCE_DIR"])
WORK = pathlib.Path(os.environ["TOVIK_IMAGE_WORK"]) / "vault-host"


def configure(name, host):
    build = WORK / name
    shutil.rmtree(build, ignore_errors=True)
    result = subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), "-DBUILD_TESTING=OFF",
                             f"-DTOVIK_VAULT_HOST={host}"], capture_output=True, text=True)
    return result, build / "generated" / "vault_address.h"


class VaultHost(unittest.TestCase):

    def test_plain_names_and_ports_make_the_address(self):
        for name, host in [("staging", "vault.staging.tovik.com:8443"), ("local", "localhost"),
                           ("numeric", "10.0.0.7")]:
            with self.subTest(host=host):
                result, header = configure(name, host)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f'L"https://{host}/app/all"', header.read_text())

    def test_anything_that_could_change_edges_command_line_is_refused(self):
        for name, host in [("space", "vault.tovik.com --no-sandbox"),
                           ("quote", 'vault.tovik.com" --x="'), ("path", "vault.tovik.com/evil"),
                           ("query", "vault.tovik.com?x=1"), ("scheme", "https://vault.tovik.com"),
                           ("empty_port", "vault.tovik.com:"), ("leading_dot", ".tovik.com"),
                           ("empty", "")]:
            with self.subTest(host=host):
                result, header = configure(name, host)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("is not a plain DNS name", result.stderr)
                self.assertFalse(header.exists())


if __name__ == "__main__":
    unittest.main()
