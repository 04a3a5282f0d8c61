"""What the benchmarks of bench/run share: the processes they start, free ports, medians,
interleaved runs and the way figures and goals are written."""
import os
import signal
import socket
import statistics
import subprocess
import time

KIB = 1024
MIB = 1024 * 1024


def log(text):
    print(text, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"process {proc.args[0]} ended with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def median(values):
    return statistics.median(values) if values else float("nan")


def write_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, MIB)
            f.write(os.urandom(n))
            left -= n
    os.chmod(path, 0o644)


class Processes:
    """The servers this run started; each is stopped by its own pid."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        proc = subprocess.Popen(args, **kw)
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self.procs:
            self.procs.remove(proc)

    def stop_all(self):
        for proc in list(self.procs):
            self.stop(proc)


def interleaved(runs, *sides):
    """Runs the sides in turn, each run starting with the next one; returns a list of results
    for each side."""
    results = [[] for _ in sides]
    for i in range(runs):
        for k in range(len(sides)):
            j = (i + k) % len(sides)
            results[j].append(sides[j]())
    return results


def fmt(x, digits=2):
    if x != x:  # NaN
        return "-"
    if abs(x) >= 100:
        return f"{x:,.0f}"
    return f"{x:.{digits}f}"


def goal_line(text, value, limit, higher=True):
    if value != value:
        return f"| {text} | not measured | - |"
    met = value >= limit if higher else value < limit
    return f"| {text} | {fmt(value)} | {'met' if met else 'not met'} |"
