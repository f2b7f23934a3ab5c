"""What the release step refuses: a signer that Windows would refuse, an input or a releases
folder that cannot be signed into, and what it cannot read. Each is refused in one line of
the step's own, with no release made, the earlier release untouched and no work folder left."""

import datetime
import os
import shutil
import subprocess
import unittest

import pefile
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization

from signing_fixtures import (DAY, LAUNCHER, RELEASE_NAME, WRONG_PASSWORD, SigningTestCase,
                              subject_of)


class Refusals(SigningTestCase):

    def test_what_windows_would_refuse_is_never_released(self):
        c = self.certificates
        ecdsa = c.key("ecdsa", "ec:P-256")
        short = c.key("short", "rsa:1024")
        long = c.key("long", "rsa:4160")
        other = c.key("other")
        other_root_key = c.key("other-root")
        other_root = c.certificate("other-root", other_root_key, usage="root")
        inter_key = c.key("intermediate")
        inter = self.issued("intermediate", inter_key, usage="root")
        both = self.joined("root-and-intermediate.pem", self.root, inter)
        plain = dict(key=other, password=None)
        cases = {
            "ecdsa": (dict(cert=self.issued("ecdsa", ecdsa), key=ecdsa, password=None),
                      "the certificate's key is not RSA: Smart App Control accepts RSA"),
            "rsa_1024": (dict(cert=self.issued("short", short), key=short, password=None),
                         "the certificate's RSA key has 1024 bits: Windows takes 2048 to 4096, "
                         "and public CAs now issue 3072 or more"),
            "rsa_4160": (dict(cert=self.issued("long", long), key=long, password=None),
                         "the certificate's RSA key has 4160 bits"),
            "no_code_signing": (dict(cert=self.issued("web", other, "no_code_signing"), **plain),
                                "the certificate does not allow code signing"),
            "individual_code_signing_only": (
                dict(cert=self.issued("individual", other, "individual_code_signing"), **plain),
                "the certificate does not allow code signing"),
            "key_usage_without_digital_signature": (
                dict(cert=self.issued("encipher", other, "no_digital_signature"), **plain),
                "the certificate's key usage (Key Encipherment) lacks digitalSignature"),
            "a_ca_as_signer": (dict(cert=self.issued("ca", other, "code_signing_ca"), **plain),
                               "the certificate is a CA's certificate"),
            "expired": (dict(cert=self.issued("old", other, valid=(-3 * DAY, -DAY)), **plain),
                        "the certificate has expired"),
            "not_yet_valid": (dict(cert=self.issued("early", other, valid=(DAY, 3 * DAY)),
                                   **plain), "the certificate is not valid yet"),
            "key_of_another": (dict(key=other, password=None),
                               f"the private key in {other} does not belong to the certificate"),
            "wrong_password": (dict(password=WRONG_PASSWORD),
                               f"cannot read the private key in {self.key}: wrong password"),
            "no_password": (dict(password=None),
                            f"cannot read the private key in {self.key}: wrong password"),
            "leaf_signed_with_sha1": (dict(cert=self.issued("sha1", other, digest="sha1"),
                                           **plain),
                                      "the certificate is signed by its CA with SHA-1, which "
                                      "Windows no longer trusts"),
            "root_not_trusted": (dict(trusted=other_root),
                                 f'the signed file did not verify: the chain ends in '
                                 f'"{subject_of(self.root)}", which issued'),
            "intermediate_only_in_the_trusted_roots": (
                dict(cert=c.certificate("under-intermediate", other, issuer=(inter, inter_key)),
                     trusted=both, **plain),
                f'the signed file did not verify: the file does not carry the certificate of '
                f'"{subject_of(inter)}"'),
            "no_root_in_the_trusted_roots": (dict(trusted=inter),
                                             f"{inter} (TOVIK_SIGNING_CA) holds no root"),
        }
        for name, (settings, line) in cases.items():
            with self.subTest(name):
                result = self.sign(**settings)
                self.assertRefused(result, line)
                if line.startswith("the certificate"):  # checked in the signed file
                    self.assertTrue(result.stderr.rstrip().endswith("(TOVIK_SIGNING_CERT)"),
                                    result.stderr)

    def test_inputs_and_outputs_that_cannot_be_signed_are_refused(self):
        empty, text = self.work / "empty.exe", self.work / "notes.exe"
        empty.touch()
        text.write_text("not a program")
        a_file = self.work / "a-file"
        a_file.write_text("not a folder")
        no_version = self.work / "no-version.exe"
        image = pefile.PE(str(LAUNCHER))
        resources = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]
        image.OPTIONAL_HEADER.DATA_DIRECTORY[resources].VirtualAddress = 0
        image.OPTIONAL_HEADER.DATA_DIRECTORY[resources].Size = 0
        no_version.write_bytes(image.write())
        cases = {
            "empty": (dict(unsigned=empty), f"{empty} is empty"),
            "not_a_program": (dict(unsigned=text), f"{text} is not a Windows program"),
            "missing": (dict(unsigned=self.work / "gone.exe"), "no file at"),
            "no_version_block": (dict(unsigned=no_version), f"{no_version} has no version block"),
            "releases_is_a_file": (dict(releases=a_file / "releases"),
                                   f"{a_file} is not a folder"),
        }
        for name, (settings, line) in cases.items():
            with self.subTest(name):
                self.assertRefused(self.sign(**settings), line)
        self.assertEqual(a_file.read_text(), "not a folder")

        with self.subTest("the_build_where_its_release_would_stand"):
            releases = self.work / "in-place"
            build = releases / RELEASE_NAME / "tovik-sources.exe"
            build.parent.mkdir(parents=True)
            shutil.copyfile(LAUNCHER, build)
            self.assertOneLine(self.sign(unsigned=build, releases=releases),
                               f"{build.parent} is released already")
            self.assertEqual(build.read_bytes(), LAUNCHER.read_bytes(),
                             "the unsigned build was lost")
            self.assertEqual(list(build.parent.iterdir()), [build])

        with self.subTest("failure_into_a_new_folder"):
            new_folder = self.work / "never-made" / "releases"
            self.assertRefused(self.sign(releases=new_folder, password=WRONG_PASSWORD),
                               "cannot read the private key", folder=new_folder)

    def test_an_input_signed_already_is_not_signed_again(self):
        first = self.work / "first" / RELEASE_NAME / "tovik-sources.exe"
        self.assertEqual(self.sign(releases=first.parent.parent).returncode, 0)

        self.assertRefused(self.sign(unsigned=first), f"{first} is signed already")

    def test_without_settings_it_says_what_is_missing(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVIK_SIGNING")}
        result = self.run_script([LAUNCHER, self.releases], env)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("TOVIK_SIGNING_CERT", result.stderr)


class WhatCannotBeRead(SigningTestCase):
    """A cut file, a signature that is not base64, a setting out of range: each ends the run in
    one line."""

    def test_what_cannot_be_read_is_refused_in_one_line(self):
        signed = self.work / "whole" / RELEASE_NAME / "tovik-sources.exe"
        self.assertEqual(self.sign(releases=signed.parent.parent).returncode, 0)
        data = signed.read_bytes()
        security = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]].VirtualAddress
        not_base64 = self.work / "not-base64.pem"
        not_base64.write_text("-----BEGIN PKCS7-----\nthis is not base64!\n-----END PKCS7-----\n")
        mine = self.work / "mine"
        cases = {}
        for name, length in (("in_its_signature_header", security + 4),
                             ("in_its_signature", security + 100)):
            cut = self.work / name / "tovik-sources.exe"
            cut.parent.mkdir()
            cut.write_bytes(data[:length])
            cases[f"a_signed_file_cut_{name}"] = (["--verify-only", cut], {},
                                                  f"{cut} is cut short")
        cases["a_signature_that_is_not_base64"] = (
            ["--reproduce", not_base64, LAUNCHER, mine], {}, "osslsigncode could not put the "
                                                           f"signature of {not_base64} on")
        for value in ("nan", "inf", "1e400", "-1"):
            cases[f"a_time_out_of_{value}"] = (
                [LAUNCHER, self.releases], {"TOVIK_SIGNING_TOOL_TIMEOUT": value},
                f"TOVIK_SIGNING_TOOL_TIMEOUT must be a number of seconds above 0, not '{value}'")
        for name, (arguments, settings, line) in cases.items():
            with self.subTest(name):
                self.assertOneLine(self.run_script(arguments, self.environment(**settings)), line)
        self.assertEarlierReleaseUntouched()
        self.assertEqual(list(mine.iterdir()), [])
        for name in ("in_its_signature_header", "in_its_signature"):
            self.assertEqual([p.name for p in (self.work / name).iterdir()], ["tovik-sources.exe"])


