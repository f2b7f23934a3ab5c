"""Timestamps: the signature is timestamped by an authority given, trusted as the settings say;
one that gives no timestamp, or one of other data, is passed over for the next, and with none
left nothing is released. One that never answers, answers slowly or answers without end costs
the run a bounded time and memory."""

import time
import unittest

from signing_fixtures import (SigningTestCase, closed_port_url, dribbling_url, endless_url,
                              silent_url)


class Timestamps(SigningTestCase):

    def test_a_local_timestamp_authority_timestamps_the_signature(self):
        authority = self.timestamp_authority()

        result = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=authority.url,
                           TOVIK_SIGNING_TIMESTAMP_CA=authority.certificate)

        self.assertReleased(result)
        self.assertNotIn("warning", result.stderr)
        self.assertTimestamped(self.signed, authority)

    def test_a_timestamp_authority_that_gives_no_timestamp_releases_nothing(self):
        for behaviour in ("refuse", "garbage", "closed port"):
            with self.subTest(behaviour):
                url = closed_port_url()
                if behaviour != "closed port":
                    url = self.timestamp_authority(behaviour).url
                self.assertRefused(self.sign(TOVIK_SIGNING_TIMESTAMP_URL=url),
                                   f"the timestamp authority at {url} gave no timestamp")

    def test_a_timestamp_from_an_authority_not_trusted_releases_nothing(self):
        authority = self.timestamp_authority()

        result = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=authority.url,
                           TOVIK_SIGNING_TIMESTAMP_CA=self.root)

        self.assertRefused(result, f"the timestamp authority at {authority.url} gave no "
                                   "timestamp: its timestamp did not verify: ")

    def test_several_authorities_are_tried_in_turn(self):
        answering = self.timestamp_authority()
        refusing = self.timestamp_authority("refuse")
        garbage = self.timestamp_authority("garbage")
        silent = silent_url(self)

        result = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=f"{silent} {refusing.url} {answering.url}",
                           TOVIK_SIGNING_TIMESTAMP_TIMEOUT=2,
                           TOVIK_SIGNING_TIMESTAMP_CA=answering.certificate)
        self.assertReleased(result)
        self.assertIn(f"timestamped by: {answering.url}\n", result.stdout)

        second = self.work / "second"
        result = self.sign(releases=second,
                           TOVIK_SIGNING_TIMESTAMP_URL=f"{refusing.url} {garbage.url}")
        self.assertRefused(result, f"no timestamp authority gave a timestamp: {refusing.url}: ",
                           second)
        self.assertIn(f", twice; {garbage.url}: ", result.stderr)
        self.assertTrue(result.stderr.rstrip().endswith(", twice"), result.stderr)

    def test_a_timestamp_of_other_data_is_refused_and_the_next_authority_asked(self):
        other = self.timestamp_authority("other_data")
        answering = self.timestamp_authority()

        result = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=f"{other.url} {answering.url}",
                           TOVIK_SIGNING_TIMESTAMP_CA=answering.certificate)

        self.assertReleased(result)
        self.assertIn(f"timestamped by: {answering.url}\n", result.stdout)
        self.assertNotIn(f"timestamped by: {other.url}", result.stdout)

        alone = self.work / "alone"
        result = self.sign(releases=alone, TOVIK_SIGNING_TIMESTAMP_URL=other.url,
                           TOVIK_SIGNING_TIMESTAMP_CA=answering.certificate)
        self.assertRefused(result, f"the timestamp authority at {other.url} gave no timestamp: its "
                                   "timestamp did not verify: ", alone)
        self.assertTrue(result.stderr.strip().endswith(": failed"), result.stderr)


# osslsigncode, run as a child, so that its bound on memory and its peak are logged.
MEASURED_OSSLSIGNCODE = """#!/usr/bin/python3
import os, resource, subprocess, sys
os.environ["PATH"] = os.environ["PATH"].split(":", 1)[1]
status = subprocess.call(["osslsigncode", *sys.argv[1:]], close_fds=False)
with open("{log}", "a") as log:
    log.write(f"{{resource.getrlimit(resource.RLIMIT_DATA)[0]}} "
              f"{{resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}}\\n")
sys.exit(status if status >= 0 else 128 - status)
"""


class StalledAuthorities(SigningTestCase):

    def test_an_authority_that_never_answers_or_answers_slowly_is_given_up_on_in_time(self):
        for name, url in (("silent", silent_url(self)), ("a_byte_a_second", dribbling_url(self))):
            with self.subTest(name):
                started = time.monotonic()

                result = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=url,
                                   TOVIK_SIGNING_TIMESTAMP_TIMEOUT=2)

                self.assertRefused(result, f"the timestamp authority at {url} gave no timestamp: "
                                           "it did not answer within 2 seconds, twice")
                self.assertLess(time.monotonic() - started, 30)

    def test_an_authority_that_answers_without_end_meets_the_bound_on_memory(self):
        """Every run of osslsigncode has the bound; the one that reads the endless reply
        stays within it, and the run is refused in one line."""
        url = endless_url(self)
        log = self.work / "memory.log"
        path = self.shim("osslsigncode", MEASURED_OSSLSIGNCODE.format(log=log))
        started = time.monotonic()

        result = self.sign(TOVIK_SIGNING_TIMESTAMP_URL=url, TOVIK_SIGNING_TIMESTAMP_TIMEOUT=60,
                           TOVIK_SIGNING_TOOL_MEMORY=200, PATH=path)

        self.assertRefused(result, f"the timestamp authority at {url} gave no timestamp: ")
        self.assertLess(time.monotonic() - started, 40)
        runs = [line.split() for line in log.read_text().splitlines()]
        self.assertGreater(len(runs), 3)
        for bound, peak in runs:
            self.assertEqual(int(bound), 200 << 20)
            self.assertLess(int(peak), 200 << 10, "osslsigncode grew past its bound (KiB)")


if __name__ == "__main__":
    unittest.main()
