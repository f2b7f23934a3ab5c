"""A signed release: what Windows would refuse is refused before signing, what is signed is
verified before it replaces the last release, and a key may live in a PKCS#11 token. The
certificates are throwaway ones under a throwaway root, the token is SoftHSM2's, and the
timestamp authority is a local one on 127.0.0.1, started and stopped by the tests."""

import base64
import datetime
import http.server
import os
import pathlib
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import pefile
from asn1crypto import cms
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import pkcs7
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from processes import kill_at_once

LAUNCHER = pathlib.Path(os.environ["TOVIK_LAUNCHER"])
LAUNCHER_WITHOUT_ICON = pathlib.Path(os.environ["TOVIK_LAUNCHER_WITHOUT_ICON"])
SOURCE = pathlib.Path(os.environ["TOVIK_SOURCE_DIR"])
SIGN_RELEASE = SOURCE / "scripts" / "sign-release"
SOFTHSM = pathlib.Path("/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so")
DAY = 86400
PASSWORD = "throwaway-Passw0rd"
WRONG_PASSWORD = "not-the-Passw0rd"
PIN, WRONG_PIN = "271828", "314159"
SECRETS = (PASSWORD, WRONG_PASSWORD, PIN, WRONG_PIN)  # none may ever be seen
SHA256 = "2.16.840.1.101.3.4.2.1"
RELEASE_FILES = ["tovik-sources.exe", "tovik-sources.exe.sha256",
                 "tovik-sources.exe.signature.pem"]


def version_of(program):
    """The version that the program's version block states, as its string table spells it."""
    image = pefile.PE(str(program))
    strings = {key.decode(): value.decode() for info in image.FileInfo[0]
               if info.Key == b"StringFileInfo" for table in info.StringTable
               for key, value in table.entries.items()}
    return strings["FileVersion"]


RELEASE_NAME = f"tovik-sources-{version_of(LAUNCHER)}"
EARLIER_NAME = "tovik-sources-0.9.0"

AUTHORITY_CONFIG = """
[ca]
default_ca = throwaway
[throwaway]
database = {folder}/index.txt
new_certs_dir = {folder}
serial = {folder}/serial
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
[code_signing]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
[no_code_signing]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
[individual_code_signing]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = msCodeInd
[no_extended_key_usage]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
[timestamping_with_crl_point]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
crlDistributionPoints = URI:http://127.0.0.1:9/root.crl
[code_signing_with_crl_point]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
crlDistributionPoints = URI:http://127.0.0.1:9/root.crl
[no_digital_signature]
basicConstraints = critical,CA:FALSE
keyUsage = critical,keyEncipherment
extendedKeyUsage = codeSigning
[code_signing_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,digitalSignature,keyCertSign
extendedKeyUsage = codeSigning
[timestamping]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[web_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign
extendedKeyUsage = serverAuth
[tsa]
default_tsa = local
[local]
serial = {folder}/tsa-serial
crypto_device = builtin
signer_cert = {folder}/tsa.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""


def openssl(*arguments, **options):
    subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **options)


class Certificates:
    """Makes keys and certificates with openssl, in a folder of its own."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir(parents=True)
        (folder / "index.txt").touch()
        (folder / "serial").write_text("1000\n")
        (folder / "tsa-serial").write_text("01\n")
        self.config = folder / "openssl.cnf"
        self.config.write_text(AUTHORITY_CONFIG.format(folder=folder))

    def key(self, name, kind="rsa:2048", password=None):
        key = self.folder / f"{name}.key"
        plain = self.folder / f"{name}.plain.key" if password else key
        algorithm, size = kind.split(":")
        option = f"rsa_keygen_bits:{size}" if algorithm == "rsa" else f"ec_paramgen_curve:{size}"
        openssl("genpkey", "-algorithm", algorithm.upper(), "-pkeyopt", option, "-out", str(plain))
        if password:
            openssl("pkey", "-in", str(plain), "-aes256", "-passout", "env:KEY_PASSWORD", "-out",
                    str(key), env=dict(os.environ, KEY_PASSWORD=password))
        return key

    def certificate(self, name, key=None, usage="code_signing", valid=(-DAY, 2 * DAY),
                    issuer=None, password=None, request=None, digest="sha256", pss=False):
        """A certificate for key (or for a request made elsewhere), valid from and until those
        offsets from now in seconds, signed by issuer (a (certificate, key) pair) or by key
        itself, with that digest, and with RSA-PSS (AD CS's alternate format) if asked."""
        certificate = self.folder / f"{name}.pem"
        env = dict(os.environ, KEY_PASSWORD=password or "")
        if request is None:
            request = self.folder / f"{name}.csr"
            openssl("req", "-new", "-key", str(key), "-passin", "env:KEY_PASSWORD", "-subj",
                    f"/CN=tovik test {name}", "-out", str(request), env=env)
        start, end = (self.date(offset) for offset in valid)
        signing = ["-selfsign", "-keyfile", str(key), "-passin", "env:KEY_PASSWORD"]
        if issuer:
            signing = ["-cert", str(issuer[0]), "-keyfile", str(issuer[1])]
        if pss:
            signing += ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"]
        openssl("ca", "-batch", "-notext", "-config", str(self.config), *signing, "-in",
                str(request), "-out", str(certificate), "-extensions", usage, "-md", digest,
                "-startdate", start, "-enddate", end, env=env)
        return certificate

    @staticmethod
    def date(offset):
        now = int(subprocess.run(["date", "+%s"], capture_output=True, text=True).stdout)
        return subprocess.run(["date", "-u", "-d", f"@{now + offset}", "+%Y%m%d%H%M%SZ"],
                              capture_output=True, text=True, check=True).stdout.strip()


