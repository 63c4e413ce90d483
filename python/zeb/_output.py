"""Where a stream written to a path goes: zebtool's rules for its outputs.

- A regular file is written as a new file in the target's own folder and
  put in the target's place only when complete: an error, Ctrl+C, SIGTERM
  or a full disk leave the old file as it was. The new file is unnamed
  while it is written where the system can (Linux's O_TMPFILE), so even a
  process killed outright leaves nothing behind; elsewhere it is hidden
  and marked, ``.NAME.zeb-XXXXXX``.
- A replaced file keeps its mode and, as far as the user may give it, its
  owner and group.
- Symbolic links are followed: the file they lead to is written, the links
  stay. A link that leads nowhere yet names the file to create.
- A file with other hard links keeps its inode (and so every link): the
  new contents are made whole in a file of their own first, room for them
  is reserved in the target, and only then are they copied in, with the
  ending signals held back; if that copy fails halfway, the new contents
  are kept beside it and the error names where.
- Devices, pipes, sockets and ``-`` (standard output) are written straight.
"""

from __future__ import annotations

import errno
import os
import secrets
import signal
import socket
import stat
import sys
import threading
from typing import Any, Optional

from . import _zeb

# The system's own limit on links followed in one path.
_MOST_LINKS = 40
# Characters of the target's name kept in a temporary file's name.
_NAME_PART = 32
# The signals held back while a complete file takes the target's place.
_ENDING = {
    getattr(signal, name)
    for name in ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGALRM", "SIGUSR1", "SIGUSR2",
                 "SIGXCPU", "SIGVTALRM", "SIGPROF")
    if hasattr(signal, name)
}


def _os_error(code: int, name: str, more: str = "") -> OSError:
    return OSError(code, os.strerror(code) + more, name)


class _HeldSignals:
    """Holds the ending signals back in this thread for a block."""

    def __enter__(self) -> None:
        self._before = (
            signal.pthread_sigmask(signal.SIG_BLOCK, _ENDING)
            if hasattr(signal, "pthread_sigmask") else None
        )

    def __exit__(self, *exc: Any) -> None:
        if self._before is not None:
            signal.pthread_sigmask(signal.SIG_SETMASK, self._before)


