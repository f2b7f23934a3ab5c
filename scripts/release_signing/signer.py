"""Reading the signer: certificates from files, a key from a file, and a key and certificate
from a PKCS#11 token (RFC 7512 URIs)."""

import multiprocessing
import os
import re
import urllib.parse

from asn1crypto import keys as asn1_keys
from asn1crypto import pkcs12 as asn1_pkcs12
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from .settings import Refused

PEM_CERTIFICATE = re.compile(
    rb"-----BEGIN CERTIFICATE-----\r?\n.+?-----END CERTIFICATE-----", re.DOTALL)


def name_of(certificate):
    return certificate.subject.rfc4514_string()


def read_file(path, setting):
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        raise Refused(f"no file at {path} ({setting})") from None
    except OSError as error:
        raise Refused(f"cannot read {path} ({setting}): {error.strerror}") from None


def read_certificates(path, setting):
    """Every certificate of a PEM file, in its order, or the one of a DER file."""
    data = read_file(path, setting)
    try:
        blocks = PEM_CERTIFICATE.findall(data)
        if blocks:
            return [x509.load_pem_x509_certificate(block) for block in blocks]
        return [x509.load_der_x509_certificate(data)]
    except ValueError:
        raise Refused(f"cannot read certificates in {path} ({setting})") from None


def same_key(private_key, certificate):
    def spki(key):
        return key.public_bytes(serialization.Encoding.DER,
                                serialization.PublicFormat.SubjectPublicKeyInfo)
    return spki(private_key.public_key()) == spki(certificate.public_key())


def is_pkcs12(data):
    try:
        return asn1_pkcs12.Pfx.load(data, strict=True)["version"].native == "v3"
    except (ValueError, TypeError, KeyError):
        return False


def is_encrypted_der(data):
    try:
        asn1_keys.EncryptedPrivateKeyInfo.load(data, strict=True).native
        return True
    except (ValueError, TypeError):
        return False


def read_key_file(path, password):
    """The private key in a PEM or DER file; a key that osslsigncode cannot read as it stands
    (an encrypted DER key) comes back with the PEM to hand it instead."""
    data = read_file(path, "TOVIK_SIGNING_KEY")
    if is_pkcs12(data):
        raise Refused(f"{path} is a PKCS#12 file, which holds key and certificate together: split "
                      "it with openssl pkcs12 into a key file and a certificate file")
    pem = b"-----BEGIN" in data
    encrypted = b"ENCRYPTED" in data if pem else is_encrypted_der(data)
    load = serialization.load_pem_private_key if pem else serialization.load_der_private_key
    try:
        key = load(data, password.encode() if (password and encrypted) else None)
    except (ValueError, TypeError, UnsupportedAlgorithm):
        if encrypted:
            raise Refused(f"cannot read the private key in {path}: wrong password, or none given "
                          "for a key that has one") from None
        raise Refused(f"no private key in {path}: give a PEM or DER key file, or a pkcs11: "
                      "URI") from None
    converted = None
    if encrypted and not pem:
        converted = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.BestAvailableEncryption(password.encode()))
    return key, converted


# --- Tokens ----------------------------------------------------------------------------------

def is_uri(text):
    return text.startswith("pkcs11:")


def parse_uri(uri, setting):
    """The path attributes of an RFC 7512 URI. One that carries a PIN is refused without being
    shown: the PIN would reach command lines and messages."""
    path, _, query = uri[len("pkcs11:"):].partition("?")
    asked = {name for name, _ in urllib.parse.parse_qsl(query, keep_blank_values=True)}
    for name in ("pin-value", "pin-source"):
        if name in asked:
            raise Refused(f"the pkcs11: URI in {setting} carries a PIN ({name}): give the PIN in "
                          "TOVIK_SIGNING_KEY_PASSWORD instead")
    attributes = {}
    for part in filter(None, path.split(";")):
        name, _, value = part.partition("=")
        attributes[name] = urllib.parse.unquote_to_bytes(value)
    return attributes


TOKEN_FIELDS = {"token": "label", "manufacturer": "manufacturerID", "serial": "serialNumber",
                "model": "model"}