class TimestampAuthority:
    """An RFC 3161 authority on 127.0.0.1: openssl ts -reply behind http.server. It answers
    with a timestamp, refuses (HTTP 403), answers with something that is not a timestamp, or
    with a timestamp of other data ("other_data"). Its certificate is its own root's, or
    issued by issuer with that usage."""

    def __init__(self, certificates, behaviour="answer", issuer=None, usage="timestamping"):
        folder, config = certificates.folder, certificates.config
        key = certificates.key("tsa")
        self.certificate = certificates.certificate("tsa", key, usage=usage, issuer=issuer)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                if behaviour == "refuse":
                    self.send_error(403)
                    return
                reply = b"this is not a timestamp"
                if behaviour == "other_data":
                    openssl("ts", "-query", "-digest", "ab" * 32, "-sha256", "-cert", "-out",
                            str(folder / "query.tsq"))
                else:
                    (folder / "query.tsq").write_bytes(query)
                if behaviour in ("answer", "other_data"):
                    openssl("ts", "-reply", "-config", str(config), "-queryfile",
                            str(folder / "query.tsq"), "-out", str(folder / "reply.tsr"))
                    reply = (folder / "reply.tsr").read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *arguments):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def silent_url(test):
    """An authority that takes the connection and never answers: a socket that listens and
    accepts nothing."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    test.addCleanup(listener.close)
    return f"http://127.0.0.1:{listener.getsockname()[1]}/"


def dribbling_url(test):
    """An authority that answers one byte a second, for as long as it is let."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    stop = threading.Event()

    def dribble(connection):
        with connection:
            connection.recv(65536)
            for byte in b"HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\n" * 9:
                if stop.wait(1):
                    return
                try:
                    connection.send(bytes([byte]))
                except OSError:
                    return

    def serve():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=dribble, args=(connection,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    test.addCleanup(listener.close)
    test.addCleanup(stop.set)
    return f"http://127.0.0.1:{listener.getsockname()[1]}/"


def endless_url(test):
    """An authority that answers with a reply without end, as fast as it is read (up to a
    bound of 4 GiB, so that a run without a bound of its own does not take the machine)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    sent = [0]

    def stream(connection):
        with connection:
            connection.recv(65536)
            try:
                connection.sendall(b"HTTP/1.0 200 OK\r\n"
                                   b"Content-Type: application/timestamp-reply\r\n\r\n")
                chunk = bytes(1 << 20)
                while sent[0] < 4 << 30:
                    connection.sendall(chunk)
                    sent[0] += len(chunk)
            except OSError:
                return

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=stream, args=(connection,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    test.addCleanup(listener.close)
    return f"http://127.0.0.1:{listener.getsockname()[1]}/"


def closed_port_url():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}/"


def extracted_signature(signed):
    """The file's Authenticode signature as osslsigncode extracts it (PEM)."""
    with tempfile.TemporaryDirectory() as folder:
        extracted = pathlib.Path(folder) / "signature.pem"
        subprocess.run(["osslsigncode", "extract-signature", "-pem", "-in", str(signed), "-out",
                        str(extracted)], check=True, capture_output=True)
        return extracted.read_bytes()


def signature_certificates(signed):
    return pkcs7.load_pem_pkcs7_certificates(extracted_signature(signed))


def subject_of(certificate):
    """A certificate's subject as RFC 4514 spells it ("CN=x")."""
    return x509.load_pem_x509_certificate(pathlib.Path(certificate).read_bytes()).subject \
        .rfc4514_string()


def digest_algorithm(signed):
    """The OID of the digest that the file's Authenticode signature signs."""
    pem = extracted_signature(signed).decode().strip().splitlines()
    content = cms.ContentInfo.load(base64.b64decode("".join(pem[1:-1])))
    return content["content"]["signer_infos"][0]["digest_algorithm"]["algorithm"].dotted


def signature_in(program):
    """The CMS of a program's signature as the file holds it, and where it starts."""
    data = program.read_bytes()
    table = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]].VirtualAddress
    start = table + 8  # after the WIN_CERTIFICATE header
    return cms.ContentInfo.load(data[start:], strict=False), data, start


def with_the_leaf_at(index, signed, out):
    """The signed program with its signature's certificates reordered, the leaf (the one that
    issued none of the others) at index. They are a set that the signature does not cover,
    and osslsigncode's own order follows their sizes (2.9) or puts the signer first (2.5)."""
    content, data, start = signature_in(signed)
    field = content["content"]["certificates"]
    certificates = list(field)
    issuers = {c.chosen.issuer.dump() for c in certificates}
    leaf = next(c for c in certificates if c.chosen.subject.dump() not in issuers)
    others = [c for c in certificates if c is not leaf]
    # Byte for byte, since a DER encoder sorts a set anew.
    original = field.dump()
    header = original[:len(original) - sum(len(c.dump()) for c in certificates)]
    reordered = header + b"".join(c.dump() for c in others[:index] + [leaf] + others[index:])
    at = data.index(original, start)
    image = pefile.PE(data=data[:at] + reordered + data[at + len(original):], fast_load=True)
    image.OPTIONAL_HEADER.CheckSum = image.generate_checksum()
    out.write_bytes(image.write())


class SigningTestCase(unittest.TestCase):
    """A root, a code-signing certificate it issued for a password-protected key, and a
    releases folder that already holds an earlier release."""

    def setUp(self):
        self.work = pathlib.Path(os.environ["TOVIK_IMAGE_WORK"]) / "signing" / self.id()
        shutil.rmtree(self.work, ignore_errors=True)
        self.certificates = Certificates(self.work / "certificates")
        self.root_key = self.certificates.key("root")
        self.root = self.certificates.certificate("root", self.root_key, usage="root")
        self.key = self.certificates.key("signer", password=PASSWORD)
        self.cert = self.issued("signer", self.key, password=PASSWORD)
        self.releases = self.work / "releases"
        (self.releases / EARLIER_NAME).mkdir(parents=True)
        self.earlier = {"tovik-sources.exe": b"MZ the last good release",
                        "tovik-sources.exe.sha256": b"0123  tovik-sources.exe\n",
                        "tovik-sources.exe.signature.pem": b"-----BEGIN PKCS7-----\n"}
        for name, content in self.earlier.items():
            (self.releases / EARLIER_NAME / name).write_bytes(content)
        self.release = self.releases / RELEASE_NAME
        self.signed = self.release / "tovik-sources.exe"

    def issued(self, name, key, usage="code_signing", password=None, **options):
        return self.certificates.certificate(name, key, usage=usage, password=password,
                                             issuer=(self.root, self.root_key), **options)

    def intermediate_and_leaf(self, usage="root"):
        c = self.certificates
        inter_key = c.key("intermediate")
        inter = self.issued("intermediate", inter_key, usage=usage)
        key = c.key("leaf")
        leaf = c.certificate("leaf", key, issuer=(inter, inter_key))
        return inter, leaf, key

    def environment(self, cert=None, key=None, password=PASSWORD, trusted=None, **settings):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("TOVIK_SIGNING") and not k.lower().endswith("_proxy")}
        env.update(TOVIK_SIGNING_CERT=str(self.cert if cert is None else cert),
                   TOVIK_SIGNING_KEY=str(key or self.key),
                   TOVIK_SIGNING_CA=str(trusted or self.root),
                   **{name: str(value) for name, value in settings.items()})
        if password:
            env["TOVIK_SIGNING_KEY_PASSWORD"] = password
        return env

    def run_script(self, arguments, env, command=(), program=SIGN_RELEASE):
        # A session of its own: no terminal to prompt at, as in CI.
        result = subprocess.run([*command, str(program), *map(str, arguments)], env=env,
                                capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                timeout=180, start_new_session=True)
        for secret in SECRETS:
            self.assertNotIn(secret, result.stdout + result.stderr, "a password was shown")
        return result

    def sign(self, unsigned=LAUNCHER, releases=None, command=(), **settings):
        return self.run_script([unsigned, releases or self.releases],
                               self.environment(**settings), command)

    def assertVerified(self, signed, *options, root=None):
        verified = subprocess.run(["osslsigncode", "verify", "-CAfile", str(root or self.root),
                                   *options,
                                   "-in", str(signed)], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("Signature verification: ok", verified.stdout)
        return verified.stdout

    def assertReleased(self, result, root=None, verify_options=(), releases=None):
        """Released, as the last line says, in one whole folder beside the earlier release."""
        releases = releases or self.releases
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], f"released: {releases / RELEASE_NAME}")
        self.assertVerified(releases / RELEASE_NAME / "tovik-sources.exe", *verify_options,
                            root=root)
        self.assertWholeRelease(releases / RELEASE_NAME)
        self.assertEqual(sorted(p.name for p in (releases / RELEASE_NAME).iterdir()),
                         RELEASE_FILES)
        if releases == self.releases:
            self.assertEarlierReleaseUntouched()
        self.assertEqual(list(releases.glob(".sign-release.*")), [])

    def assertOneLine(self, result, line):
        """Refused in one line of the script's own, starting as given."""
        self.assertNotEqual(result.returncode, 0)
        errors = [l for l in result.stderr.splitlines() if "warning:" not in l]
        self.assertEqual(len(errors), 1, result.stderr)
        self.assertTrue(errors[0].startswith("sign-release: " + line), errors[0])

    def assertRefused(self, result, line, folder=None):
        """Refused in one line, with no release made, the earlier release as it was (a new
        folder, which a run makes first, empty), and no work folder left where the run made
        it: the nearest folder that exists."""
        self.assertOneLine(result, line)
        folder = folder or self.releases
        if folder == self.releases:
            self.assertEarlierReleaseUntouched()
            self.assertEqual([p.name for p in self.releases.iterdir()], [EARLIER_NAME])
        else:
            self.assertEqual(list(folder.iterdir()) if folder.exists() else [], [])
        while not folder.exists():
            folder = folder.parent
        self.assertEqual([p.name for p in folder.glob(".sign-release.*")], [])

    def assertEarlierReleaseUntouched(self):
        earlier = self.releases / EARLIER_NAME
        self.assertEqual({p.name: p.read_bytes() for p in earlier.iterdir()}, self.earlier)

    def assertWholeRelease(self, folder=None):
        """The three files of one release: the checksum is the program's, and the signature
        is the one the program carries."""
        folder = folder or self.release
        checked = subprocess.run(["sha256sum", "-c", "tovik-sources.exe.sha256"], cwd=folder,
                                 capture_output=True, text=True)
        self.assertEqual(checked.stdout, "tovik-sources.exe: OK\n", checked.stderr)
        self.assertEqual(extracted_signature(folder / "tovik-sources.exe"),
                         (folder / "tovik-sources.exe.signature.pem").read_bytes())


