"""Points the Wine harness at a build folder, for the scripts that start the launcher outside
CTest (scripts/run, bench/run): the programs built there and the vault host it was configured
with."""

import os
import pathlib
import re


def use(build, work):
    """Sets the harness's settings for the build folder; work is the folder for its accounts."""
    build = pathlib.Path(build).resolve()
    cache = (build / "CMakeCache.txt").read_text()
    host = re.search(r"^TOVIK_VAULT_HOST:STRING=(.*)$", cache, re.MULTILINE).group(1)
    os.environ.update(
        TOVIK_LAUNCHER=str(build / "launcher" / "tovik-sources.exe"),
        TOVIK_LAUNCHER_WITHOUT_ICON=str(build / "launcher" / "tovik-sources-without-icon.exe"),
        TOVIK_EDGE_STAND_IN=str(build / "tests" / "e2e" / "edge-stand-in.exe"),
        TOVIK_OPEN_AS_EXPLORER=str(build / "tests" / "e2e" / "open-as-explorer.exe"),
        TOVIK_VAULT_HOST=host,
        TOVIK_E2E_WORK=str(build / work))
    return build
