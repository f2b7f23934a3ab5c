"""Runs the real tovik-sources.exe under Wine, one fresh Windows account per test case.

An account is a Wine prefix of its own (hard-linked from a template made once per build
folder, so a new one costs a fraction of a second), a HOME of its own, and an Xvfb display on
which message boxes are real windows. Edge is a stand-in that records its command line, and
the default browser is a script that records the address it was handed.

Wine runs as an ordinary account, as users do: under root it ignores mode bits, so a read-only
file or folder would stop no write. The tests themselves may run as root; they then start
every Wine program as the account named by TOVIK_E2E_ACCOUNT (by default "nobody") and hand it
each case's files. Otherwise Wine runs as the current user.
"""

import contextlib
import fcntl
import functools
import hashlib
import os
import pathlib
import pwd
import re
import shutil
import signal
import subprocess
import time
import unittest

import pefile

import work_folder
from wine_traces import Run, message_texts

LAUNCHER = pathlib.Path(os.environ["TOVIK_LAUNCHER"])
WITHOUT_ICON = pathlib.Path(os.environ.get("TOVIK_LAUNCHER_WITHOUT_ICON", LAUNCHER))
EDGE_STAND_IN = pathlib.Path(os.environ["TOVIK_EDGE_STAND_IN"])
OPEN_AS_EXPLORER = pathlib.Path(os.environ["TOVIK_OPEN_AS_EXPLORER"])

ACCOUNT_NAME = "ana"
EDGE_UNDER_ROOT = "Microsoft/Edge/Application/msedge.exe"
CAPTION = "tovik sources"
FALLBACK_TEXT = ("Microsoft Edge is required for the Windows app window. "
                 "Opening the vault in your default browser instead.")
VAULT_ADDRESS = f"https://{os.environ['TOVIK_VAULT_HOST']}/app/all"  # the build's own host
LAUNCH_TIMEOUT = 90
MARK = ":Zone.Identifier"  # the download mark, which Wine keeps as a file of that name
SHELL_FOLDERS = r"Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
# Debian 12's Wine 8 starts without a preloader, so it claims the page at 0x7ffe0000 that
# Windows programs read the clock from only after the kernel has placed the C library's heap,
# a random distance past Wine's loader at 0x7d000000: up to 1 GiB on kernels of today, which now
# and then puts the heap on that page and ends the program at its start ("failed to map the
# shared user data"). Without chance the heap lies right after the loader. (Debian 13's Wine 10
# loader is position-independent, far above 4 GiB with its heap: there it changes nothing.)
FIXED_LAYOUT = ["setarch", "--addr-no-randomize"]


@functools.cache
def launcher_image_size():
    """How much of the address space the launcher's image takes, once loaded: its calls are
    those made from there."""
    return pefile.PE(str(LAUNCHER), fast_load=True).OPTIONAL_HEADER.SizeOfImage


def _ordinary_account():
    """(uid, gid) that Wine runs as, or None for the current user when that is not root."""
    if os.geteuid() != 0:
        return None
    name = os.environ.get("TOVIK_E2E_ACCOUNT", "nobody")
    if shutil.which("setpriv") is None:
        raise RuntimeError("the end-to-end tests run Wine as an ordinary account, and setpriv "
                           "(util-linux) is missing")
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        raise RuntimeError(f"the end-to-end tests run Wine as an ordinary account, and there is "
                           f"no account {name!r} (set TOVIK_E2E_ACCOUNT)") from None
    if entry.pw_uid == 0:
        raise RuntimeError(f"account {name!r} is root; the end-to-end tests need an ordinary one")
    return entry.pw_uid, entry.pw_gid


