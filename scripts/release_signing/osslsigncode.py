"""osslsigncode, which signs, timestamps, takes the signature alone, puts it on a build, and has
the last word on trust. Each run is in a session of its own, within a bound on its time, and
is ended with the run."""

import functools
import os
import signal
import subprocess
import time

from .errors import Refused

PAUSE_BEFORE_ASKING_AGAIN = 2


def sign(unsigned, out, signer_options, password, timeout):
    status, printed = run(["sign", *signer_options, "-h", "sha256", "-n", "tovik sources",
                           "-i", "https://tovik.com/", "-in", unsigned, "-out", out],
                          timeout, password)
    if status != 0 or not os.path.isfile(out):
        raise Refused(f"osslsigncode could not sign {unsigned}: "
                      f"{reason(status, printed, timeout)}")
    return out


def timestamp(signed, out, urls, timeout):
    """The signed file with a timestamp from the first of the authorities that gives one, each
    asked once more after a failure."""
    failures = []
    for url in urls:
        for attempt in (1, 2):
            if os.path.lexists(out):
                os.unlink(out)
            status, printed = run(["add", "-ts", url, "-in", signed, "-out", out], timeout)
            if status == 0 and os.path.isfile(out):
                print(f"timestamped by: {url}")
                return out
            if attempt == 1:
                time.sleep(PAUSE_BEFORE_ASKING_AGAIN)
        failures.append((url, reason(status, printed, timeout, "answer")))
    if len(failures) == 1:
        (url, why), = failures
        raise Refused(f"the timestamp authority at {url} gave no timestamp: {why}, twice")
    raise Refused("no timestamp authority gave a timestamp: " +
                  "; ".join(f"{url}: {why}, twice" for url, why in failures))


def extract_signature(signed, out, timeout):
    status, printed = run(["extract-signature", "-pem", "-in", signed, "-out", out], timeout)
    if status != 0 or not os.path.isfile(out):
        raise Refused(f"osslsigncode could not take the signature from {signed}: "
                      f"{reason(status, printed, timeout)}")
    return out


def attach(signature, unsigned, out, timeout):
    """Puts a signature on a build. Given no roots, osslsigncode cannot verify it as it does
    so (nor fetch revocation lists for that): the checks that follow do."""
    status, printed = run(["attach-signature", "-sigin", signature, "-in", unsigned,
                           "-out", out], timeout)
    if not os.path.isfile(out):
        raise Refused(f"osslsigncode could not put the signature of {signature} on {unsigned}: "
                      f"{reason(status, printed, timeout)}")
    return out


def verifies(path, roots, timestamp_roots, crl, timestamped, timeout):
    """Whether osslsigncode accepts the signature, and the timestamp if there is one, against
    the given roots alone, and the verdict's reason. The verdict is read from its exit status
    and its verdict lines (the one reading of its text: no library here checks Authenticode
    trust); 2.5 and 2.9 print the same lines. Revocation is checked against a given list
    only: Windows checks it on the user's machine, and 2.9 would otherwise fetch the lists
    that the certificates name, with no bound on its wait (2.5 fetches none)."""
    options = ["-CAfile", roots]
    if timestamped:
        options += ["-TSA-CAfile", timestamp_roots]
    if crl:
        options += ["-CRLfile", crl] + (["-ignore-cdp"] if "-ignore-cdp" in usage() else [])
    elif "-ignore-crl" in usage():
        options += ["-ignore-crl"]
    status, printed = run(["verify", *options, "-in", path], timeout)
    lines = printed.splitlines()
    good = status == 0 and "Signature verification: ok" in lines
    if timestamped:
        good = good and "Timestamp Server Signature verification: ok" in lines
    errors = [line.strip() for line in lines if "Error:" in line or "Verify error" in line]
    if status is None:
        errors = [reason(status, printed, timeout)]
    return good, errors[0] if errors else None


@functools.lru_cache(maxsize=None)
def usage():
    """What this osslsigncode's help lists: 2.9 has options that 2.5 lacks."""
    return run(["--help"], 60)[1]


def run(arguments, timeout, password=None):
    """Runs osslsigncode; a password reaches it through a pipe (-readpass /dev/fd/N), never
    its command line or environment. Returns its exit status, None when it did not finish in
    time, and what it printed."""
    pass_fds, reader = (), None
    if password is not None:
        reader, writer = os.pipe()
        os.write(writer, password.encode())
        os.close(writer)
        pass_fds = (reader,)
        arguments = [*arguments, "-readpass", f"/dev/fd/{reader}"]
    try:
        process = subprocess.Popen(["osslsigncode", *arguments], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   pass_fds=pass_fds, start_new_session=True)
    except FileNotFoundError:
        raise Refused("osslsigncode is missing: install it (scripts/install-dependencies)") from None
    finally:
        if reader is not None:
            os.close(reader)
    try:
        printed, _ = process.communicate(timeout=timeout)
        status = process.returncode
    except subprocess.TimeoutExpired:
        printed, status = b"", None
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return status, printed.decode(errors="replace")


VERDICTS = ("Failed", "Succeeded")
NOT_A_REASON = ("PE checksum", "Connecting to", "Use the", "RFC 3161 timestamping failed",
                "Unable to set")


def reason(status, printed, timeout, waited_for="finish"):
    """osslsigncode's own reason, for a message when it fails: its first line that says more
    than that it failed."""
    if status is None:
        return f"it did not {waited_for} within {timeout:g} seconds"
    lines = [line.strip() for line in printed.splitlines()
             if line.strip() and line.strip() not in VERDICTS
             and not line.strip().startswith(NOT_A_REASON) and ":error:" not in line]
    return lines[0] if lines else "no reason given"
