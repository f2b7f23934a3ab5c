"""A signed release: what Windows would refuse is refused before signing, and what is signed is
verified before it is reported. Certificates are throwaway ones, and the timestamp authority is
a local one on 127.0.0.1, started and stopped by the tests."""

import http.server
import os
import pathlib
import shutil
import socket
import subprocess
import threading
import unittest

LAUNCHER = pathlib.Path(os.environ["TOVIK_LAUNCHER"])
SOURCE = pathlib.Path(os.environ["TOVIK_SOURCE_DIR"])
PASSWORD = "throwaway-Passw0rd"
DAY = 86400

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
[timestamping]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign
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
        (folder / "serial").write_text("01\n")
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

    def certificate(self, name, key, usage="code_signing", valid=(-DAY, 2 * DAY), issuer=None,
                    password=None):
        """A certificate for key, valid from and until those offsets from now in seconds, signed
        by issuer (a (certificate, key) pair) or by key itself."""
        request, certificate = self.folder / f"{name}.csr", self.folder / f"{name}.pem"
        env = dict(os.environ, KEY_PASSWORD=password or "")
        openssl("req", "-new", "-key", str(key), "-passin", "env:KEY_PASSWORD", "-subj",
                f"/CN=tovik test {name}", "-out", str(request), env=env)
        start, end = (self.date(offset) for offset in valid)
        signing = ["-selfsign", "-keyfile", str(key), "-passin", "env:KEY_PASSWORD"]
        if issuer:
            signing = ["-cert", str(issuer[0]), "-keyfile", str(issuer[1])]
        openssl("ca", "-batch", "-notext", "-config", str(self.config), *signing, "-in",
                str(request), "-out", str(certificate), "-extensions", usage,
                "-startdate", start, "-enddate", end, env=env)
        return certificate

    @staticmethod
    def date(offset):
        now = int(subprocess.run(["date", "+%s"], capture_output=True, text=True).stdout)
        return subprocess.run(["date", "-u", "-d", f"@{now + offset}", "+%Y%m%d%H%M%SZ"],
                              capture_output=True, text=True, check=True).stdout.strip()


class TimestampAuthority:
    """An RFC 3161 authority on 127.0.0.1: openssl ts -reply behind http.server. It answers
    with a timestamp, refuses (HTTP 403), or answers with something that is not a timestamp."""

    def __init__(self, certificates, behaviour="answer"):
        folder, config = certificates.folder, certificates.config
        key = certificates.key("tsa")
        self.certificate = certificates.certificate("tsa", key, usage="timestamping")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                if behaviour == "refuse":
                    self.send_error(403)
                    return
                reply = b"this is not a timestamp"
                if behaviour == "answer":
                    (folder / "query.tsq").write_bytes(query)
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


def closed_port_url():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}/"


