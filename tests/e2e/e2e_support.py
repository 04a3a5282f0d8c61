"""What the whole-program runs share: free ports, bounded waits, the settings file as a player
would read it, the demo site's request log and the display's windows. Standard library only."""

import os
import socket
import subprocess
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


def read_text(path, encoding="cp1251"):
    """The whole file as text; "" when there is none."""
    if not os.path.exists(path):
        return ""
    with open(path, encoding=encoding, errors="replace") as f:
        return f.read()


def site_targets(site_root):
    """The request targets the demo site logged (its requests.log), in order."""
    targets = []
    for line in read_text(os.path.join(site_root, "requests.log"), "latin-1").splitlines():
        fields = line.split("\t")
        if len(fields) >= 5:
            targets.append(fields[4])
    return targets


def windows(env, title):
    """The visible windows of the display in env whose title is exactly title."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                       env=env, capture_output=True, text=True)
    return [w for w in r.stdout.split() if w]
