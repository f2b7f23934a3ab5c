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
    return made(out, f"sign {unsigned}", ["sign", *signer_options, "-h", "sha256", "-n",
                                          "tovik sources", "-i", "https://tovik.com/",
                                          "-in", unsigned], timeout, password)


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
    return made(out, f"take the signature from {signed}",
                ["extract-signature", "-pem", "-in", signed], timeout)


def attach(signature, unsigned, out, timeout):
    """Puts a signature on a build. Given no roots, osslsigncode cannot verify it as it does
    so, and says so in its exit status (nor does it fetch revocation lists for that): the
    checks that follow verify it."""
    return made(out, f"put the signature of {signature} on {unsigned}",
                ["attach-signature", "-sigin", signature, "-in", unsigned], timeout,
                any_status=True)


def verify(path, label, roots, timestamp_roots, crl, timestamped, timeout):
    """osslsigncode's verdict on the signature, and the timestamp if there is one, against
    the given roots alone, read from its exit status and its verdict lines (the one reading
    of its text: no library here checks Authenticode trust; 2.5 and 2.9 print the same
    lines). Revocation is checked against a given list only: Windows checks it on the user's
    machine, and 2.9 would otherwise fetch the lists that the certificates name, with no bound
    on its wait (2.5 fetches none)."""
    options = ["-CAfile", roots] + (["-TSA-CAfile", timestamp_roots] if timestamped else [])
    if crl:
        options += ["-CRLfile", crl] + (["-ignore-cdp"] if "-ignore-cdp" in usage() else [])
    elif "-ignore-crl" in usage():
        options += ["-ignore-crl"]
    status, printed = run(["verify", *options, "-in", path], timeout)
    lines = printed.splitlines()
    verdicts = ["Signature verification: ok"]
    if timestamped:
        verdicts.append("Timestamp Server Signature verification: ok")
    if status != 0 or any(verdict not in lines for verdict in verdicts):
        errors = [line.strip() for line in lines if "Error:" in line or "Verify error" in line]
        if status is None:
            errors = [reason(status, printed, timeout)]
        raise Refused(f"{label} did not verify" + (f": {errors[0]}" if errors else ""))


def made(out, what, arguments, timeout, password=None, any_status=False):
    status, printed = run([*arguments, "-out", out], timeout, password)
    if (status != 0 and not any_status) or not os.path.isfile(out):
        raise Refused(f"osslsigncode could not {what}: {reason(status, printed, timeout)}")
    return out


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
