"""A signal: SIGINT, SIGTERM or SIGHUP ends a run within seconds, once, in one line, with
nothing released and nothing left, unless the run had already released whole; a signal that
was ignored as the run started stays ignored."""

import shutil
import signal
import time
import unittest

from signing_fixtures import SigningTestCase


class Signals(SigningTestCase):

    def test_a_signal_ends_a_run_within_seconds_unless_it_was_ignored_as_the_run_started(self):
        """A shell starts a job in the background with SIGINT ignored, and nohup a run with
        SIGHUP ignored: those stay ignored. SIGTERM still ends the run, with nothing lost."""

        def ignoring(number):
            return lambda: signal.signal(number, signal.SIG_IGN)
        cases = {"SIGINT": (signal.SIGINT, None), "SIGTERM": (signal.SIGTERM, None),
                 "SIGHUP": (signal.SIGHUP, None),
                 "SIGINT_in_the_background": (signal.SIGINT, ignoring(signal.SIGINT)),
                 "SIGHUP_under_nohup": (signal.SIGHUP, ignoring(signal.SIGHUP))}
        for name, (sent, preexec_fn) in cases.items():
            with self.subTest(name):
                process = self.start_waiting(preexec_fn)

                process.send_signal(sent)
                if preexec_fn:
                    time.sleep(3)
                    self.assertIsNone(process.poll(), "a signal ignored as the run started ended it")
                    sent = signal.SIGTERM
                    process.send_signal(sent)
                sent_at = time.monotonic()
                out, err = process.communicate(timeout=30)

                self.assertLess(time.monotonic() - sent_at, 5)
                self.assertEqual(process.returncode, 128 + sent, err)
                self.assertNothingLeft()

    def test_two_signals_close_together_end_the_run_once(self):
        """SIGINT, then SIGTERM a millisecond later, while the first is still being handled:
        the run ends once, in one line, and leaves nothing. Either may end it: the interpreter
        may run the second's handler inside the first's, before its first line."""
        for pause in (0.001, 0.0001, 0.01):
            with self.subTest(pause=pause):
                process = self.start_waiting()

                process.send_signal(signal.SIGINT)
                time.sleep(pause)
                process.send_signal(signal.SIGTERM)
                out, err = process.communicate(timeout=30)

                self.assertIn(process.returncode, (128 + signal.SIGINT, 128 + signal.SIGTERM), err)
                name = signal.Signals(process.returncode - 128).name
                self.assertEqual(err, f"sign-release: interrupted by {name}: nothing was "
                                      "released\n")
                self.assertNothingLeft()

    def test_two_signals_close_together_at_any_moment_leave_a_whole_release_or_nothing(self):
        """The same, at moments spread over a whole run, from its start, while it loads,
        to its end: either it ended first, with a whole release, or it ends once, by either
        signal, in one line, with nothing left. A signal in the interpreter's own start, before the script's
        first lines, is Python's to answer: the run then dies of it, or of the KeyboardInterrupt
        it raises while it loads its site module, having made nothing."""
        env = self.environment()
        for number in range(16):
            with self.subTest(moment=number):
                process = self.start_run(env)
                self.addCleanup(self.end, process)
                time.sleep(number * 0.04)
                for sent in (signal.SIGINT, signal.SIGTERM):
                    try:
                        process.send_signal(sent)
                    except ProcessLookupError:
                        pass
                    time.sleep(0.001)
                out, err = process.communicate(timeout=30)

                said = [line for line in err.splitlines() if not (
                    line.startswith("sign-release: warning:") and line.endswith("UTC)"))]
                if process.returncode == 0:
                    self.assertWholeRelease()
                    shutil.rmtree(self.release)
                elif interpreters_own_answer(process.returncode, err):
                    self.assertLess(number, 4, err)
                else:
                    self.assertIn(process.returncode,
                                  (128 + signal.SIGINT, 128 + signal.SIGTERM), err)
                    name = signal.Signals(process.returncode - 128).name
                    self.assertEqual(said, [f"sign-release: interrupted by {name}: nothing was "
                                            "released"])
                self.assertNothingLeft()


def interpreters_own_answer(returncode, err):
    """Killed by the signal before Python handles it, or Python's fatal error when its own
    handler's KeyboardInterrupt comes while it starts."""
    return returncode < 0 or (returncode == 1 and err.startswith("Fatal Python error: ")
                              and err.rstrip().endswith("KeyboardInterrupt"))


if __name__ == "__main__":
    unittest.main()
