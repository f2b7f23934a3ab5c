"""Starts the built launcher in throwaway Windows accounts under Wine and says what it did."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import build_folder  # noqa: E402

build_folder.use(sys.argv[1], "try-under-wine")
from wine_harness import Account, read_shortcut  # noqa: E402


def report(title, account, run):
    print(f"\n== {title}")
    print(f"exit status: {run.exit_code}")
    install = account.unix(account.install_folder)
    for path in sorted([install, *install.rglob("*")]) if install.exists() else []:
        kind = "folder" if path.is_dir() else f"file, {path.stat().st_size} bytes"
        windows = account.install_folder + str(path)[len(str(install)):].replace("/", "\\")
        print(f"on disk: {windows} ({kind})")
    shortcut = account.unix(account.shortcut)
    if shortcut.exists():
        fields = read_shortcut(shortcut)
        print(f"shortcut: {account.shortcut} -> {fields.get('Local path')} "
              f"(in {fields.get('Working directory')}, \"{fields.get('Description')}\")")
    for root in account.edge_roots:
        for line in account.edge_command_lines(root):
            print(f"started Edge: {line}")
    for caption, text in run.message_boxes:
        print(f"message box \"{caption}\": {text}")
    for address in account.browser_opens():
        print(f"opened in the default browser: {address}")


with_edge = Account("with-edge")
with_edge.install_edge()
report("First start, Edge installed", with_edge, with_edge.start(with_edge.save_launcher()))
report("Started again from the Start menu's copy", with_edge,
       with_edge.start(with_edge.installed_copy))

without_edge = Account("without-edge")
report("First start, no Edge (the message box is dismissed automatically)", without_edge,
       without_edge.start(without_edge.save_launcher()))
