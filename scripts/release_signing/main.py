"""The modes of scripts/sign-release: sign a build into a release, check a file signed
elsewhere, make a release of one's own build from a published signature, and build a release
again from its folder. Each mode reads as its steps, in order; the helpers follow them."""

import collections
import hashlib
import os
import signal
import subprocess
import sys

from . import (authenticode, certificates, landing, osslsigncode, settings, stopping,
               windows_rules)
from .errors import Interrupted, Refused

USAGE = """usage: sign-release UNSIGNED.exe RELEASES
       sign-release --verify-only SIGNED.exe
       sign-release --reproduce SIGNATURE UNSIGNED.exe RELEASES
       sign-release --reproduce RELEASE-FOLDER"""
SIGNATURE_SUFFIX = ".signature.pem"
RECORD_SUFFIX = ".buildinfo"
BUILD_RELEASE = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))),
                             "build-release")

# The roots a signed file must verify against, the other certificates of their file (which
# can only say what a signed file lacks), and a file of the roots alone, for osslsigncode.
Trust = collections.namedtuple("Trust", "roots others roots_file")


def sign(unsigned, releases, config, work):
    """Signs the build, checks the signed file as Windows would, timestamps it with the first
    authority whose timestamp verifies, takes the signature alone and lands the release made
    of it."""
    destination = release_folder(unsigned, releases)
    record = build_record_of(unsigned)
    trust = read_trust(config, work)
    options, given = read_signer(config, work)
    signed = osslsigncode.sign(unsigned, os.path.join(work, "signed.exe"), options, config,
                               settings.is_uri(config.key))
    check_signed_file(signed, "the signed file", config, trust, given, timestamp_due=False)
    if config.timestamp_urls:
        signed = osslsigncode.timestamp(signed, os.path.join(work, "timestamped.exe"), config,
                                        lambda path: osslsigncode.verify(path, config,
                                                                         trust.roots_file, True))
    else:
        warn_of_no_timestamp("no TOVIK_SIGNING_TIMESTAMP_URL, so the signature has no timestamp",
                             signed)
    signature = osslsigncode.extract_signature(signed, os.path.join(work, "signature.pem"), config)
    land_release(signature, unsigned, record, destination, config, trust, work, given)


def verify_only(signed, config, work):
    """Checks a file signed elsewhere as Windows would, and writes its checksum beside it."""
    check_signed_file(signed, signed, config, read_trust(config, work))
    checksum = os.path.join(work, os.path.basename(signed) + ".sha256")
    landing.write(checksum, landing.checksum_line(signed).encode())
    stopping.stop_listening()  # from the rename on, the checksum is written
    landing.put(checksum, signed + ".sha256")
    print(f"verified: {signed}")
    print(f"checksum: {signed}.sha256")


def reproduce(signature, unsigned, releases, config, work):
    """Puts a published signature on a build of one's own and lands the release it makes: a
    signature made for other bytes does not verify."""
    destination = release_folder(unsigned, releases)
    record = build_record_of(unsigned)
    land_release(signature, unsigned, record, destination, config, read_trust(config, work),
                 work)


def reproduce_folder(folder, config, work):
    """Builds the commit of a release's build record again as scripts/build-release does, in
    a root whose packages must be the record's, puts the release's signature on it, and
    compares the result with the release's program, byte for byte."""
    program, record = release_files(folder)
    built = os.path.join(work, "build")
    os.mkdir(built)  # the run's, also when build-release becomes root through sudo
    run_build_release(["--like", record, built])
    reproduced = osslsigncode.attach(program + SIGNATURE_SUFFIX,
                                     os.path.join(built, "tovik-sources.exe"),
                                     os.path.join(work, os.path.basename(program)), config)
    where = authenticode.first_difference(reproduced, program)
    if where:
        raise Refused(f"the build of the recorded commit, with the release's signature, is not "
                      f"{program}: they differ first in {where}")
    # The program is the commit's, but a record that states other bytes is no record of it.
    build_record_of(os.path.join(built, "tovik-sources.exe"), record)
    print(f"reproduced byte for byte: {program}")


MODES = {"": {2: sign}, "--": {2: sign}, "--verify-only": {1: verify_only},
         "--reproduce": {3: reproduce, 1: reproduce_folder}}


def main(arguments):
    option = arguments[0] if arguments and arguments[0] in MODES else ""
    paths = arguments[1:] if option else arguments
    mode = MODES[option].get(len(paths))
    if mode is None:
        print(USAGE, file=sys.stderr)
        return 2
    stopping.listen()
    work = None
    try:
        try:
            try:
                config = settings.read()
                # beside a signed file, or a release folder, which stay as they are
                beside = os.path.dirname(os.path.abspath(paths[-1]))
                work, lock = (landing.make_work_folder(beside, make=False)
                              if mode in (verify_only, reproduce_folder)
                              else landing.make_work_folder(paths[-1]))
                mode(*paths, config, work)
                return 0
            finally:
                stopping.stop_listening()  # a signal that came ends the run here
        finally:
            if work:
                landing.remove_work_folder(work, lock)
    except Refused as why:
        print(f"sign-release: {why}", file=sys.stderr)
        return 1
    except Interrupted as stop:
        print(f"sign-release: interrupted by {signal.Signals(stop.number).name}: nothing was "
              "released", file=sys.stderr)
        return 128 + stop.number