class SignedRelease(SigningTestCase):

    def test_signs_verifies_releases_beside_the_earlier_release_and_unsigns_to_the_same_bytes(self):
        result = self.sign()

        self.assertReleased(result)
        warnings = [l for l in result.stderr.splitlines() if "warning:" in l]
        self.assertEqual(len(warnings), 1, result.stderr)
        self.assertIn("stops validating when the certificate expires", warnings[0])
        self.assertEqual(digest_algorithm(self.signed), SHA256)
        unsigned = self.work / "unsigned.exe"
        subprocess.run(["osslsigncode", "remove-signature", "-in", str(self.signed),
                        "-out", str(unsigned)], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(unsigned.read_bytes(), LAUNCHER.read_bytes())

    def test_a_local_timestamp_authority_timestamps_the_signature(self):
        authority = TimestampAuthority(self.certificates)
        self.addCleanup(authority.stop)

        result = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=authority.url,
                           TOVIK_SIGNING_TIMESTAMP_CA=authority.certificate)

        self.assertReleased(result)
        self.assertNotIn("warning", result.stderr)
        verified = self.assertVerified(self.signed, "-TSA-CAfile", str(authority.certificate))
        self.assertIn("Timestamp Server Signature verification: ok", verified)
        self.assertEqual(digest_algorithm(self.signed), SHA256)

    def test_into_a_new_folder_it_makes_the_folder(self):
        releases = self.work / "new" / "folder"

        self.assertReleased(self.sign(releases=releases), releases=releases)

    def test_a_chain_that_carries_its_intermediate_verifies(self):
        inter, leaf, key = self.intermediate_and_leaf()
        chain = self.work / "chain.pem"
        chain.write_bytes(leaf.read_bytes() + inter.read_bytes())

        result = self.sign(cert=chain, key=key, password=None)

        self.assertReleased(result)
        carried = [c.subject.rfc4514_string() for c in signature_certificates(self.signed)]
        self.assertIn(subject_of(inter), carried)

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
        both = self.work / "root-and-intermediate.pem"
        both.write_bytes(self.root.read_bytes() + inter.read_bytes())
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

    def test_inputs_and_outputs_that_cannot_be_signed(self):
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

        with self.subTest("failure_into_a_new_folder"):
            new_folder = self.work / "never-made" / "releases"
            self.assertRefused(self.sign(releases=new_folder, password=WRONG_PASSWORD),
                               "cannot read the private key", folder=new_folder)

    def test_a_release_is_never_replaced(self):
        """Whatever stands at the release's name, a whole release, an empty folder or a file,
        is refused before anything is signed, and stays as it was."""
        whole = self.work / "whole"
        self.assertReleased(self.sign(releases=whole), releases=whole)
        before = {p.name: p.read_bytes() for p in (whole / RELEASE_NAME).iterdir()}
        empty, a_file = self.work / "empty", self.work / "with-a-file"
        (empty / RELEASE_NAME).mkdir(parents=True)
        a_file.mkdir()
        (a_file / RELEASE_NAME).write_text("in the way")
        for name, releases in (("a_release", whole), ("an_empty_folder", empty),
                               ("a_file", a_file)):
            with self.subTest(name):
                result = self.sign(releases=releases, TOVIK_SIGNING_TIMESTAMP_URL=closed_port_url())
                self.assertOneLine(result, f"{releases / RELEASE_NAME} is released already: raise "
                                           "project(VERSION) for a new release, or move that "
                                           "folder away")
                self.assertEqual([p.name for p in releases.iterdir()], [RELEASE_NAME])
        self.assertEqual({p.name: p.read_bytes() for p in (whole / RELEASE_NAME).iterdir()},
                         before)
        self.assertEqual(list((empty / RELEASE_NAME).iterdir()), [])
        self.assertEqual((a_file / RELEASE_NAME).read_text(), "in the way")

    def test_an_input_signed_already_is_not_signed_again(self):
        first = self.work / "first" / RELEASE_NAME / "tovik-sources.exe"
        self.assertEqual(self.sign(releases=first.parent.parent).returncode, 0)

        self.assertRefused(self.sign(unsigned=first), f"{first} is signed already")

    def test_a_timestamp_authority_that_gives_no_timestamp_releases_nothing(self):
        for behaviour in ("refuse", "garbage", "closed port"):
            with self.subTest(behaviour):
                url = closed_port_url()
                if behaviour != "closed port":
                    authority = TimestampAuthority(self.certificates, behaviour)
                    self.addCleanup(authority.stop)
                    url = authority.url
                self.assertRefused(self.sign(TOVIK_SIGNING_TIMESTAMP_URL=url),
                                   f"the timestamp authority at {url} gave no timestamp")

    def test_a_timestamp_from_an_authority_not_trusted_releases_nothing(self):
        authority = TimestampAuthority(self.certificates)
        self.addCleanup(authority.stop)

        result = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=authority.url,
                           TOVIK_SIGNING_TIMESTAMP_CA=self.root)

        self.assertRefused(result, f"the timestamp authority at {authority.url} gave no "
                                   "timestamp: its timestamp did not verify: ")

    def test_without_settings_it_says_what_is_missing(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVIK_SIGNING")}
        result = self.run_script([LAUNCHER, self.releases], env)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("TOVIK_SIGNING_CERT", result.stderr)


class Mended(SigningTestCase):
    """Faults of the earlier release step, each shown by the case that found it."""

    def own_ca(self, folder):
        """A root, an intermediate and a leaf, each CA numbering from 1, made with
        cryptography; returns the chain file, the key file and the root file, in folder."""
        now = datetime.datetime.now(datetime.timezone.utc)

        def make(name, issuer, ca, bits=3072):
            key = rsa.generate_private_key(65537, bits)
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
            (folder / name).write_bytes(data)
        return folder / "chain.pem", folder / "leaf.key", folder / "own-root.pem"

    def test_a_private_ca_whose_cas_each_number_from_1(self):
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

                result = self.run_script(["--verify-only", elsewhere],
                                         self.environment(trusted=root))
                self.assertEqual(result.returncode, 0, result.stderr)

                releases = self.work / name / "releases"
                self.assertReleased(self.sign(cert=chain, key=key, password=None, trusted=root,
                                              releases=releases), root, releases=releases)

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

    def test_an_authority_that_never_answers_or_answers_slowly_is_given_up_on_in_time(self):
        for name, url in (("silent", silent_url(self)), ("a_byte_a_second", dribbling_url(self))):
            with self.subTest(name):
                started = time.monotonic()

                result = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=url,
                                   TOVIK_SIGNING_TIMESTAMP_TIMEOUT=2)

                self.assertRefused(result, f"the timestamp authority at {url} gave no timestamp: "
                                           "it did not answer within 2 seconds, twice")
                self.assertLess(time.monotonic() - started, 30)

    def test_several_authorities_are_tried_in_turn(self):
        answering = TimestampAuthority(self.certificates)
        refusing = TimestampAuthority(self.certificates, "refuse")
        garbage = TimestampAuthority(self.certificates, "garbage")
        for authority in (answering, refusing, garbage):
            self.addCleanup(authority.stop)
        silent = silent_url(self)

        result = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=f"{silent} {refusing.url} {answering.url}",
                           TOVIK_SIGNING_TIMESTAMP_TIMEOUT=2,
                           TOVIK_SIGNING_TIMESTAMP_CA=answering.certificate)
        self.assertReleased(result)
        self.assertIn(f"timestamped by: {answering.url}\n", result.stdout)

        second = self.work / "second"
        result = self.sign(releases=second,
                           TOVIK_SIGNING_TIMESTAMP_URL=f"{refusing.url} {garbage.url}")
        self.assertRefused(result, f"no timestamp authority gave a timestamp: {refusing.url}: ",
                           second)
        self.assertIn(f", twice; {garbage.url}: ", result.stderr)
        self.assertTrue(result.stderr.rstrip().endswith(", twice"), result.stderr)

    def test_a_leaf_without_its_intermediate_is_told_what_is_missing(self):
        inter, leaf, key = self.intermediate_and_leaf()

        result = self.sign(cert=leaf, key=key, password=None)
        self.assertRefused(result, f'the signed file did not verify: the chain ends in '
                                   f'"{subject_of(inter)}", which issued "{subject_of(leaf)}": its '
                                   "certificate is neither in the file nor among the trusted roots")
        self.assertIn("add its certificate after the certificate", result.stderr)

        self.assertReleased(self.sign(cert=leaf, key=key, password=None,
                                      TOVIK_SIGNING_CHAIN=inter))

    def test_an_encrypted_der_key(self):
        der = self.work / "signer.der"
        openssl("pkcs8", "-topk8", "-v2", "aes256", "-in", str(self.key), "-passin", "env:P",
                "-passout", "env:P", "-outform", "DER", "-out", str(der),
                env=dict(os.environ, P=PASSWORD))

        self.assertReleased(self.sign(key=der))

    def test_an_intermediate_whose_usage_forbids_code_signing(self):
        inter, leaf, key = self.intermediate_and_leaf(usage="web_ca")
        chain = self.work / "chain.pem"
        chain.write_bytes(leaf.read_bytes() + inter.read_bytes())

        self.assertRefused(self.sign(cert=chain, key=key, password=None),
                           f'the signed file did not verify: "{subject_of(inter)}" in the chain '
                           "does not allow code signing")


