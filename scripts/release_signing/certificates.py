"""Certificate and key files, read with cryptography: certificates in PEM, DER or a PKCS#7
bundle (.p7b, the form CAs ship), keys in PEM, DER (encrypted too) or PKCS#12."""

import collections
import os
import re

from asn1crypto import pkcs12 as asn1_pkcs12
from cryptography import x509
from cryptography.exceptions import UnsupportedAlgorithm
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.serialization import pkcs7, pkcs12

from .errors import Refused

PEM_CERTIFICATE = re.compile(
    rb"-----BEGIN CERTIFICATE-----\r?\n.+?-----END CERTIFICATE-----", re.DOTALL)

# The key, the certificates that a PKCS#12 file brings along (none for other files), and how
# osslsigncode is given the key.
KeyFile = collections.namedtuple("KeyFile", "key certificates options")


def read_file(path, setting):
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        raise Refused(f"no file at {path} ({setting})") from None
    except OSError as error:
        raise Refused(f"cannot read {path} ({setting}): {error.strerror}") from None


def read_certificates(path, setting):
    """Every certificate of the file: a PEM file's in its order, a bundle's with the one that
    issued none of the others first."""
    data = read_file(path, setting)
    try:
        blocks = PEM_CERTIFICATE.findall(data)
        if blocks:
            return [x509.load_pem_x509_certificate(block) for block in blocks]
        if b"-----BEGIN PKCS7-----" in data:
            return end_certificate_first(pkcs7.load_pem_pkcs7_certificates(data))
        try:
            return [x509.load_der_x509_certificate(data)]
        except ValueError:
            return end_certificate_first(pkcs7.load_der_pkcs7_certificates(data))
    except (ValueError, UnsupportedAlgorithm):
        raise Refused(f"cannot read certificates in {path} ({setting})") from None


def end_certificate_first(bundle):
    """A bundle is a set, in no order: the end certificate is the one that no other names as
    its issuer."""
    issuers = {c.issuer for c in bundle if c.issuer != c.subject}
    ends = [c for c in bundle if c.subject not in issuers]
    return ends[:1] + [c for c in bundle if c not in ends[:1]]


def read_key_file(path, password, work):
    data = read_file(path, "TOVIK_SIGNING_KEY")
    secret = password.encode() if password else None
    if is_pkcs12(data):
        try:
            key, certificate, others = pkcs12.load_key_and_certificates(data, secret)
        except (ValueError, TypeError, UnsupportedAlgorithm):
            raise Refused(f"cannot read the PKCS#12 file {path}: wrong password, or none given "
                          "for a file that has one") from None
        if key is None or certificate is None:
            raise Refused(f"the PKCS#12 file {path} holds no key and certificate")
        return KeyFile(key, [certificate, *others], ["-pkcs12", path])
    pem = b"-----BEGIN" in data
    load = serialization.load_pem_private_key if pem else serialization.load_der_private_key
    encrypted = False
    try:
        try:
            key = load(data, None)
        except TypeError:  # cryptography's word for a key that has a password
            encrypted = True
            key = load(data, secret)
    except (ValueError, TypeError, UnsupportedAlgorithm):
        if encrypted:
            raise Refused(f"cannot read the private key in {path}: wrong password, or none given "
                          "for a key that has one") from None
        raise Refused(f"no private key in {path}: give a PEM, DER or PKCS#12 key file, or a "
                      "pkcs11: URI") from None
    if encrypted and not pem:  # osslsigncode reads no encrypted DER key: the same, in PEM
        converted = os.path.join(work, "key.pem")
        with open(os.open(converted, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as file:
            file.write(key.private_bytes(serialization.Encoding.PEM,
                                         serialization.PrivateFormat.PKCS8,
                                         serialization.BestAvailableEncryption(secret)))
        path = converted
    return KeyFile(key, [], ["-key", path])


def same_key(private_key, certificate):
    def spki(key):
        return key.public_bytes(serialization.Encoding.DER,
                                serialization.PublicFormat.SubjectPublicKeyInfo)
    return spki(private_key.public_key()) == spki(certificate.public_key())


def pem_of(certificates):
    return b"".join(c.public_bytes(serialization.Encoding.PEM) for c in certificates)


def is_pkcs12(data):
    try:
        return asn1_pkcs12.Pfx.load(data, strict=True)["version"].native == "v3"
    except (ValueError, TypeError, KeyError):
        return False
