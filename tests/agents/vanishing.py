"""A scripted agent killed while the daemon's next line is on its way: it
reads nothing more and dies by SIGKILL once bytes wait in its input, so that
the line stays there unread, as in a server killed at that moment. Shared by
the scripted agents. Standard library only."""

import fcntl
import os
import select
import signal
import struct
import sys
import termios


def vanish():
    """Reads nothing more: once bytes wait on stdin (a line written in one
    go is there whole), dies by SIGKILL without reading them."""
    select.select([0], [], [])
    waiting = struct.unpack("i", fcntl.ioctl(0, termios.FIONREAD, b"\0\0\0\0"))[0]
    if waiting == 0:  # readable and empty: the input ended
        sys.exit(0)
    os.kill(os.getpid(), signal.SIGKILL)


def unbuffered_lines():
    """The lines of stdin, read a byte at a time so that nothing after a
    line is taken from the pipe before that line is handled: an agent that
    will vanish leaves the next line unread in its input, even when the
    daemon wrote it right behind the one before."""
    line = bytearray()
    while True:
        byte = os.read(0, 1)
        if not byte:
            return
        line += byte
        if byte == b"\n":
            yield line.decode("utf-8", "replace")
            line.clear()