# --- The steps ------------------------------------------------------------------------------

def release_folder(unsigned, releases):
    """RELEASES/NAME-VERSION, which must not exist: a release, once made, keeps its bytes."""
    _, earlier = authenticode.read_program(unsigned)
    if earlier is not None:
        raise Refused(f"{unsigned} is signed already: give the unsigned build, so that no "
                      "signature is replaced unnoticed")
    name = os.path.basename(unsigned)
    name = name[:-4] if name.lower().endswith(".exe") else name
    destination = os.path.join(releases, f"{name}-{authenticode.file_version(unsigned)}")
    if os.path.lexists(destination):
        raise Refused(released_already(destination))
    return destination


def released_already(destination):
    return (f"{destination} is released already: raise project(VERSION) for a new release, or "
            "move that folder away")


def read_trust(config, work):
    every = certificates.read_certificates(config.roots, "TOVIK_SIGNING_CA")
    roots = windows_rules.trusted_roots(every)
    if not roots:
        raise Refused(f"{config.roots} (TOVIK_SIGNING_CA) holds no root certificate")
    roots_file = os.path.join(work, "roots.pem")
    landing.write(roots_file, certificates.pem_of(roots))
    return Trust(roots, [c for c in every if c not in roots], roots_file)


def read_signer(config, work):
    """How osslsigncode reaches the key and the certificates, and the certificates read from
    files, which the signed file must carry. A token's certificate is osslsigncode's to read;
    the signed file's own certificates are checked after it signed."""
    if not config.key:
        raise Refused("set TOVIK_SIGNING_KEY and TOVIK_SIGNING_CERT to the key and certificate "
                      "files, or their pkcs11: URIs (a PKCS#12 file holds both)")
    in_token = settings.is_uri(config.key) or settings.is_uri(config.cert)
    if in_token and not config.module:
        raise Refused("a pkcs11: URI needs TOVIK_SIGNING_PKCS11_MODULE, the token's library")
    key_file = None
    if not settings.is_uri(config.key):
        key_file = certificates.read_key_file(config.key, config.password, work)
    brought = key_file.certificates if key_file else []  # a PKCS#12 file's, which it carries
    chain = read_chain(config, brought)
    if key_file and chain and not certificates.same_key(key_file.key, chain[0]):
        raise Refused(f"the private key in {config.key} does not belong to the certificate")
    options = (["-pkcs11module", config.module] if in_token else []) + (
        key_file.options if key_file else ["-key", config.key])
    if settings.is_uri(config.cert):
        options += ["-pkcs11cert", config.cert]
    carried = [c for c in chain if c not in brought]
    if carried:
        path = os.path.join(work, "certificates.pem")
        landing.write(path, certificates.pem_of(carried))
        options += ["-ac" if brought or settings.is_uri(config.cert) else "-certs", path]
    return options, chain


def read_chain(config, brought):
    """The certificates from files: TOVIK_SIGNING_CERT's (none for a token's), or the PKCS#12
    file's, then TOVIK_SIGNING_CHAIN's."""
    if settings.is_uri(config.cert):
        chain = []
    elif config.cert:
        chain = certificates.read_certificates(config.cert, "TOVIK_SIGNING_CERT")
    elif brought:
        chain = list(brought)
    else:
        raise Refused("set TOVIK_SIGNING_CERT to the certificate file or its pkcs11: URI")
    if brought and chain and chain[0] != brought[0]:
        raise Refused(f"TOVIK_SIGNING_CERT names another certificate than the PKCS#12 file "
                      f"{config.key} holds")
    if config.chain:
        chain += [c for c in certificates.read_certificates(config.chain, "TOVIK_SIGNING_CHAIN")
                  if c not in chain]
    return chain