# osslsigncode with the disk filled just before the run whose arguments hold FILL_BEFORE, or
# just after the one whose arguments hold FILL_AFTER: a real disk, full.
FILLING_OSSLSIGNCODE = """#!/bin/bash
PATH="${PATH#*:}"
fill() { head -c 64M /dev/zero > "$FILL_DISK/filler" 2>/dev/null; }
[ -n "${FILL_BEFORE:-}" ] && [[ " $* " == *"$FILL_BEFORE"* ]] && fill
osslsigncode "$@"
status=$?
[ -n "${FILL_AFTER:-}" ] && [[ " $* " == *"$FILL_AFTER"* ]] && fill
exit $status
"""
# osslsigncode, run as a child, so that its bound on memory and its peak are logged.
MEASURED_OSSLSIGNCODE = """#!/usr/bin/python3
import os, resource, subprocess, sys
os.environ["PATH"] = os.environ["PATH"].split(":", 1)[1]
status = subprocess.call(["osslsigncode", *sys.argv[1:]], close_fds=False)
with open("{log}", "a") as log:
    log.write(f"{{resource.getrlimit(resource.RLIMIT_DATA)[0]}} "
              f"{{resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}}\\n")
sys.exit(status if status >= 0 else 128 - status)
"""
# Runs the command after it with a small tmpfs of its own at $0, in a mount namespace of its
# own, so that the mount never reaches the machine's table; it lists what was left there.
ON_A_SMALL_DISK = ('mount -t tmpfs -o size=2m tmpfs "$0" || exit 99; "$@"; status=$?; '
                   'rm -f "$0/filler"; ls -A "$0" > "$0.left"; exit $status')


class Faults(SigningTestCase):
    """Faults that a review of the release step reproduced, each shown by its case."""

    def shim(self, name, text):
        folder = self.work / "shims"
        folder.mkdir(exist_ok=True)
        (folder / name).write_text(text)
        (folder / name).chmod(0o755)
        return f"{folder}:{os.environ['PATH']}"

    def test_a_full_disk_is_said_in_one_line(self):
        """While the signature is put on the build, osslsigncode's write fails; while the
        checksum is written, the run's own does."""
        if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode:
            self.skipTest("no mount namespace can be made here")
        path = self.shim("osslsigncode", FILLING_OSSLSIGNCODE)
        cases = {"putting_the_signature_on_the_build": (dict(FILL_BEFORE="attach-signature"),
                                                         "/release/tovik-sources.exe"),
                 "writing_the_checksum": (dict(FILL_AFTER="release/tovik-sources.exe.signature.pem"
                                               ),
                                          "/release/tovik-sources.exe.sha256")}
        for name, (fill, written) in cases.items():
            with self.subTest(name):
                disk = self.work / name
                disk.mkdir()
                result = self.run_script([LAUNCHER, disk], self.environment(
                    PATH=path, FILL_DISK=disk, **fill), command=[
                        "unshare", "--mount", "--propagation", "private", "sh", "-c",
                        ON_A_SMALL_DISK, disk])

                self.assertOneLine(result, f"cannot write {disk}/.sign-release.")
                line = result.stderr.strip()
                self.assertTrue(line.endswith(f"{written}: No space left on device"), line)
                self.assertEqual(pathlib.Path(f"{disk}.left").read_text(), "")
        self.assertEqual([p.name for p in self.releases.iterdir()], [EARLIER_NAME])

    def test_an_authority_that_answers_without_end_meets_the_bound_on_memory(self):
        """Every run of osslsigncode has the bound; the one that reads the endless reply
        stays within it, and the run is refused in one line."""
        url = endless_url(self)
        log = self.work / "memory.log"
        path = self.shim("osslsigncode", MEASURED_OSSLSIGNCODE.format(log=log))
        started = time.monotonic()

        result = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=url, TOVIK_SIGNING_TIMESTAMP_TIMEOUT=60,
                           TOVIK_SIGNING_TOOL_MEMORY=200, PATH=path)

        self.assertRefused(result, f"the timestamp authority at {url} gave no timestamp: ")
        self.assertLess(time.monotonic() - started, 40)
        runs = [line.split() for line in log.read_text().splitlines()]
        self.assertGreater(len(runs), 3)
        for bound, peak in runs:
            self.assertEqual(int(bound), 200 << 20)
            self.assertLess(int(peak), 200 << 10, "osslsigncode grew past its bound (KiB)")

    def test_a_timestamp_of_other_data_is_refused_and_the_next_authority_asked(self):
        other = TimestampAuthority(self.certificates, "other_data")
        self.addCleanup(other.stop)
        answering = TimestampAuthority(self.certificates)
        self.addCleanup(answering.stop)

        result = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=f"{other.url} {answering.url}",
                           TOVIK_SIGNING_TIMESTAMP_CA=answering.certificate)

        self.assertReleased(result)
        self.assertIn(f"timestamped by: {answering.url}\n", result.stdout)
        self.assertNotIn(f"timestamped by: {other.url}", result.stdout)

        alone = self.work / "alone"
        result = self.sign(releases=alone, TOVIK_SIGNING_TIMESTAMP_URL=other.url,
                           TOVIK_SIGNING_TIMESTAMP_CA=answering.certificate)
        self.assertRefused(result, f"the timestamp authority at {other.url} gave no timestamp: its "
                                   "timestamp did not verify: ", alone)
        self.assertTrue(result.stderr.strip().endswith(": failed"), result.stderr)


