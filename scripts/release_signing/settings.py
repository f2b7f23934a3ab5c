"""The settings, from the environment, so that no secret stands on a command line; each is
described in docs/releasing.md."""

import collections
import math
import os
import re

from .errors import Refused

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
Settings = collections.namedtuple("Settings", "key cert chain module password roots "
                                  "timestamp_roots timestamp_urls crl timestamp_timeout "
                                  "token_timeout tool_timeout tool_memory")


def read():
    """The password or PIN leaves the environment here, so that no child inherits it."""
    password = os.environ.pop("TOVIK_SIGNING_KEY_PASSWORD", None) or None
    setting = os.environ.get
    return Settings(
        key=uri_or_path("TOVIK_SIGNING_KEY"), cert=uri_or_path("TOVIK_SIGNING_CERT"),
        chain=setting("TOVIK_SIGNING_CHAIN", ""), module=setting("TOVIK_SIGNING_PKCS11_MODULE", ""),
        password=password, roots=setting("TOVIK_SIGNING_CA") or SYSTEM_ROOTS,
        timestamp_roots=setting("TOVIK_SIGNING_TIMESTAMP_CA") or SYSTEM_ROOTS,
        timestamp_urls=tuple(setting("TOVIK_SIGNING_TIMESTAMP_URL", "").split()),
        crl=setting("TOVIK_SIGNING_CRL", ""),
        timestamp_timeout=number("TOVIK_SIGNING_TIMESTAMP_TIMEOUT", 30),
        token_timeout=number("TOVIK_SIGNING_TOKEN_TIMEOUT", 60),
        tool_timeout=number("TOVIK_SIGNING_TOOL_TIMEOUT", 300),
        tool_memory=number("TOVIK_SIGNING_TOOL_MEMORY", 1024, "MiB"))


def is_uri(text):
    return text.lower().startswith("pkcs11:")


def uri_or_path(name):
    """A pkcs11: URI in any case and with spaces around it, as libp11 reads it, or a path as
    it stands. libp11 reads pin-value and pin-source anywhere in a URI, path or query: a PIN
    there would reach command lines and messages, so the URI is refused, and not shown."""
    text = os.environ.get(name, "")
    if not is_uri(text.strip()):
        return text
    for attribute in ("pin-value", "pin-source"):
        if re.search(rf"[:;?&]\s*{attribute}\s*(=|[;?&]|$)", text, re.IGNORECASE):
            raise Refused(f"the pkcs11: URI in {name} carries a PIN ({attribute}): give the PIN "
                          "in TOVIK_SIGNING_KEY_PASSWORD instead")
    return text.strip()


def number(name, default, unit="seconds"):
    text = os.environ.get(name, "")
    try:
        value = float(text) if text else default
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value <= 0:
        raise Refused(f"{name} must be a number of {unit} above 0, not {text!r}")
    return value
