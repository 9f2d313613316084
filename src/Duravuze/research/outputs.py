"""The command's outputs: written where nothing else can be touched, and moved into place at once.

A scan writes into a fresh folder inside ``--out`` (made with ``mkdir``,
which never follows a link and fails if the name exists), then moves each
file into place by rename.  It replaces only files that a previous run
listed in ``--out/.duravuze-manifest.json`` (same size, time and inode as
then), never a link, a folder or a file it did not write, and never an input;
files of the previous run that this one does not write are removed.  The
moves run with the termination signals held, and are undone if one fails, so
an interrupted or failed run leaves the previous outputs as they were and no
partial file.  Single-file outputs (``report``, ``sample``) are written
beside their target and renamed over it.
"""

from __future__ import annotations

import contextlib
import json
import os
import secrets
import shutil
import signal
import stat
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from pathlib import Path

__all__ = ["MANIFEST", "OutputError", "Staging", "check_target", "replace_file"]

MANIFEST = ".duravuze-manifest.json"
_HELD = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class OutputError(Exception):
    """An output that cannot or may not be written; the message names the file."""


def _identity(info: os.stat_result) -> dict[str, int]:
    return {"size": info.st_size, "mtime_ns": info.st_mtime_ns, "inode": info.st_ino}


def _lstat(path: Path) -> os.stat_result | None:
    try:
        return path.lstat()
    except (FileNotFoundError, NotADirectoryError):
        return None


def _nearest_folder(path: Path) -> Path:
    for parent in [path, *path.parents]:
        if parent.exists():
            return parent
    return Path(".")


def _resolved(paths: Iterable[Path]) -> set[Path]:
    out = set()
    for p in paths:
        with contextlib.suppress(OSError):
            out.add(p.resolve())
    return out


def check_target(path: Path, inputs: Iterable[Path] = ()) -> None:
    """Check, without writing, that the file ``path`` may be written: not a folder or a link, not an
    input, in a folder that exists or can be made and is writable."""
    if str(path) in ("", "."):
        raise OutputError("the output path is empty")
    info = _lstat(path)
    if info is not None and stat.S_ISLNK(info.st_mode):
        raise OutputError(f"{path}: is a link; choose another output (outputs are never written through links)")
    if info is not None and stat.S_ISDIR(info.st_mode):
        raise OutputError(f"{path}: is a folder, not a file")
    if path.resolve() in _resolved(inputs):
        raise OutputError(f"{path}: is an input file; choose another output")
    _check_folder(path.parent if str(path.parent) else Path("."))


def _check_folder(folder: Path) -> None:
    info = _lstat(folder)
    if info is not None and not stat.S_ISDIR(os.stat(folder).st_mode):
        raise OutputError(f"{folder}: exists and is not a folder")
    base = _nearest_folder(folder)
    if not base.is_dir():
        raise OutputError(f"{base}: cannot write there (not a folder)")
    if not os.access(base, os.W_OK | os.X_OK):
        raise OutputError(f"{base}: cannot write there (permission denied)")


def replace_file(path: Path, data: bytes, inputs: Iterable[Path] = ()) -> Path:
    """Write ``data`` to ``path`` through a new file beside it, renamed over it (see :func:`check_target`)."""
    check_target(path, inputs)
    folder = path.parent if str(path.parent) else Path(".")
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise OutputError(f"{folder}: cannot make the folder ({exc.strerror or exc})") from None
    tmp = folder / f".{path.name}.{secrets.token_hex(4)}.part"
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
        finally:
            with _held_signals():
                if _lstat(path) is not None and stat.S_ISLNK(path.lstat().st_mode):
                    raise OutputError(f"{path}: became a link while it was written; left alone")
                os.replace(tmp, path)
    except OSError as exc:
        raise OutputError(f"{path}: cannot write it ({exc.strerror or exc})") from None
    finally:
        with contextlib.suppress(FileNotFoundError):
            tmp.unlink()
    return path