# Runs sign-release with a fault at a step of the landing: SIGKILL to itself right after the
# work folder is made, after each file (and then the folder) is flushed to disk, or just
# before or just after the rename; or "fail", a rename that fails.
WITH_A_FAULT = """
import os, runpy, signal, sys, tempfile
fault, sys.argv = sys.argv[1], sys.argv[2:]
flushed = []
def kill(step):
    if fault == step:
        os.kill(os.getpid(), signal.SIGKILL)
def made(real):
    def make(*arguments, **named):
        folder = real(*arguments, **named)
        kill("work_folder_made")
        return folder
    return make
def flush(real):
    def flush(descriptor):
        real(descriptor)
        flushed.append(descriptor)
        kill(f"flushed_{len(flushed)}")
    return flush
def rename(real):
    def rename(source, destination, *options, **named):
        kill("before_the_rename")
        if fault == "fail":
            raise PermissionError(13, "Permission denied", os.fspath(destination))
        real(source, destination, *options, **named)
        kill("after_the_rename")
    return rename
tempfile.mkdtemp, os.fsync, os.rename = made(tempfile.mkdtemp), flush(os.fsync), rename(os.rename)
runpy.run_path(sys.argv[0], run_name="__main__")
"""
LANDING_STEPS = ["work_folder_made", "flushed_1", "flushed_2", "flushed_3", "flushed_4",
                 "before_the_rename", "after_the_rename"]


