"""The three modes of scripts/sign-release: sign a build, check a file signed elsewhere, and
put a published signature on a build of one's own."""

import os
import signal
import sys

from cryptography.hazmat.primitives import serialization

from . import authenticode, landing, osslsigncode, settings, signer, timestamping, windows_rules
from .settings import Interrupted, Refused

USAGE = """usage: sign-release UNSIGNED.exe SIGNED.exe
       sign-release --verify-only SIGNED.exe
       sign-release --reproduce SIGNATURE UNSIGNED.exe SIGNED.exe"""
SIGNATURE_SUFFIX = ".signature.pem"


def write(path, data, private=False):
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600 if private else 0o644)
    with os.fdopen(descriptor, "wb") as file:
        file.write(data)


def pem_of(certificates):
    return b"".join(c.public_bytes(serialization.Encoding.PEM) for c in certificates)


def read_roots(config, work):
    """The trusted roots, the other certificates of their file, which can only say what a signed
    file lacks, and a file of the roots' self-signed certificates alone for osslsigncode."""
    every = signer.read_certificates(config["roots"], "TOVIK_SIGNING_CA")
    roots = windows_rules.trusted_roots(every)
    if not roots:
        raise Refused(f"{config['roots']} (TOVIK_SIGNING_CA) holds no root certificate")
    roots_file = os.path.join(work, "roots.pem")
    write(roots_file, pem_of(roots))
    return roots, [c for c in every if c not in roots], roots_file


def check_signed_file(path, label, config, trust, given_chain=None):
    """Every check of a signed file, as Windows would make it from the file alone; osslsigncode's
    verification last. Returns the signature's CMS."""
    roots, others, roots_file = trust
    _, blob = authenticode.read_program(path)
    if blob is None:
        raise Refused(f"{label} carries no Authenticode signature")
    content = authenticode.load_signature(blob, label)
    oid, name = authenticode.digest_of(content)
    windows_rules.check_digest(oid, name, label)
    signing = authenticode.signer_of(content, label)
    carried = authenticode.carried_certificates(content)
    if given_chain is not None:
        if signing != given_chain[0]:
            raise Refused("the signature in the signed file is not by the given certificate")
        for certificate in given_chain:
            if certificate not in carried:
                raise Refused(f'the signed file does not carry "{signer.name_of(certificate)}" '
                              "of the given chain")
    windows_rules.check_signer(signing, "the signer's certificate" if given_chain is None
                               else "the certificate")
    timestamped = authenticode.is_timestamped(content)
    try:
        path_to_root = windows_rules.chain_to_root(signing, carried, roots, others,
                                                   config["roots"])
        windows_rules.check_usage_along(path_to_root)
    except Refused as why:
        raise Refused(f"{label} did not verify: {why}") from None
    good, printed = osslsigncode.verifies(path, roots_file, config["timestamp_roots"], timestamped,
                                          config["sign_timeout"])
    if not good:
        reason = next((l.strip() for l in printed.splitlines() if "Verify error" in l), None)
        raise Refused(f"{label} did not verify" + (f": {reason}" if reason else ""))
    if not timestamped:
        end = windows_rules.shown(windows_rules.validity(signing)[1])
        print(f"sign-release: warning: {label} has no timestamp, so its signature stops validating "
              f"when the certificate expires ({end})", file=sys.stderr)
    return content


def read_signer(config, work):
    """The certificate, the chain to carry, and what osslsigncode needs for the key."""
    if signer.is_uri(config["cert"]):
        chain = [signer.token_certificate(config)]
    else:
        chain = signer.read_certificates(config["cert"], "TOVIK_SIGNING_CERT")
    if config["chain"]:
        chain += [c for c in signer.read_certificates(config["chain"], "TOVIK_SIGNING_CHAIN")
                  if c not in chain]
    leaf = chain[0]
    windows_rules.check_signer(leaf, "the certificate")
    windows_rules.check_dates(leaf)
    if signer.is_uri(config["key"]):
        signer.check_token_key(config, leaf)
        key_options = ["-pkcs11module", config["module"], "-key", config["key"]]
    else:
        key, converted = signer.read_key_file(config["key"], config["password"])
        if not signer.same_key(key, leaf):
            raise Refused(f"the private key in {config['key']} does not belong to the certificate")
        key_file = config["key"]
        if converted:  # osslsigncode reads no encrypted DER key: the same key, still encrypted
            key_file = os.path.join(work, "key.pem")
            write(key_file, converted, private=True)
        key_options = ["-key", key_file]
    return chain, key_options


