"""Forms of keys, certificates and chains that osslsigncode and Windows take: each releases,
and a chain that Windows could not build is refused, naming what is missing."""

import datetime
import os
import subprocess
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

import throwaway_keys
from signing_fixtures import (LAUNCHER, PASSWORD, RELEASE_NAME, WRONG_PASSWORD, SigningTestCase,
                              carried_subjects, openssl, signature_in, subject_of,
                              with_the_leaf_at)


class KeyForms(SigningTestCase):

    def test_a_pkcs12_key_releases_and_its_wrong_password_is_refused(self):
        pkcs12 = self.work / "signer.p12"
        openssl("pkcs12", "-export", "-in", str(self.cert), "-inkey", str(self.key), "-passin",
                "env:P", "-passout", "env:P", "-out", str(pkcs12), env=dict(os.environ, P=PASSWORD))
        for name, cert in (("its_own_certificate", ""), ("the_certificate_given_too", self.cert)):
            with self.subTest(name):
                releases = self.work / name
                self.assertReleased(self.sign(key=pkcs12, cert=cert, releases=releases),
                                    releases=releases)
        with self.subTest("wrong_password"):
            self.assertRefused(self.sign(key=pkcs12, cert="", password=WRONG_PASSWORD),
                               f"cannot read the PKCS#12 file {pkcs12}: wrong password")

    def test_an_encrypted_der_key_releases(self):
        der = self.work / "signer.der"
        openssl("pkcs8", "-topk8", "-v2", "aes256", "-in", str(self.key), "-passin", "env:P",
                "-passout", "env:P", "-outform", "DER", "-out", str(der),
                env=dict(os.environ, P=PASSWORD))

        self.assertReleased(self.sign(key=der))


class CertificateForms(SigningTestCase):

    def test_a_certificate_bundle_as_cas_ship_it_releases(self):
        """A .p7b holds its certificates as a set, in no order: here the intermediate first."""
        inter, leaf, key = self.intermediate_and_leaf()
        for form in ("PEM", "DER"):
            with self.subTest(form):
                bundle = self.work / f"chain-{form}.p7b"
                openssl("crl2pkcs7", "-nocrl", "-certfile", str(inter), "-certfile", str(leaf),
                        "-outform", form, "-out", str(bundle))
                releases = self.work / form

                result = self.sign(cert=bundle, key=key, password=None, releases=releases)

                self.assertReleased(result, releases=releases)
                signed = releases / RELEASE_NAME / "tovik-sources.exe"
                self.assertIn(subject_of(inter), carried_subjects(signed))

    def test_a_leaf_without_extended_key_usage_is_valid_for_every_usage(self):
        key = self.certificates.key("any-usage")

        result = self.sign(cert=self.issued("any-usage", key, "no_extended_key_usage"), key=key,
                           password=None)

        self.assertReleased(result)

    def test_certificates_signed_with_rsa_pss_release(self):
        """AD CS's alternate signature format: the CA signs the leaf with RSA-PSS, and a root
        that signed itself so is among the trusted roots too."""
        c = self.certificates
        key = c.key("pss-signed")
        leaf = self.issued("pss-signed", key, pss=True)
        pss_root = c.certificate("pss-root", c.key("pss-root"), usage="root", pss=True)
        trusted = self.joined("roots.pem", pss_root, self.root)

        self.assertReleased(self.sign(cert=leaf, key=key, password=None, trusted=trusted))


