"""The checks Windows makes of a signer's certificates, as a table of generated certificates run
through the release step's own check functions."""

import datetime
import os
import pathlib
import sys
import unittest

from asn1crypto import x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID, ObjectIdentifier

import throwaway_keys

sys.path.insert(0, str(pathlib.Path(os.environ["TOVIK_SOURCE_DIR"]) / "scripts"))
from release_signing import windows_rules  # noqa: E402
from release_signing.errors import Refused  # noqa: E402

NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)
CODE_SIGNING = ExtendedKeyUsageOID.CODE_SIGNING
INDIVIDUAL_CODE_SIGNING = ObjectIdentifier("1.3.6.1.4.1.311.2.1.21")


def key(kind="rsa2048"):
    """A key of its own for every certificate, so that only the key that signed a certificate
    verifies it."""
    return throwaway_keys.private_key("ec:P-256" if kind == "ec" else f"rsa:{kind[3:]}")


def certificate(name, issuer=None, kind="rsa2048", ca=False, usages=(CODE_SIGNING,),
                key_usage="digital_signature", serial=1, start=-DAY, end=DAY, sha1=False):
    """A certificate for name, issued by issuer (a (certificate, key) pair) or by itself."""
    own = key(kind)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    issuer_name, issuer_key = (issuer[0].subject, issuer[1]) if issuer else (subject, own)
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
               .public_key(own.public_key()).serial_number(serial)
               .not_valid_before(NOW + start).not_valid_after(NOW + end)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if key_usage:
        flags = dict.fromkeys(["digital_signature", "content_commitment", "key_encipherment",
                               "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign",
                               "encipher_only", "decipher_only"], False)
        for flag in key_usage.split(","):
            flags[flag] = True
        builder = builder.add_extension(x509.KeyUsage(**flags), critical=True)
    if usages is not None:
        builder = builder.add_extension(x509.ExtendedKeyUsage(list(usages)), critical=False)
    made = builder.sign(issuer_key, hashes.SHA256())
    return (signed_again_with_sha1(made, issuer_key) if sha1 else made), own


def signed_again_with_sha1(made, issuer_key):
    """The certificate, signed anew over SHA-1. cryptography's builder no longer signs so in
    every release (Debian 13's refuses it), so the signature is made here."""
    parsed = asn1_x509.Certificate.load(made.public_bytes(serialization.Encoding.DER))
    parsed["tbs_certificate"]["signature"] = {"algorithm": "sha1_rsa", "parameters": None}
    parsed["signature_algorithm"] = {"algorithm": "sha1_rsa", "parameters": None}
    parsed["signature_value"] = issuer_key.sign(parsed["tbs_certificate"].dump(force=True),
                                                padding.PKCS1v15(), hashes.SHA1())
    return x509.load_der_x509_certificate(parsed.dump(force=True))


class TheSignersCertificate(unittest.TestCase):

    def test_what_windows_refuses_of_the_signer(self):
        cases = {
            "code_signing": ({}, None),
            "rsa_4096": ({"kind": "rsa4096"}, None),
            "no_key_usage": ({"key_usage": None}, None),
            "ecdsa": ({"kind": "ec"}, "the certificate's key is not RSA"),
            "rsa_1024": ({"kind": "rsa1024"}, "the certificate's RSA key has 1024 bits"),
            "rsa_4160": ({"kind": "rsa4160"}, "the certificate's RSA key has 4160 bits"),
            "server_auth": ({"usages": [ExtendedKeyUsageOID.SERVER_AUTH]},
                            "the certificate does not allow code signing"),
            "individual_code_signing": ({"usages": [INDIVIDUAL_CODE_SIGNING]},
                                        "the certificate does not allow code signing"),
            "no_extended_key_usage_allows_every_usage": ({"usages": None}, None),
            "signed_with_sha1": ({"sha1": True},
                                 "the certificate is signed by its CA with SHA-1"),
            "key_encipherment_only": ({"key_usage": "key_encipherment"},
                                      "the certificate's key usage (Key Encipherment) lacks "
                                      "digitalSignature"),
            "a_ca": ({"ca": True, "key_usage": "digital_signature,key_cert_sign"},
                     "the certificate is a CA's certificate"),
        }
        for name, (options, refusal) in cases.items():
            with self.subTest(name):
                made, _ = certificate(name, **options)
                if refusal is None:
                    windows_rules.check_signer(made, "the certificate")
                    continue
                with self.assertRaises(Refused) as refused:
                    windows_rules.check_signer(made, "the certificate")
                self.assertTrue(str(refused.exception).startswith(refusal), refused.exception)

    def test_an_expired_or_not_yet_valid_signer_is_refused(self):
        cases = {"valid": ((-DAY, DAY), None),
                 "expired": ((-3 * DAY, -DAY), "the certificate has expired"),
                 "not_yet_valid": ((DAY, 3 * DAY), "the certificate is not valid yet")}
        for name, ((start, end), refusal) in cases.items():
            with self.subTest(name):
                made, _ = certificate(name, start=start, end=end)
                if refusal is None:
                    windows_rules.check_dates(made)
                    continue
                with self.assertRaisesRegex(Refused, "^" + refusal):
                    windows_rules.check_dates(made)

    def test_a_file_signed_with_sha1_or_md5_is_refused(self):
        for oid, name, good in (("2.16.840.1.101.3.4.2.1", "sha256", True),
                                ("2.16.840.1.101.3.4.2.3", "sha512", True),
                                ("1.3.14.3.2.26", "sha1", False), ("1.2.840.113549.2.5", "md5",
                                                                     False)):
            with self.subTest(name):
                if good:
                    windows_rules.check_digest(oid, name, "the file")
                else:
                    with self.assertRaisesRegex(Refused, f"^the file is signed with {name}"):
                        windows_rules.check_digest(oid, name, "the file")


