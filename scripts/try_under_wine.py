"""Starts the built launcher in throwaway Windows accounts under Wine and says what each start
did. Usage: try_under_wine.py BUILD_FOLDER [--keep | --remove]; the accounts (some 700 MB, in
the build folder or in the temporary folder) are removed at the end however the run ends,
failed or interrupted, unless --keep is given: then the script says where they are and how to
remove them (--remove, which removes what an earlier --keep kept)."""

import pathlib
import signal
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import build_folder  # noqa: E402
import work_folder  # noqa: E402

build_folder.use(sys.argv[1], "try-under-wine")
keep = sys.argv[2:] == ["--keep"]
sys.stdout.reconfigure(line_buffering=True)  # each start shows as it ends, in a pipe too
from wine_harness import Account, work  # noqa: E402
from shortcut_fields import read_shortcut  # noqa: E402

if sys.argv[2:] == ["--remove"]:
    work_folder.remove(work())
    sys.exit(0)


def start_and_report(title, account, windows_path):
    """Starts windows_path and prints what that start did, and what is on disk after it."""
    edge_before = {root: len(account.edge_command_lines(root)) for root in account.edge_roots}
    browser_before = len(account.browser_opens())
    run = account.start(windows_path)

    print(f"\n== {title}")
    programs = [p for p in run.modules_loaded if p.lower().endswith("\\tovik-sources.exe")]
    print(f"ran: {programs[0] if programs else windows_path}")
    print(f"exit status: {run.exit_code}")
    print(f"copied itself to the installed copy: {'yes' if run.copies else 'no'}")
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
        for line in account.edge_command_lines(root)[edge_before[root]:]:
            print(f"started Edge: {line}")
    for caption, text in run.message_boxes:
        print(f"message box \"{caption}\": {text}")
    for address in account.browser_opens()[browser_before:]:
        print(f"opened in the default browser: {address}")




def stopped(number, frame):
    raise SystemExit(128 + number)


# A terminal or a job runner ends a run with SIGTERM or SIGHUP: both unwind, so the accounts go.
signal.signal(signal.SIGTERM, stopped)
signal.signal(signal.SIGHUP, stopped)
try:
    with_edge = Account("with-edge")
    with_edge.install_edge()
    start_and_report("First start from Downloads, Edge installed", with_edge,
                     with_edge.save_launcher())
    start_and_report("Started again through the Start-menu shortcut (tovik sources.lnk)",
                     with_edge, with_edge.shortcut)

    without_edge = Account("without-edge")
    start_and_report("First start from Downloads, no Edge (the message box is dismissed "
                     "automatically)", without_edge, without_edge.save_launcher())
finally:
    if keep:
        print(f"\nkept the accounts in {work() / 'cases'}; to remove them, and the files Wine "
              f"keeps for them in {work_folder.WINE_TEMPORARY}: {sys.executable} "
              f"{pathlib.Path(__file__).resolve()} {sys.argv[1]} --remove")
    else:
        work_folder.remove(work())
