"""What a start under Wine showed, read from Wine's debug trace: the message boxes' texts, the
files copied, the modules loaded, the shell's starts and, with relay tracing, the program's own
calls and their arguments. The trace's forms differ between Wine 8 and Wine 10; each reader
takes both, and refuses a trace that holds none of what it reads, so that an absence it reports
is one the trace shows."""

import re

FILE_CALLS = ("SetFileAttributesW", "CopyFileW", "DeleteFileW")  # all that may change a file
_TEXT = r'L"((?:[^"\\]|\\.)*)"'  # a wide text as Wine's traces print it
# A copy in Wine's file trace: thread, source, destination and, on Wine 10, the copy's flags.
_COPY = re.compile(rf'^([0-9a-f]{{4}}):trace:file:(?:CopyFileExW|copy_file) {_TEXT} -> {_TEXT}'
                   r'(?:, ([0-9a-f]+))?')


def _unescape(text):
    return text.replace("\\\\", "\\")


def texts_in(call):
    """The text arguments of one traced call, as the program passed them."""
    return [_unescape(text) for text in re.findall(_TEXT, call)]


def arguments_of(call):
    """The arguments of one relay-traced call, "Module.Function(arguments)", each as
    (value, text): the value as a number, and the text it points to, or None."""
    inside = call.split("(", 1)[1].rsplit(")", 1)[0]
    return [(int(found.group(1), 16), None if found.group(2) is None else _unescape(found.group(2)))
            for found in re.finditer(rf'([0-9a-f]+)(?: {_TEXT})?(?:,|$)', inside)]


def low32(value):
    """An int argument as Windows reads it: Wine 10's relay prints the whole 64-bit register,
    of which a 32-bit int is the low half."""
    return value & 0xFFFFFFFF


class Run:
    """What a start of a program under Wine showed: exit status, message boxes, browser."""

    def __init__(self, exit_codes, message_boxes, browser_before_dismissal, trace, image_size):
        self.exit_codes = exit_codes  # one for each program started at once
        self.message_boxes = message_boxes  # [(caption, text)], in the order shown
        self.browser_before_dismissal = browser_before_dismissal
        self._trace = trace
        self._image_size = image_size  # of the program whose calls calls_from reads
        # Every module any process of the run loaded: (Windows path, thread, load address).
        self._loads = []
        for line in trace:
            if ":loaddll:" in line and 'Loaded L"' in line:
                path, rest = line.split('Loaded L"', 1)[1].split('"', 1)
                address = int(rest.split(" at ", 1)[1].split(":", 1)[0], 16)
                self._loads.append((path.replace("\\\\", "\\"), line[:4], address))

    @property
    def copies(self):
        """Every file copy, (source, destination), from Wine's file trace, which names it
        CopyFileExW on Wine 8 and copy_file on Wine 10."""
        self._require_channel(":file:", "file")
        return [(_unescape(found.group(2)), _unescape(found.group(3)))
                for found in map(_COPY.search, self._trace) if found]

    @property
    def modules_loaded(self):
        """The Windows path of every module that any process of the run loaded."""
        self._require_channel(":loaddll:", "loaddll")
        return [path for path, _, _ in self._loads]

    def calls_from(self, program):
        """With relay tracing: "Module.Function(arguments)" for each call that the program's
        own image (the launcher's) made, in order; Wine also traces calls made inside its
        libraries."""
        loads = [(t, a) for path, t, a in self._loads if path.lower() == program.lower()]
        assert loads, f"{program} was never loaded"
        thread, base = loads[0]
        # Wine 10's relay shows no CopyFileW of the program, though the copy is made: there
        # the file trace's copy on the program's thread stands for the call, in its place, with
        # the copy's flags (COPY_FILE_FAIL_IF_EXISTS from bFailIfExists) as its last argument.
        calls, copies = [], []
        for line in self._trace:
            if line.startswith(thread + ":Call ") and " ret=" in line:
                call, caller = line.split(":Call ", 1)[1].rsplit(" ret=", 1)
                if base <= int(caller, 16) < base + self._image_size:
                    calls.append(call)
            found = _COPY.search(line)
            if found and found.group(1) == thread and found.group(4) is not None:
                _, source, destination, flags = found.groups()  # as the trace escapes them
                copies.append((len(calls), f'KERNEL32.CopyFileW(0 L"{source}",0 L"{destination}",'
                                           f'{int(flags, 16):08x})'))
        if not any(".CopyFileW(" in call for call in calls):
            for position, call in reversed(copies):
                calls.insert(position, call)
        # Every run reads its own name first: a trace without that caught nothing of the program,
        # and any absence read from it would prove nothing.
        assert any(".GetModuleFileNameW(" in call for call in calls), \
            f"the relay trace holds none of {program}'s own calls"
        return calls

    def file_calls(self, program):
        """(function, the path it acts on) for each attribute change, copy or removal that the
        program made, in order."""
        calls = []
        for call in self.calls_from(program):
            name = call.split("(", 1)[0].split(".", 1)[1]
            if name in FILE_CALLS:
                calls.append((name, texts_in(call)[-1]))
        return calls

    def texts_passed_by(self, program):
        """With relay tracing: every text argument of the program's own calls, in order."""
        return [text for call in self.calls_from(program) for text in texts_in(call)]

    @property
    def shell_starts(self):
        """Each shell start as Wine's exec trace logged it: {"mask", "file", "show"}. Relay
        lines may cut a trace line in two, so the fields are looked for anywhere."""
        pattern = re.compile(rf"mask=0x([0-9a-f]+) hwnd=\S+ verb=\S+ file={_TEXT}"
                             r".* show=0x([0-9a-f]+)")
        self._require_channel(":exec:", "exec")
        starts = []
        for line in self._trace:
            found = pattern.search(line)
            if found:
                starts.append({"mask": int(found.group(1), 16),
                               "file": _unescape(found.group(2)),
                               "show": int(found.group(3), 16)})
        return starts

    @property
    def exit_code(self):
        (code,) = self.exit_codes
        return code

    def _require_channel(self, marker, channel):
        """A reader of a debug channel that the trace lacks would find nothing, and every
        check that something did not happen would pass."""
        if not any(marker in line for line in self._trace):
            raise AssertionError(f"the trace holds nothing of Wine's {channel} channel")


def message_texts(trace):
    """The text of each message box, in the order shown, from Wine's msgbox trace."""
    texts = [line.split("MSGBOX_OnInit ", 1)[1].strip() for line in trace
             if "MSGBOX_OnInit" in line]
    return [_unescape(t[2:-1]) if t.startswith('L"') else t for t in texts]
