"""osslsigncode, which signs (with a key file, or through its pkcs11 engine with the token's
key), timestamps, takes the signature alone, puts it on a build, and has the last word on
trust. Each run is in a session of its own, within bounds on its time and its memory, and is
ended with the run."""

import functools
import os
import resource
import signal
import subprocess
import time

from . import authenticode
from .errors import Refused

PAUSE_BEFORE_ASKING_AGAIN = 2
LOGIN_FAILED = ("PIN", "Login to token failed", "UI_process")


def sign(unsigned, out, options, config, token):
    status, printed = run(["sign", *options, "-h", "sha256", "-n", "tovik sources", "-i",
                           "https://tovik.com/", "-in", unsigned, "-out", out], config,
                          config.token_timeout if token else None, config.password)
    if status == 0 and os.path.isfile(out):
        return out
    room_for(out, unsigned)
    why = reason(status, printed, config.token_timeout if token else config.tool_timeout)
    if token and any(sign in printed for sign in LOGIN_FAILED):
        why = ("the token refused the login with the PIN in TOVIK_SIGNING_KEY_PASSWORD"
               if config.password else "the token wants its PIN: set TOVIK_SIGNING_KEY_PASSWORD"
               ) + f" ({why})"
    raise Refused(f"osslsigncode could not sign {unsigned}: {why}")


def timestamp(signed, out, config, problem_of):
    """The signed file with a timestamp from the first of the authorities whose timestamp
    verifies (problem_of gives None), each asked once more when it gave none."""
    failures = []
    for url in config.timestamp_urls:
        for attempt in (1, 2):
            if os.path.lexists(out):
                os.unlink(out)
            status, printed = run(["add", "-ts", url, "-in", signed, "-out", out], config,
                                  config.timestamp_timeout)
            if status == 0 and os.path.isfile(out):
                why = problem_of(out)
                if why is None:
                    print(f"timestamped by: {url}")
                    return out
                failures.append((url, f"its timestamp did not verify: {why}"))
                break
            room_for(out, signed)
            if attempt == 1:
                time.sleep(PAUSE_BEFORE_ASKING_AGAIN)
            else:
                failures.append((url, reason(status, printed, config.timestamp_timeout,
                                             "answer") + ", twice"))
    if len(failures) == 1:
        (url, why), = failures
        raise Refused(f"the timestamp authority at {url} gave no timestamp: {why}")
    raise Refused("no timestamp authority gave a timestamp: " +
                  "; ".join(f"{url}: {why}" for url, why in failures))


def extract_signature(signed, out, config):
    status, printed = run(["extract-signature", "-pem", "-in", signed, "-out", out], config)
    if status != 0 or not os.path.isfile(out):
        room_for(out, signed)
        raise Refused(f"osslsigncode could not take the signature from {signed}: "
                      f"{reason(status, printed, config.tool_timeout)}")
    return out


def attach(signature, unsigned, out, config):
    """Puts a signature on a build. Given no roots, osslsigncode cannot verify it as it does
    so, and says so in its exit status (nor does it fetch revocation lists for that): what
    it wrote is read instead, and the checks that follow verify it."""
    status, printed = run(["attach-signature", "-sigin", signature, "-in", unsigned, "-out",
                           out], config)
    try:
        if authenticode.read_program(out)[1] is not None:
            return out
    except Refused:
        pass
    room_for(out, unsigned, signature)
    raise Refused(f"osslsigncode could not put the signature of {signature} on {unsigned}: "
                  f"{reason(status, printed, config.tool_timeout)}")


def verify(path, config, roots, timestamped):
    """osslsigncode's verdict on the signature, and the timestamp if there is one, against
    the given roots alone: None, or why not. It is read from its exit status and its verdict
    lines (the one reading of its text: no library here checks Authenticode trust; 2.5 and
    2.9 print the same lines). Revocation is checked against a given list only: Windows
    checks it on the user's machine, and 2.9 would otherwise fetch the lists that the
    certificates name, with no bound on its wait (2.5 fetches none). 2.9 wants the list for
    the timestamp authority's certificate too, which names one, as every public one does."""
    options = ["-CAfile", roots] + (["-TSA-CAfile", config.timestamp_roots] if timestamped else [])
    if config.crl:
        options += ["-CRLfile", config.crl] + (["-ignore-cdp"] if "-ignore-cdp" in usage(config) else [])
        if timestamped and "-TSA-CRLfile" in usage(config):
            options += ["-TSA-CRLfile", config.crl]
    elif "-ignore-crl" in usage(config):
        options += ["-ignore-crl"]
    status, printed = run(["verify", *options, "-in", path], config)
    lines = [line.strip() for line in printed.splitlines()]
    verdicts = ["Signature verification: ok"]
    if timestamped:
        verdicts.append("Timestamp Server Signature verification: ok")
    if status == 0 and all(verdict in lines for verdict in verdicts):
        return None
    if status is None:
        return reason(status, printed, config.tool_timeout)
    errors = [line[line.find("Verify error"):] if "Verify error" in line else line
              for line in lines if "Error:" in line or "Verify error" in line]
    return (errors + [line for line in lines if line.endswith(": failed")] + ["no reason given"])[0]


@functools.lru_cache(maxsize=None)
def usage(config):
    """What this osslsigncode's help lists: 2.9 has options that 2.5 lacks."""
    return run(["--help"], config)[1]


def run(arguments, config, timeout=None, password=None):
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
    memory = int(config.tool_memory * 2 ** 20)
    try:
        process = subprocess.Popen(
            ["osslsigncode", *arguments], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, pass_fds=pass_fds, start_new_session=True,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_DATA, (memory, memory)))
    except FileNotFoundError:
        raise Refused("osslsigncode is missing: install it (scripts/install-dependencies)") from None
    finally:
        if reader is not None:
            os.close(reader)
    try:
        printed, _ = process.communicate(timeout=timeout or config.tool_timeout)
        status = process.returncode
    except subprocess.TimeoutExpired:
        printed, status = b"", None
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return status, printed.decode(errors="replace")


def room_for(out, *inputs):
    """When osslsigncode could not write out, whether the disk has room for it, tried with
    a file of the inputs' size: the reason is then the disk's."""
    if os.path.lexists(out):
        os.unlink(out)
    probe = out + ".room"
    try:
        descriptor = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.posix_fallocate(descriptor, 0, sum(map(os.path.getsize, inputs)) + 16384)
        finally:
            os.close(descriptor)
            os.unlink(probe)
    except OSError as error:
        raise Refused(f"cannot write {out}: {error.strerror}") from None


VERDICTS = ("Failed", "Succeeded")
NOT_A_REASON = ("PE checksum", "Connecting to", "Use the",
                "RFC 3161 timestamping failed", "Unable to set", 'Engine "pkcs11" set.')


def reason(status, printed, timeout, waited_for="finish"):
    """osslsigncode's own reason, for a message when it fails: its first line that says more
    than that it failed, with OpenSSL's first reason after it."""
    if status is None:
        return f"it did not {waited_for} within {timeout:g} seconds"
    lines = [line.strip() for line in printed.splitlines() if line.strip()]
    errors = [line.split(":")[5] for line in lines if line.count(":") > 6 and ":error:" in line]
    said = [line for line in lines if line not in VERDICTS and not line.startswith(NOT_A_REASON)
            and ":error:" not in line]
    if status < 0:
        said.insert(0, f"it ended by {signal.Signals(-status).name}")
    why = (said + errors + ["no reason given"])[0]
    return f"{why} ({errors[0]})" if said and errors and errors[0] not in why else why
