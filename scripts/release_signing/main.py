"""The three modes of scripts/sign-release: sign a build, check a file signed elsewhere, and
put a published signature on a build of one's own. Each mode reads as its steps, in order;
the helpers follow them."""

import collections
import os
import signal
import sys

from . import authenticode, certificates, landing, osslsigncode, pkcs11, settings, windows_rules
from .errors import Interrupted, Refused

USAGE = """usage: sign-release UNSIGNED.exe SIGNED.exe
       sign-release --verify-only SIGNED.exe
       sign-release --reproduce SIGNATURE UNSIGNED.exe SIGNED.exe"""
SIGNATURE_SUFFIX = ".signature.pem"

# The roots a signed file must verify against, the other certificates of their file (which
# can only say what a signed file lacks), and a file of the roots alone, for osslsigncode.
Trust = collections.namedtuple("Trust", "roots others roots_file")
# The certificate first, then the chain the signed file carries, and how osslsigncode is given
# the certificates and the key.
Signer = collections.namedtuple("Signer", "chain options")


def sign(unsigned, signed, config, work):
    """Signs the build, timestamps it, takes the signature alone, puts that on the unsigned
    build as anyone reproducing the release will, checks the result as Windows would, and
    lands it with its checksum and its signature."""
    check_the_build(unsigned, signed)
    trust = read_trust(config, work)
    signer = read_signer(config, work)
    name = os.path.basename(signed)

    made = osslsigncode.sign(unsigned, os.path.join(work, "first.exe"), signer.options,
                             config.password, config.tool_timeout)
    if config.timestamp_urls:
        made = osslsigncode.timestamp(made, os.path.join(work, "timestamped.exe"),
                                      config.timestamp_urls, config.timestamp_timeout)
    else:
        warn_of_no_timestamp("no TOVIK_SIGNING_TIMESTAMP_URL, so the signature has no timestamp",
                             signer.chain[0])
    signature = osslsigncode.extract_signature(made, os.path.join(work, name + SIGNATURE_SUFFIX),
                                               config.tool_timeout)
    candidate = osslsigncode.attach(signature, unsigned, os.path.join(work, name),
                                    config.tool_timeout)
    check_signed_file(candidate, "the signed file", config, trust, signer.chain)
    release(work, candidate, signed, signature)
    print(f"signed and verified: {signed}")


def verify_only(signed, config, work):
    """Checks a file signed elsewhere as Windows would, and writes its checksum beside it."""
    check_signed_file(signed, signed, config, read_trust(config, work))
    checksum = os.path.join(work, os.path.basename(signed) + ".sha256")
    write(checksum, landing.checksum_line(signed).encode())
    landing.land(work, [(checksum, signed + ".sha256")])
    print(f"verified: {signed}")
    print(f"checksum: {signed}.sha256")


def reproduce(signature, unsigned, signed, config, work):
    """Puts a published signature on a build of one's own, checks the result as Windows would,
    and lands it with its checksum: a signature made for other bytes does not verify."""
    check_the_build(unsigned, signed)
    trust = read_trust(config, work)
    candidate = osslsigncode.attach(signature, unsigned,
                                    os.path.join(work, os.path.basename(signed)),
                                    config.tool_timeout)
    check_signed_file(candidate, "the signed file", config, trust)
    release(work, candidate, signed)
    print(f"reproduced and verified: {signed}")


MODES = {"": (sign, 2), "--": (sign, 2), "--verify-only": (verify_only, 1),
         "--reproduce": (reproduce, 3)}


def main(arguments):
    listen_for_signals()
    option = arguments[0] if arguments and arguments[0] in MODES else ""
    paths = arguments[1:] if option else arguments
    mode, count = MODES[option]
    if len(paths) != count:
        print(USAGE, file=sys.stderr)
        return 2
    work = None
    try:
        config = settings.read()
        work, lock = landing.make_work_folder(paths[-1])
        mode(*paths, config, work)
        return 0
    except Refused as why:
        print(f"sign-release: {why}", file=sys.stderr)
        return 1
    except Interrupted as stop:
        print(f"sign-release: interrupted by {signal.Signals(stop.number).name}: nothing was "
              "released", file=sys.stderr)
        return 128 + stop.number
    finally:
        # No signal cuts the removal short; one held while the release landed is dropped here.
        for number in landing.STOPPING:
            signal.signal(number, signal.SIG_IGN)
        if work:
            landing.remove_work_folder(work, lock)


# --- The steps ------------------------------------------------------------------------------

def check_the_build(unsigned, signed):
    _, earlier = authenticode.read_program(unsigned)
    landing.refuse_folders_at([signed])
    if os.path.exists(signed) and os.path.samefile(unsigned, signed):
        raise Refused(f"the input and the output are the same file ({signed}): signing would lose "
                      "the unsigned build")
    if earlier is not None:
        raise Refused(f"{unsigned} is signed already: give the unsigned build, so that no "
                      "signature is replaced unnoticed")


def read_trust(config, work):
    every = certificates.read_certificates(config.roots, "TOVIK_SIGNING_CA")
    roots = windows_rules.trusted_roots(every)
    if not roots:
        raise Refused(f"{config.roots} (TOVIK_SIGNING_CA) holds no root certificate")
    roots_file = os.path.join(work, "roots.pem")
    write(roots_file, certificates.pem_of(roots))
    return Trust(roots, [c for c in every if c not in roots], roots_file)