def token_work(module, uri_attributes, want, pin, probe, reply):
    """In a child process, so that a token that hangs can be given up on: finds the token,
    logs in, and reads the certificate or signs the probe with the key."""
    import PyKCS11

    def send(kind, value):
        reply.send((kind, value))

    try:
        library = PyKCS11.PyKCS11Lib()
        library.load(module)
        slot = None
        for candidate in library.getSlotList(tokenPresent=True):
            info = library.getTokenInfo(candidate)
            if all(getattr(info, field).strip().encode() == uri_attributes[name]
                   for name, field in TOKEN_FIELDS.items() if name in uri_attributes):
                slot, flags = candidate, info.flags
                break
        if slot is None:
            return send("no_token", None)
        session = library.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
        if pin:
            try:
                session.login(pin)
            except PyKCS11.PyKCS11Error as error:
                if error.value == PyKCS11.CKR_PIN_LOCKED:
                    return send("pin_locked", None)
                if error.value in (PyKCS11.CKR_PIN_INCORRECT, PyKCS11.CKR_PIN_LEN_RANGE):
                    return send("pin_refused", None)
                if error.value != PyKCS11.CKR_USER_ALREADY_LOGGED_IN:
                    raise
        elif want == "key" and flags & PyKCS11.CKF_LOGIN_REQUIRED:
            return send("pin_wanted", None)
        kinds = {"cert": PyKCS11.CKO_CERTIFICATE, "private": PyKCS11.CKO_PRIVATE_KEY}
        template = [(PyKCS11.CKA_CLASS, kinds["private" if want == "key" else "cert"])]
        if "object" in uri_attributes:
            template.append((PyKCS11.CKA_LABEL, uri_attributes["object"].decode()))
        if "id" in uri_attributes:
            template.append((PyKCS11.CKA_ID, tuple(uri_attributes["id"])))
        found = session.findObjects(template)
        if not found:
            return send("no_object", None)
        if want == "cert":
            value = session.getAttributeValue(found[0], [PyKCS11.CKA_VALUE])[0]
            return send("ok", bytes(value))
        mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
        return send("ok", bytes(session.sign(found[0], probe, mechanism)))
    except Exception as error:  # the token's own word, whatever it is, in one line
        send("error", str(error).strip().splitlines()[-1] if str(error).strip() else repr(error))


def ask_token(settings, uri, want, probe=b""):
    """Runs token_work in a child with a bound on its time; returns what it found."""
    module = settings["module"]
    if not module:
        raise Refused("a pkcs11: URI needs TOVIK_SIGNING_PKCS11_MODULE, the token's PKCS#11 library")
    if not os.path.isfile(module):
        raise Refused(f"no PKCS#11 library at {module} (TOVIK_SIGNING_PKCS11_MODULE)")
    setting = "TOVIK_SIGNING_KEY" if want == "key" else "TOVIK_SIGNING_CERT"
    attributes = parse_uri(uri, setting)
    context = multiprocessing.get_context("fork")
    ours, theirs = context.Pipe(duplex=False)
    child = context.Process(target=token_work, daemon=True,
                            args=(module, attributes, want, settings["password"], probe, theirs))
    child.start()
    theirs.close()
    try:
        if not ours.poll(settings["token_timeout"]):
            raise Refused(f"the token gave no answer within {settings['token_timeout']:g} seconds")
        kind, value = ours.recv()
    except EOFError:
        raise Refused(f"the token's library {module} ended without an answer") from None
    finally:
        if child.is_alive():
            child.kill()
        child.join()
    objects = {"key": "private key", "cert": "certificate"}
    listing = "pkcs11-tool --list-objects" if want == "key" else "p11tool --list-all-certs"
    refusals = {
        "no_token": f"no token matches {uri}: is it plugged in, and does the URI name it?",
        "pin_locked": "the token's PIN is locked",
        "pin_refused": "the token refused the PIN in TOVIK_SIGNING_KEY_PASSWORD",
        "pin_wanted": "the token wants its PIN: set TOVIK_SIGNING_KEY_PASSWORD",
        "no_object": f"the token holds no {objects[want]} that {uri} names ({listing} lists them)",
        "error": f"cannot use the token for {uri}: {value}",
    }
    if kind != "ok":
        raise Refused(refusals[kind])
    return value


def token_certificate(settings):
    return x509.load_der_x509_certificate(ask_token(settings, settings["cert"], "cert"))


def check_token_key(settings, certificate):
    """Signs a few random bytes through the token and checks them with the certificate's key:
    the key is there, the PIN opens it, and it is the certificate's."""
    probe = os.urandom(32)
    signature = ask_token(settings, settings["key"], "key", probe)
    public = certificate.public_key()
    try:
        if not isinstance(public, rsa.RSAPublicKey):
            raise InvalidSignature
        public.verify(signature, probe, padding.PKCS1v15(), hashes.SHA256())
    except InvalidSignature:
        raise Refused(f"the key at {settings['key']} does not belong to the certificate") from None
