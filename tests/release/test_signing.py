"""Authenticode signing by scripts/package: with a certificate given through
the environment the executable (in the zip and in the MSI) and the MSI are
signed and verify; without one nothing is signed. The certificate is made
here, for this test alone. Rebuilds the Windows packages for the core named by
HELPER_PACKAGE_CORE (scripts/test: the Windows test core)."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import zipfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGES = REPO / "build" / "packages"
CORE = pathlib.Path(os.environ.get("HELPER_PACKAGE_CORE", REPO / "build" / "windows" / "test-core.exe"))
VERSION = re.search(r"project\(mirondel_helper VERSION (\d+\.\d+\.\d+)", (REPO / "CMakeLists.txt").read_text())[1]
ZIP = PACKAGES / f"mirondel-helper-{VERSION}-windows-x64.zip"
MSI = PACKAGES / f"mirondel-helper-{VERSION}-x64.msi"
SUBJECT = "mirondel helper signing test"


def run(*argv, env=None, **kw):
    return subprocess.run(list(map(str, argv)), capture_output=True, text=True, timeout=1800, env=env, **kw)


@pytest.fixture(scope="module")
def certificate():
    """A throwaway code-signing certificate: (PKCS#12 file, password, PEM certificate)."""
    if not CORE.exists():
        pytest.skip(f"{CORE} not built")
    with tempfile.TemporaryDirectory(prefix="signing-") as d:
        d = pathlib.Path(d)
        r = run("openssl", "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-days", "2",
                "-subj", f"/CN={SUBJECT}", "-addext", "extendedKeyUsage=codeSigning",
                "-addext", "keyUsage=critical,digitalSignature",
                "-keyout", d / "key.pem", "-out", d / "cert.pem")
        assert r.returncode == 0, r.stderr
        password = "pass with spaces; and 'quotes'"
        r = run("openssl", "pkcs12", "-export", "-inkey", d / "key.pem", "-in", d / "cert.pem",
                "-out", d / "signing.p12", "-passout", "pass:" + password)
        assert r.returncode == 0, r.stderr
        yield d / "signing.p12", password, d / "cert.pem"


def package(extra_env):
    env = {k: v for k, v in os.environ.items() if not k.startswith("HELPER_SIGN_")}
    env.update(extra_env, PACKAGE_TARGETS="windows")
    return run("bash", REPO / "scripts" / "package", CORE, env=env, cwd=REPO)


def signed_files(tmp):
    """The shipped executables (out of the zip and out of the MSI) and the MSI."""
    files = {}
    out = tmp / "msi"
    r = run("msiextract", "-C", out, MSI)
    assert r.returncode == 0, r.stderr
    for exe in ("mirondel-helper.exe", "mirondel-ctl.exe"):
        exe_zip = tmp / f"zip-{exe}"
        with zipfile.ZipFile(ZIP) as z:
            [name] = [n for n in z.namelist() if n.endswith("/" + exe)]
            exe_zip.write_bytes(z.read(name))
        [exe_msi] = list(out.rglob(exe))
        files[f"{exe} in the zip"] = exe_zip
        files[f"{exe} in the MSI"] = exe_msi
    return {**files, "MSI": MSI}


def verify(path, ca):
    return run("osslsigncode", "verify", "-CAfile", ca, "-in", path)


def test_a_given_certificate_signs_the_executable_and_the_msi(certificate, tmp_path):
    p12, password, ca = certificate
    r = package({"HELPER_SIGN_PKCS12": str(p12), "HELPER_SIGN_PASSWORD": password})
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    for what, path in signed_files(tmp_path).items():
        v = verify(path, ca)
        assert v.returncode == 0, (what, v.stdout[-2000:], v.stderr[-2000:])
        assert "Signature verification: ok" in v.stdout, what
        assert f"CN={SUBJECT}" in v.stdout, what


@pytest.mark.parametrize("given", [{"HELPER_SIGN_PASSWORD": "x"}, {}], ids=["password only", "nothing"])
def test_without_a_certificate_nothing_is_signed(certificate, tmp_path, given):
    _, _, ca = certificate
    r = package(given)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    assert "signed" not in r.stdout
    for what, path in signed_files(tmp_path).items():
        v = verify(path, ca)
        assert v.returncode != 0, what
        # Its words differ for a PE file and an MSI.
        assert re.search(r"No signature found|has no signature", v.stdout + v.stderr), (what, v.stdout, v.stderr)


def test_an_unreadable_certificate_stops_the_build(certificate):
    r = package({"HELPER_SIGN_PKCS12": "/nonexistent/signing.p12"})
    assert r.returncode == 2
    assert "cannot be read" in r.stderr


def test_a_wrong_password_fails_the_build(certificate):
    p12, _, _ = certificate
    r = package({"HELPER_SIGN_PKCS12": str(p12), "HELPER_SIGN_PASSWORD": "wrong"})
    assert r.returncode != 0
