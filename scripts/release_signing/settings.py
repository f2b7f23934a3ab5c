"""The settings, from the environment, so that no secret stands on a command line, and the one
way a run refuses."""

import os


class Refused(Exception):
    """Why the run stops, in one line of the program's own."""


class Interrupted(BaseException):
    def __init__(self, number):
        super().__init__(number)
        self.number = number


SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def seconds(name, default):
    text = os.environ.get(name, "")
    try:
        value = float(text) if text else default
    except ValueError:
        raise Refused(f"{name} must be a number of seconds, not {text!r}") from None
    if value <= 0:
        raise Refused(f"{name} must be a number of seconds above 0")
    return value


def read():
    """The settings as a dict. The password or PIN leaves the environment here, so that no child
    inherits it."""
    password = os.environ.pop("TOVIK_SIGNING_KEY_PASSWORD", None) or None
    return {
        "key": os.environ.get("TOVIK_SIGNING_KEY", ""),
        "cert": os.environ.get("TOVIK_SIGNING_CERT", ""),
        "chain": os.environ.get("TOVIK_SIGNING_CHAIN", ""),
        "module": os.environ.get("TOVIK_SIGNING_PKCS11_MODULE", ""),
        "password": password,
        "roots": os.environ.get("TOVIK_SIGNING_CA") or SYSTEM_ROOTS,
        "timestamp_roots": os.environ.get("TOVIK_SIGNING_TIMESTAMP_CA") or SYSTEM_ROOTS,
        "timestamp_urls": os.environ.get("TOVIK_SIGNING_TIMESTAMP_URL", "").split(),
        "timestamp_timeout": seconds("TOVIK_SIGNING_TIMESTAMP_TIMEOUT", 30),
        "token_timeout": seconds("TOVIK_SIGNING_TOKEN_TIMEOUT", 60),
        "sign_timeout": seconds("TOVIK_SIGNING_TOOL_TIMEOUT", 300),
    }
