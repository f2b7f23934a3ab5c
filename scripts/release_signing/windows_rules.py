"""The checks Windows makes of an Authenticode signature's certificates, each in one place."""

import datetime

from asn1crypto import x509 as asn1_x509
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID

from .errors import Refused

CODE_SIGNING = ExtendedKeyUsageOID.CODE_SIGNING.dotted_string  # 1.3.6.1.5.5.7.3.3
STRONG_DIGESTS = {"2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.2",
                  "2.16.840.1.101.3.4.2.3"}  # SHA-256, SHA-384, SHA-512
WEAK_CERTIFICATE_DIGESTS = {"md2", "md5", "sha1"}
DEBIANS_LIST = "(Debian's list holds web roots, not Microsoft's code-signing roots)"
KEY_USAGES = ["digital_signature", "content_commitment", "key_encipherment",
              "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign"]


def name_of(certificate):
    return certificate.subject.rfc4514_string()


def extension(certificate, kind):
    try:
        return certificate.extensions.get_extension_for_class(kind).value
    except x509.ExtensionNotFound:
        return None


def usages(certificate):
    """The extended key usage's OIDs, or None when the certificate has none."""
    found = extension(certificate, x509.ExtendedKeyUsage)
    return None if found is None else {oid.dotted_string for oid in found}


def check_signer(certificate, name):
    """What Windows and the code-signing rules ask of the certificate that signs."""
    key = certificate.public_key()
    if not isinstance(key, rsa.RSAPublicKey):
        raise Refused(f"{name}'s key is not RSA: Smart App Control accepts RSA signatures only")
    if not 2048 <= key.key_size <= 4096:
        raise Refused(f"{name}'s RSA key has {key.key_size} bits: Windows takes 2048 to 4096, and "
                      "public CAs now issue 3072 or more")
    # By OID: "Microsoft Individual Code Signing" is another usage with a similar name. A
    # certificate that lists no extended key usage is valid for every usage (RFC 5280 4.2.1.12).
    listed = usages(certificate)
    if listed is not None and CODE_SIGNING not in listed:
        raise Refused(f"{name} does not allow code signing: its extended key usage lacks "
                      f"{CODE_SIGNING}")
    key_usage = extension(certificate, x509.KeyUsage)
    if key_usage is not None and not key_usage.digital_signature:
        listed = ", ".join(field.replace("_", " ").title() for field in KEY_USAGES
                           if getattr(key_usage, field))
        raise Refused(f"{name}'s key usage ({listed}) lacks digitalSignature, which a signature "
                      "needs")
    constraints = extension(certificate, x509.BasicConstraints)
    if constraints is not None and constraints.ca:
        raise Refused(f"{name} is a CA's certificate: a signer must not be a CA")
    check_certificate_digest(certificate, name)


def check_certificate_digest(certificate, name):
    try:
        digest = signature_algorithm(certificate).hash_algo
    except ValueError:  # an algorithm without a digest of its own, such as Ed25519's
        return
    if digest in WEAK_CERTIFICATE_DIGESTS:
        raise Refused(f"{name} is signed by its CA with {digest.upper().replace('SHA', 'SHA-')}, "
                      "which Windows no longer trusts for code signing: ask the CA for one signed "
                      "with SHA-256")


def validity(certificate):
    def utc(name):
        aware = getattr(certificate, f"{name}_utc", None)  # cryptography 42 and later
        return aware or getattr(certificate, name).replace(tzinfo=datetime.timezone.utc)
    return utc("not_valid_before"), utc("not_valid_after")


