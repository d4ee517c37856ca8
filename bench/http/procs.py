# What the benchmarks of this folder share: a process's status field and a
# free loopback port.
import socket


def status(pid, key):
    """Field `key` of /proc/<pid>/status, as an integer (kB for sizes)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
