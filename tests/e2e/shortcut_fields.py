"""The fields of a shell link as lnkinfo, a parser that is not the project's own, reads them,
with paths as Windows spells them."""

import re
import subprocess


def read_shortcut(path):
    """The fields of the shell link at path, by name."""
    output = subprocess.run(["lnkinfo", str(path)], capture_output=True, text=True,
                            check=True).stdout
    return shortcut_fields(output)


def shortcut_fields(output):
    """The fields in what lnkinfo printed. lnkinfo 20181227 (Debian 12) prints paths as they are,
    and 20240423 (Debian 13) doubles every backslash. Output with no field at all is refused:
    an empty reading would pass every check that a field is missing."""
    fields = {}
    for line in output.splitlines():
        if ":" in line and line.startswith("\t") and not line.startswith("\t\t"):
            name, value = line.strip().split(":", 1)
            fields.setdefault(name.strip(), _unescape_lnkinfo(value.strip()))
    if not fields:
        raise ValueError(f"lnkinfo printed no field of a shell link:\n{output}")
    return fields


def _unescape_lnkinfo(value):
    """A path printed with every backslash doubled, as it is. A path as it is has single
    backslashes (a double one only where a UNC path begins), so some run of them is odd."""
    runs = re.findall(r"\\+", value)
    if runs and all(len(run) % 2 == 0 for run in runs):
        return re.sub(r"\\\\", lambda _: "\\", value)
    return value
