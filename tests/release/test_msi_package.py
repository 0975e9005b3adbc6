"""The Windows Installer package's tables as msitools reads them: what it runs
and as whom. Needs the MSI of `bash scripts/package` (scripts/test builds it)
and msiinfo (msitools)."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGES = pathlib.Path(os.environ.get("HELPER_PACKAGE_DIR", REPO / "build" / "packages"))
VERSION = re.search(r"project\(mirondel_helper VERSION (\d+\.\d+\.\d+)", (REPO / "CMakeLists.txt").read_text())[1]
MSI = PACKAGES / f"mirondel-helper-{VERSION}-x64.msi"

# The CustomAction table's Type column: the low three bits are the kind (2 runs
# an executable, whatever the next two bits say it is found through: 2 a
# binary of the package, 18 an installed file, 34 a folder, 50 a property);
# 0x400 runs it in the script, deferred (0x100 rollback and 0x200 commit are
# its variants); 0x800 with it runs it as the system, not as the user.
KIND_MASK, EXE = 0x7, 2
DEFERRED, NO_IMPERSONATE = 0x400, 0x800


def runs_a_program_as_the_system(action_type):
    return action_type & KIND_MASK == EXE and action_type & DEFERRED != 0 and action_type & NO_IMPERSONATE != 0


@pytest.mark.parametrize("action_type, as_system", [
    (3186, True),    # 50 + deferred + as the system + return ignored: cmd.exe from a property
    (3090, True),    # 18 + deferred + as the system: an installed file
    (3330, True),    # 2 + rollback + deferred + as the system
    (1074, False),   # 50 + deferred, impersonated: runs as the user
    (50, False),     # immediate: runs as the user, before the script
    (3077, False),   # 5: JScript in the installer's own host, no program
    (3073, False),   # 1: a DLL in the installer's own host
    (2099, False),   # 51: sets a property
])
def test_the_type_bits(action_type, as_system):
    assert runs_a_program_as_the_system(action_type) is as_system


def table(name):
    if not MSI.exists():
        pytest.skip(f"{MSI} not built (bash scripts/package CORE)")
    if shutil.which("msiinfo") is None:
        pytest.skip("msiinfo is missing (msitools; scripts/setup installs it)")
    # Exporting a table of streams writes them to files of the working folder.
    with tempfile.TemporaryDirectory() as scratch:
        text = subprocess.run(["msiinfo", "export", str(MSI), name], capture_output=True, text=True, check=True,
                              timeout=60, cwd=scratch).stdout
    header, _types, _key, *rows = text.splitlines()
    return [dict(zip(header.split("\t"), row.split("\t"))) for row in rows]


def test_no_custom_action_runs_a_program_as_the_system():
    """A repair, which a standard user may start, would show the console of
    such a program, running as the system."""
    actions = table("CustomAction")
    offending = [(a["Action"], int(a["Type"]), a["Target"]) for a in actions
                 if runs_a_program_as_the_system(int(a["Type"]))]
    assert offending == []


def test_removal_alone_asks_the_helper_to_stop_the_core_before_the_service_stops():
    actions = {a["Action"]: a for a in table("CustomAction")}
    sequence = {s["Action"]: s for s in table("InstallExecuteSequence")}
    stop = actions["StopCore"]
    # JScript from the package's Binary table, deferred, its failure checked.
    assert int(stop["Type"]) & 0x3F == 5 and int(stop["Type"]) & DEFERRED and not int(stop["Type"]) & 0x40
    assert (stop["Source"], stop["Target"]) == ("StopCoreScript", "stop_core")
    assert "StopCoreScript" in {b["Name"] for b in table("Binary")}
    step = sequence["StopCore"]
    assert step["Condition"] == 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE'
    assert int(sequence["InstallInitialize"]["Sequence"]) < int(step["Sequence"]) < int(
        sequence["StopServices"]["Sequence"])
