"""Build backend for `pip install .`: the two plug-ins, built with CMake
against the CUDA-Q already installed in the environment pip installs into,
packed as a wheel that drops them where the host looks (lib/ and targets/
beside the cudaq package) and pins that exact CUDA-Q release.

A plug-in loads only into the release it was built for, so the wheel must
not be reused elsewhere: its Requires-Dist names the release, and pip's
resolver reports the conflict if another one is installed or asked for.
"""

import base64
import csv
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The distributions that carry CUDA-Q's simulator SDK (package name -> pip name).
CUDAQ_DISTRIBUTIONS = {
    "cuda_quantum_cu12": "cuda-quantum-cu12",
    "cuda_quantum_cu13": "cuda-quantum-cu13",
    "cuda_quantum": "cuda-quantum",
}


class BuildError(RuntimeError):
    pass


def _project():
    text = (ROOT / "pyproject.toml").read_text()
    try:
        import tomllib

        project = tomllib.loads(text)["project"]
        return project["name"], project["version"], project.get("description", "")
    except ModuleNotFoundError:
        fields = dict(re.findall(r'^(name|version|description)\s*=\s*"([^"]*)"', text, re.M))
        return fields["name"], fields["version"], fields.get("description", "")


def _site_dirs():
    # Under build isolation sys.path hides the target environment, but its
    # prefix (and so its site-packages) is still the interpreter's own.
    dirs = []
    override = os.environ.get("VORN_CUDAQ_ROOT")
    if override:
        return [Path(override)]
    for key in ("platlib", "purelib"):
        d = Path(sysconfig.get_paths()[key])
        if d not in dirs:
            dirs.append(d)
    return dirs


def find_cudaq():
    """(site-packages, pip name, version) of the one CUDA-Q installed."""
    found = []
    for site in _site_dirs():
        for info in sorted(site.glob("*.dist-info")):
            m = re.fullmatch(r"(cuda_quantum(?:_cu1[23])?)-([^-]+)\.dist-info", info.name)
            if m and m.group(1) in CUDAQ_DISTRIBUTIONS:
                found.append((site, CUDAQ_DISTRIBUTIONS[m.group(1)], m.group(2)))
    if not found:
        raise BuildError(
            "CUDA-Q is not installed in the environment Vorn is being installed into "
            f"({', '.join(str(d) for d in _site_dirs())}). Install it first (for example "
            "pip install cuda-quantum-cu12==0.15.1), then pip install . again.")
    if len(found) > 1:
        names = ", ".join(f"{n}=={v}" for _, n, v in found)
        raise BuildError(f"More than one CUDA-Q is installed ({names}); keep one, then pip install . again.")
    return found[0]


def _run(step, cmd, log):
    proc = subprocess.run(cmd, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    log.write(proc.stdout)
    if proc.returncode != 0:
        # CMake's own refusal (an unsupported release, a missing library)
        # is the reason the user needs; show it rather than a stack trace.
        errors = re.findall(r"CMake Error.*?:\n(.*?)(?:\n\n|\Z)", proc.stdout, re.S)
        reason = "\n".join(" ".join(e.split("Call Stack")[0].split()) for e in errors) or proc.stdout[-4000:]
        raise BuildError(f"{step} failed: {reason}")


def _build(site, staging, build_dir):
    cmake = shutil.which("cmake")
    if cmake is None:
        raise BuildError("cmake is not on PATH; install it (scripts/setup does) and pip install . again.")
    log_path = build_dir / "vorn-wheel-build.log"
    build_dir.mkdir(parents=True, exist_ok=True)
    with open(log_path, "w") as log:
        _run("CMake configuration", [cmake, "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
              f"-DVORN_CUDAQ_ROOT={site}", "-DVORN_BUILD_TESTS=OFF", "-DVORN_BUILD_BENCH=OFF",
              "-DVORN_BUILD_EXAMPLES=OFF"], log)
        _run("The build", [cmake, "--build", str(build_dir), f"-j{os.cpu_count() or 1}"], log)
        _run("Installing into the wheel", [cmake, "--install", str(build_dir), "--prefix", str(staging)], log)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [name, f"sha256={digest}", str(len(data))]


def _platform_tag():
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name, version, description = _project()
    site, cudaq_name, cudaq_version = find_cudaq()
    flavour = cudaq_name.rsplit("-", 1)[-1] if cudaq_name.endswith(("cu12", "cu13")) else "any"
    # The local label keeps wheels for different releases apart in a cache.
    full_version = f"{version}+cudaq.{cudaq_version}.{flavour}"
    build_dir = Path(os.environ.get("VORN_WHEEL_BUILD_DIR", ROOT / f"build-wheel-{cudaq_version}-{flavour}"))
    staging = build_dir / "staging"
    shutil.rmtree(staging, ignore_errors=True)
    _build(site, staging, build_dir)

    files = sorted(p for p in staging.rglob("*") if p.is_file())
    if not any(p.name == "libnvqir-Vorn.so" for p in files):
        raise BuildError(f"the build installed no libnvqir-Vorn.so (see {build_dir}/vorn-wheel-build.log)")

    dist_info = f"{name}-{full_version}.dist-info"
    tag = f"py3-none-{_platform_tag()}"
    wheel_name = f"{name}-{full_version}-{tag}.whl"
    metadata = (f"Metadata-Version: 2.1\nName: {name}\nVersion: {full_version}\nSummary: {description}\n"
                f"Requires-Dist: {cudaq_name}=={cudaq_version}\n")
    wheel_meta = f"Wheel-Version: 1.0\nGenerator: vorn_wheel\nRoot-Is-Purelib: false\nTag: {tag}\n"

    Path(wheel_directory).mkdir(parents=True, exist_ok=True)
    record = []
    with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as whl:
        def add(arcname, data, mode=0o644):
            info = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(info, data)
            record.append(_record_line(arcname, data))

        for path in files:
            add(path.relative_to(staging).as_posix(), path.read_bytes(),
                0o755 if os.access(path, os.X_OK) else 0o644)
        add(f"{dist_info}/METADATA", metadata.encode())
        add(f"{dist_info}/WHEEL", wheel_meta.encode())
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerows(record)
        writer.writerow([f"{dist_info}/RECORD", "", ""])
        whl.writestr(f"{dist_info}/RECORD", out.getvalue())
    print(f"vorn: built {wheel_name} against {cudaq_name} {cudaq_version} in {site}", file=sys.stderr)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []
