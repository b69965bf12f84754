"""Checks that the emulation stands in for the real libraries symbol for symbol.

    check_symbols.py EMULATION_DIR REAL_CUDART REAL_CUSTATEVEC [PLUGIN...]

- each emulated library has the real one's SONAME;
- every function it exports under a real version node exists in the real
  library under the same version (nothing misspelt or invented);
- every CUDA runtime or cuStateVec function a plug-in imports is emulated,
  with the version the plug-in asks for (else it would fail on the emulation
  only when first called), and so is every cuStateVec function it looks up
  by name in the library it opens at run time.
"""

import os
import re
import subprocess
import sys

SYM = re.compile(r"^\s*\d+:\s+\S+\s+\S+\s+(\S+)\s+\S+\s+\S+\s+(\S+)\s+(\S+)")


def soname(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    m = re.search(r"\(SONAME\)\s+Library soname: \[(.+)\]", out)
    return m.group(1) if m else None


def dyn_syms(path):
    """(defined, undefined): sets of (name, version) of functions."""
    out = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        m = SYM.match(line)
        if not m:
            continue
        kind, ndx, full = m.groups()
        if kind not in ("FUNC", "IFUNC"):
            continue
        name, _, version = full.replace("@@", "@").partition("@")
        version = version.split(" ")[0]
        (undefined if ndx == "UND" else defined).add((name, version))
    return defined, undefined


def main(argv):
    if len(argv) < 4:
        print(__doc__)
        return 2
    emu_dir, real_cudart, real_custatevec, plugins = argv[1], argv[2], argv[3], argv[4:]
    failures = []
    emulated = set()
    for real in (real_cudart, real_custatevec):
        name = soname(real)
        emu = os.path.join(emu_dir, name)
        if soname(emu) != name:
            failures.append(f"{emu}: SONAME {soname(emu)!r}, the real library has {name!r}")
        real_defined, _ = dyn_syms(real)
        real_versions = {v for _, v in real_defined}
        emu_defined, _ = dyn_syms(emu)
        emulated |= emu_defined
        for sym in sorted(emu_defined):
            if sym[1] in real_versions and sym not in real_defined:
                failures.append(f"{emu}: exports {sym[0]}@{sym[1]}, which the real library does not")
    emulated_names = {name for name, _ in emulated}
    for plugin in plugins:
        _, wanted = dyn_syms(plugin)
        for sym in sorted(wanted):
            if re.match(r"(cuda|custatevec)[A-Z]", sym[0]) and sym not in emulated:
                failures.append(f"{plugin}: imports {sym[0]}@{sym[1]}, which the emulation does not provide")
        with open(plugin, "rb") as f:
            looked_up = set(re.findall(rb"\0(custatevec[A-Z]\w+)\0", f.read()))
        for name in sorted(n.decode() for n in looked_up):
            if name not in emulated_names:
                failures.append(f"{plugin}: looks up {name}, which the emulation does not provide")
    for f in failures:
        print(f)
    if not failures:
        print(f"ok: {len(emulated)} emulated functions; {len(plugins)} plug-in(s) covered")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
