"""What the whole-program runs share: free ports, bounded waits, the settings file as a player
would read it, the demo site's request log, the display's windows and a watching forwarder in
front of a proxy. Standard library only."""

import ipaddress
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request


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


class VirtualDisplay:
    """An Xvfb screen of the test's own and the environment of a window program on it: the
    engine's sandbox off (a container may not grant the namespaces it needs), the XDG folders
    below work, no proxy from the environment. The keyboard goes to a window the way a window
    manager gives it, with a focus change the program sees."""

    def __init__(self, work, log_path=None, size="1280x1200"):
        r, w = os.pipe()
        with open(log_path or os.devnull, "w") as log:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", size + "x24", "-nolisten", "tcp"],
                pass_fds=(w,), stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        assert number, "Xvfb gave no display number"
        self.name = ":" + number
        self.env = dict(os.environ)
        for name in ("QT_QPA_PLATFORM", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
            self.env.pop(name, None)
        self.env.update({
            "DISPLAY": self.name,
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(work, "runtime"),
        })
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        assert wait_for(lambda: subprocess.run(["xdpyinfo"], env=self.env, capture_output=True)
                        .returncode == 0, 10), "Xvfb did not start"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def windows(self, title):
        assert self.process.poll() is None, "Xvfb ended"
        return windows(self.env, title)

    def focus(self, window):
        """Gives the window the keyboard. Focusing the window that already holds the X focus
        sends no event, and a window blocked by a modal dialog (the splash during its hand-over)
        ignores the one it gets; so the focus goes to the root first."""
        root = subprocess.run(["xdotool", "search", "--maxdepth", "0", "--name", ""],
                              env=self.env, capture_output=True, text=True).stdout.split()
        if root:
            subprocess.run(["xdotool", "windowfocus", root[0]], env=self.env)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=self.env)
        time.sleep(0.3)

    def keys(self, window, *strokes):
        """Key strokes to the window, one after the other."""
        self.focus(window)
        for stroke in strokes:
            subprocess.run(["xdotool", "key", stroke], env=self.env)
            time.sleep(0.3)

    def type(self, text):
        """Text typed into whatever has the keyboard."""
        subprocess.run(["xdotool", "type", "--delay", "20", text], env=self.env)

    def geometry(self, window):
        r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=self.env,
                           capture_output=True, text=True)
        values = dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)
        return {k: int(v) for k, v in values.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}

    def screenshot(self, path, window="root"):
        subprocess.run(["import", "-display", self.name, "-window", window, path],
                       env=self.env, capture_output=True)
        return path


def is_loopback_host(host):
    """True for a loopback address literal or localhost; any other name would be looked up."""
    host = (host or "").strip("[]").lower()
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class ProxyWatch:
    """A TCP forwarder on a free loopback port in front of a proxy, for clients that are told
    to use it as their proxy. It counts the connections it accepts and reads each request head
    on the way (framed by Content-Length) to record, per connection, the method, the target and
    the head's Proxy-Authorization scheme. A request for anything but a loopback host or with a
    body it cannot frame is not passed on: it is recorded in refused and the connection is
    closed, so nothing a browser tries leaves the machine. A CONNECT to a loopback host is
    passed on, and the rest of its connection copied as it comes. Answers are copied back as they
    come; when either side closes, so does the other."""

    HEAD_LIMIT = 64 * 1024
    IDLE_SECONDS = 60

    def __init__(self, proxy_port):
        self.proxy_port = proxy_port
        self.lock = threading.Lock()
        self.accepted = 0
        self.requests = []  # (connection number, method, target, Proxy-Authorization scheme)
        self.refused = []  # (connection number, request line or reason)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self):
        with self.lock:
            self.accepted = 0
            self.requests = []
            self.refused = []

    def stop(self):
        self.stopping = True
        self.listener.close()

    def connections_with(self, predicate):
        """The numbers of the connections that carried a request for which predicate(target)
        holds."""
        with self.lock:
            return {number for number, _, target, _ in self.requests if predicate(target)}

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                number = self.accepted
            threading.Thread(target=self._serve, args=(client, number), daemon=True).start()

    def _serve(self, client, number):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.proxy_port), 10)
        except OSError:
            client.close()
            return
        for s in (client, upstream):
            s.settimeout(self.IDLE_SECONDS)
        back = threading.Thread(target=self._copy_back, args=(upstream, client), daemon=True)
        back.start()
        try:
            self._requests(client, upstream, number)
        except OSError:
            pass
        finally:
            for s in (upstream, client):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            back.join(self.IDLE_SECONDS)
            client.close()
            upstream.close()

    def _copy_back(self, upstream, client):
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                client.sendall(data)
        except OSError:
            pass
        try:
            client.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _refuse(self, number, why):
        with self.lock:
            self.refused.append((number, why))

    def _requests(self, client, upstream, number):
        buffer = b""
        while True:
            while b"\r\n\r\n" not in buffer:
                if len(buffer) > self.HEAD_LIMIT:
                    return self._refuse(number, "request head over %d bytes" % self.HEAD_LIMIT)
                data = client.recv(65536)
                if not data:
                    return
                buffer += data
            head, _, buffer = buffer.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            parts = lines[0].split(" ")
            if len(parts) != 3:
                return self._refuse(number, lines[0])
            method, target = parts[0], parts[1]
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                fields.setdefault(name.strip().lower(), []).append(value.strip())
            if method == "CONNECT":
                host = urllib.parse.urlsplit("//" + target).hostname
            else:
                host = urllib.parse.urlsplit(target).hostname if "://" in target else None
            if not is_loopback_host(host):
                return self._refuse(number, lines[0])
            if "transfer-encoding" in fields or len(fields.get("content-length", [])) > 1:
                return self._refuse(number, lines[0] + " (a body it cannot frame)")
            try:
                length = int((fields.get("content-length") or ["0"])[0])
            except ValueError:
                return self._refuse(number, lines[0] + " (a body it cannot frame)")
            scheme = (fields.get("proxy-authorization") or [""])[0].split(" ")[0]
            with self.lock:
                self.requests.append((number, method, target, scheme))
            upstream.sendall(head + b"\r\n\r\n")
            if method == "CONNECT":
                while buffer:
                    upstream.sendall(buffer)
                    buffer = client.recv(65536)
                return
            while length > 0:
                if not buffer:
                    buffer = client.recv(65536)
                    if not buffer:
                        return
                piece, buffer = buffer[:length], buffer[length:]
                upstream.sendall(piece)
                length -= len(piece)


