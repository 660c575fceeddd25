"""What the Python tests share about locks: whether a process has come to wait for one."""

import re
import time


def wait_for_lock_request(process, inode, access, patience=120):
    """Whether `process` comes to wait for a lock of the given access ("READ": shared,
    "WRITE": exclusive) on the file `inode`, as /proc/locks shows a blocked request
    ("->"); False if it ends first."""
    pattern = re.compile(rf"^\d+: -> FLOCK\s+ADVISORY\s+{access}\s+{process.pid}\s+\S+:{inode}\s")
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline and process.poll() is None:
        with open("/proc/locks") as locks:
            if any(pattern.match(line) for line in locks):
                return True
        time.sleep(0.02)
    return False


def wait_for_shared_lock_request(process, inode, patience=120):
    """Whether `process` comes to wait for a shared lock on the file `inode`."""
    return wait_for_lock_request(process, inode, "READ", patience)
