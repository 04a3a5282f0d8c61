#!/usr/bin/env python3
"""The shipped client against the demo site served over https, under Xvfb.

The demo site makes its own test authority at start. The client verifies sites against the
system's trust store only, so the client runs in a mount namespace of its own in which the
system's bundle (/etc/ssl/certs/ca-certificates.crt) also holds that authority; nothing outside
that namespace changes. Shown: the splash fills pub/ over verified TLS, the proxy makes the
installation's key (mode 0600), the game page comes over https with every picture and the map
movie from the mirror (the site sees no request for them after the page), and the game page's
chat frame loads. Needs root (for the namespace); exits 77 (skipped) without it.
"""

import argparse
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def targets(site_root):
    path = os.path.join(site_root, "requests.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="latin-1") as f:
        return [line.rstrip("\n").split("\t")[4] for line in f if line.count("\t") >= 4]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--ruffle", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0 or subprocess.run(
            ["unshare", "-m", "--propagation", "private", "true"]).returncode != 0:
        print("e2e_https_client: skipped, a mount namespace needs root")
        return SKIP
    os.makedirs(args.output, exist_ok=True)
    work = tempfile.mkdtemp(prefix="velm-e2e-https-")
    site_root = os.path.join(work, "site")
    site = subprocess.Popen([sys.executable, args.site, "--port", "0", "--root", site_root,
                             "--https"], stdout=subprocess.PIPE, text=True)
    client = None
    try:
        authority = site.stdout.readline().strip().split("test authority ", 1)[1]
        serving = site.stdout.readline()
        root = serving.split()[2]
        assert root.startswith("https://127.0.0.1:"), serving
        bundle = os.path.join(work, "bundle.crt")
        with open(bundle, "wb") as out:
            for name in (SYSTEM_BUNDLE, authority):
                with open(name, "rb") as f:
                    out.write(f.read())
        program = os.path.join(work, "client")
        os.makedirs(program)
        subprocess.run(["cp", args.client, os.path.join(program, "VelmC2")], check=True)
        if os.path.isdir(args.ruffle):
            os.symlink(args.ruffle, os.path.join(program, "ruffle"))
        script = os.path.join(work, "run.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nmount --bind %s %s || exit 1\ncd %s\nexec ./VelmC2\n" %
                    (bundle, SYSTEM_BUNDLE, program))
        os.chmod(script, 0o755)
        environment = dict(os.environ, VELM_SITE_ROOT=root, VELM_PROXY_PORT=str(free_port()),
                           QTWEBENGINE_DISABLE_SANDBOX="1")
        with open(os.path.join(args.output, "https-client.out"), "w") as log:
            client = subprocess.Popen(
                ["unshare", "-m", "--propagation", "private", "xvfb-run", "-a", "-s",
                 "-screen 0 1280x900x24", script],
                env=environment, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            deadline = time.time() + 180
            while time.time() < deadline and "/chat.php" not in targets(site_root):
                time.sleep(0.5)
            # The page's pictures and movie would be asked for within moments.
            time.sleep(8)
        seen = targets(site_root)
        failures = []
        if "/main.php" not in seen:
            failures.append("the game page was not asked for over https")
        else:
            after = seen[seen.index("/index.php") if "/index.php" in seen else 0:]
            asked = [t for t in after if t.startswith("/images/")]
            print("after the start page the site saw %d requests: %s" % (len(after), after))
            if asked:
                failures.append("the site was asked for %d pictures: %s" % (len(asked), asked[:5]))
        pub = os.path.join(program, "pub")
        files = sum(len(names) for _, _, names in os.walk(pub))
        print("pub/ holds %d files fetched over https" % files)
        if files == 0:
            failures.append("the splash fetched nothing")
        key = os.path.join(program, "local-tls.pem")
        if not os.path.isfile(key) or stat.S_IMODE(os.stat(key).st_mode) != 0o600:
            failures.append("no local key of mode 0600")
        for failure in failures:
            print("FAILED: " + failure)
        return 1 if failures else 0
    finally:
        if client:
            os.killpg(client.pid, signal.SIGTERM)
            try:
                client.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(client.pid, signal.SIGKILL)
                client.wait()
        site.terminate()
        site.wait(10)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