@functools.cache
def _fixed_layout():
    """FIXED_LAYOUT where it can be had: a container's system-call filter, such as Docker's
    default one, refuses that personality, and Wine then starts as it would anyway."""
    try:
        tried = subprocess.run([*FIXED_LAYOUT, "true"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        return []
    return FIXED_LAYOUT if tried.returncode == 0 else []


def as_account(command):
    """The command, run as the account that Wine runs as, in an address space laid out
    without chance where that can be had (FIXED_LAYOUT)."""
    command = [*_fixed_layout(), *command]
    account = _ordinary_account()
    if account is None:
        return command
    uid, gid = account
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--", *command]


def hand_over(folder):
    """Makes everything below folder the Wine account's, as a user's own files are; mode bits
    are left as they are, so what a case made read-only stays so."""
    account = _ordinary_account()
    if account is None:
        return
    uid, gid = account
    for path in [folder, *folder.rglob("*")]:
        if path.lstat().st_uid != uid:
            os.lchown(path, uid, gid)


def edge_path(root):
    """Where Edge is looked for under a root folder, as a Windows path."""
    return root + "\\" + EDGE_UNDER_ROOT.replace("/", "\\")


def _wine_environment(prefix, home, display=None, native_first=()):
    """A clean environment: nothing of the tests' own reaches Wine."""
    overrides = ["winemenubuilder.exe=d", "mscoree=d", "mshtml=d"]
    overrides += [f"{name}=n,b" for name in native_first]
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": os.environ.get("LANG", "C.UTF-8"),
           "WINEPREFIX": str(prefix), "HOME": str(home), "USER": ACCOUNT_NAME,
           "LOGNAME": ACCOUNT_NAME, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": ";".join(overrides)}
    if display is not None:
        env["DISPLAY"] = display
    return env


def _reachable(folder):
    """Whether the Wine account can reach folder, or where it would be made."""
    while not folder.exists():
        folder = folder.parent
    return subprocess.run(as_account(["test", "-x", str(folder)])).returncode == 0


def work():
    """The folder of the accounts and their template, made on first use."""
    folder = work_folder.configured()
    if _ordinary_account() is not None and not _reachable(folder):
        folder = work_folder.fallback(folder)
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def _template():
    """A booted prefix, made once per build folder and shared read-only by every case."""
    folder = work()
    template = folder / "template"
    with open(folder / "template.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (template / "ready").exists():
            shutil.rmtree(template, ignore_errors=True)
            (template / "home").mkdir(parents=True)
            (folder / "cases").mkdir(exist_ok=True)
            hand_over(template)
            env = _wine_environment(template / "prefix", template / "home")
            subprocess.run(as_account(["wine", "wineboot", "-i"]), env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            settings = template / "prefix" / "drive_c" / "template.reg"
            settings.write_text(TEMPLATE_SETTINGS)
            hand_over(template)
            subprocess.run(as_account(["wine", "reg", "import", r"C:\template.reg"]), env=env,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            settings.unlink()
            subprocess.run(as_account(["wineserver", "-w"]), env=env, check=True)
            (template / "ready").touch()
    return template


# What every account has that a fresh prefix has not. Wine's services wait 10 s for a driver's
# service to start, then end its process; a loaded machine may take longer (Wine reads the wait
# as a string, in milliseconds). Plug and play, the event log and the USB, HID and Bluetooth bus
# drivers serve nothing the launcher does, and each session of Wine started them: without plug
# and play and the event log a start took about a tenth less CPU time, and the bus drivers'
# process now and then died as it started, on 2 cores, so that Wine's crash window came up in
# the middle of a start.
# Wine starts those drivers at every session whatever their start type, since devices of its
# own need them, so their services go; a release without one (Wine 8 has no Bluetooth driver)
# skips its deletion. The devices' keys stay: without them a prefix update would install the
# drivers again.
TEMPLATE_SETTINGS = """REGEDIT4

[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control]
"ServicesPipeTimeout"="120000"

[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\PlugPlay]
"Start"=dword:00000004

[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Eventlog]
"Start"=dword:00000004

[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\wineusb]

[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\winebus]

[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\winebth]
"""


def _copy_prefix(template, prefix, home):
    """Shares the system files by hard link; copies what a run may change."""
    shutil.copytree(template / "prefix", prefix, symlinks=True, copy_function=os.link)
    for name in ("system.reg", "user.reg", "userdef.reg"):
        (prefix / name).unlink()
        shutil.copy2(template / "prefix" / name, prefix / name)
    users = prefix / "drive_c" / "users"
    shutil.rmtree(users)
    shutil.copytree(template / "prefix" / "drive_c" / "users", users, symlinks=True)
    old_home = str(template / "home")
    for link in users.rglob("*"):
        if link.is_symlink() and os.readlink(link).startswith(old_home):
            target = os.readlink(link).replace(old_home, str(home), 1)
            link.unlink()
            link.symlink_to(target)


def _registry_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Account:
    """A fresh Windows user account under Wine, for one test case."""

    def __init__(self, name):
        self.root = work() / "cases" / name
        shutil.rmtree(self.root, ignore_errors=True)
        self.root.mkdir(parents=True)
        self.home = self.root / "home"
        self.home.mkdir()
        self.prefix = self.root / "prefix"
        _copy_prefix(_template(), self.prefix, self.home)
        self.browser_log = self.root / "browser-opens.txt"
        recorder = self.root / "record-browser"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{self.browser_log}"\n')
        recorder.chmod(0o755)
        self.user_registry(r"Software\Wine\WineBrowser", {"Browsers": str(recorder)})
        self.edge_roots = []
        self.native_first = []  # libraries Wine, like Windows, takes from a program's folder

    def remove(self, keep_shared=True):
        """Removes the account, with the server Wine kept for it; other accounts may run
        meanwhile, so the server folder they share stays."""
        work_folder.remove(self.root, keep_shared)

    # --- Places -------------------------------------------------------------------------

    @property
    def profile(self):
        return f"C:\\users\\{ACCOUNT_NAME}"

    @property
    def local_app_data(self):
        return self.profile + r"\AppData\Local"

    @property
    def programs(self):
        return self.profile + r"\AppData\Roaming\Microsoft\Windows\Start Menu\Programs"

    @property
    def install_folder(self):
        return self.local_app_data + r"\tovik-sources"

    @property
    def installed_copy(self):
        return self.install_folder + r"\tovik-sources.exe"

    @property
    def profile_folder(self):
        return self.install_folder + r"\edge-profile"

    @property
    def shortcut(self):
        return self.programs + r"\tovik sources.lnk"

    @property
    def downloads(self):
        return self.profile + r"\Downloads"

    def unix(self, windows_path):
        """The file behind a C: path; Wine finds names case-insensitively, and so does this."""
        assert windows_path[1:3] == ":\\", windows_path
        path = (self.prefix / "dosdevices" / (windows_path[0].lower() + ":")).resolve()
        for part in [p for p in windows_path[3:].split("\\") if p]:
            exact = path / part
            if not exact.exists() and path.is_dir():
                matches = [c for c in path.iterdir() if c.name.lower() == part.lower()]
                exact = matches[0] if matches else exact
            path = exact
        return path

    # --- Setting up ---------------------------------------------------------------------

    def user_registry(self, key, values):
        """Adds string values under HKEY_CURRENT_USER before Wine starts for this account."""
        lines = [f"\n[{key.replace(chr(92), chr(92) * 2)}]"]
        lines += [f"{_registry_string(name)}={_registry_string(value)}"
                  for name, value in values.items()]
        with open(self.prefix / "user.reg", "a") as registry:
            registry.write("\n".join(lines) + "\n")

    def trace_calls(self, modules, program="tovik-sources.exe"):
        """Has a relay trace (start with relay=True) show the program's calls into modules."""
        self.user_registry(r"Software\Wine\Debug", {
            "RelayInclude": ";".join(f"{module}.*" for module in modules),
            "RelayFromInclude": program})

    def mark(self, windows_path):
        """The Linux file behind a file's download mark (its Zone.Identifier stream)."""
        path = self.unix(windows_path)
        return path.with_name(path.name + MARK)

    def set_attributes(self, windows_path, *flags):
        """Sets attributes such as "+r" or "+h" with attrib, as a user would; hidden goes
        first, since Wine cannot add it once the file is read-only."""
        order = sorted(flags, key=lambda flag: flag.lower() == "+r")
        self.run_batch(*[f'attrib {flag} "{windows_path}"' for flag in order])

    def attributes(self, windows_path):
        """The attribute letters that attrib shows for a file, such as {"A", "R"}."""
        # attrib's line is the one naming the file: a run under load once printed another too.
        lines = self.run_batch(f'attrib "{windows_path}"')
        naming = [line for line in lines if windows_path.lower() in line.lower()]
        assert len(naming) == 1, (windows_path, lines)
        line = naming[0]
        return set(re.findall(r"[A-Z]", line[:line.lower().index(windows_path.lower())]))

    def save_launcher(self, windows_path=None, source=LAUNCHER):
        """Puts the launcher where a user saved it: by default the Downloads folder."""
        windows_path = windows_path or self.downloads + r"\tovik-sources.exe"
        target = self.unix(windows_path)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, target)
        return windows_path

    def install_edge(self, root=r"C:\Program Files (x86)", program=EDGE_STAND_IN):
        """Puts the Edge stand-in (or any file) where Edge lives under a root folder."""
        edge = self.unix(root) / EDGE_UNDER_ROOT
        edge.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(program, edge)
        self.edge_roots.append(root)
        return edge

    def install_opener(self):
        """Puts the program that opens files as Explorer does into the account."""
        opener = r"C:\tovik-tests\open-as-explorer.exe"
        self.unix("C:\\").joinpath("tovik-tests").mkdir(exist_ok=True)
        shutil.copyfile(OPEN_AS_EXPLORER, self.unix(opener))
        return opener

    def edge_command_lines(self, root=None):
        """Every command line the Edge stand-in under a root was started with."""
        log = self.unix(root or self.edge_roots[0]) / EDGE_UNDER_ROOT
        log = log.parent / "command-lines.txt"
        return log.read_text(encoding="utf-8").splitlines() if log.exists() else []

    def browser_opens(self):
        return self.browser_log.read_text().splitlines() if self.browser_log.exists() else []

    # --- Running ------------------------------------------------------------------------

    def wine_environment(self, display=None):
        return _wine_environment(self.prefix, self.home, display, self.native_first)

    def short_path(self, windows_path):
        """The 8.3 spelling of an existing path, as Windows (here Wine) makes it up."""
        return self.run_batch(f'for %%I in ("{windows_path}") do echo %%~sI')[-1]

    def run_batch(self, *lines):
        """Runs batch lines with cmd in this account and returns what they printed, a line each."""
        batch = self.unix("C:\\") / "harness.bat"
        batch.write_text("\r\n".join(["@echo off", *lines]) + "\r\n")
        hand_over(self.root)
        env = self.wine_environment()
        output = subprocess.run(as_account(["wine", "cmd", "/c", r"C:\harness.bat"]), env=env,
                                capture_output=True, text=True, timeout=LAUNCH_TIMEOUT).stdout
        subprocess.run(as_account(["wineserver", "-w"]), env=env, timeout=LAUNCH_TIMEOUT)
        return output.strip().splitlines()

    def add_drive(self, letter):
        """A drive of its own, like a USB stick or a mapped share; returns its Linux folder."""
        folder = self.root / f"drive_{letter.lower()}"
        folder.mkdir()
        (self.prefix / "dosdevices" / f"{letter.lower()}:").symlink_to(folder)
        return folder

    def start(self, windows_path, arguments=(), environment=None, count=1, folder=None,
              relay=False, when_exited=None):
        """Starts the program and dismisses each message box it shows.

        windows_path may be a shortcut (.lnk), which is opened as Explorer opens it.
        environment maps a variable to a value, or to None to unset it, for this start only.
        count > 1 starts that many at once. folder is the current folder to start in (as
        Explorer does with the file's own); relay traces calls (see Run.calls_from). Waits
        until the programs started have exited, calls when_exited, then waits until
        everything they started has ended too.
        """
        with self.display() as display:  # however the start ends, its display goes with it
            try:
                env = self.wine_environment(display)
                env["WINEDEBUG"] = ("trace+msgbox,trace+file,trace+loaddll,trace+exec"
                                    + (",+relay" if relay else ""))
                cwd = self.unix(folder) if folder else None
                command = ["wine", windows_path, *arguments]
                if windows_path.lower().endswith(".lnk"):
                    # Opened as Explorer opens it: the opener starts the link's target as the
                    # link says and exits with that program's status. (wine start /wait of a
                    # shortcut exits 3 on Wine 10 whatever the program's status.)
                    command = ["wine", self.install_opener(), windows_path, *arguments]
                if environment:
                    environment = dict(environment)
                    # Wine resets a 64-bit program's ProgramFiles from ProgramW6432 when it
                    # starts, so setting ProgramFiles alone would change nothing the launcher
                    # sees.
                    if "ProgramFiles" in environment:
                        environment.setdefault("ProgramW6432", environment["ProgramFiles"])
                    batch = self.unix("C:\\") / "start-launcher.bat"
                    lines = ["@echo off"]
                    lines += [f'set "{name}={value if value is not None else ""}"'
                              for name, value in environment.items()]
                    lines += [" ".join([f'"{windows_path}"', *arguments]), "exit /b %errorlevel%"]
                    batch.write_text("\r\n".join(lines) + "\r\n")
                    command = ["wine", "cmd", "/c", r"C:\start-launcher.bat"]
                traces = [self.root / f"trace-{time.monotonic_ns()}-{i}.txt" for i in range(count)]
                command = as_account(command)
                hand_over(self.root)
                processes = []
                for trace in traces:
                    with open(trace, "w") as trace_file:
                        processes.append(subprocess.Popen(command, env=env, cwd=cwd,
                                                          stdin=subprocess.DEVNULL,
                                                          stdout=subprocess.DEVNULL,
                                                          stderr=trace_file))
                captions, browser_early = self._dismiss_message_boxes(processes, display)
                codes = [process.wait(timeout=LAUNCH_TIMEOUT) for process in processes]
                if when_exited:
                    when_exited()
                subprocess.run(as_account(["wineserver", "-w"]), env=env, timeout=LAUNCH_TIMEOUT)
            except subprocess.TimeoutExpired:
                subprocess.run(as_account(["wineserver", "-k"]), env=env)
                raise
        lines = [line for trace in traces for line in trace.read_text(errors="replace").splitlines()]
        texts = message_texts(lines)
        assert len(texts) == len(captions), (texts, captions)
        return Run(codes, list(zip(captions, texts)), browser_early, lines, launcher_image_size())

    @staticmethod
    @contextlib.contextmanager
    def display():
        """An Xvfb display of its own for the block, as ":N". A signal that stops the run is
        held back while the server starts, and while it ends: it arrives in the block, so that
        no server is left running, or killed before it removes its lock and socket in the
        system's temporary folder. (Held back in this thread only: with other threads that
        take the stops, one could still come at any moment.)"""
        held = signal.pthread_sigmask(signal.SIG_BLOCK, ())  # the mask as it is
        try:
            # A stop that came just before this call is raised by it once it has held the
            # stops back.
            signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
            xvfb, display = start_xvfb()
        except BaseException:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
            raise
        try:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
            yield display
        finally:
            try:
                signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)  # as at the start
            finally:
                end_xvfb(xvfb)
                signal.pthread_sigmask(signal.SIG_SETMASK, held)

    def _dismiss_message_boxes(self, processes, display):
        """Presses Return on every window that appears until the processes end."""
        env = dict(os.environ, DISPLAY=display)
        captions, browser_early, handled = [], False, set()
        deadline = time.monotonic() + LAUNCH_TIMEOUT
        while any(p.poll() is None for p in processes) and time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                                   env=env, capture_output=True, text=True).stdout.split()
            for window in found:
                if window in handled:
                    continue
                name = subprocess.run(["xdotool", "getwindowname", window], env=env,
                                      capture_output=True, text=True).stdout.strip()
                if not name:
                    continue
                handled.add(window)
                captions.append(name)
                time.sleep(0.3)  # time enough for a browser opened too early to show
                browser_early = browser_early or bool(self.browser_opens())
                subprocess.run(["xdotool", "key", "--window", window, "Return"], env=env,
                               stderr=subprocess.DEVNULL)
            time.sleep(0.1)
        return captions, browser_early


STOPS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def release_stops():
    """In a child started while stops are held back: it can be stopped, as any program can."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)


def start_xvfb():
    """An Xvfb server started on a display of its own, and that display as ":N"."""
    read_end, write_end = os.pipe()
    with os.fdopen(read_end) as pipe:
        try:
            # Without -noreset the server resets whenever its last client leaves, as xdotool
            # does at each look for a window; under load, Wine's explorer then at times could
            # not connect, and the program's message box had no display to go to.
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                     "-noreset", "-screen", "0", "1024x768x24"],
                                    pass_fds=(write_end,), preexec_fn=release_stops,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(write_end)
        try:
            number = pipe.readline().strip()
            if not number:
                raise RuntimeError("Xvfb did not start")
        except BaseException:
            end_xvfb(xvfb)
            raise
    return xvfb, ":" + number


def end_xvfb(xvfb):
    """Ends Xvfb as it lets itself be ended, so that it removes its lock and socket."""
    xvfb.terminate()
    try:
        xvfb.wait(timeout=10)
    except subprocess.TimeoutExpired:
        xvfb.kill()
        xvfb.wait()


def print_what_wine_said(root, count=10):
    """The last lines of the latest start's output that are not the traces read, where Wine
    says why a program did not start: a CI run removes the account with its root."""
    traces = sorted(root.glob("trace-*.txt"), key=lambda path: path.stat().st_mtime)
    if traces:
        said = [line for line in traces[-1].read_text(errors="replace").splitlines()
                if not re.match(r"[0-9a-f]{4}:(trace:|Call |Ret |Starting thread proc )", line)]
        print("\n".join([f"what Wine said last in {traces[-1].name}:", *said[-count:]]))


class LauncherTestCase(unittest.TestCase):
    """Gives each test a fresh account named after it, removed when the test passes and kept,
    with its path printed, when it does not."""

    def setUp(self):
        self.account = Account(self.id().rsplit(".", 2)[-2] + "." + self._testMethodName)

    def run(self, result=None):
        result = result or self.defaultTestResult()
        problems = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
        super().run(result)
        account = getattr(self, "account", None)
        if account is None:
            return result
        if len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses) == problems:
            account.remove()
        else:
            print(f"\nkept the account of {self.id()} in {account.root}")
            print_what_wine_said(account.root)
        return result

    def assertEdgeStartedOnceWithTheVault(self, account, root=None, profile_folder=None):
        """Edge under root (by default the first installed) was started once, on the vault,
        with the profile folder (by default the account's usual one)."""
        root = root or account.edge_roots[0]
        edge = edge_path(root)
        profile_folder = profile_folder or account.profile_folder
        self.assertEqual(account.edge_command_lines(root), [
            f'"{edge}" --app={VAULT_ADDRESS} --user-data-dir="{profile_folder}"'])

    def assertFellBack(self, account, run):
        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.message_boxes, [(CAPTION, FALLBACK_TEXT)])
        self.assertFalse(run.browser_before_dismissal, "the browser opened before the message closed")
        self.assertEqual(account.browser_opens(), [VAULT_ADDRESS])


def snapshot(folder):
    """Every file and folder below folder, with a digest of each file's bytes."""
    return {str(path.relative_to(folder)): (hashlib.sha256(path.read_bytes()).hexdigest()
                                            if path.is_file() else "folder")
            for path in folder.rglob("*")}


def long_folder(base, length):
    """A Windows folder path of exactly `length` characters under base, in parts Linux allows."""
    path = base
    while len(path) < length:
        part = min(100, length - len(path) - 1)
        if part <= 0:
            raise ValueError("cannot reach that length")
        path += "\\" + "d" * part
    return path
