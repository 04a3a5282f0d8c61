"""What the whole-program runs share: free ports, bounded waits and the settings file as a player
would read it. Standard library only."""

import os
import socket
import time


def free_port():
    """A loopback port nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, step=0.2):
    """The first true value of predicate within timeout seconds, else its last value."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def read_ini(path):
    """The INI file (Windows-1251) as {section: {key: value}}, names lower-cased; {} when there is
    none."""
    sections, current = {}, None
    if not os.path.exists(path):
        return sections
    with open(path, encoding="cp1251", errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1].lower(), {})
            elif "=" in line and current is not None:
                key, value = line.split("=", 1)
                current[key.lower()] = value
    return sections