@contextlib.contextmanager
def _held_signals() -> Iterator[None]:
    """Termination signals wait until the block ends (they are delivered then)."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _read_manifest(out: Path) -> dict[str, dict[str, int]]:
    path = out / MANIFEST
    info = _lstat(path)
    if info is None or not stat.S_ISREG(info.st_mode):
        return {}
    try:
        files = json.loads(path.read_text(encoding="utf-8")).get("files", {})
    except (OSError, ValueError, AttributeError):
        return {}
    return {str(k): v for k, v in files.items() if isinstance(v, dict)} if isinstance(files, dict) else {}


@dataclass
class Staging:
    """A run's outputs inside ``out``: written under :meth:`path` and moved into place by :meth:`commit`."""

    out: Path
    inputs: list[Path] = field(default_factory=list)
    written: list[str] = field(default_factory=list)
    _tmp: Path | None = None

    def check(self, names: Iterable[str]) -> None:
        """Check before any work that ``out`` can hold the outputs ``names`` (relative paths)."""
        if str(self.out) in ("", "."):
            raise OutputError("--out is empty; name the output folder")
        _check_folder(self.out)
        if self.out.exists():
            self._check_targets(names, _read_manifest(self.out))
        if self.out.resolve() in _resolved(self.inputs):
            raise OutputError(f"{self.out}: is an input file; choose another --out")

    def _check_targets(self, names: Iterable[str], previous: dict[str, dict[str, int]]) -> None:
        inputs = _resolved(self.inputs)
        for name in [*names, MANIFEST]:
            target = self.out / name
            if name.endswith("/"):  # a folder of outputs: a real folder if it is there
                info = _lstat(target)
                if info is not None and not stat.S_ISDIR(info.st_mode):
                    raise OutputError(f"{target}: is not a folder (a link or a file); left alone")
                continue
            for folder in list(reversed(Path(name).parents))[1:]:
                info = _lstat(self.out / folder)
                if info is not None and not stat.S_ISDIR(info.st_mode):
                    raise OutputError(f"{self.out / folder}: is not a folder (a link or a file); left alone")
            info = _lstat(target)
            if target.resolve() in inputs:
                raise OutputError(f"{target}: is an input file; choose another --out")
            if info is None:
                continue
            if stat.S_ISLNK(info.st_mode):
                raise OutputError(
                    f"{target}: is a link; duravuze writes only its own files (remove it or choose another --out)"
                )
            if not stat.S_ISREG(info.st_mode):
                raise OutputError(f"{target}: is not a file duravuze wrote; left alone")
            if name != MANIFEST and previous.get(name) != _identity(info):
                raise OutputError(
                    f"{target}: exists and was not written by duravuze (or changed since); remove it or choose another --out"
                )

    def path(self, name: str) -> Path:
        """Where to write the output ``name`` (a path relative to ``out``) before :meth:`commit`."""
        if self._tmp is None:
            try:
                self.out.mkdir(parents=True, exist_ok=True)
                tmp = self.out / f".duravuze-run-{os.getpid()}-{secrets.token_hex(4)}"
                tmp.mkdir(mode=0o700)
            except OSError as exc:
                raise OutputError(f"{self.out}: cannot write there ({exc.strerror or exc})") from None
            self._tmp = tmp
        target = self._tmp / name
        target.parent.mkdir(parents=True, exist_ok=True)
        self.written.append(name)
        return target

    @contextlib.contextmanager
    def writing(self, name: str) -> Iterator[Path]:
        """:meth:`path` for a block that writes it; a failure to write names the output's final place."""
        with self.naming(name):
            yield self.path(name)

    @contextlib.contextmanager
    def naming(self, name: str) -> Iterator[None]:
        """A block that finishes writing ``name`` (whose :meth:`path` was taken before): a failure to
        write names the output's final place."""
        try:
            yield
        except OSError as exc:
            raise OutputError(f"{self.out / name}: cannot write it ({exc.strerror or exc})") from None

    def commit(self) -> list[Path]:
        """Move every output into place, replacing only the previous run's own files; remove the
        previous run's files that this run did not write; write the manifest."""
        assert self._tmp is not None, "nothing was written"
        previous = _read_manifest(self.out)
        self._check_targets(self.written, previous)
        stale = [
            name
            for name, ident in previous.items()
            if name not in self.written
            and (info := _lstat(self.out / name)) is not None
            and stat.S_ISREG(info.st_mode)
            and _identity(info) == ident
        ]
        backup = self._tmp / ".previous"
        moved: list[tuple[Path, Path]] = []  # (from, to), to undo in reverse
        with _held_signals():
            try:
                for name in [*self.written, *stale]:
                    target = self.out / name
                    if _lstat(target) is not None:
                        keep = backup / name
                        keep.parent.mkdir(parents=True, exist_ok=True)
                        os.replace(target, keep)
                        moved.append((target, keep))
                for name in self.written:
                    target = self.out / name
                    target.parent.mkdir(parents=True, exist_ok=True)
                    os.replace(self._tmp / name, target)
                    moved.append((self._tmp / name, target))
                manifest = {name: _identity((self.out / name).lstat()) for name in self.written}
                text = json.dumps({"version": 1, "files": manifest}, indent=1, sort_keys=True) + "\n"
                (self._tmp / MANIFEST).write_text(text, encoding="utf-8")
                os.replace(self._tmp / MANIFEST, self.out / MANIFEST)
            except OSError as exc:
                for source, dest in reversed(moved):
                    with contextlib.suppress(OSError):
                        os.replace(dest, source)
                raise OutputError(f"{self.out}: cannot move the outputs into place ({exc.strerror or exc})") from None
        self.discard()
        return [self.out / name for name in self.written]

    def discard(self) -> None:
        """Remove the run's temporary folder and everything in it."""
        if self._tmp is not None:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None