def sign(unsigned, signed, config, work):
    _, earlier = authenticode.read_program(unsigned)
    landing.refuse_folders_at([signed])
    if os.path.exists(signed) and os.path.samefile(unsigned, signed):
        raise Refused(f"the input and the output are the same file ({signed}): signing would lose "
                      "the unsigned build")
    if earlier is not None:
        raise Refused(f"{unsigned} is signed already: sign the unsigned build, so that no "
                      "signature is replaced unnoticed")
    for uri_setting in ("key", "cert"):
        if signer.is_uri(config[uri_setting]):
            signer.parse_uri(config[uri_setting], f"TOVIK_SIGNING_{uri_setting.upper()}")
    trust = read_roots(config, work)
    chain, key_options = read_signer(config, work)
    chain_file = os.path.join(work, "chain.pem")
    write(chain_file, pem_of(chain))
    if not config["timestamp_urls"]:
        end = windows_rules.shown(windows_rules.validity(chain[0])[1])
        print("sign-release: warning: no TOVIK_SIGNING_TIMESTAMP_URL, so the signature has no "
              f"timestamp and stops validating when the certificate expires ({end})",
              file=sys.stderr)

    first = os.path.join(work, "first.exe")
    osslsigncode.sign(unsigned, first, chain_file, key_options, config["password"],
                      config["sign_timeout"])
    content = authenticode.load_signature(authenticode.read_program(first)[1], "the signed file")
    if config["timestamp_urls"]:
        token = timestamping.timestamp(config["timestamp_urls"],
                                       authenticode.signature_value(content),
                                       config["timestamp_timeout"])
        content = authenticode.with_timestamp(content, token)
    # The release is the published signature put on the build, as anyone can reproduce it.
    name = os.path.basename(signed)
    signature_file = os.path.join(work, name + SIGNATURE_SUFFIX)
    write(signature_file, authenticode.as_pem(content))
    candidate = os.path.join(work, name)
    osslsigncode.attach(signature_file, unsigned, candidate, trust[2], config["timestamp_roots"],
                        config["sign_timeout"])
    checked = check_signed_file(candidate, "the signed file", config, trust, given_chain=chain)
    if config["timestamp_urls"] and not authenticode.is_timestamped(checked):
        raise Refused("the signed file has no timestamp")
    release(work, candidate, signed, signature_file)
    print(f"signed and verified: {signed}")


def release(work, candidate, output, signature_file=None):
    checksum = candidate + ".sha256"
    write(checksum, landing.checksum_line(candidate).encode())
    files = [(candidate, output), (checksum, output + ".sha256")]
    if signature_file:
        files.append((signature_file, output + SIGNATURE_SUFFIX))
    landing.land(work, files)
    print(f"checksum: {output}.sha256")
    if signature_file:
        print(f"signature: {output}{SIGNATURE_SUFFIX}")


def verify_only(signed, config, work):
    check_signed_file(signed, signed, config, read_roots(config, work))
    checksum = os.path.join(work, os.path.basename(signed) + ".sha256")
    write(checksum, landing.checksum_line(signed).encode())
    landing.land(work, [(checksum, signed + ".sha256")])
    print(f"verified: {signed}")
    print(f"checksum: {signed}.sha256")


def reproduce(signature, unsigned, signed, config, work):
    _, earlier = authenticode.read_program(unsigned)
    if earlier is not None:
        raise Refused(f"{unsigned} is signed already: give the unsigned build")
    landing.refuse_folders_at([signed])
    content = authenticode.load_signature(signer.read_file(signature, "the signature"), signature)
    signature_file = os.path.join(work, "signature.pem")
    write(signature_file, authenticode.as_pem(content))
    candidate = os.path.join(work, os.path.basename(signed))
    trust = read_roots(config, work)
    osslsigncode.attach(signature_file, unsigned, candidate, trust[2], config["timestamp_roots"],
                        config["sign_timeout"])
    check_signed_file(candidate, "the signed file", config, trust)
    release(work, candidate, signed)
    print(f"reproduced and verified: {signed}")


def interrupted(number, frame):
    raise Interrupted(number)


def main(arguments):
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)
    modes = {"--": "sign", "--verify-only": "verify", "--reproduce": "reproduce"}
    mode = "sign"
    if arguments and arguments[0] in modes:
        mode = modes[arguments.pop(0)]
    if len(arguments) != {"sign": 2, "verify": 1, "reproduce": 3}[mode]:
        print(USAGE, file=sys.stderr)
        return 2
    work = None
    try:
        config = settings.read()
        if mode == "sign":
            for setting in ("CERT", "KEY"):
                if not config[setting.lower()]:
                    raise Refused(f"set TOVIK_SIGNING_{setting} to the "
                                  f"{'certificate' if setting == 'CERT' else 'key'} file or its "
                                  "pkcs11: URI")
        work = landing.make_work_folder(arguments[-1])
        if mode == "sign":
            sign(*arguments, config, work)
        elif mode == "verify":
            verify_only(*arguments, config, work)
        else:
            reproduce(*arguments, config, work)
        return 0
    except Refused as why:
        print(f"sign-release: {why}", file=sys.stderr)
        return 1
    except Interrupted as stop:
        print(f"sign-release: interrupted by {signal.Signals(stop.number).name}: nothing was "
              "released", file=sys.stderr)
        return 128 + stop.number
    finally:
        if work:
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(number, signal.SIG_IGN)
            landing.remove_work_folder(work)
