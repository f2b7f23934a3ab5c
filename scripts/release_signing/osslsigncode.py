"""osslsigncode, which signs (with a key file, or through its pkcs11 engine with the token's
key), timestamps, takes the signature alone, puts it on a build, and has the last word on
trust. Each run is in a session of its own, within bounds on its time and its memory, and is
ended with the run, or by a signal that stops it."""

import functools
import os
import resource
import signal
import subprocess
import sys
import time

from . import authenticode, stopping
from .errors import Refused

PAUSE_BEFORE_ASKING_AGAIN = 2
LOGIN_FAILED = ("PIN", "Login to token failed", "UI_process")  # libp11's words, or OpenSSL's
VERDICTS = ("Failed", "Succeeded")
NOT_A_REASON = ("PE checksum", "Connecting to", "Use the", "RFC 3161 timestamping failed",
                "Unable to set", 'Engine "pkcs11" set.')


def sign(unsigned, out, options, config, token):
    timeout = config.token_timeout if token else config.tool_timeout
    status, printed = run(["sign", *options, "-h", "sha256", "-n", "tovik sources", "-i",
                           "https://tovik.com/", "-in", unsigned, "-out", out], config, timeout,
                          config.password)
    if status != 0 or not reads_as_signed(out):
        why = reason(status, printed, timeout)
        if token and any(word in printed for word in LOGIN_FAILED):
            why = (f"the token {'refused the login with' if config.password else 'wants'} its "
                   f"PIN in TOVIK_SIGNING_KEY_PASSWORD ({why})")
        fail(out, f"sign {unsigned}", why, unsigned)
    return out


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
            if status == 0 and reads_as_signed(out):
                why = problem_of(out)
                if why is None:
                    sys.stdout.write(f"timestamped by: {url}\n")
                    return out
                failures.append(f"{url}: its timestamp did not verify: {why}")
                break
            room_for(out, signed)
            if attempt == 2:
                why = reason(status, printed, config.timestamp_timeout, "answer")
                failures.append(f"{url}: {why}, twice")
            else:
                time.sleep(PAUSE_BEFORE_ASKING_AGAIN)
    if len(failures) == 1:  # no URL holds ": ", so the first one follows it
        raise Refused("the timestamp authority at " +
                      failures[0].replace(": ", " gave no timestamp: ", 1))
    raise Refused("no timestamp authority gave a timestamp: " + "; ".join(failures))


def extract_signature(signed, out, config):
    status, printed = run(["extract-signature", "-pem", "-in", signed, "-out", out], config)
    if status != 0 or not os.path.isfile(out):
        fail(out, f"take the signature from {signed}", reason(status, printed,
                                                              config.tool_timeout), signed)
    return out


def attach(signature, unsigned, out, config):
    """Puts a signature on a build. Given no roots, osslsigncode cannot verify it as it does
    so, and says so in its exit status (nor does it fetch revocation lists for that): what
    it wrote is read instead, and the checks that follow verify it."""
    status, printed = run(["attach-signature", "-sigin", signature, "-in", unsigned, "-out",
                           out], config)
    if reads_as_signed(out):
        return out
    fail(out, f"put the signature of {signature} on {unsigned}",
         reason(status, printed, config.tool_timeout), unsigned, signature)