def check_signed_file(path, label, config, trust, given=None, timestamp_due=True):
    """Every check of a signed file, as Windows would make it from the file alone, with
    osslsigncode's verification last. given are the certificates the run signed with, if it
    signed: then the signer's certificate is checked as the release's."""
    _, blob = authenticode.read_program(path)
    if blob is None:
        raise Refused(f"{label} carries no Authenticode signature")
    content = authenticode.load_signature(blob, label)
    windows_rules.check_digest(*authenticode.digest_of(content), label)
    signing = authenticode.signer_of(content, label)
    carried = authenticode.carried_certificates(content)
    if given is None:
        windows_rules.check_signer(signing, "the signer's certificate")
    elif any(c not in carried for c in given):
        raise Refused(f"{label} does not carry the certificates it was signed with")
    else:
        try:
            windows_rules.check_signer(signing, "the certificate")
            windows_rules.check_dates(signing)
        except Refused as why:
            raise Refused(f"{why} (TOVIK_SIGNING_CERT)") from None
    try:
        windows_rules.check_along(windows_rules.chain_to_root(signing, carried, trust.roots,
                                                              trust.others, config.roots))
    except Refused as why:
        raise Refused(f"{label} did not verify: {why}") from None
    timestamped = authenticode.is_timestamped(content)
    problem = osslsigncode.verify(path, config, trust.roots_file, timestamped)
    if problem:
        raise Refused(f"{label} did not verify: {problem}")
    if not timestamped and given is not None and config.timestamp_urls and timestamp_due:
        raise Refused(f"{label} has no timestamp")
    if not timestamped and given is None:
        warn_of_no_timestamp(f"{label} has no timestamp", path)


def land_release(signature, unsigned, record, destination, config, trust, work, given=None):
    """The signature put on the unsigned build, as anyone reproducing the release will, the
    result checked as Windows would, and its checksum, the signature taken from it and the
    build's record, if any, beside it: made whole in a folder of its own, and landed by one
    rename."""
    folder = os.path.join(work, "release")
    os.mkdir(folder)
    name = os.path.basename(destination).rsplit("-", 1)[0] + ".exe"
    program = osslsigncode.attach(signature, unsigned, os.path.join(folder, name), config)
    check_signed_file(program, "the signed file", config, trust, given)
    osslsigncode.extract_signature(program, program + SIGNATURE_SUFFIX, config)
    landing.write(program + ".sha256", landing.checksum_line(program).encode())
    if record is not None:
        landing.write(program + RECORD_SUFFIX, record)
    stopping.stop_listening()  # from the rename on, the release is made
    landing.land(folder, destination, released_already(destination))
    print(f"released: {destination}")


def build_record_of(unsigned, path=None):
    """The build record that scripts/build-release wrote beside the unsigned build (or the
    one at path), if it stands there; one that names other bytes than the build's is
    refused."""
    path = path or unsigned + RECORD_SUFFIX
    try:
        with open(path, "rb") as file:
            record = file.read()
    except FileNotFoundError:
        return None
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}") from None
    stated = [line[len(b"Sha256: "):].decode(errors="replace").strip()
              for line in record.splitlines() if line.startswith(b"Sha256: ")]
    with open(unsigned, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    if stated != [digest]:
        raise Refused(f"{path} is not the record of the build beside it (its Sha256 is not "
                      f"{digest}): build again with scripts/build-release, or remove it")
    return record


def release_files(folder):
    """A release folder's program and its build record, which must stand there with the
    signature."""
    if not os.path.isdir(folder):
        raise Refused(f"{folder} is not a release folder")
    records = [n for n in sorted(os.listdir(folder)) if n.endswith(".exe" + RECORD_SUFFIX)]
    if not records:
        raise Refused(f"{folder} holds no build record (NAME.exe{RECORD_SUFFIX}), so it cannot "
                      "be built again: give SIGNATURE UNSIGNED.exe RELEASES instead")
    program = os.path.join(folder, records[0][:-len(RECORD_SUFFIX)])
    for path in (program, program + SIGNATURE_SUFFIX):
        if not os.path.isfile(path):
            raise Refused(f"{folder} holds a build record but no {os.path.basename(path)}")
    return program, os.path.join(folder, records[0])


def run_build_release(arguments):
    """scripts/build-release, in a session of its own: its messages are passed on as they
    come, but for its last one when it fails, which becomes the run's refusal. A signal ends
    it with SIGTERM, so that it removes its root before the run stops."""
    stopping.check()
    process = subprocess.Popen([BUILD_RELEASE, *arguments], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
    last = ""
    try:
        stopping.child, stopping.child_ending = process.pid, signal.SIGTERM
        stopping.check()  # a signal that came before the run was noted as under way
        for line in process.stderr:
            if last:
                sys.stderr.write(last)
            last = line.decode(errors="replace")
        status = process.wait()
    finally:
        stopping.child, stopping.child_ending = None, signal.SIGKILL
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        process.stderr.close()
    stopping.check()  # its end, if a signal ended it, is no answer of its own
    if status != 0:
        raise Refused(last.strip().removeprefix("build-release: ") or
                      f"scripts/build-release failed with status {status}")
    sys.stderr.write(last)


# --- Helpers --------------------------------------------------------------------------------

def warn_of_no_timestamp(what, path):
    content = authenticode.load_signature(authenticode.read_program(path)[1], path)
    end = windows_rules.validity(authenticode.signer_of(content, path))[1]
    sys.stderr.write(f"sign-release: warning: {what}, and stops validating when the certificate "
                     f"expires ({windows_rules.shown(end)})\n")  # one write, which no signal splits
