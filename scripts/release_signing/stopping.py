"""How a signal stops a run: SIGINT, SIGTERM or SIGHUP, unless one was ignored as the run
started (nohup starts it with SIGHUP ignored, and a shell a job in the background with SIGINT
ignored). The handler raises nothing: it notes the first signal and ends the osslsigncode or
build-release run under way, and the run stops at the next point that checks. An exception
thrown into any line could leave a lock of Python's own taken, or a clean-up half done."""

import os
import signal

from .errors import Interrupted

STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

listening = False
came = None  # the first signal, while the run listened
child = None  # the run under way, the leader of a session of its own
child_ending = signal.SIGKILL  # what ends it: osslsigncode at once, build-release by SIGTERM


def listen():
    global listening
    listening = True
    for number in STOPPING:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, noted)


def check():
    """Stops the run here if a signal came."""
    if came is not None:
        raise Interrupted(came)


def stop_listening():
    """From here on a signal changes nothing, until the run has exited too (Python puts back
    the default action of a signal it handles as it exits); one that came before it stops the
    run here."""
    global listening
    listening = False
    for number in STOPPING:
        if signal.getsignal(number) == noted:
            signal.signal(number, signal.SIG_IGN)
    check()


def noted(number, frame):
    global came
    if listening and came is None:
        came = number
        if child is not None:
            try:
                os.killpg(child, child_ending)
            except ProcessLookupError:
                pass