class Chains(SigningTestCase):
    """The chain from the signer to a trusted root, as the certificate file, a bundle or
    TOVIK_SIGNING_CHAIN gives it."""

    def test_a_chain_that_carries_its_intermediate_verifies(self):
        inter, leaf, key = self.intermediate_and_leaf()
        chain = self.joined("chain.pem", leaf, inter)

        result = self.sign(cert=chain, key=key, password=None)

        self.assertReleased(result)
        self.assertIn(subject_of(inter), carried_subjects(self.signed))

    def own_ca(self, folder):
        """A root, an intermediate and a leaf, each CA numbering from 1, made with
        cryptography; returns the chain file, the key file and the root file, in folder."""
        now = datetime.datetime.now(datetime.timezone.utc)

        def make(name, issuer, ca, bits=3072):
            key = throwaway_keys.private_key(f"rsa:{bits}")
            subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"tovik own {name}")])
            issuer_name, issuer_key = (issuer[0].subject, issuer[1]) if issuer else (subject, key)
            builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
                       .public_key(key.public_key()).serial_number(1)
                       .not_valid_before(now - datetime.timedelta(days=1))
                       .not_valid_after(now + datetime.timedelta(days=2))
                       .add_extension(x509.BasicConstraints(ca=ca, path_length=None), True))
            if not ca:
                builder = builder.add_extension(
                    x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), False)
            return builder.sign(issuer_key, hashes.SHA256()), key

        root = make("root", None, True)
        inter = make("intermediate", root, True)
        leaf = make("leaf", inter, False)
        pem = lambda c: c.public_bytes(serialization.Encoding.PEM)
        files = {"chain.pem": pem(leaf[0]) + pem(inter[0]), "own-root.pem": pem(root[0]),
                 "leaf.key": leaf[1].private_bytes(serialization.Encoding.PEM,
                                                   serialization.PrivateFormat.PKCS8,
                                                   serialization.NoEncryption())}
        folder.mkdir()
        for name, data in files.items():
            (folder / name).touch(mode=0o600 if name.endswith(".key") else 0o666)  # as openssl
            (folder / name).write_bytes(data)
        return folder / "chain.pem", folder / "leaf.key", folder / "own-root.pem"

    def test_a_private_ca_whose_cas_each_number_from_1_verifies_and_releases(self):
        """The leaf first among the signature's certificates, then the intermediate first, so
        that a search by serial number alone goes wrong in one of the two. The certificates
        are a set that the signature does not cover: the test puts them in each order."""
        for name, leaf_at in (("leaf_first", 0), ("intermediate_first", 1)):
            with self.subTest(name):
                chain, key, root = self.own_ca(self.work / name)
                signed = self.work / name / "signed.exe"
                subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-certs", str(chain),
                                "-key", str(key), "-in", str(LAUNCHER), "-out", str(signed)],
                               check=True, capture_output=True)
                elsewhere = self.work / name / "elsewhere" / "tovik-sources.exe"
                elsewhere.parent.mkdir()
                with_the_leaf_at(leaf_at, signed, elsewhere)
                carried = [c.chosen.subject.native["common_name"] for c in
                           signature_in(elsewhere)[0]["content"]["certificates"]]
                self.assertEqual(carried[leaf_at], "tovik own leaf", carried)

                result = self.verify_only(elsewhere, trusted=root)
                self.assertEqual(result.returncode, 0, result.stderr)

                releases = self.work / name / "releases"
                self.assertReleased(self.sign(cert=chain, key=key, password=None, trusted=root,
                                              releases=releases), root, releases=releases)

    def test_a_leaf_without_its_intermediate_is_told_what_is_missing(self):
        inter, leaf, key = self.intermediate_and_leaf()

        result = self.sign(cert=leaf, key=key, password=None)
        self.assertRefused(result, f'the signed file did not verify: the chain ends in '
                                   f'"{subject_of(inter)}", which issued "{subject_of(leaf)}": its '
                                   "certificate is neither in the file nor among the trusted roots")
        self.assertIn("add its certificate after the certificate", result.stderr)

        self.assertReleased(self.sign(cert=leaf, key=key, password=None,
                                      TOVIK_SIGNING_CHAIN=inter))

    def test_an_intermediate_whose_usage_forbids_code_signing_is_refused(self):
        inter, leaf, key = self.intermediate_and_leaf(usage="web_ca")
        chain = self.joined("chain.pem", leaf, inter)

        self.assertRefused(self.sign(cert=chain, key=key, password=None),
                           f'the signed file did not verify: "{subject_of(inter)}" in the chain '
                           "does not allow code signing")


if __name__ == "__main__":
    unittest.main()
