"""What the tests of the release step share: throwaway certificates under a throwaway root,
local timestamp authorities on 127.0.0.1 that the tests start and stop, readers of a signed
program's signature, and SigningTestCase, whose every test starts with a root, a signer and a
releases folder that already holds an earlier release."""

import base64
import http.server
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import pefile
from asn1crypto import cms
from cryptography import x509
from cryptography.hazmat.primitives.serialization import pkcs7

import throwaway_keys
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

# Runs sign-release with a fault at a step of the landing: SIGKILL to itself right after the
# work folder is made, after each file (and then the folder) is flushed to disk, or just
# before or just after the rename; SIGINT and SIGTERM to itself just before or just after the
# rename ("signals_before_the_rename"); or "fail", a rename that fails.
WITH_A_FAULT = """
import os, runpy, signal, sys, tempfile
fault, sys.argv = sys.argv[1], sys.argv[2:]
flushed = []
def kill(step):
    if fault == step:
        os.kill(os.getpid(), signal.SIGKILL)
    if fault == f"signals_{step}":
        os.kill(os.getpid(), signal.SIGINT)
        os.kill(os.getpid(), signal.SIGTERM)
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
        """The key file of that name: another key than the test's others, readable by its
        owner alone, as openssl writes one, and encrypted with the password if one is given."""
        key = self.folder / f"{name}.key"
        if password:
            openssl("pkey", "-in", str(throwaway_keys.key_file(kind)), "-aes256", "-passout",
                    "env:KEY_PASSWORD", "-out", str(key),
                    env=dict(os.environ, KEY_PASSWORD=password))
        else:
            key.touch(mode=0o600)
            key.write_bytes(throwaway_keys.key_file(kind).read_bytes())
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


def listening_url(test, answer=None):
    """The URL of a socket on 127.0.0.1 that listens until the test ends. Each connection it
    takes is given to answer, in a thread of its own; without answer it takes none, and so
    never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    test.addCleanup(listener.close)
    if answer:
        def serve():
            while True:
                try:
                    connection, _ = listener.accept()
                except OSError:  # closed, as the test ends
                    return
                threading.Thread(target=answer, args=(connection,), daemon=True).start()

        threading.Thread(target=serve, daemon=True).start()
    return f"http://127.0.0.1:{listener.getsockname()[1]}/"


def silent_url(test):
    """An authority that takes the connection and never answers."""
    return listening_url(test)


def dribbling_url(test):
    """An authority that answers one byte a second, for as long as it is let."""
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

    url = listening_url(test, dribble)
    test.addCleanup(stop.set)  # before the listener closes
    return url


def endless_url(test):
    """An authority that answers with a reply without end, as fast as it is read (up to a
    bound of 4 GiB, so that a run without a bound of its own does not take the machine)."""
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

    return listening_url(test, stream)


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


def carried_subjects(signed):
    """The subjects of the certificates that the file's signature carries ("CN=x")."""
    return [c.subject.rfc4514_string() for c in signature_certificates(signed)]


def contents(folder):
    """Each file of a folder by name, with its bytes."""
    return {p.name: p.read_bytes() for p in folder.iterdir()}