class _Ending(BaseException):
    """An ending signal, raised out of the library's work."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


class _RemovedOnEnding:
    """While a named temporary file is written by the main thread: SIGTERM
    and SIGHUP, where they are left to their default, first remove it (as
    zebtool's handlers do), then end the process as they would have. The
    library's work looks for signals between batches, so this comes within
    one batch. An unnamed file needs none of this: it goes with the process."""

    _SIGNALS = tuple(getattr(signal, n) for n in ("SIGTERM", "SIGHUP") if hasattr(signal, n))

    def __init__(self, output: "Output") -> None:
        self._output = output
        self._before: dict = {}

    @staticmethod
    def _raise(number: int, frame: Any) -> None:
        raise _Ending(number)

    def __enter__(self) -> None:
        if self._output._temp is None or threading.current_thread() is not threading.main_thread():
            return
        for number in self._SIGNALS:
            if signal.getsignal(number) == signal.SIG_DFL:
                self._before[number] = signal.signal(number, self._raise)

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        for number, before in self._before.items():
            signal.signal(number, before)
        if isinstance(value, _Ending):
            self._output.discard()
            os.kill(os.getpid(), value.number)


class Output:
    """An output opened by :func:`open_output`: the stream's bytes go to
    ``fd``; ``seekable`` says whether the encoder may seek back in it (to
    write a count it learns at the end). :meth:`commit` makes the new
    contents the file's; :meth:`discard` leaves the old ones."""

    def __init__(self, name: str) -> None:
        self.name = name  # as the caller gave it, for messages
        self.fd = -1
        self.seekable = False
        self._target = ""  # the file written, every link followed
        self._copied_back = False
        self._temp: Optional[str] = None  # the new file's name, when it has one
        self._old: Optional[os.stat_result] = None  # the file replaced
        self._ours = True  # fd is closed here (not standard output)
        self._straight = False  # a device, pipe, socket or standard output
        self._socket: Optional[socket.socket] = None

    # ---- opening

    def _open_straight(self, path: str, st: os.stat_result) -> None:
        self._straight = True
        if stat.S_ISSOCK(st.st_mode):
            self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self._socket.connect(path)
            except OSError as error:
                self._socket.close()
                raise _os_error(error.errno or errno.EIO, self.name) from None
            self.fd = self._socket.fileno()
        else:
            self.fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)

    def _hidden_name(self, folder: str) -> str:
        start = os.path.basename(self._target)[:_NAME_PART]
        return os.path.join(folder, f".{start}.zeb-{secrets.token_hex(3)}")

    def _open_named_temp(self, folder: str) -> None:
        while True:
            name = self._hidden_name(folder)
            try:
                self.fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            except FileExistsError:
                continue
            self._temp = name
            return

    def _open_unnamed(self, folder: str, unnamed: int) -> None:
        try:
            # 0666 less the umask, the mode of a file created anew.
            self.fd = os.open(folder, unnamed | os.O_RDWR | os.O_CLOEXEC, 0o666)
        except OSError as error:
            # A system or file system without unnamed files.
            if error.errno not in (errno.EISDIR, errno.EOPNOTSUPP, errno.EINVAL):
                raise
            return
        # Some file systems make unnamed files they cannot name (an
        # overlay: EXDEV); found now, by naming it for a moment, rather
        # than at the end.
        try:
            os.unlink(self._name_unnamed())
        except OSError:
            os.close(self.fd)
            self.fd = -1

    def _open_temp(self) -> None:
        folder = os.path.dirname(self._target) or "."
        # An unnamed file is named at the end through /proc.
        unnamed = getattr(os, "O_TMPFILE", 0) if os.path.isdir("/proc/self/fd") else 0
        try:
            if unnamed:
                self._open_unnamed(folder, unnamed)
            if self.fd < 0:
                self._open_named_temp(folder)
        except OSError as error:
            raise _os_error(error.errno or errno.EIO, self.name) from None
        self.seekable = True

    def ending_signals_remove_it(self) -> _RemovedOnEnding:
        """A context for the calls that write: see _RemovedOnEnding."""
        return _RemovedOnEnding(self)

    # ---- committing

    def _take_over_permissions(self) -> None:
        old = self._old
        assert old is not None
        try:
            os.fchown(self.fd, old.st_uid, old.st_gid)
        except OSError:
            try:  # not the owner: the group, when a member of it
                os.fchown(self.fd, -1, old.st_gid)
            except OSError:
                pass
        os.fchmod(self.fd, stat.S_IMODE(old.st_mode))

    def _name_unnamed(self) -> str:
        """Links the unnamed new file into the target's folder."""
        folder = os.path.dirname(self._target) or "."
        while True:
            name = self._hidden_name(folder)
            try:
                os.link(f"/proc/self/fd/{self.fd}", name, follow_symlinks=True)
                return name
            except FileExistsError:
                continue

    def _rename_into_place(self) -> None:
        if self._old is not None:
            self._take_over_permissions()
        os.fsync(self.fd)
        with _HeldSignals():
            if self._temp is None:
                self._temp = self._name_unnamed()
            fd, self.fd = self.fd, -1
            os.close(fd)
            os.replace(self._temp, self._target)
            self._temp = None

    def _keep_new_contents(self) -> str:
        """After a copy back that failed halfway: the complete new file is
        kept for the user, with the target's mode, and named."""
        if self._old is not None:
            os.fchmod(self.fd, stat.S_IMODE(self._old.st_mode))
        if self._temp is None:
            self._temp = self._name_unnamed()
        kept, self._temp = self._temp, None
        return kept

    def _copy_back(self) -> None:
        code, touched = _zeb.copy_back(self.fd, os.fsencode(self._target))
        if code == 0:
            return
        more = ""
        if touched:
            try:
                more = f"; its new contents are kept in {self._keep_new_contents()}"
            except OSError:
                pass
        raise _os_error(code, self.name, more)

    def commit(self) -> None:
        """Makes the complete new contents the file's (or closes a file
        written straight); on failure the old contents stay, and the error
        is raised."""
        try:
            if self._straight:
                if self._ours and self._socket is None:
                    fd, self.fd = self.fd, -1
                    os.close(fd)
            elif self._copied_back:
                self._copy_back()
            else:
                self._rename_into_place()
        except OSError as error:
            if error.filename is None:
                error = _os_error(error.errno or errno.EIO, self.name)
            self.discard()
            raise error from None
        except BaseException:
            self.discard()
            raise
        self.discard()

    def discard(self) -> None:
        """Leaves the target as it was: the new file goes."""
        if self.fd >= 0 and self._ours and self._socket is None:
            os.close(self.fd)
        self.fd = -1
        if self._socket is not None:
            self._socket.close()
            self._socket = None
        if self._temp is not None:
            try:
                os.unlink(self._temp)
            except OSError:
                pass
            self._temp = None


def _follow_links(path: str, name: str) -> str:
    """The name a chain of links leads to, where nothing is yet."""
    current = path
    for _ in range(_MOST_LINKS + 1):
        try:
            st = os.lstat(current)
        except FileNotFoundError:
            return current
        if not stat.S_ISLNK(st.st_mode):
            return current
        to = os.readlink(current)
        current = to if os.path.isabs(to) else os.path.join(os.path.dirname(current), to)
    raise _os_error(errno.ELOOP, name)


def open_output(path: Any) -> Output:
    """Opens the output at `path` (str, bytes or os.PathLike) by the rules
    above; errors are OSErrors naming the path."""
    name = os.fsdecode(path)
    out = Output(name)
    if name == "-":
        if sys.stdout is not None:
            sys.stdout.flush()  # what was printed before comes first
        out.fd, out._ours, out._straight = 1, False, True
        return out
    try:
        st: Optional[os.stat_result] = os.stat(name)
    except FileNotFoundError:
        st = None
    except OSError as error:
        raise _os_error(error.errno or errno.EIO, name) from None
    if st is None:
        out._target = _follow_links(name, name)
    elif stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
    elif not stat.S_ISREG(st.st_mode):
        try:
            out._open_straight(name, st)
        except OSError as error:
            raise _os_error(error.errno or errno.EIO, name) from None
        return out
    else:
        out._target = os.path.realpath(name)
        out._old = st
        out._copied_back = st.st_nlink > 1
    if not os.path.basename(out._target):
        raise _os_error(errno.EISDIR, name)
    out._open_temp()
    return out