def read_signer(config, work):
    """The certificate and its chain, checked as Windows checks a signer, the key, checked to
    be the certificate's, and how osslsigncode is to reach both."""
    if not config.key:
        raise Refused("set TOVIK_SIGNING_KEY and TOVIK_SIGNING_CERT to the key and certificate "
                      "files, or their pkcs11: URIs (a PKCS#12 file holds both)")
    key_file = None
    if not pkcs11.is_uri(config.key):
        key_file = certificates.read_key_file(config.key, config.password, work)
    chain = read_chain(config, key_file)
    windows_rules.check_signer(chain[0], "the certificate")
    windows_rules.check_dates(chain[0])
    if key_file is None:
        pkcs11.check_key(config, chain[0])
        key_options = ["-pkcs11module", config.module, "-key", config.key]
    elif not certificates.same_key(key_file.key, chain[0]):
        raise Refused(f"the private key in {config.key} does not belong to the certificate")
    else:
        key_options = key_file.options
    return Signer(chain, certificate_options(chain, key_file, work) + key_options)


def read_chain(config, key_file):
    brought = key_file.certificates if key_file else []
    if pkcs11.is_uri(config.cert):
        chain = [pkcs11.certificate(config)]
    elif config.cert:
        chain = certificates.read_certificates(config.cert, "TOVIK_SIGNING_CERT")
    elif brought:
        chain = list(brought)
    else:
        raise Refused("set TOVIK_SIGNING_CERT to the certificate file or its pkcs11: URI")
    if brought and chain[0] != brought[0]:
        raise Refused(f"TOVIK_SIGNING_CERT names another certificate than the PKCS#12 file "
                      f"{config.key} holds")
    if config.chain:
        chain += [c for c in certificates.read_certificates(config.chain, "TOVIK_SIGNING_CHAIN")
                  if c not in chain]
    return chain


def certificate_options(chain, key_file, work):
    """osslsigncode carries a PKCS#12 file's own certificates, and any others it is given with
    -ac; otherwise it carries the chain it is given with -certs."""
    if key_file and key_file.certificates:
        extra = [c for c in chain if c not in key_file.certificates]
        option, certificates_file = "-ac", os.path.join(work, "extra.pem")
        if not extra:
            return []
    else:
        extra, option, certificates_file = chain, "-certs", os.path.join(work, "chain.pem")
    write(certificates_file, certificates.pem_of(extra))
    return [option, certificates_file]


def check_signed_file(path, label, config, trust, chain=None):
    """Every check of a signed file, as Windows would make it from the file alone, with
    osslsigncode's verification last. chain is the one the run signed with, if it did."""
    _, blob = authenticode.read_program(path)
    if blob is None:
        raise Refused(f"{label} carries no Authenticode signature")
    content = authenticode.load_signature(blob, label)
    windows_rules.check_digest(*authenticode.digest_of(content), label)
    signing = authenticode.signer_of(content, label)
    carried = authenticode.carried_certificates(content)
    if chain and (signing != chain[0] or any(c not in carried for c in chain)):
        raise Refused(f"{label} does not carry the certificate and the chain it was signed with")
    windows_rules.check_signer(signing, "the certificate" if chain else "the signer's certificate")
    try:
        windows_rules.check_along(windows_rules.chain_to_root(signing, carried, trust.roots,
                                                              trust.others, config.roots))
    except Refused as why:
        raise Refused(f"{label} did not verify: {why}") from None
    timestamped = authenticode.is_timestamped(content)
    osslsigncode.verify(path, label, trust.roots_file, config.timestamp_roots, config.crl,
                        timestamped, config.tool_timeout)
    if not timestamped and chain and config.timestamp_urls:
        raise Refused(f"{label} has no timestamp")
    if not timestamped and not chain:
        warn_of_no_timestamp(f"{label} has no timestamp", signing)


def release(work, candidate, output, signature=None):
    checksum = candidate + ".sha256"
    write(checksum, landing.checksum_line(candidate).encode())
    files = [(candidate, output), (checksum, output + ".sha256")]
    if signature:
        files.append((signature, output + SIGNATURE_SUFFIX))
    landing.land(work, files)
    print(f"checksum: {output}.sha256")
    if signature:
        print(f"signature: {output}{SIGNATURE_SUFFIX}")


# --- Helpers --------------------------------------------------------------------------------

def listen_for_signals():
    """SIGINT, SIGTERM and SIGHUP end a run, unless one was ignored as the run started: nohup
    starts it with SIGHUP ignored, and a shell a job in the background with SIGINT ignored."""
    for number in landing.STOPPING:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, interrupted)


def interrupted(number, frame):
    raise Interrupted(number)


def warn_of_no_timestamp(what, certificate):
    end = windows_rules.shown(windows_rules.validity(certificate)[1])
    print(f"sign-release: warning: {what}, and stops validating when the certificate expires "
          f"({end})", file=sys.stderr)


def write(path, data):
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    with os.fdopen(descriptor, "wb") as file:
        file.write(data)