def error_lines(stderr):
    """What a run said on stderr, its warnings left out."""
    return [l for l in stderr.splitlines() if "warning:" not in l]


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

    def joined(self, name, *files):
        """A file in the test's folder that holds the files one after the other, as a chain
        or a set of roots is written."""
        path = self.work / name
        path.write_bytes(b"".join(file.read_bytes() for file in files))
        return path

    def timestamp_authority(self, behaviour="answer", **options):
        """A TimestampAuthority, stopped as the test ends."""
        authority = TimestampAuthority(self.certificates, behaviour, **options)
        self.addCleanup(authority.stop)
        return authority

    def shim(self, name, text):
        """A program of that name and text, first on the PATH that this returns."""
        folder = self.work / "shims"
        folder.mkdir(exist_ok=True)
        (folder / name).write_text(text)
        (folder / name).chmod(0o755)
        return f"{folder}:{os.environ['PATH']}"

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

    def verify_only(self, signed, **settings):
        return self.run_script(["--verify-only", signed], self.environment(**settings))

    def start_run(self, env, preexec_fn=None):
        """A run that signs the build into the releases folder, started and left running."""
        return subprocess.Popen([str(SIGN_RELEASE), str(LAUNCHER), str(self.releases)],
                                env=env, stdin=subprocess.DEVNULL, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True, preexec_fn=preexec_fn)

    def start_waiting(self, preexec_fn=None):
        """A run that has signed and now waits on a timestamp authority that never answers."""
        env = self.environment(TOVIK_SIGNING_TIMESTAMP_URL=silent_url(self),
                               TOVIK_SIGNING_TIMESTAMP_TIMEOUT=90)
        before = set(self.releases.glob(".sign-release.*"))
        process = self.start_run(env, preexec_fn)
        self.addCleanup(self.end, process)
        deadline = time.monotonic() + 120
        while (not [f for f in self.releases.glob(".sign-release.*/signed.exe")
                    if f.parent not in before]
               and time.monotonic() < deadline and process.poll() is None):
            time.sleep(0.1)
        time.sleep(1.5)  # waiting on the authority now
        self.assertIsNone(process.poll(), process.poll() is not None and process.communicate())
        return process

    @staticmethod
    def end(process):
        kill_at_once(process.pid)
        process.communicate()

    def assertVerified(self, signed, *options, root=None):
        verified = subprocess.run(["osslsigncode", "verify", "-CAfile", str(root or self.root),
                                   *options,
                                   "-in", str(signed)], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("Signature verification: ok", verified.stdout)
        return verified.stdout

    def assertTimestamped(self, signed, authority):
        """Verified, with the authority's timestamp, over SHA-256."""
        verified = self.assertVerified(signed, "-TSA-CAfile", str(authority.certificate))
        self.assertIn("Timestamp Server Signature verification: ok", verified)
        self.assertEqual(digest_algorithm(signed), SHA256)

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
        errors = error_lines(result.stderr)
        self.assertEqual(len(errors), 1, result.stderr)
        self.assertTrue(errors[0].startswith("sign-release: " + line), errors[0])

    def assertRefused(self, result, line, folder=None):
        """Refused in one line, with no release made, the earlier release as it was (a new
        folder, which a run makes first, empty), and no work folder left where the run made
        it: the nearest folder that exists."""
        self.assertOneLine(result, line)
        folder = folder or self.releases
        if folder == self.releases:
            self.assertNothingLeft()
        else:
            self.assertEqual(list(folder.iterdir()) if folder.exists() else [], [])
        while not folder.exists():
            folder = folder.parent
        self.assertEqual([p.name for p in folder.glob(".sign-release.*")], [])

    def assertNothingLeft(self):
        """The releases folder holds the earlier release, untouched, and nothing else."""
        self.assertEarlierReleaseUntouched()
        self.assertEqual([p.name for p in self.releases.iterdir()], [EARLIER_NAME])

    def assertEarlierReleaseUntouched(self, releases=None):
        earlier = (releases or self.releases) / EARLIER_NAME
        self.assertEqual(contents(earlier), self.earlier)

    def assertWholeRelease(self, folder=None, name="tovik-sources"):
        """The three files of one release: the checksum is the program's, and the signature
        is the one the program carries."""
        program = (folder or self.release) / f"{name}.exe"
        self.assertChecksumHolds(program)
        self.assertEqual(extracted_signature(program),
                         program.with_name(f"{name}.exe.signature.pem").read_bytes())

    def assertChecksumHolds(self, program):
        """sha256sum, in the program's folder, finds the program as its checksum file says."""
        checked = subprocess.run(["sha256sum", "-c", "--", f"{program.name}.sha256"],
                                 cwd=program.parent, capture_output=True, text=True)
        self.assertEqual(checked.stdout, f"{program.name}: OK\n", checked.stderr)
