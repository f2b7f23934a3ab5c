"""Writes the CTest registration of every test that unittest's own loader finds in a folder.

Usage: list-python-tests.py [--fixture=NAME] [--timeout=SECONDS] LABEL FOLDER OUTPUT
[NAME=VALUE ...]. Each test requires the CTest fixture NAME, when given, is ended by CTest after
SECONDS (600 unless given), and one that unittest skips shows as skipped; one marked with
tests/shared/takes_long.py is started before the others. Runs in the environment the tests get
(the NAME=VALUE settings), so that importing each module works as it will then; a module that
fails to import fails the build.
"""

import sys
import unittest

sys.dont_write_bytecode = True


def tests_in(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from tests_in(item)
        else:
            yield item


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'


def main():
    arguments = sys.argv[1:]
    fixture, timeout = "", "600"
    while arguments[0].startswith("--"):
        option, _, value = arguments.pop(0).partition("=")
        if option == "--fixture":
            fixture = " FIXTURES_REQUIRED " + quoted(value)
        elif option == "--timeout":
            timeout = value
    label, folder, output, *environment = arguments
    sys.path.insert(0, folder)
    suite = unittest.defaultTestLoader.discover(folder, pattern="test_*.py", top_level_dir=folder)
    lines = []
    for test in tests_in(suite):
        if isinstance(test, unittest.loader._FailedTest):
            sys.exit(f"{folder}: {test.id()} did not load:\n{test._exception}")
        name = f"{label}.{test.id()}"
        cost = " COST 1000" if getattr(getattr(test, test._testMethodName), "takes_long",
                                       False) else ""
        lines.append(f"add_test({quoted(name)} {quoted(sys.executable)} -m unittest -v "
                     f"{quoted(test.id())})")
        lines.append(f"set_tests_properties({quoted(name)} PROPERTIES LABELS {label} "
                     f"TIMEOUT {timeout} WORKING_DIRECTORY {quoted(folder)}{fixture}{cost} "
                     f"SKIP_REGULAR_EXPRESSION "
                     f"{quoted(' ... skipped ')} ENVIRONMENT "
                     f"{quoted(';'.join([*environment, 'PYTHONDONTWRITEBYTECODE=1']))})")
    with open(output, "w") as registration:
        registration.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
