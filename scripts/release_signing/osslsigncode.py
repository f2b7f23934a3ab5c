"""osslsigncode, which makes the Authenticode signature and has the last word on its trust. It
runs in a session of its own, with a bound on its time, and is ended with the run."""

import os
import signal
import subprocess

from .settings import Refused


def run(arguments, timeout, what, password=None):
    """Runs osslsigncode; a password reaches it through a pipe (-readpass /dev/fd/N), never
    its command line or environment. Returns its exit status and what it printed."""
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
    except subprocess.TimeoutExpired:
        raise Refused(f"osslsigncode did not finish {what} within {timeout:g} seconds") from None
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return process.returncode, printed.decode(errors="replace")


def last_words(printed):
    """osslsigncode's own reason, for a message when it fails: its last line that says more
    than that it failed."""
    lines = [l.strip() for l in printed.splitlines()
             if l.strip() and l.strip() not in ("Failed", "Succeeded") and ":error:" not in l]
    return lines[-1] if lines else "no reason given"


def sign(unsigned, out, chain_file, key_options, password, timeout):
    status, printed = run(["sign", "-certs", chain_file, "-h", "sha256", "-n", "tovik sources",
                           "-i", "https://tovik.com/", *key_options, "-in", unsigned, "-out", out],
                          timeout, "signing", password)
    if status != 0 or not os.path.isfile(out):
        raise Refused(f"osslsigncode could not sign {unsigned}: {last_words(printed)}")


def attach(signature_file, unsigned, out, roots, timestamp_roots, timeout):
    """Puts a signature on a build. osslsigncode checks it as it does so; the checks that
    follow say why when it does not hold."""
    _, printed = run(["attach-signature", "-sigin", signature_file, "-CAfile", roots,
                      "-TSA-CAfile", timestamp_roots, "-in", unsigned, "-out", out],
                     timeout, "attaching the signature")
    if not os.path.isfile(out):
        raise Refused(f"osslsigncode could not attach the signature to {unsigned}: "
                      f"{last_words(printed)}")


def verifies(path, roots, timestamp_roots, timestamped, timeout):
    """Whether osslsigncode accepts the signature, and the timestamp if there is one, against
    the given roots alone. Its verdict is read from its exit status and its verdict lines (the
    one reading of its text: no library here checks Authenticode trust); 2.5 and 2.9 print the
    same lines."""
    options = ["-TSA-CAfile", timestamp_roots] if timestamped else []
    status, printed = run(["verify", "-CAfile", roots, *options, "-in", path], timeout, "verifying")
    lines = printed.splitlines()
    good = status == 0 and "Signature verification: ok" in lines
    if timestamped:
        good = good and "Timestamp Server Signature verification: ok" in lines
    return good, printed
