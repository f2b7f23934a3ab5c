"""What a test needs of the machine (root, Debian's archive, chattr, ...), and what happens when
the machine lacks it: the test is skipped, saying why, unless TOVIK_TESTS_MUST_RUN names that
need (comma-separated), and then it fails with the same reason. CI names every need its machine
meets, so that a need it lost fails the run instead of passing it with the tests unrun."""

import functools
import os
import unittest

MUST_RUN = "TOVIK_TESTS_MUST_RUN"


def require(need, met, reason):
    """Decorates a test or a test class as unittest.skipUnless(met, reason) does, but fails
    instead of skipping when the run must meet the need."""
    if met:
        return lambda test: test
    if need not in must_run():
        return unittest.skip(reason)
    message = unmet(need, reason)

    def failing(test):
        if isinstance(test, type):
            def set_up_class(cls):
                raise AssertionError(message)
            test.setUpClass = classmethod(set_up_class)
            return test

        @functools.wraps(test)
        def fail(*_):
            raise AssertionError(message)
        return fail
    return failing


def skip(test_case, need, reason):
    """Within a running test: skips it, or fails it when the run must meet the need."""
    if need in must_run():
        test_case.fail(unmet(need, reason))
    test_case.skipTest(reason)


def must_run():
    return {need.strip() for need in os.environ.get(MUST_RUN, "").split(",") if need.strip()}


def unmet(need, reason):
    return f"{reason}, and {MUST_RUN} says this run must have {need}"
