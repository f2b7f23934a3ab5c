"""The settings, from the environment, so that no secret stands on a command line."""

import dataclasses
import math
import os

from .errors import Refused

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


@dataclasses.dataclass(frozen=True)
class Settings:
    key: str                # a key file, or the pkcs11: URI of a key in a token
    cert: str               # a certificate file, its chain after it, or a pkcs11: URI
    chain: str              # more CA certificates for the signed file to carry
    module: str             # the token's PKCS#11 library
    password: str | None    # the token's PIN or the key file's password
    roots: str              # the roots the signed file must verify against
    timestamp_roots: str    # the roots its timestamp must verify against
    timestamp_urls: list    # RFC 3161 authorities, asked in turn
    crl: str                # revocation lists to check the chain against, if any
    timestamp_timeout: float
    token_timeout: float
    tool_timeout: float


def read():
    """The password or PIN leaves the environment here, so that no child inherits it."""
    password = os.environ.pop("TOVIK_SIGNING_KEY_PASSWORD", None) or None
    setting = os.environ.get
    return Settings(
        key=setting("TOVIK_SIGNING_KEY", ""),
        cert=setting("TOVIK_SIGNING_CERT", ""),
        chain=setting("TOVIK_SIGNING_CHAIN", ""),
        module=setting("TOVIK_SIGNING_PKCS11_MODULE", ""),
        password=password,
        roots=setting("TOVIK_SIGNING_CA") or SYSTEM_ROOTS,
        timestamp_roots=setting("TOVIK_SIGNING_TIMESTAMP_CA") or SYSTEM_ROOTS,
        timestamp_urls=setting("TOVIK_SIGNING_TIMESTAMP_URL", "").split(),
        crl=setting("TOVIK_SIGNING_CRL", ""),
        timestamp_timeout=seconds("TOVIK_SIGNING_TIMESTAMP_TIMEOUT", 30),
        token_timeout=seconds("TOVIK_SIGNING_TOKEN_TIMEOUT", 60),
        tool_timeout=seconds("TOVIK_SIGNING_TOOL_TIMEOUT", 300),
    )


def seconds(name, default):
    text = os.environ.get(name, "")
    try:
        value = float(text) if text else default
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value <= 0:
        raise Refused(f"{name} must be a number of seconds above 0, not {text!r}")
    return value