class TheChain(unittest.TestCase):
    """Root, intermediate and leaf, each CA numbering from 1, as a private CA may."""

    def setUp(self):
        self.root = certificate("root", ca=True, usages=None, key_usage="key_cert_sign")
        self.inter = certificate("inter", issuer=self.root, ca=True, usages=None,
                                 key_usage="key_cert_sign", kind="rsa3072")
        self.leaf, _ = certificate("leaf", issuer=self.inter)

    def path(self, carried, roots, others=()):
        found = windows_rules.chain_to_root(self.leaf, carried, roots, list(others), "roots.pem")
        windows_rules.check_along(found)
        return found

    def test_a_chain_to_a_trusted_root_is_found_whole(self):
        found = self.path([self.leaf, self.inter[0]], [self.root[0]])
        self.assertEqual(found, [self.leaf, self.inter[0], self.root[0]])

    def test_a_chain_that_stops_before_a_trusted_root_is_refused(self):
        other_root = certificate("other root", ca=True, usages=None, key_usage="key_cert_sign",
                                 kind="rsa2048")[0]
        lone, _ = certificate("alone")
        cases = {
            "intermediate_missing": (dict(carried=[self.leaf], roots=[self.root[0]]),
                                     'the chain ends in "CN=inter", which issued "CN=leaf": its '
                                     "certificate is neither in the file"),
            "intermediate_only_beside_the_roots": (
                dict(carried=[self.leaf], roots=[self.root[0]], others=[self.inter[0]]),
                'the file does not carry the certificate of "CN=inter"'),
            "root_not_trusted": (dict(carried=[self.leaf, self.inter[0], self.root[0]],
                                      roots=[other_root]),
                                 'the chain ends in the root "CN=root", which is not among'),
        }
        for name, (arguments, refusal) in cases.items():
            with self.subTest(name):
                with self.assertRaises(Refused) as refused:
                    self.path(**arguments)
                self.assertTrue(str(refused.exception).startswith(refusal), refused.exception)
        with self.subTest("self_signed_signer"):
            with self.assertRaisesRegex(Refused, '^the chain ends in the root "CN=alone"'):
                windows_rules.chain_to_root(lone, [lone], [self.root[0]], [], "roots.pem")

    def test_a_name_alone_does_not_make_an_issuer(self):
        """A CA of the same name, under the same root, with a key of its own: only the key
        that signed the leaf makes its issuer."""
        impostor = certificate("inter", issuer=self.root, ca=True, usages=None,
                               key_usage="key_cert_sign")[0]
        with self.assertRaisesRegex(Refused, '^the chain ends in "CN=inter", which issued '
                                             '"CN=leaf": its certificate is neither in the file'):
            self.path([self.leaf, impostor], [self.root[0]])

    def test_an_intermediate_that_forbids_code_signing_is_refused(self):
        cases = {"none_listed": (None, None),
                 "code_signing": ([CODE_SIGNING], None),
                 "server_auth_only": ([ExtendedKeyUsageOID.SERVER_AUTH],
                                      '"CN=inter" in the chain does not allow code signing')}
        for name, (usages, refusal) in cases.items():
            with self.subTest(name):
                inter = certificate("inter", issuer=self.root, ca=True, usages=usages,
                                    key_usage="key_cert_sign", kind="rsa3072")
                self.leaf, _ = certificate("leaf", issuer=inter)
                if refusal is None:
                    self.path([self.leaf, inter[0]], [self.root[0]])
                    continue
                with self.assertRaisesRegex(Refused, "^" + refusal):
                    self.path([self.leaf, inter[0]], [self.root[0]])


if __name__ == "__main__":
    unittest.main()
