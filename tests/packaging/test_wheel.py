"""The pip-installed plug-in: what the wheel puts where, that it is pinned to
the CUDA-Q release it was built for, that pip takes it out again, and that
the build refuses a release without simulator headers.

scripts/test builds the wheel into a directory it names in VORN_WHEEL_DIR and
installs it into this interpreter's environment before running these."""
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from importlib import metadata
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SITE = Path(sysconfig.get_paths()["platlib"])
PLUGIN_FILES = ["lib/libnvqir-Vorn.so", "lib/libnvqir-Vorn-fp32.so", "lib/libnvqir-VornMPI.so", "lib/libnvqir-VornGPU.so",
                "lib/libnvqir-VornGPU-fp32.so", "targets/vorn.yml", "targets/vorn-gpu.yml"]

sys.path.insert(0, str(ROOT / "python"))
import vorn_wheel  # noqa: E402


def installed_cudaq():
    for name in ("cuda-quantum-cu12", "cuda-quantum-cu13", "cuda-quantum"):
        try:
            return name, metadata.version(name)
        except metadata.PackageNotFoundError:
            pass
    pytest.fail("no CUDA-Q installed")


@pytest.fixture(scope="module")
def wheel():
    wheel_dir = os.environ.get("VORN_WHEEL_DIR")
    if not wheel_dir:
        pytest.skip("VORN_WHEEL_DIR is not set (scripts/test sets it after building the wheel)")
    wheels = sorted(Path(wheel_dir).glob("vorn-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def pip(*args, check=True):
    done = subprocess.run([sys.executable, "-m", "pip", *args], capture_output=True, text=True)
    if check:
        assert done.returncode == 0, done.stdout + done.stderr
    return done


def test_the_wheel_holds_the_plugins_and_pins_the_release_it_was_built_for(wheel):
    name, version = installed_cudaq()
    with zipfile.ZipFile(wheel) as whl:
        names = whl.namelist()
        meta = next(n for n in names if n.endswith(".dist-info/METADATA"))
        requires = [line for line in whl.read(meta).decode().splitlines() if line.startswith("Requires-Dist:")]
    assert set(PLUGIN_FILES) <= set(names)
    assert requires == [f"Requires-Dist: {name}=={version}"]
    # What the host loads is what pip installed (the end-to-end tests ran on it).
    files = {str(f) for f in metadata.files("vorn")}
    assert set(PLUGIN_FILES) <= files
    for rel in PLUGIN_FILES:
        assert (SITE / rel).read_bytes() == zipfile.ZipFile(wheel).read(rel), rel


def test_pip_uninstall_removes_the_plugins_and_install_puts_them_back(wheel):
    pip("uninstall", "-y", "vorn")
    try:
        assert [rel for rel in PLUGIN_FILES if (SITE / rel).exists()] == []
    finally:
        pip("install", "--no-deps", str(wheel))
    assert all((SITE / rel).exists() for rel in PLUGIN_FILES)


@pytest.mark.parametrize("installed, reason", [
    (["0.16.0"], "CUDA-Q 0.16.0 ships no simulator headers"),
    ([], "CUDA-Q is not installed in the environment"),
    (["0.14.2", "0.15.1"], "More than one CUDA-Q is installed"),
])
def test_the_build_refuses_an_environment_it_cannot_build_for(tmp_path, monkeypatch, installed, reason):
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not on PATH")
    flavours = ["cu12", "cu13"]
    for i, release in enumerate(installed):
        info = tmp_path / f"cuda_quantum_{flavours[i]}-{release}.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(f"Name: cuda-quantum-{flavours[i]}\nVersion: {release}\n")
    monkeypatch.setenv("VORN_CUDAQ_ROOT", str(tmp_path))
    monkeypatch.setenv("VORN_WHEEL_BUILD_DIR", str(tmp_path / "build"))
    with pytest.raises(vorn_wheel.BuildError, match=reason):
        vorn_wheel.build_wheel(str(tmp_path / "dist"))
    assert not (tmp_path / "dist").exists() or not any((tmp_path / "dist").iterdir())