class Guarantees(SigningTestCase):

    def start_waiting(self, env, preexec_fn=None):
        """A run that has signed and now waits on a timestamp authority that never answers."""
        before = set(self.releases.glob(".sign-release.*"))
        process = subprocess.Popen([str(SIGN_RELEASE), str(LAUNCHER), str(self.releases)],
                                   env=env, stdin=subprocess.DEVNULL, text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True, preexec_fn=preexec_fn)
        self.addCleanup(self.end, process)
        deadline = time.monotonic() + 120
        while (not [f for f in self.releases.glob(".sign-release.*/signed.exe")
                    if f.parent not in before]
               and time.monotonic() < deadline and process.poll() is None):
            time.sleep(0.1)
        time.sleep(1.5)  # waiting on the authority now
        self.assertIsNone(process.poll(), process.poll() is not None and process.communicate())
        return process

    def with_a_fault(self, fault):
        return self.run_script([LAUNCHER, self.releases], self.environment(),
                               command=["/usr/bin/python3", "-c", WITH_A_FAULT, fault])

    @staticmethod
    def end(process):
        kill_at_once(process.pid)
        process.communicate()

    def assertNothingLeft(self):
        self.assertEarlierReleaseUntouched()
        self.assertEqual([p.name for p in self.releases.iterdir()], [EARLIER_NAME])

    def test_a_signal_ends_a_run_within_seconds_unless_it_was_ignored_as_the_run_started(self):
        """A shell starts a job in the background with SIGINT ignored, and nohup a run with
        SIGHUP ignored: those stay ignored. SIGTERM still ends the run, with nothing lost."""
        url = silent_url(self)
        env = self.environment(TOVIK_SIGNING_TIMESTAMP_URL=url, TOVIK_SIGNING_TIMESTAMP_TIMEOUT=90)

        def ignoring(number):
            return lambda: signal.signal(number, signal.SIG_IGN)
        cases = {"SIGINT": (signal.SIGINT, None), "SIGTERM": (signal.SIGTERM, None),
                 "SIGHUP": (signal.SIGHUP, None),
                 "SIGINT_in_the_background": (signal.SIGINT, ignoring(signal.SIGINT)),
                 "SIGHUP_under_nohup": (signal.SIGHUP, ignoring(signal.SIGHUP))}
        for name, (sent, preexec_fn) in cases.items():
            with self.subTest(name):
                process = self.start_waiting(env, preexec_fn)

                process.send_signal(sent)
                if preexec_fn:
                    time.sleep(3)
                    self.assertIsNone(process.poll(), "a signal ignored as the run started ended it")
                    sent = signal.SIGTERM
                    process.send_signal(sent)
                sent_at = time.monotonic()
                out, err = process.communicate(timeout=30)

                self.assertLess(time.monotonic() - sent_at, 5)
                self.assertEqual(process.returncode, 128 + sent, err)
                self.assertNothingLeft()

    def test_two_signals_close_together_end_the_run_once(self):
        """SIGINT, then SIGTERM a millisecond later, while the first is still being handled:
        the run ends once, in one line, and leaves nothing."""
        env = self.environment(TOVIK_SIGNING_TIMESTAMP_URL=silent_url(self),
                               TOVIK_SIGNING_TIMESTAMP_TIMEOUT=90)
        for pause in (0.001, 0.0001, 0.01):
            with self.subTest(pause=pause):
                process = self.start_waiting(env)

                process.send_signal(signal.SIGINT)
                time.sleep(pause)
                process.send_signal(signal.SIGTERM)
                out, err = process.communicate(timeout=30)

                self.assertEqual(process.returncode, 128 + signal.SIGINT, err)
                self.assertEqual(err, "sign-release: interrupted by SIGINT: nothing was "
                                      "released\n")
                self.assertNothingLeft()

    def test_two_signals_close_together_at_any_moment_of_a_run(self):
        """The same, at moments spread over a whole run, from its start, while it loads,
        to its end: either it ended first, with a whole release, or it ends once, in one
        line, with nothing left. A signal in the interpreter's own start, before the script's
        first lines, is Python's to answer: the run then dies of it, having made nothing."""
        env = self.environment()
        for number in range(16):
            with self.subTest(moment=number):
                process = subprocess.Popen([str(SIGN_RELEASE), str(LAUNCHER), str(self.releases)],
                                           env=env, stdin=subprocess.DEVNULL, text=True,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           start_new_session=True)
                self.addCleanup(self.end, process)
                time.sleep(number * 0.04)
                for sent in (signal.SIGINT, signal.SIGTERM):
                    try:
                        process.send_signal(sent)
                    except ProcessLookupError:
                        pass
                    time.sleep(0.001)
                out, err = process.communicate(timeout=30)

                said = [line for line in err.splitlines() if not (
                    line.startswith("sign-release: warning:") and line.endswith("UTC)"))]
                if process.returncode == 0:
                    self.assertWholeRelease()
                    shutil.rmtree(self.release)
                elif process.returncode < 0:  # in Python's own start, before the script's lines
                    self.assertLess(number, 4, err)
                else:
                    self.assertEqual(process.returncode, 128 + signal.SIGINT, err)
                    self.assertEqual(said, ["sign-release: interrupted by SIGINT: nothing was "
                                            "released"])
                self.assertNothingLeft()

    def test_a_run_killed_at_each_step_of_the_landing_leaves_no_release_or_a_whole_one(self):
        """SIGKILL at each step, then the next run: it lands a whole release where there was
        none, and refuses, in one line, where the killed run's release is whole; no work
        folder is left."""
        for step in LANDING_STEPS:
            with self.subTest(step):
                killed = self.with_a_fault(step)
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                landed = self.release.exists()
                self.assertEqual(landed, step == "after_the_rename")
                if landed:
                    self.assertWholeRelease()

                after = self.sign()

                if landed:
                    self.assertOneLine(after, f"{self.release} is released already")
                    self.assertWholeRelease()
                else:
                    self.assertReleased(after)
                self.assertEarlierReleaseUntouched()
                self.assertEqual(sorted(p.name for p in self.releases.iterdir()),
                                 sorted([EARLIER_NAME, RELEASE_NAME]))
                shutil.rmtree(self.release)

    def test_a_rename_that_fails_leaves_no_release_and_the_earlier_one_untouched(self):
        result = self.with_a_fault("fail")

        self.assertRefused(result, f"cannot write {self.release}: Permission denied")

    def test_four_runs_of_one_version_at_once_make_one_release(self):
        env = self.environment()
        runs = [subprocess.Popen([str(SIGN_RELEASE), str(LAUNCHER), str(self.releases)], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, start_new_session=True)
                for _ in range(4)]

        results = [(run.wait(timeout=180), *run.communicate()) for run in runs]

        self.assertEqual(sorted(status for status, _, _ in results), [0, 1, 1, 1], results)
        for status, out, err in results:
            errors = [l for l in err.splitlines() if "warning:" not in l]
            if status:
                self.assertEqual(len(errors), 1, err)
                self.assertTrue(errors[0].startswith(f"sign-release: {self.release} is released "
                                                     "already"), err)
            else:
                self.assertEqual(out.splitlines()[-1], f"released: {self.release}")
        self.assertWholeRelease()
        self.assertVerified(self.signed)
        self.assertEqual(sorted(p.name for p in self.releases.iterdir()),
                         sorted([EARLIER_NAME, RELEASE_NAME]))
        self.assertEarlierReleaseUntouched()

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to run as another account")
    def test_a_folder_shared_with_another_account_takes_its_release(self):
        """The earlier release is root's, in a folder that both may write, sticky as /tmp is;
        the run is nobody's."""
        shared = pathlib.Path(tempfile.mkdtemp(prefix="tovik-shared-release-"))
        self.addCleanup(shutil.rmtree, shared, ignore_errors=True)
        shared.chmod(0o755)
        mine = shared / "nobody's"
        shutil.copytree(SOURCE / "scripts", mine / "scripts",
                        ignore=shutil.ignore_patterns("__pycache__"))
        for name, source in (("cert.pem", self.cert), ("key.pem", self.key),
                             ("root.pem", self.root), ("unsigned.exe", LAUNCHER)):
            shutil.copyfile(source, mine / name)
        subprocess.run(["chown", "-R", "nobody", str(mine)], check=True)
        releases = shared / "releases"
        shutil.copytree(self.releases, releases)
        releases.chmod(0o1777)

        result = self.run_script([mine / "unsigned.exe", releases],
                                 self.environment(cert=mine / "cert.pem", key=mine / "key.pem",
                                                  trusted=mine / "root.pem"),
                                 command=["setpriv", "--reuid=nobody", "--regid=nogroup",
                                          "--clear-groups"],
                                 program=mine / "scripts" / "sign-release")

        self.assertEqual(result.returncode, 0, result.stderr)
        landed = releases / f"unsigned-{version_of(LAUNCHER)}"
        checked = subprocess.run(["sha256sum", "-c", "unsigned.exe.sha256"], cwd=landed,
                                 capture_output=True, text=True)
        self.assertEqual(checked.stdout, "unsigned.exe: OK\n", checked.stderr)
        self.assertEqual((landed / "unsigned.exe").stat().st_uid, pwd.getpwnam("nobody").pw_uid)
        self.assertEqual({p.name: p.read_bytes() for p in (releases / EARLIER_NAME).iterdir()},
                         self.earlier)

    def test_a_killed_runs_work_folder_goes_with_the_next_run_and_a_live_ones_stays(self):
        url = silent_url(self)
        env = self.environment(TOVIK_SIGNING_TIMESTAMP_URL=url, TOVIK_SIGNING_TIMESTAMP_TIMEOUT=90)
        killed = self.start_waiting(env)
        self.end(killed)  # SIGKILL to all of it, as CTest ends a test that runs too long
        left = list(self.releases.glob(".sign-release.*"))
        self.assertEqual(len(left), 1)
        self.start_waiting(env)
        live = [folder for folder in self.releases.glob(".sign-release.*") if folder not in left]

        result = self.sign()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertWholeRelease()
        self.assertFalse(left[0].exists(), "the killed run's work folder stayed")
        self.assertEqual(len(live), 1)
        self.assertTrue(live[0].exists(), "a live run's work folder was removed")

    def test_every_path_the_file_system_allows(self):
        odd = self.work / '-odd "quoted" \'$HOME\' back\\slash'
        odd.mkdir()
        files = {}
        for name, source in (("-cert.pem", self.cert), ("-key.pem", self.key),
                             ("-root.pem", self.root), ("-unsigned.exe", LAUNCHER)):
            files[name] = odd / name
            shutil.copyfile(source, files[name])
        releases = odd / "-out $x"

        result = self.run_script([files["-unsigned.exe"], releases], self.environment(
            cert=files["-cert.pem"], key=files["-key.pem"], trusted=files["-root.pem"]))

        self.assertEqual(result.returncode, 0, result.stderr)
        signed = releases / f"-unsigned-{version_of(LAUNCHER)}" / "-unsigned.exe"
        self.assertEqual(result.stdout.splitlines()[-1], f"released: {signed.parent}")
        self.assertVerified(signed)
        checked = subprocess.run(["sha256sum", "-c", "--", "-unsigned.exe.sha256"],
                                 cwd=signed.parent, capture_output=True, text=True)
        self.assertEqual(checked.stdout, "-unsigned.exe: OK\n", checked.stderr)
        result = self.run_script(["--verify-only", signed],
                                 self.environment(trusted=files["-root.pem"]))
        self.assertEqual(result.returncode, 0, result.stderr)


