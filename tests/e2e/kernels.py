"""Builds CUDA-Q kernels from source text. The kernel compiler reads a
kernel's source from its file, so each one is written to a module first."""
import importlib.util
import itertools
import pathlib
import tempfile

import cudaq  # noqa: F401  (imported by the generated modules)

_folder = pathlib.Path(tempfile.mkdtemp(prefix="vorn_kernels_"))
_counter = itertools.count()

HEADER = "import cudaq\nimport numpy as np\n"


def make_kernel(body, params="", preamble=""):
    """A kernel `def k(<params>):` whose body is the given lines."""
    name = f"kernel_{next(_counter)}"
    lines = "\n".join("    " + line for line in body.strip("\n").split("\n"))
    source = f"{HEADER}{preamble}\n@cudaq.kernel\ndef k({params}):\n{lines}\n"
    path = _folder / f"{name}.py"
    path.write_text(source)
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.k.source_text = source
    return module.k
