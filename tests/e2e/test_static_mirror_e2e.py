#!/usr/bin/env python3
"""The shipped velm-proxy updating from a mirror that Debian's nginx serves as plain files.

The demo site writes itself out as plain files (tools/demo-site, --export-static): pictures with
Windows-1251 names, build pages, and the file lists under their list addresses. nginx serves that
folder on a free loopback port, compressing text for HTTP/1.1 requests only (its default), and
ignores every query string, so the one-file query gets the whole list. Against it:

- velm-proxy --update-only in a program folder laid out as a player's fills pub/ with every file,
  each dated from its own list line; every request is HTTP/1.1 and only RFC 3986 characters, the
  lists come gzip-compressed, no answer is 400 or 404.
- velm-proxy serving: a picture missing from the mirror is fetched through the proxy, and the
  whole list that answers its one-file query dates it from its own line, not the list's first.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import free_port, wait_for  # noqa: E402

ARGS = None
# A request target of RFC 3986 characters only.
RFC3986_TARGET = re.compile(r"^[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]+$")

NGINX_CONF = """
worker_processes 1;
error_log {work}/nginx-error.log;
pid {work}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    log_format mirror '$server_protocol\\t$status\\t$sent_http_content_encoding\\t$request_uri';
    access_log {work}/nginx-access.log mirror;
    client_body_temp_path {work}/nginx-tmp/body;
    proxy_temp_path {work}/nginx-tmp/proxy;
    fastcgi_temp_path {work}/nginx-tmp/fastcgi;
    uwsgi_temp_path {work}/nginx-tmp/uwsgi;
    scgi_temp_path {work}/nginx-tmp/scgi;
    types {{
        text/plain php txt;
        text/html html;
        image/gif gif;
        image/png png;
        image/jpeg jpg;
        application/x-shockwave-flash swf;
    }}
    default_type application/octet-stream;
    gzip on;
    gzip_types text/plain;
    gzip_min_length 0;
    server {{
        listen 127.0.0.1:{port};
        root {mirror};
    }}
}}
"""


def list_entries(mirror, list_path):
    """{name: date text} of a list the mirror serves, names in Windows-1251 decoded."""
    with open(os.path.join(mirror, list_path), "rb") as f:
        lines = f.read().decode("cp1251").splitlines()
    return dict(line.split("\t", 1) for line in lines[1:] if "\t" in line)


def file_date(path):
    return time.strftime("%Y.%m.%d %H-%M-%S", time.localtime(int(os.stat(path).st_mtime)))


class StaticMirror(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # unittest skips tearDownClass when setUpClass fails: nginx must not outlive the test.
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        cls.work = tempfile.mkdtemp(prefix="velm-static-")
        os.chmod(cls.work, 0o755)  # nginx's worker runs as "nobody" when we are root
        cls.output = ARGS.output
        os.makedirs(cls.output, exist_ok=True)
        cls.started = []
        cls.mirror = os.path.join(cls.work, "mirror")
        run = subprocess.run([sys.executable, ARGS.site, "--root", os.path.join(cls.work, "site"),
                              "--fresh", "--export-static", cls.mirror],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stdout + run.stderr
        for folder, _, files in os.walk(cls.mirror):
            os.chmod(folder, 0o755)

        os.makedirs(os.path.join(cls.work, "nginx-tmp"))
        cls.port = free_port()
        conf = os.path.join(cls.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(work=cls.work, port=cls.port, mirror=cls.mirror))
        cls.nginx = subprocess.Popen([ARGS.nginx, "-c", conf, "-p", cls.work, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        cls.started.append(cls.nginx)
        cls.site_url = "http://127.0.0.1:%d/" % cls.port
        assert wait_for(lambda: cls.answers(cls.site_url + "shared/build.html"), 10), \
            "nginx did not start"

        cls.program = os.path.join(cls.work, "client")
        os.makedirs(cls.program)
        shutil.copy2(ARGS.proxy, os.path.join(cls.program, "velm-proxy"))
        cls.proxy_port = free_port()
        cls.env = dict(os.environ, VELM_SITE_ROOT=cls.site_url,
                       VELM_PROXY_PORT=str(cls.proxy_port))

    @classmethod
    def tearDownClass(cls):
        for p in reversed(getattr(cls, "started", [])):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        for name in ("nginx-access.log", "nginx-error.log"):
            if os.path.exists(os.path.join(cls.work, name)):
                shutil.copy(os.path.join(cls.work, name), cls.output)
        if not os.environ.get("VELM_E2E_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    @staticmethod
    def answers(url):
        try:
            with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(url, timeout=2):
                return True
        except OSError:
            return False

    def access_log(self):
        """(protocol, status, content encoding, target) of every request nginx answered."""
        with open(os.path.join(self.work, "nginx-access.log"), encoding="latin-1") as f:
            return [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]

    def test_1_update_from_the_mirror(self):
        run = subprocess.run([os.path.join(self.program, "velm-proxy"), "--update-only"],
                             cwd=self.work, env=self.env, capture_output=True, text=True,
                             timeout=300)
        with open(os.path.join(self.output, "velm-proxy-update.out"), "w") as f:
            f.write(run.stdout + run.stderr)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

        # Every listed file, Windows-1251 names included, with its own list date.
        checked = 0
        for list_path, prefix in (("pub/filelist.php", "pub"), ("info/filelist.php", "pub")):
            for name, date in list_entries(self.mirror, list_path).items():
                path = os.path.join(os.fsencode(self.program), prefix.encode(),
                                    name.encode("cp1251"))
                self.assertTrue(os.path.isfile(path), name)
                self.assertEqual(file_date(path), date, name)
                checked += 1
        self.assertGreater(checked, 70)
        self.assertTrue(os.path.isfile(os.path.join(self.program, "readme.txt")))

        log = self.access_log()
        self.assertGreater(len(log), checked)
        for protocol, status, encoding, target in log:
            self.assertEqual(protocol, "HTTP/1.1", target)
            self.assertRegex(target, RFC3986_TARGET)
            self.assertEqual(status, "200", target)
            if target.endswith("filelist.php"):
                self.assertEqual(encoding, "gzip", target)
        self.assertTrue(any("%F9%E8%F2" in target for _, _, _, target in log),
                        "the picture with a Cyrillic name was not asked for")

    def test_2_a_miss_is_dated_from_its_own_line(self):
        entries = list_entries(self.mirror, "pub/filelist.php")
        names = sorted(n for n in entries if n.isascii() and n.endswith(".jpg"))
        name = names[-1]  # far from the list's first line, and dated differently
        self.assertNotEqual(entries[name], next(iter(entries.values())))
        local = os.path.join(self.program, "pub", name)
        if os.path.exists(local):
            os.unlink(local)

        with open(os.path.join(self.output, "velm-proxy-serve.out"), "w") as out:
            proxy = subprocess.Popen([os.path.join(self.program, "velm-proxy"), "--no-update"],
                                     cwd=self.work, env=self.env, stdout=out,
                                     stderr=subprocess.STDOUT)
        self.started.append(proxy)
        through = urllib.request.build_opener(urllib.request.ProxyHandler(
            {"http": "http://127.0.0.1:%d" % self.proxy_port}))

        def fetched():
            try:
                with through.open(self.site_url + name, timeout=5) as answer:
                    return answer.status == 200 and answer.read()
            except OSError:
                return False
        body = wait_for(fetched, 20)
        with open(os.path.join(self.mirror, name), "rb") as f:
            self.assertEqual(body, f.read())
        self.assertTrue(wait_for(lambda: os.path.exists(local) and
                                 file_date(local) == entries[name], 20),
                        "stored as %s, listed as %s" %
                        (file_date(local) if os.path.exists(local) else "missing", entries[name]))
        queries = [t for _, _, _, t in self.access_log() if t.startswith("/pub/filelist.php?")]
        self.assertEqual(queries, ["/pub/filelist.php?name=" + name])
        proxy.send_signal(signal.SIGTERM)
        self.assertEqual(proxy.wait(20), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--proxy", required=True)
    parser.add_argument("--nginx", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--output", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