class Reproduced(SigningTestCase):

    def fresh_build(self):
        """The executable built anew from a copy of the source, as a user checking a download
        would build it."""
        copy = self.work / "fresh" / "source-tree"
        shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns("build", ".git",
                                                                    "__pycache__"))
        for command in (["cmake", "--preset", "windows", "-DBUILD_TESTING=OFF"],
                        ["cmake", "--build", "--preset", "windows", "--target", "tovik-sources"]):
            subprocess.run(command, cwd=copy, check=True, stdout=subprocess.DEVNULL)
        return copy / "build" / "windows" / "launcher" / "tovik-sources.exe"

    def test_a_release_is_reproduced_from_its_signature_and_a_fresh_build(self):
        authority = TimestampAuthority(self.certificates)
        self.addCleanup(authority.stop)
        self.assertReleased(self.sign(TOVIK_SIGNING_TIMESTAMP_URL=authority.url,
                                      TOVIK_SIGNING_TIMESTAMP_CA=authority.certificate))
        published = self.release / "tovik-sources.exe.signature.pem"
        checker = {k: v for k, v in os.environ.items() if not k.startswith("TOVIK_SIGNING")}
        checker.update(TOVIK_SIGNING_CA=str(self.root),
                       TOVIK_SIGNING_TIMESTAMP_CA=str(authority.certificate))
        mine = self.work / "mine"

        result = self.run_script(["--reproduce", published, self.fresh_build(), mine], checker)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], f"released: {mine / RELEASE_NAME}")
        self.assertEqual({p.name: p.read_bytes() for p in (mine / RELEASE_NAME).iterdir()},
                         {p.name: p.read_bytes() for p in self.release.iterdir()})
        self.assertVerified(mine / RELEASE_NAME / "tovik-sources.exe", "-TSA-CAfile",
                            str(authority.certificate))

        other = self.work / "other"
        without_icon = self.work / "without-icon" / "tovik-sources.exe"
        without_icon.parent.mkdir()
        shutil.copyfile(LAUNCHER_WITHOUT_ICON, without_icon)
        result = self.run_script(["--reproduce", published, without_icon, other], checker)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(list(other.iterdir()), [])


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


class FileSignedElsewhere(SigningTestCase):

    def verify_only(self, signed, **settings):
        env = self.environment(**settings)
        return self.run_script(["--verify-only", signed], env)

    def test_a_good_file_is_verified_and_gets_its_checksum_only(self):
        self.assertReleased(self.sign())
        elsewhere = self.work / "elsewhere" / "tovik-sources.exe"
        elsewhere.parent.mkdir()
        shutil.copyfile(self.signed, elsewhere)
        before = elsewhere.read_bytes()

        result = self.verify_only(elsewhere)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(elsewhere.read_bytes(), before)
        checked = subprocess.run(["sha256sum", "-c", "tovik-sources.exe.sha256"],
                                 cwd=elsewhere.parent, capture_output=True, text=True)
        self.assertEqual(checked.stdout, "tovik-sources.exe: OK\n", checked.stderr)
        self.assertEqual(sorted(p.name for p in elsewhere.parent.iterdir()),
                         ["tovik-sources.exe", "tovik-sources.exe.sha256"])

    def test_files_that_windows_would_refuse_get_no_checksum(self):
        c = self.certificates
        short, other = c.key("short", "rsa:1024"), c.key("other")
        files = {}
        for name, options in (("sha1", ["-h", "sha1", "-certs", str(self.issued("old-way", other)),
                                        "-key", str(other)]),
                              ("short_key", ["-h", "sha256", "-certs",
                                             str(self.issued("short", short)), "-key", str(short)]),
                              ("self_signed", ["-h", "sha256", "-certs",
                                               str(c.certificate("alone", other)), "-key",
                                               str(other)])):
            files[name] = self.work / name / "tovik-sources.exe"
            files[name].parent.mkdir()
            subprocess.run(["osslsigncode", "sign", *options, "-in", str(LAUNCHER), "-out",
                            str(files[name])], check=True, capture_output=True)
        unsigned = self.work / "unsigned" / "tovik-sources.exe"
        unsigned.parent.mkdir()
        shutil.copyfile(LAUNCHER, unsigned)
        cases = {
            "sha1": (files["sha1"], "is signed with sha1"),
            "short_key": (files["short_key"], "the signer's certificate's RSA key has 1024 bits"),
            "untrusted_root": (files["self_signed"],
                               f'{files["self_signed"]} did not verify: the chain ends in the root'),
            "unsigned": (unsigned, f"{unsigned} carries no Authenticode signature"),
        }
        for name, (signed, line) in cases.items():
            with self.subTest(name):
                result = self.verify_only(signed)
                self.assertNotEqual(result.returncode, 0)
                errors = [l for l in result.stderr.splitlines() if "warning:" not in l]
                self.assertEqual(len(errors), 1, result.stderr)
                self.assertIn(line, errors[0])
                self.assertTrue(errors[0].startswith("sign-release: "), errors[0])
                self.assertEqual([p.name for p in signed.parent.iterdir()], ["tovik-sources.exe"])


class Forms(SigningTestCase):
    """Forms of certificates and keys that osslsigncode and Windows take."""

    def test_a_certificate_bundle_as_cas_ship_it(self):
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
                carried = [c.subject.rfc4514_string() for c in signature_certificates(signed)]
                self.assertIn(subject_of(inter), carried)

    def test_a_leaf_without_extended_key_usage_is_valid_for_every_usage(self):
        key = self.certificates.key("any-usage")

        result = self.sign(cert=self.issued("any-usage", key, "no_extended_key_usage"), key=key,
                           password=None)

        self.assertReleased(result)

    def test_a_pkcs12_key(self):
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

    def test_certificates_signed_with_rsa_pss(self):
        """AD CS's alternate signature format: the CA signs the leaf with RSA-PSS, and a root
        that signed itself so is among the trusted roots too."""
        c = self.certificates
        key = c.key("pss-signed")
        leaf = self.issued("pss-signed", key, pss=True)
        pss_root = c.certificate("pss-root", c.key("pss-root"), usage="root", pss=True)
        trusted = self.work / "roots.pem"
        trusted.write_bytes(pss_root.read_bytes() + self.root.read_bytes())

        self.assertReleased(self.sign(cert=leaf, key=key, password=None, trusted=trusted))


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
        authority = TimestampAuthority(self.certificates, issuer=(self.root, self.root_key),
                                       usage="timestamping_with_crl_point")
        self.addCleanup(authority.stop)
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


class OneLine(SigningTestCase):
    """What the run cannot read ends it in one line."""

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