# --- an https demo site the programs trust ----------------------------------------------------

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def can_trust_in_namespace():
    """True when programs can be started in a mount namespace of their own, where the system's
    trust store may hold a test authority without changing it for anyone else (root only)."""
    return os.geteuid() == 0 and subprocess.run(
        ["unshare", "-m", "--propagation", "private", "true"],
        capture_output=True).returncode == 0


def start_https_demo_site(site_py, root, *extra):
    """The demo site over https with its own test authority made at start; returns
    (process, site root URL ending in "/", the authority's PEM file). The site's further
    output is drained so that it never blocks on a full pipe."""
    site = subprocess.Popen([sys.executable, site_py, "--root", root, "--port", "0", "--https"] +
                            list(extra), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    first = site.stdout.readline()
    assert "test authority " in first, "demo site did not start over https: " + first
    authority = first.strip().split("test authority ", 1)[1]
    serving = site.stdout.readline()
    assert " serving https://" in serving, serving
    url = serving.split()[2]
    threading.Thread(target=site.stdout.read, daemon=True).start()
    return site, url if url.endswith("/") else url + "/", authority


def trusting_bundle(folder, authority):
    """The system's trust store with the authority added, as a file in folder."""
    bundle = os.path.join(folder, "trust-bundle.crt")
    with open(bundle, "wb") as out:
        for name in (SYSTEM_BUNDLE, authority):
            with open(name, "rb") as f:
                out.write(f.read())
    return bundle


def trusting(bundle, argv):
    """argv started in a mount namespace of its own whose system trust store is bundle."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" %s || exit 1; exec "$@"' % SYSTEM_BUNDLE, bundle] + list(argv)


def demo_control(site_url, authority, command):
    """A control address of the https demo site ("chat", "clear", ...), its answer as text."""
    context = ssl.create_default_context(cafile=authority)
    with urllib.request.urlopen(site_url + "_demo/" + command, context=context,
                                timeout=10) as answer:
        return answer.read().decode("utf-8")


def display_state(env, output, name):
    """What the display shows, for a failure's message: the window that has the keyboard and
    every visible window with a title; a screenshot goes to output/name.png."""
    def run(*args):
        return subprocess.run(["xdotool"] + list(args), env=env, capture_output=True,
                              text=True).stdout.strip()
    focused = run("getwindowfocus")
    lines = ["keyboard: window %s %r" % (focused, run("getwindowname", focused) if focused
                                           else "")]
    for window in run("search", "--onlyvisible", "--name", ".").split():
        lines.append("visible: window %s %r" % (window, run("getwindowname", window)))
    subprocess.run(["import", "-display", env["DISPLAY"], "-window", "root",
                    os.path.join(output, name + ".png")], env=env, capture_output=True)
    return "\n".join(lines)
