"""The README and the pages under docs/: every link between them leads to a page and a heading
that exist, and every docs/ page and scripts/ path they name exists."""

import os
import pathlib
import re
import unittest

SOURCE = pathlib.Path(os.environ["TOVIK_SOURCE_DIR"])
PAGES = [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]
LINK = re.compile(r"\]\(([^)\s]+)\)")
NAMED = re.compile(r"(?<![\w/.])((?:docs|scripts)/[\w./-]*[\w])")


def anchors(page):
    """The anchors of a page's headings, as GitHub makes them."""
    found = set()
    for line in page.read_text().splitlines():
        if line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


class Pages(unittest.TestCase):

    def test_every_link_leads_to_a_page_and_heading_that_exist(self):
        for page in PAGES:
            for target in LINK.findall(page.read_text()):
                if re.match(r"^[a-z]+:", target):
                    continue
                with self.subTest(f"{page.name} -> {target}"):
                    path, _, anchor = target.partition("#")
                    linked = (page.parent / path).resolve() if path else page
                    self.assertTrue(linked.exists(), f"{page.name} links to {target}")
                    if anchor:
                        self.assertIn(anchor, anchors(linked), f"{page.name} links to {target}")

    def test_every_page_and_script_named_exists(self):
        for page in PAGES:
            for named in NAMED.findall(page.read_text()):
                with self.subTest(f"{page.name}: {named}"):
                    self.assertTrue((SOURCE / named).exists(), f"{page.name} names {named}")


if __name__ == "__main__":
    unittest.main()