class KeyInAToken(SigningTestCase):
    """A real PKCS#11 token in software: SoftHSM2, its RSA 3072 key made inside it and never
    extractable, the certificate for it issued by the root and stored beside it."""

    def setUp(self):
        super().setUp()
        tokens = self.work / "tokens"
        tokens.mkdir()
        config = self.work / "softhsm2.conf"
        config.write_text(f"directories.tokendir = {tokens}\nobjectstore.backend = file\n"
                          "log.level = ERROR\n")
        os.environ["SOFTHSM2_CONF"] = str(config)
        self.addCleanup(os.environ.pop, "SOFTHSM2_CONF")
        pins = dict(os.environ, PIN=PIN)
        self.tool("softhsm2-util", "--init-token", "--free", "--label", "tovik-release",
                  "--pin", PIN, "--so-pin", "99999999")
        self.tool("pkcs11-tool", "--module", str(SOFTHSM), "--token-label", "tovik-release",
                  "--login", "--pin", "env:PIN", "--keypairgen", "--key-type", "rsa:3072",
                  "--id", "01", "--label", "release", "--sensitive", env=pins)
        request = self.work / "token.csr"
        self.tool("openssl", "req", "-new", "-engine", "pkcs11", "-keyform", "engine", "-key",
                  self.uri("private"), "-passin", "env:PIN", "-subj", "/CN=tovik test token",
                  "-out", str(request), env=dict(pins, PKCS11_MODULE_PATH=str(SOFTHSM)))
        self.token_cert = self.certificates.certificate("token", request=request,
                                                        issuer=(self.root, self.root_key))
        der = self.work / "token.der"
        openssl("x509", "-in", str(self.token_cert), "-outform", "DER", "-out", str(der))
        self.tool("pkcs11-tool", "--module", str(SOFTHSM), "--token-label", "tovik-release",
                  "--login", "--pin", "env:PIN", "--write-object", str(der), "--type", "cert",
                  "--id", "01", "--label", "release", env=pins)
        listing = subprocess.run(["pkcs11-tool", "--module", str(SOFTHSM), "--token-label",
                                  "tovik-release", "--login", "--pin", "env:PIN", "--list-objects",
                                  "--type", "privkey"], capture_output=True, text=True, env=pins)
        self.assertIn("never extractable", listing.stdout, "the key could leave the token")

    @staticmethod
    def tool(*command, env=None):
        subprocess.run(command, check=True, capture_output=True, env=env)

    @staticmethod
    def uri(kind, token="tovik-release", label="release"):
        return f"pkcs11:token={token};object={label};type={kind}"

    def sign_with_token(self, **settings):
        settings.setdefault("cert", self.uri("cert"))
        settings.setdefault("key", self.uri("private"))
        settings.setdefault("password", PIN)
        return self.sign(TOVIK_SIGNING_PKCS11_MODULE=SOFTHSM, **settings)

    def test_signs_timestamps_and_verifies_with_the_certificate_from_the_token(self):
        authority = TimestampAuthority(self.certificates)
        self.addCleanup(authority.stop)

        result = self.sign_with_token(TOVIK_SIGNING_TIMESTAMP_URL=authority.url,
                                      TOVIK_SIGNING_TIMESTAMP_CA=authority.certificate)

        self.assertReleased(result)
        verified = self.assertVerified(self.signed, "-TSA-CAfile", str(authority.certificate))
        self.assertIn("Timestamp Server Signature verification: ok", verified)
        self.assertEqual(digest_algorithm(self.signed), SHA256)

    def test_signs_with_the_certificate_from_a_file(self):
        self.assertReleased(self.sign_with_token(cert=self.token_cert))

    def test_a_token_that_signs_only_raw_pkcs1(self):
        """As libp11 signs, and as Google Cloud KMS's library offers PKCS#1: CKM_RSA_PKCS over
        a DigestInfo, and no CKM_SHA256_RSA_PKCS."""
        config = pathlib.Path(os.environ["SOFTHSM2_CONF"])
        config.write_text(config.read_text() +
                          "slots.mechanisms = CKM_RSA_PKCS,CKM_RSA_PKCS_KEY_PAIR_GEN\n")

        self.assertReleased(self.sign_with_token())

    def test_what_the_token_refuses_releases_nothing(self):
        """osslsigncode's own reason, in one line, which names TOVIK_SIGNING_KEY_PASSWORD when
        the login failed; 2.5 and 2.9 word the rest differently, so the reason is matched by
        what both say."""
        signing = f"osslsigncode could not sign {LAUNCHER}: "
        cases = {
            "wrong_pin": (dict(password=WRONG_PIN), signing + "the token refused the login with "
                          "its PIN in TOVIK_SIGNING_KEY_PASSWORD", "PIN incorrect"),
            "no_pin": (dict(password=None),
                       signing + "the token wants its PIN in TOVIK_SIGNING_KEY_PASSWORD", ""),
            "no_token": (dict(key=self.uri("private", token="absent"), cert=self.token_cert),
                         signing, "object not found"),
            "uri_naming_no_key": (dict(key=self.uri("private", label="nothing"),
                                       cert=self.token_cert), signing, "object not found"),
            "uri_naming_no_certificate": (dict(cert=self.uri("cert", label="nothing")),
                                          signing + "The certificate was not found at: "
                                          "pkcs11:token=tovik-release;object=nothing;type=cert",
                                          "object not found"),
            "key_of_another_certificate": (dict(cert=self.cert), signing, "key values mismatch"),
            "no_module": (dict(TOVIK_SIGNING_PKCS11_MODULE=self.work / "gone.so"),
                          signing + f"{self.work / 'gone.so'}: cannot open shared object file", ""),
            "a_pin_in_the_path_of_the_uri": (dict(key=f"{self.uri('private')};pin-value={PIN}",
                                                  password=None),
                                             "the pkcs11: URI in TOVIK_SIGNING_KEY carries a PIN "
                                             "(pin-value)", ""),
        }
        for name, (settings, line, reason) in cases.items():
            with self.subTest(name):
                if "TOVIK_SIGNING_PKCS11_MODULE" in settings:
                    result = self.sign(cert=self.uri("cert"), key=self.uri("private"),
                                       password=PIN, **settings)
                else:
                    result = self.sign_with_token(**settings)
                self.assertRefused(result, line)
                self.assertIn(reason, result.stderr)

    def test_a_uri_in_any_case_and_with_spaces_around_it_reaches_the_token(self):
        self.assertReleased(self.sign_with_token(key=f"  PKCS11:{self.uri('private')[7:]} ",
                                                 cert=f" Pkcs11:{self.uri('cert')[7:]}"))


class Recipe(unittest.TestCase):
    """The page on releasing shows a release made end to end with throwaway keys: run as it
    stands there, it releases."""

    def recipe(self):
        page = (SOURCE / "docs" / "releasing.md").read_text()
        section = page[page.index("## Try it with throwaway keys"):]
        return section[section.index("```sh\n") + 6:section.index("\n```\n")]

    def test_the_throwaway_recipe_releases(self):
        if LAUNCHER != SOURCE / "build" / "windows" / "launcher" / "tovik-sources.exe":
            self.skipTest("the recipe signs the build in build/windows")
        work = pathlib.Path(os.environ["TOVIK_IMAGE_WORK"]) / "signing" / self.id()
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TOVIK_SIGNING", "SOFTHSM"))
               and not k.lower().endswith("_proxy")}
        process = subprocess.Popen(["bash", "-euo", "pipefail", "-c", self.recipe()], cwd=SOURCE,
                                   env=dict(env, TMPDIR=str(work)), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        try:
            out, err = process.communicate(timeout=150)
        finally:  # the recipe's authority too, if the recipe stopped before it ended it
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()

        self.assertEqual(process.returncode, 0, out + err)
        released = [line for line in out.splitlines() if line.startswith("released: ")]
        self.assertEqual(len(released), 1, out)
        folder = pathlib.Path(released[0][len("released: "):])
        self.assertEqual(folder.parent.parent.parent, work)
        self.assertEqual(folder.name, RELEASE_NAME)
        self.assertIn("timestamped by: http://127.0.0.1:", out)
        self.assertTrue(out.rstrip().endswith("tovik-sources.exe: OK"), out)
        self.assertNotIn("warning", err)


if __name__ == "__main__":
    unittest.main()
