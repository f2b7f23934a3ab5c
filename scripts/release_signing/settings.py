"""The settings, from the environment, so that no secret stands on a command line; each is
described in scripts/sign-release."""

import collections
import math
import os

from .errors import Refused

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
Settings = collections.namedtuple("Settings", "key cert chain module password roots "
                                  "timestamp_roots timestamp_urls crl timestamp_timeout "
                                  "token_timeout tool_timeout")


def read():
    """The password or PIN leaves the environment here, so that no child inherits it."""
    password = os.environ.pop("TOVIK_SIGNING_KEY_PASSWORD", None) or None
    setting = os.environ.get
    return Settings(
        key=setting("TOVIK_SIGNING_KEY", ""), cert=setting("TOVIK_SIGNING_CERT", ""),
        chain=setting("TOVIK_SIGNING_CHAIN", ""), module=setting("TOVIK_SIGNING_PKCS11_MODULE", ""),
        password=password, roots=setting("TOVIK_SIGNING_CA") or SYSTEM_ROOTS,
        timestamp_roots=setting("TOVIK_SIGNING_TIMESTAMP_CA") or SYSTEM_ROOTS,
        timestamp_urls=setting("TOVIK_SIGNING_TIMESTAMP_URL", "").split(),
        crl=setting("TOVIK_SIGNING_CRL", ""),
        timestamp_timeout=seconds("TOVIK_SIGNING_TIMESTAMP_TIMEOUT", 30),
        token_timeout=seconds("TOVIK_SIGNING_TOKEN_TIMEOUT", 60),
        tool_timeout=seconds("TOVIK_SIGNING_TOOL_TIMEOUT", 300))


def seconds(name, default):
    text = os.environ.get(name, "")
    try:
        value = float(text) if text else default
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value <= 0:
        raise Refused(f"{name} must be a number of seconds above 0, not {text!r}")
    return value
