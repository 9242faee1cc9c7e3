"""The package's build backend (PEP 517, with PEP 660 editable installs), standard library only.

The package is pure Python, so a wheel is a zip of the package folder and its metadata. Built
here, it needs nothing installed: pip installs it offline into any interpreter (a bare venv, a
pyenv build) with or without build isolation, whereas setuptools before 70.1 needs the separate
`wheel` package to make a wheel at all.

The metadata is written below once; the version is the package's __version__.
"""

import base64
import calendar
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile

NAME = "zorvapi"
SUMMARY = "Filter network traffic through a zorvapi driver from Python"
REQUIRES_PYTHON = ">=3.9"
CLASSIFIERS = (
    "Programming Language :: Python :: 3",
    "Operating System :: POSIX :: Linux",
    "Operating System :: Microsoft :: Windows",
)
TAG = "py3-none-any"

_HERE = os.path.dirname(os.path.abspath(__file__))
_SOURCE = os.path.dirname(_HERE)  # the folder with pyproject.toml
_PACKAGE = os.path.join(_SOURCE, NAME)


def _version():
    with open(os.path.join(_PACKAGE, "__init__.py"), encoding="utf-8") as file:
        found = re.search(r'^__version__ = "([^"]+)"$', file.read(), re.MULTILINE)
    if not found:
        raise RuntimeError(f"{_PACKAGE}/__init__.py sets no __version__")
    return found.group(1)


def _metadata(version):
    lines = ["Metadata-Version: 2.1", f"Name: {NAME}", f"Version: {version}", f"Summary: {SUMMARY}",
             f"Requires-Python: {REQUIRES_PYTHON}"]
    lines += [f"Classifier: {c}" for c in CLASSIFIERS]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(_SOURCE, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    return ("\n".join(lines) + "\n\n" + readme).encode("utf-8")


def _dist_info(version):
    return f"{NAME}-{version}.dist-info"


def _dist_info_files(version):
    wheel = f"Wheel-Version: 1.0\nGenerator: {NAME}_build\nRoot-Is-Purelib: true\nTag: {TAG}\n".encode()
    return {"METADATA": _metadata(version), "WHEEL": wheel}


def _package_files():
    """(path in the wheel, bytes) of every file of the package, in a stable order."""
    out = []
    for folder, subfolders, files in os.walk(_PACKAGE):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__")
        for name in sorted(files):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as file:
                out.append((os.path.relpath(path, _SOURCE).replace(os.sep, "/"), file.read()))
    return out


def _timestamp():
    """SOURCE_DATE_EPOCH when set (reproducible builds), else 1980-01-01, the zip format's first day."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch and epoch.isdigit():
        return max(time.gmtime(int(epoch))[:6], (1980, 1, 1, 0, 0, 0))
    return (1980, 1, 1, 0, 0, 0)


def _write_wheel(directory, files, version):
    """A wheel of files ((path, bytes)) with its dist-info and RECORD; returns its file name."""
    info = _dist_info(version)
    entries = list(files) + [(f"{info}/{name}", data) for name, data in _dist_info_files(version).items()]
    record = []
    for path, data in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    entries.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    name = f"{NAME}-{version}-{TAG}.whl"
    stamp = _timestamp()
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            entry = zipfile.ZipInfo(path, stamp)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return name


# ------------------------------------------------------------------------------ the hooks

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = _version()
    info = os.path.join(metadata_directory, _dist_info(version))
    os.makedirs(info, exist_ok=True)
    for name, data in _dist_info_files(version).items():
        with open(os.path.join(info, name), "wb") as file:
            file.write(data)
    return _dist_info(version)


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _package_files(), _version())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel whose one file puts this source folder on sys.path: edits take effect at once."""
    return _write_wheel(wheel_directory, [(f"_{NAME}_editable.pth", (_SOURCE + "\n").encode())], _version())


def build_sdist(sdist_directory, config_settings=None):
    version = _version()
    base = f"{NAME}-{version}"
    stamp = calendar.timegm(_timestamp())
    members = [("PKG-INFO", _metadata(version))]
    for relative in ("pyproject.toml", "README.md", "_backend/zorvapi_build.py"):
        with open(os.path.join(_SOURCE, relative), "rb") as file:
            members.append((relative, file.read()))
    members += _package_files()
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path, data in members:
            entry = tarfile.TarInfo(f"{base}/{path}")
            entry.size, entry.mode, entry.mtime = len(data), 0o644, stamp
            sdist.addfile(entry, io.BytesIO(data))
    return name
