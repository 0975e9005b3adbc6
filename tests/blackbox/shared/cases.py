"""Case tables and texts whose answers are the same on Linux and on Windows."""
import re

PORTS = [49890, 50090, 50190, 50290, 50390]

REFUSAL = ("The SHA256 hash of the program requesting execution is: {}. The helper program only allows "
           "execution of applications with the SHA256 hash: {}.")

ARGUMENT_CASES = [  # arg, ipc_auth -> the core's arguments after its program
    ("argv", None, ["argv"]),
    ("argv", "", ["argv"]),
    ("argv", "token with space\\", ["argv", "token with space\\"]),
    ("argv;two words \"quoted\" trailing\\", None, ["argv;two words \"quoted\" trailing\\"]),
    ("", "x", ["", "x"]),
    ("", None, [""]),
]

# Unix modes of a file the helper may read -> whether its refusal shows the
# digest (only when every user may read the file). Under Wine the mode gives
# Everyone what it gives others.
DIGEST_SHOWN_BY_MODE = [(0o644, True), (0o604, True), (0o755, True), (0o444, True),
                        (0o640, False), (0o600, False), (0o711, False), (0o000, False)]


def argv_lines(program: str, args) -> list:
    """The test core's `argv` step as it logs `program` and `args` (hex, one a line)."""
    lines = [f"argc {len(args) + 1}", f"argv 0 {program.encode().hex()}"]
    return lines + [f"argv {i} {a.encode().hex()}" for i, a in enumerate(args, 1)]


def entries(logs):
    """The captured lines back from the logs body (entries joined by an extra LF)."""
    return logs[:-1].split("\n\n") if logs else []


def project_version(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)