def verify(path, config, roots, timestamped):
    """osslsigncode's verdict on the signature, and the timestamp if there is one, against
    the given roots alone: None, or why not. It is read from its exit status and its verdict
    lines (the one reading of its text: no library here checks Authenticode trust; 2.5 and
    2.9 print the same lines). Revocation is checked against a given list only: Windows
    checks it on the user's machine, and 2.9 would otherwise fetch the lists that the
    certificates name, with no bound on its wait (2.5 fetches none). 2.9 wants the list for
    the timestamp authority's certificate too, which names one, as every public one does."""
    options = ["-CAfile", roots] + ["-TSA-CAfile", config.timestamp_roots] * timestamped
    if config.crl:
        options += ["-CRLfile", config.crl] + ["-ignore-cdp"] * ("-ignore-cdp" in usage(config))
        options += ["-TSA-CRLfile", config.crl] * (timestamped and "-TSA-CRLfile" in usage(config))
    else:
        options += ["-ignore-crl"] * ("-ignore-crl" in usage(config))
    status, printed = run(["verify", *options, "-in", path], config)
    lines = [line.strip() for line in printed.splitlines()]
    verdicts = ["Signature verification: ok"] + ["Timestamp Server Signature verification: ok"
                                                 ] * timestamped
    if status == 0 and all(verdict in lines for verdict in verdicts):
        return None
    said = [line[line.find("Verify error"):] if "Verify error" in line else line for line in lines
            if "Error:" in line or "Verify error" in line]
    said += [line for line in lines if line.endswith(": failed")]
    return reason(status, printed, config.tool_timeout) if status is None or not said else said[0]


@functools.lru_cache(maxsize=None)
def usage(config):
    """What this osslsigncode's help lists: 2.9 has options that 2.5 lacks."""
    return run(["--help"], config)[1]


def run(arguments, config, timeout=None, password=None):
    """Runs osslsigncode, its memory bounded by RLIMIT_DATA (heap and private mappings, not
    the address space that a token's library may reserve); a password reaches it through a
    pipe (-readpass /dev/fd/N), never its command line or environment. Returns its exit
    status, None when it did not finish in time, and what it printed."""
    stopping.check()
    pass_fds, reader, memory = (), None, int(config.tool_memory * 2 ** 20)
    if password is not None:
        reader, writer = os.pipe()
        os.write(writer, password.encode())
        os.close(writer)
        pass_fds = (reader,)
        arguments = [*arguments, "-readpass", f"/dev/fd/{reader}"]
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
        stopping.child = process.pid
        stopping.check()  # a signal that came before the run was noted as under way
        printed, _ = process.communicate(timeout=timeout or config.tool_timeout)
        status = process.returncode
    except subprocess.TimeoutExpired:
        printed, status = b"", None
    finally:
        stopping.child = None
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    stopping.check()  # its end, if a signal ended it, is no answer of its own
    return status, printed.decode(errors="replace")


def reads_as_signed(out):
    """Whether osslsigncode wrote a signed program: on a full disk it may say that it
    succeeded, and exit 0, having written it cut short."""
    try:
        return authenticode.read_program(out)[1] is not None
    except Refused:
        return False


def fail(out, what, why, *inputs):
    room_for(out, *inputs)
    raise Refused(f"osslsigncode could not {what}: {why}")


def room_for(out, *inputs):
    """When osslsigncode could not write out, whether the disk has room for it, tried with
    a file of the inputs' size: the reason is then the disk's."""
    if os.path.lexists(out):
        os.unlink(out)
    try:
        descriptor = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.posix_fallocate(descriptor, 0, sum(map(os.path.getsize, inputs)) + 16384)
        finally:
            os.close(descriptor)
            os.unlink(out)
    except OSError as error:
        raise Refused(f"cannot write {out}: {error.strerror}") from None


def reason(status, printed, timeout, waited_for="finish"):
    """osslsigncode's own reason, for a message when it fails: its first line that says more
    than that it failed, with OpenSSL's first reason after it."""
    if status is None:
        return f"it did not {waited_for} within {timeout:g} seconds"
    lines = [line.strip() for line in printed.splitlines() if line.strip()]
    errors = [line.split(":")[5] for line in lines if line.count(":") > 6 and ":error:" in line]
    said = [f"it ended by {signal.Signals(-status).name}"] if status < 0 else []
    said += [line for line in lines if line not in VERDICTS and not line.startswith(NOT_A_REASON)
             and ":error:" not in line]
    why = (said + errors + ["no reason given"])[0]
    return f"{why} ({errors[0]})" if said and errors and errors[0] not in why else why
