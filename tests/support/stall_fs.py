#!/usr/bin/python3
"""A FUSE filesystem that mirrors a folder and stops answering on demand.

Usage: stall_fs.py BACKING MOUNTPOINT CONTROL

Every operation on a path is served from BACKING, except while the file
CONTROL exists: then an operation on a path that lies at or below one of the
paths listed in it (one per line, "/" for the whole filesystem) waits until
CONTROL is removed or no longer lists it, like a network filesystem whose
server has gone away. Runs in the foreground until unmounted; multithreaded,
so that unblocked paths keep answering while others wait.
"""

import errno
import os
import stat
import sys
import time

import fusepy


class StallFs(fusepy.Operations):
    def __init__(self, backing, control):
        self.backing = backing
        self.control = control

    def _blocked(self, path):
        try:
            with open(self.control) as f:
                prefixes = [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return False
        for p in prefixes:
            if p == "/" or path == p or path.startswith(p + "/"):
                return True
        return False

    def _wait(self, path):
        while self._blocked(path):
            time.sleep(0.02)
        return self.backing + path

    def getattr(self, path, fh=None):
        st = os.lstat(self._wait(path))
        return {k: getattr(st, k) for k in (
            "st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size",
            "st_atime", "st_mtime", "st_ctime", "st_blocks")}

    def opendir(self, path):
        self._wait(path)
        return 0

    def readdir(self, path, fh):
        real = self._wait(path)
        # With each entry's type, so that a scan meets a blocked directory
        # when it opens it, not when it lists its parent.
        yield ".", {"st_mode": stat.S_IFDIR}, 0
        yield "..", {"st_mode": stat.S_IFDIR}, 0
        for name in sorted(os.listdir(real)):
            mode = os.lstat(os.path.join(real, name)).st_mode
            yield name, {"st_mode": stat.S_IFMT(mode)}, 0

    def readlink(self, path):
        return os.readlink(self._wait(path))

    def statfs(self, path):
        sv = os.statvfs(self._wait(path))
        return {k: getattr(sv, k) for k in (
            "f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail",
            "f_files", "f_ffree", "f_namemax")}

    def open(self, path, flags):
        return os.open(self._wait(path), os.O_RDONLY)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0

    def access(self, path, amode):
        if not os.access(self._wait(path), amode):
            raise fusepy.FuseOSError(errno.EACCES)
        return 0


def main():
    backing, mountpoint, control = sys.argv[1:4]
    # Nothing cached in the kernel: every look-up and status asks us, so a
    # block takes effect at once.
    fusepy.FUSE(StallFs(os.path.abspath(backing), control), mountpoint,
                foreground=True, nothreads=False, attr_timeout=0, entry_timeout=0,
                negative_timeout=0, fsname="stallfs")


if __name__ == "__main__":
    main()
