"""A key and certificate in a PKCS#11 token, named by RFC 7512 URIs and reached with PyKCS11,
in a child process that is given up on when the token does not answer in time. The token is
asked only what osslsigncode's pkcs11 engine (libp11) will ask of it."""

import hashlib
import multiprocessing
import os
import re
import urllib.parse

import PyKCS11
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from .errors import Refused

TOKEN_FIELDS = {"token": "label", "manufacturer": "manufacturerID", "serial": "serialNumber",
                "model": "model"}
SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


def is_uri(text):
    return text.startswith("pkcs11:")


def refuse_a_pin_in(uri, setting):
    """libp11 reads pin-value and pin-source anywhere in the URI, path or query: a PIN there
    would reach command lines and messages, so the URI is refused, and not shown."""
    names = {part.partition("=")[0].strip().lower()
             for part in re.split("[;?&]", uri[len("pkcs11:"):])}
    for name in ("pin-value", "pin-source"):
        if name in names:
            raise Refused(f"the pkcs11: URI in {setting} carries a PIN ({name}): give the PIN in "
                          "TOVIK_SIGNING_KEY_PASSWORD instead")


def certificate(settings):
    der = ask(settings, settings.cert, "TOVIK_SIGNING_CERT", read_certificate)
    return x509.load_der_x509_certificate(der)


def check_key(settings, certificate):
    """Signs a few random bytes through the token, as libp11 signs (raw PKCS#1 over a SHA-256
    DigestInfo), and checks them with the certificate's key: the key is there, the PIN opens
    it, and it is the certificate's."""
    probe = os.urandom(32)
    signature = ask(settings, settings.key, "TOVIK_SIGNING_KEY", sign_probe,
                    SHA256_DIGEST_INFO + hashlib.sha256(probe).digest())
    public = certificate.public_key()
    try:
        if not isinstance(public, rsa.RSAPublicKey):
            raise InvalidSignature
        public.verify(signature, probe, padding.PKCS1v15(), hashes.SHA256())
    except InvalidSignature:
        raise Refused(f"the key at {settings.key} does not belong to the certificate") from None


def ask(settings, uri, setting, work, data=b""):
    """Runs work(session, attributes, uri, data) in a child, logged in to the token that the
    URI names, with a bound on its time; returns its answer, or refuses with the child's
    reason."""
    if not settings.module:
        raise Refused("a pkcs11: URI needs TOVIK_SIGNING_PKCS11_MODULE, the token's PKCS#11 library")
    if not os.path.isfile(settings.module):
        raise Refused(f"no PKCS#11 library at {settings.module} (TOVIK_SIGNING_PKCS11_MODULE)")
    refuse_a_pin_in(uri, setting)
    context = multiprocessing.get_context("fork")
    ours, theirs = context.Pipe(duplex=False)
    child = context.Process(target=in_child, daemon=True,
                            args=(settings, uri, work, data, theirs))
    child.start()
    theirs.close()
    try:
        if not ours.poll(settings.token_timeout):
            raise Refused(f"the token gave no answer within {settings.token_timeout:g} seconds")
        refusal, answer = ours.recv()
    except EOFError:
        raise Refused(f"the token's library {settings.module} ended without an answer") from None
    finally:
        if child.is_alive():
            child.kill()
        child.join()
    if refusal:
        raise Refused(refusal)
    return answer


def in_child(settings, uri, work, data, reply):
    try:
        library = PyKCS11.PyKCS11Lib()
        library.load(settings.module)
        attributes = path_attributes(uri)
        session = log_in(library, attributes, uri, settings.password,
                         needs_login=work is sign_probe)
        reply.send((None, work(session, attributes, uri, data)))
    except Refused as why:
        reply.send((str(why), None))
    except Exception as error:  # the token's own word, whatever it is, in one line
        text = str(error).strip()
        reply.send((f"cannot use the token for {uri}: "
                    f"{text.splitlines()[-1] if text else repr(error)}", None))


def path_attributes(uri):
    path = uri[len("pkcs11:"):].partition("?")[0]
    attributes = {}
    for part in filter(None, path.split(";")):
        name, _, value = part.partition("=")
        attributes[name] = urllib.parse.unquote_to_bytes(value)
    return attributes


def log_in(library, attributes, uri, pin, needs_login):
    for slot in library.getSlotList(tokenPresent=True):
        info = library.getTokenInfo(slot)
        if all(getattr(info, field).strip().encode() == attributes[name]
               for name, field in TOKEN_FIELDS.items() if name in attributes):
            break
    else:
        raise Refused(f"no token matches {uri}: is it plugged in, and does the URI name it?")
    session = library.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    if not pin:
        if needs_login and info.flags & PyKCS11.CKF_LOGIN_REQUIRED:
            raise Refused("the token wants its PIN: set TOVIK_SIGNING_KEY_PASSWORD")
        return session
    try:
        session.login(pin)
    except PyKCS11.PyKCS11Error as error:
        if error.value == PyKCS11.CKR_PIN_LOCKED:
            raise Refused("the token's PIN is locked") from None
        if error.value in (PyKCS11.CKR_PIN_INCORRECT, PyKCS11.CKR_PIN_LEN_RANGE):
            raise Refused("the token refused the PIN in TOVIK_SIGNING_KEY_PASSWORD") from None
        if error.value != PyKCS11.CKR_USER_ALREADY_LOGGED_IN:
            raise
    return session


def find(session, attributes, uri, kind):
    template = [(PyKCS11.CKA_CLASS, kind)]
    if "object" in attributes:
        template.append((PyKCS11.CKA_LABEL, attributes["object"].decode()))
    if "id" in attributes:
        template.append((PyKCS11.CKA_ID, tuple(attributes["id"])))
    found = session.findObjects(template)
    if not found:
        what, listing = (("private key", "pkcs11-tool --list-objects")
                         if kind == PyKCS11.CKO_PRIVATE_KEY
                         else ("certificate", "p11tool --list-all-certs"))
        raise Refused(f"the token holds no {what} that {uri} names ({listing} lists them)")
    return found[0]


def read_certificate(session, attributes, uri, _):
    found = find(session, attributes, uri, PyKCS11.CKO_CERTIFICATE)
    return bytes(session.getAttributeValue(found, [PyKCS11.CKA_VALUE])[0])


def sign_probe(session, attributes, uri, digest_info):
    found = find(session, attributes, uri, PyKCS11.CKO_PRIVATE_KEY)
    return bytes(session.sign(found, digest_info, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None)))
