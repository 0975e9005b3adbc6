"""How a build is bound to its core, checked by configuring scratch builds:
release builds refuse to configure without a core, a digest may be given in
either letter case and is embedded in lower case, a core file's digest is
taken at configure time and printed."""
import hashlib
import os
import pathlib
import subprocess
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SOME_FILE = REPO / "LICENSE"
DIGEST = hashlib.sha256(SOME_FILE.read_bytes()).hexdigest()
OTHER = "0123456789abcdef" * 4


def settle(*options):
    """The digest settling alone, as the configure step includes it."""
    r = subprocess.run(["cmake", *options, "-P", str(REPO / "cmake" / "core_digest.cmake")], capture_output=True,
                       text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr


def configure(*options):
    """A whole configure in a scratch folder; the digest source it generates."""
    with tempfile.TemporaryDirectory(prefix="configure-check-") as build:
        r = subprocess.run(["cmake", "-S", str(REPO), "-B", build, "-G", "Ninja", "-DHELPER_BUILD_TESTS=OFF",
                            *options], capture_output=True, text=True, timeout=600)
        embedded = None
        if r.returncode == 0:
            out = "src/mirondel-helper_core_digest.cpp"
            # The generated source waits for the helper's libraries: a whole
            # build without the compiler cache, long on a busy machine.
            subprocess.run(["cmake", "--build", build, "--target", out], capture_output=True, timeout=2400,
                           check=True)
            embedded = (pathlib.Path(build) / out).read_text()
        return r.returncode, r.stdout + r.stderr, embedded


@pytest.mark.parametrize("options, message", [
    (["-DHELPER_RELEASE=ON"], "A release build needs its core: set HELPER_CORE_FILE"),
    (["-DHELPER_RELEASE=ON", "-DHELPER_CORE_SHA256="], "A release build needs its core"),
    (["-DHELPER_CORE_SHA256=ABC"], "HELPER_CORE_SHA256 must be exactly 64 hexadecimal characters, got 3"),
    (["-DHELPER_CORE_SHA256=" + "g" * 64], "HELPER_CORE_SHA256 must be 64 hexadecimal characters, got 'ggg"),
    (["-DHELPER_CORE_SHA256=" + OTHER + "0"], "must be exactly 64 hexadecimal characters, got 65"),
    (["-DHELPER_CORE_SHA256= " + OTHER], "must be 64 hexadecimal characters"),
    (["-DHELPER_CORE_FILE=/nonexistent/core"], "HELPER_CORE_FILE '/nonexistent/core' is not a file"),
    (["-DHELPER_CORE_FILE=/tmp"], "is not a file"),
    (["-DHELPER_RELEASE=ON", f"-DHELPER_CORE_FILE={SOME_FILE}", f"-DHELPER_CORE_SHA256={OTHER}"],
     f"HELPER_CORE_SHA256 {OTHER} is not the digest of HELPER_CORE_FILE"),
])
def test_refused(options, message):
    code, output = settle(*options)
    assert code != 0
    assert message in " ".join(output.split()), output


def test_a_release_configure_without_a_core_stops_before_the_compilers_are_looked_for():
    code, output, _ = configure("-DHELPER_RELEASE=ON")
    assert code != 0
    assert "A release build needs its core" in " ".join(output.split())
    assert "The CXX compiler identification" not in output


@pytest.mark.parametrize("options", [
    [f"-DHELPER_CORE_SHA256={DIGEST.upper()}"],
    [f"-DHELPER_CORE_SHA256={DIGEST}"],
    [f"-DHELPER_CORE_FILE={SOME_FILE}"],
    [f"-DHELPER_CORE_FILE={SOME_FILE}", f"-DHELPER_CORE_SHA256={DIGEST.upper()}"],
    ["-DHELPER_RELEASE=ON", f"-DHELPER_CORE_FILE={SOME_FILE}"],
])
def test_settles_the_core_digest_in_lower_case(options):
    code, output = settle(*options)
    assert code == 0, output
    assert f"Core digest embedded in the helper: {DIGEST}" in output


def test_the_helper_embeds_the_digest_in_lower_case():
    code, output, embedded = configure(f"-DHELPER_CORE_SHA256={DIGEST.upper()}")
    assert code == 0, output
    assert f"Core digest embedded in the helper: {DIGEST}" in output
    assert f'return "{DIGEST}";' in embedded


@pytest.mark.parametrize("args, message", [
    ([], "package: the core is missing"),
    (["/nonexistent/core"], "package: '/nonexistent/core' is neither a file nor a SHA-256 digest"),
    (["a", "b", "c"], "package: the core is missing"),
])
def test_package_names_a_missing_core(args, message):
    r = subprocess.run(["bash", str(REPO / "scripts" / "package"), *args], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, PACKAGE_TARGETS="linux"))
    assert r.returncode != 0
    assert message in r.stderr
    assert "usage: bash scripts/package" in r.stderr or "neither" in message


def test_bench_help_installs_and_builds_nothing(tmp_path):
    # Every tool that installs or builds fails loudly here.
    for tool in ("apt-get", "dpkg-query", "cmake", "unshare"):
        (tmp_path / tool).write_text(f"#!/bin/sh\necho 'ran {tool}' >&2\nexit 99\n")
        (tmp_path / tool).chmod(0o755)
    for flag in ("--help", "-h"):
        r = subprocess.run(["bash", str(REPO / "bench" / "run"), flag], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}"))
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
        assert r.stdout.startswith("usage: bench.py")
