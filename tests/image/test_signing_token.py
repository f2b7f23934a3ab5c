"""The token: the key stays in a PKCS#11 token, which signs; the certificate comes from the
token or from a file; what the token refuses releases nothing."""

import os
import pathlib
import subprocess
import unittest

from signing_fixtures import (LAUNCHER, PIN, SOFTHSM, WRONG_PIN, SigningTestCase, openssl)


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
        authority = self.timestamp_authority()

        result = self.sign_with_token(TOVIK_SIGNING_TIMESTAMP_URL=authority.url,
                                      TOVIK_SIGNING_TIMESTAMP_CA=authority.certificate)

        self.assertReleased(result)
        self.assertTimestamped(self.signed, authority)

    def test_signs_with_the_certificate_from_a_file(self):
        self.assertReleased(self.sign_with_token(cert=self.token_cert))

    def test_a_token_that_signs_only_raw_pkcs1_releases(self):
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


if __name__ == "__main__":
    unittest.main()
