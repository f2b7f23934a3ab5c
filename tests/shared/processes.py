"""The machine's processes as /proc shows them, for tests that must find, and end, every process
of what they started. Processes are never found by name."""

import os
import pathlib
import signal


def processes():
    """Each live process as (pid, parent's pid); zombies are left out."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            state, parent = (entry / "stat").read_text().rsplit(")", 1)[1].split()[:2]
        except OSError:
            continue
        if state != "Z":
            found.append((int(entry.name), int(parent)))
    return found


def tree(top):
    """top and every process below it."""
    below, found = [top], {top}
    while below:
        parent = below.pop()
        for pid, ppid in processes():
            if ppid == parent and pid not in found:
                found.add(pid)
                below.append(pid)
    return found


def kill_at_once(top):
    """SIGKILL to top and every process below it, as if in one instant, as CTest ends a test that
    runs too long: each is stopped first, top first, so that none sees another end and acts on
    it, nor starts one that is missed."""
    stopped = set()
    while ahead := (tree(top) if stopped else {top}) - stopped:
        for pid in ahead:
            signal_if_alive(pid, signal.SIGSTOP)
        stopped |= ahead
    for pid in stopped:
        signal_if_alive(pid, signal.SIGKILL)


def signal_if_alive(pid, number):
    try:
        os.kill(pid, number)
    except ProcessLookupError:
        pass