class Revocation(SigningTestCase):
    """Windows checks revocation on the user's machine. The release step fetches no list,
    however a certificate names one, and checks against the list that TOVIK_SIGNING_CRL
    names."""

    def setUp(self):
        super().setUp()
        self.pointed_key = self.certificates.key("pointed")
        # Its list is at 127.0.0.1:9, where nothing answers.
        self.pointed = self.issued("pointed", self.pointed_key, "code_signing_with_crl_point")

    def revocation_list(self, name, revoked=()):
        root = x509.load_pem_x509_certificate(self.root.read_bytes())
        key = serialization.load_pem_private_key(self.root_key.read_bytes(), None)
        now = datetime.datetime.now(datetime.timezone.utc)
        builder = (x509.CertificateRevocationListBuilder().issuer_name(root.subject)
                   .last_update(now - datetime.timedelta(hours=1))
                   .next_update(now + datetime.timedelta(days=1)))
        for certificate in revoked:
            serial = x509.load_pem_x509_certificate(certificate.read_bytes()).serial_number
            builder = builder.add_revoked_certificate(
                x509.RevokedCertificateBuilder().serial_number(serial)
                .revocation_date(now - datetime.timedelta(minutes=5)).build())
        path = self.work / name
        path.write_bytes(builder.sign(key, hashes.SHA256()).public_bytes(
            serialization.Encoding.PEM))
        return path

    def test_a_list_that_cannot_be_fetched_is_not_asked_for(self):
        result = self.sign(cert=self.pointed, key=self.pointed_key, password=None)

        self.assertReleased(result, verify_options=["-CRLfile", self.revocation_list("none")])

    def test_a_given_list_is_checked(self):
        revoking = self.revocation_list("revoking.crl", [self.pointed])
        self.assertRefused(self.sign(cert=self.pointed, key=self.pointed_key, password=None,
                                     TOVIK_SIGNING_CRL=revoking), "the signed file did not verify")

        clean = self.revocation_list("clean.crl")
        self.assertReleased(self.sign(cert=self.pointed, key=self.pointed_key, password=None,
                                      TOVIK_SIGNING_CRL=clean), verify_options=["-CRLfile", clean])

    def test_a_given_list_is_checked_for_the_timestamp_authority_too(self):
        """The authority's certificate names a list, as every public one does: 2.9 wants it
        given too, and nothing is fetched. A list that revokes the authority's certificate
        refuses its timestamp."""
        authority = self.timestamp_authority(issuer=(self.root, self.root_key),
                                             usage="timestamping_with_crl_point")
        clean = self.revocation_list("clean.crl")
        settings = dict(cert=self.pointed, key=self.pointed_key, password=None,
                        TOVIK_SIGNING_TIMESTAMP_URL=authority.url,
                        TOVIK_SIGNING_TIMESTAMP_CA=self.root)
        tsa_list = subprocess.run(["osslsigncode", "--help"], capture_output=True,
                                  text=True).stdout
        own_check = ["-CRLfile", clean, "-TSA-CAfile", self.root] + (
            ["-TSA-CRLfile", clean] if "-TSA-CRLfile" in tsa_list else [])

        self.assertReleased(self.sign(TOVIK_SIGNING_CRL=clean, **settings),
                            verify_options=own_check)

        revoking = self.revocation_list("revoking.crl", [authority.certificate])
        elsewhere = self.work / "elsewhere"
        result = self.sign(TOVIK_SIGNING_CRL=revoking, releases=elsewhere, **settings)
        if "-TSA-CRLfile" in tsa_list:  # 2.5 checks no list for a timestamp
            self.assertRefused(result, f"the timestamp authority at {authority.url} gave no "
                                       "timestamp: its timestamp did not verify", elsewhere)


if __name__ == "__main__":
    unittest.main()
