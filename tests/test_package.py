"""The installable package: its metadata, its command, its public names, the
type stub of the native module, and the wheel installed as a user gets it."""

import ast
import configparser
import email.parser
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import tarnwick
from tarnwick import _native

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUB = os.path.join(PROJECT, "python", "tarnwick", "_native.pyi")


def built_metadata(tmp_path):
    """The dist-info that the build backend would put in the wheel (no compiling)."""
    pytest.importorskip("scikit_build_core")
    code = ("import sys\nfrom scikit_build_core.build import prepare_metadata_for_build_wheel\n"
            "print(prepare_metadata_for_build_wheel(sys.argv[1]))")
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], cwd=PROJECT, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    dist_info = tmp_path / done.stdout.strip().splitlines()[-1]
    metadata = email.parser.Parser().parsestr((dist_info / "METADATA").read_text())
    entry_points = configparser.ConfigParser()
    entry_points.read(dist_info / "entry_points.txt")
    return metadata, entry_points


def test_metadata_version_and_command_are_the_command_lines(tmp_path, package_env):
    metadata, entry_points = built_metadata(tmp_path)
    assert dict(entry_points["console_scripts"]) == {"tarnwick": "tarnwick.__main__:main"}
    # What an installer's `tarnwick` wrapper does: call the entry point with the arguments.
    module, function = entry_points["console_scripts"]["tarnwick"].split(":")
    wrapper = f"import sys\nfrom {module} import {function}\nsys.exit({function}())"
    done = subprocess.run([sys.executable, "-c", wrapper, "-V"], env=package_env, capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"tarnwick {metadata['Version']}\n", "")


def test_package_exports_the_public_names_of_the_module():
    public = [name for name in _native.__all__ if not name.startswith("_")]
    assert tarnwick.__all__ == public
    for name in public:
        assert getattr(tarnwick, name) is getattr(_native, name)
    assert "_run_cli" in _native.__all__


def stub_entries():
    """(qualified name, stub doc string or None, the stub's node) for every public
    class, function, method and property of the stub."""
    tree = ast.parse(open(STUB, encoding="utf-8").read())

    def walk(body, prefix):
        for node in body:
            if not isinstance(node, (ast.ClassDef, ast.FunctionDef)) or node.name.startswith("_"):
                continue
            name = prefix + node.name
            yield name, ast.get_docstring(node), node
            if isinstance(node, ast.ClassDef):
                yield from walk(node.body, name + ".")

    return list(walk(tree.body, ""))


def runtime_doc(qualified_name):
    obj = _native
    for part in qualified_name.split("."):
        obj = vars(obj)[part] if isinstance(obj, type) else getattr(obj, part)
        obj = obj.__func__ if isinstance(obj, staticmethod) else obj
    return obj.__doc__


def test_stub_documents_every_item_in_one_line():
    entries = stub_entries()
    assert len(entries) > 200
    for name, doc, _ in entries:
        assert doc and "\n" not in doc, name
        # Where the module has a doc string, the stub's is its first sentence (no copy to drift).
        native = runtime_doc(name)
        assert not native or " ".join(native.split()).startswith(doc), name


def test_stub_documents_each_server_option():
    server = next(node for name, _, node in stub_entries() if name == "Server")
    new = next(node for node in server.body if isinstance(node, ast.FunctionDef) and node.name == "__new__")
    lines = ast.get_docstring(new).splitlines()
    options = list(inspect.signature(_native.Server).parameters)
    assert len(options) == 37
    assert [line.split(":")[0] for line in lines[2:]] == options


# Where `make build-module` compiles the module, with the wheel's build settings.
RELEASE_TREE = os.path.join(PROJECT, "build", "release")


def test_the_wheel_installs_the_module_its_stub_and_its_command(tmp_path):
    """Builds the wheel as `pip install .` does, with the build backend of this
    environment (no download), in the tree `make` built the module in when there
    is one (its objects are reused: only the module is linked again); installs it
    into a new virtual environment without the package index; runs it from there,
    away from the source tree."""
    pytest.importorskip("scikit_build_core")
    wheels = tmp_path / "wheels"
    tree = ["-C", f"build-dir={RELEASE_TREE}"] if os.path.isdir(RELEASE_TREE) else []
    built = subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
                            "--no-index", *tree, "-w", str(wheels), PROJECT], capture_output=True, text=True,
                           timeout=1800)
    assert built.returncode == 0, built.stdout + built.stderr
    [wheel] = wheels.glob("tarnwick-*.whl")
    version = wheel.name.split("-")[1]

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    installed = subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q", "--no-index",
                                "--no-deps", str(wheel)], capture_output=True, text=True, timeout=300)
    assert installed.returncode == 0, installed.stdout + installed.stderr

    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    where = subprocess.run([str(python), "-c", "import tarnwick, tarnwick._native as n; print(n.__file__)"],
                           cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert where.returncode == 0, where.stderr
    package = pathlib.Path(where.stdout.strip()).parent
    assert package.parent.name == "site-packages" and venv in package.parents
    for typing_file in ("_native.pyi", "py.typed"):
        assert (package / typing_file).is_file(), typing_file

    command = subprocess.run([str(venv / "bin" / "tarnwick"), "-V"], cwd=tmp_path, env=env, capture_output=True,
                             text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert (command.returncode, command.stdout, command.stderr) == (0, f"tarnwick {version}\n", "")