def shown(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%S UTC")


def check_dates(certificate):
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = validity(certificate)
    if now < start:
        raise Refused(f"the certificate is not valid yet: it is valid from {shown(start)}")
    if now > end:
        raise Refused(f"the certificate has expired: it was valid until {shown(end)}")


def signature_algorithm(certificate):
    """How the certificate is signed, read with asn1crypto, which also reads RSA-PSS's
    parameters (AD CS's alternate signature format)."""
    der = certificate.public_bytes(serialization.Encoding.DER)
    return asn1_x509.Certificate.load(der)["signature_algorithm"]


def issued_by(certificate, issuer):
    """Whether issuer's key signed certificate, its names matching; as Windows builds a chain."""
    if certificate.issuer != issuer.subject:
        return False
    key, algorithm = issuer.public_key(), signature_algorithm(certificate)
    signed = (certificate.signature, certificate.tbs_certificate_bytes)
    try:
        digest = hash_named(algorithm.hash_algo)
        kind = algorithm.signature_algo
        if kind == "rsassa_pss" and isinstance(key, rsa.RSAPublicKey):
            parameters = algorithm["parameters"]
            mask_digest = parameters["mask_gen_algorithm"]["parameters"]["algorithm"].native
            key.verify(*signed, padding.PSS(padding.MGF1(hash_named(mask_digest)),
                                            parameters["salt_length"].native), digest)
        elif kind == "rsassa_pkcs1v15" and isinstance(key, rsa.RSAPublicKey):
            key.verify(*signed, padding.PKCS1v15(), digest)
        elif kind == "ecdsa" and isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(*signed, ec.ECDSA(digest))
        else:
            return False
    except (InvalidSignature, ValueError, TypeError, KeyError, UnsupportedAlgorithm):
        return False
    return True


def hash_named(name):
    return getattr(hashes, name.upper())()


def is_self_signed(certificate):
    return issued_by(certificate, certificate)


def trusted_roots(certificates):
    """The self-signed certificates alone: an intermediate found only in the trusted roots'
    file would help a check here, but not Windows, which sees only what the file carries."""
    return [c for c in certificates if is_self_signed(c)]


def chain_to_root(signer, carried, roots, others, roots_file):
    """The path from the signer through the certificates the file carries to a trusted root, as
    Windows builds it, or a refusal that says where it stops. others are the certificates of
    the trusted roots' file that are not roots."""
    path, current = [signer], signer
    for _ in range(10):
        root = next((r for r in roots if issued_by(current, r)), None)
        if root is not None:
            path.append(root)
            return path
        if is_self_signed(current):
            raise Refused(f'the chain ends in the root "{name_of(current)}", which is not among '
                          f"the trusted roots in {roots_file}: set TOVIK_SIGNING_CA to your CA's "
                          f"code-signing root {DEBIANS_LIST}")
        issuer = next((c for c in carried if c not in path and issued_by(current, c)), None)
        if issuer is None:
            missing = current.issuer.rfc4514_string()
            if any(issued_by(current, c) for c in others):
                raise Refused(f'the file does not carry the certificate of "{missing}", which '
                              f'issued "{name_of(current)}", and Windows will not find it '
                              "elsewhere: add it to the chain after the certificate")
            raise Refused(f'the chain ends in "{missing}", which issued "{name_of(current)}": its '
                          f"certificate is neither in the file nor among the trusted roots in "
                          f"{roots_file}. If it is an intermediate CA, add its certificate after "
                          "the certificate (TOVIK_SIGNING_CERT, or TOVIK_SIGNING_CHAIN); if it is "
                          "your CA's code-signing root, set TOVIK_SIGNING_CA to it")
        path.append(issuer)
        current = issuer
    raise Refused(f'the chain from "{name_of(signer)}" is longer than ten certificates')


def check_along(path):
    """Windows takes the usages that every certificate of the path allows: one that lists
    extended key usages without code signing forbids it below, one that lists none does not.
    And it trusts no CA's certificate that its own CA signed with SHA-1."""
    for certificate in path[1:-1]:
        check_certificate_digest(certificate, f'"{name_of(certificate)}" in the chain')
    for certificate in path[1:]:
        listed = usages(certificate)
        if listed is not None and CODE_SIGNING not in listed:
            raise Refused(f'"{name_of(certificate)}" in the chain does not allow code signing: its '
                          f"extended key usage lacks {CODE_SIGNING}, and Windows requires it of "
                          "every certificate of the chain that lists usages")


def check_digest(oid, name, label):
    if oid not in STRONG_DIGESTS:
        raise Refused(f"{label} is signed with {name}: Windows wants SHA-256 or stronger")