class SignedRelease(unittest.TestCase):

    def setUp(self):
        self.work = pathlib.Path(os.environ["TOVIK_IMAGE_WORK"]) / "signing" / self._testMethodName
        shutil.rmtree(self.work, ignore_errors=True)
        self.certificates = Certificates(self.work / "certificates")
        self.key = self.certificates.key("signer", password=PASSWORD)
        self.cert = self.certificates.certificate("signer", self.key, password=PASSWORD)
        self.release = self.work / "release"

    def sign(self, cert=None, key=None, password=PASSWORD, trusted=None, **settings):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("TOVIK_SIGNING") and not k.lower().endswith("_proxy")}
        env.update(TOVIK_SIGNING_CERT=str(cert or self.cert), TOVIK_SIGNING_KEY=str(key or self.key),
                   TOVIK_SIGNING_CA=str(trusted or cert or self.cert), **settings)
        if password:
            env["TOVIK_SIGNING_KEY_PASSWORD"] = password
        signed = self.release / "tovik-sources.exe"
        result = subprocess.run([str(SOURCE / "scripts" / "sign-release"), str(LAUNCHER),
                                 str(signed)], env=env, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=120)
        self.assertNotIn(PASSWORD, result.stdout + result.stderr)
        return result, signed

    def verify(self, signed, *options):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", str(self.cert), *options,
                               "-in", str(signed)], capture_output=True, text=True)

    def assertNothingReleased(self, result, problem):
        self.assertNotEqual(result.returncode, 0)
        errors = [line for line in result.stderr.splitlines() if "warning:" not in line]
        self.assertEqual(len(errors), 1, result.stderr)
        self.assertIn(problem, errors[0])
        self.assertEqual(sorted(self.release.iterdir()) if self.release.exists() else [], [],
                         "something was left at the output")

    def test_signs_verifies_and_unsigns_to_the_same_bytes(self):
        result, signed = self.sign()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("stops validating when the certificate expires", result.stderr)
        verified = self.verify(signed)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("Signature verification: ok", verified.stdout)
        checked = subprocess.run(["sha256sum", "-c", "tovik-sources.exe.sha256"],
                                 cwd=self.release, capture_output=True, text=True)
        self.assertEqual(checked.stdout, "tovik-sources.exe: OK\n", checked.stderr)
        self.assertEqual(sorted(p.name for p in self.release.iterdir()),
                         ["tovik-sources.exe", "tovik-sources.exe.sha256"])

        unsigned = self.work / "unsigned.exe"
        subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed),
                        "-out", str(unsigned)], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(unsigned.read_bytes(), LAUNCHER.read_bytes())

    def test_a_local_timestamp_authority_timestamps_the_signature(self):
        authority = TimestampAuthority(self.certificates)
        self.addCleanup(authority.stop)

        result, signed = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=authority.url,
                                   TOVIK_SIGNING_TIMESTAMP_CA=str(authority.certificate))

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("warning", result.stderr)
        verified = self.verify(signed, "-TSA-CAfile", str(authority.certificate))
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("Timestamp Server Signature verification: ok", verified.stdout)
        self.assertIn("Subject: /CN=tovik test tsa", verified.stdout)

    def test_what_windows_would_refuse_is_never_released(self):
        c = self.certificates
        ecdsa = c.key("ecdsa", "ec:P-256")
        short = c.key("short", "rsa:1024")
        other = c.key("other")
        root_key = c.key("root")
        root = c.certificate("root", root_key, usage="root")
        cases = {
            "ecdsa": (dict(cert=c.certificate("ecdsa", ecdsa), key=ecdsa, password=None),
                      "Smart App Control accepts RSA signatures only"),
            "rsa_1024": (dict(cert=c.certificate("short", short), key=short, password=None),
                         "has 1024 bits"),
            "no_code_signing": (dict(cert=c.certificate("web", other, usage="no_code_signing"),
                                     key=other, password=None), "does not allow code signing"),
            "expired": (dict(cert=c.certificate("old", other, valid=(-3 * DAY, -DAY)),
                             key=other, password=None), "has expired"),
            "not_yet_valid": (dict(cert=c.certificate("early", other, valid=(DAY, 3 * DAY)),
                                   key=other, password=None), "not valid yet"),
            "key_of_another": (dict(key=other, password=None), "does not belong to the certificate"),
            "wrong_password": (dict(password="not it"), "wrong password"),
            "no_password": (dict(password=None), "wrong password"),
            "chain_without_its_root": (
                dict(cert=c.certificate("issued", other, issuer=(root, root_key)), key=other,
                     password=None, trusted=self.work / "no-roots.pem"),
                "did not verify"),
        }
        (self.work / "no-roots.pem").write_text("")
        for name, (settings, problem) in cases.items():
            with self.subTest(name):
                result, _ = self.sign(**settings)
                self.assertNothingReleased(result, problem)

    def test_a_timestamp_authority_that_gives_no_timestamp_releases_nothing(self):
        for behaviour in ("refuse", "garbage", "closed port"):
            with self.subTest(behaviour):
                url = closed_port_url()
                if behaviour != "closed port":
                    authority = TimestampAuthority(self.certificates, behaviour)
                    self.addCleanup(authority.stop)
                    url = authority.url
                result, _ = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=url)
                self.assertNothingReleased(result, "gave no timestamp")

    def test_a_timestamp_from_an_authority_not_trusted_releases_nothing(self):
        authority = TimestampAuthority(self.certificates)
        self.addCleanup(authority.stop)

        result, _ = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=authority.url,
                              TOVIK_SIGNING_TIMESTAMP_CA=str(self.cert))

        self.assertNothingReleased(result, "did not verify")

    def test_without_settings_it_says_what_is_missing(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVIK_SIGNING")}
        result = subprocess.run([str(SOURCE / "scripts" / "sign-release"), str(LAUNCHER),
                                 str(self.work / "out.exe")], env=env, capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("TOVIK_SIGNING_CERT", result.stderr)


if __name__ == "__main__":
    unittest.main()
