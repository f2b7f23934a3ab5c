"""Throwaway private keys for the signing tests, made once per build folder and shared by its
tests: making them anew took a good part of those tests' time, RSA keys of 3072 bits and more
above all. Within a test, which runs in a process of its own, every key asked for is another:
the n-th key of a kind that a process asks for is the n-th of that kind in the folder."""

import collections
import os
import pathlib
import subprocess

from cryptography.hazmat.primitives import serialization

FOLDER = pathlib.Path(os.environ["TOVIK_IMAGE_WORK"]) / "keys"
_given = collections.Counter()


def key_file(kind="rsa:2048"):
    """A PEM file, not encrypted, of a key of that kind ("rsa:BITS" or "ec:CURVE") that this
    process was not given before. Never write to it: other tests read it."""
    number = _given[kind]
    _given[kind] += 1
    path = FOLDER / f"{kind.replace(':', '-')}-{number}.pem"
    if not path.exists():
        FOLDER.mkdir(parents=True, exist_ok=True)
        made = path.with_name(f".{path.name}.{os.getpid()}")
        algorithm, size = kind.split(":")
        option = f"rsa_keygen_bits:{size}" if algorithm == "rsa" else f"ec_paramgen_curve:{size}"
        subprocess.run(["openssl", "genpkey", "-algorithm", algorithm.upper(), "-pkeyopt",
                        option, "-out", str(made)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        os.replace(made, path)  # tests made at once each find a whole key, or make their own
    return path


def private_key(kind="rsa:2048"):
    """The key of key_file(kind), loaded with cryptography."""
    return serialization.load_pem_private_key(key_file(kind).read_bytes(), None)
