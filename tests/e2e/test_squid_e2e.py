#!/usr/bin/env python3
"""The client behind a real upstream proxy: squid from Debian with Basic authentication, started
here on a free loopback port with a generated configuration and password file, in front of the
demo site.

velm-proxy, copied into a program folder of its own, shows what needs no window: an update with
the right credentials and with credentials given only in http_proxy; a wrong password (our
Russian page for the browser, one rejection in squid's log however many requests follow); a
GET and a POST apart by more than squid's idle time-out (nothing lost, nothing sent twice);
the versioned picture answered from the mirror while the site is away, and squid down.
VelmC2 under Xvfb then runs whole through squid: the game page loads, and squid's log holds the
browser's, the updater's and the statistics request.

Behind a squid that offers Digest alone, velm-proxy's updater and relay log in with Digest and
never send the password in Basic.

With the game site on https, velm-proxy --site-tls behind squid sends the site's requests inside
its own TLS through a CONNECT tunnel of squid: squid sees the tunnel with the player's login and
never a request of the site.

Skipped, saying so, only where squid is not installed (scripts/setup installs it)."""

import argparse
import hashlib
import http.client
import json
import os
import pwd
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (ProxyWatch, VirtualDisplay, demo_control, free_port,  # noqa: E402
                         start_https_demo_site, trusting_bundle, wait_for)

ARGS = None
SQUID = "/usr/sbin/squid"
AUTH_HELPER = "/usr/lib/squid/basic_ncsa_auth"
DIGEST_HELPER = "/usr/lib/squid/digest_file_auth"
REALM = "velm-test"
ZONE = "<+03>-3"
USERS = {"player": "right", "gast": "p@ss:w"}
LOADER_AGENT = "Mozilla/4.0 (compatible; VelmC2)"
# Squid closes a client's kept-alive connection after this many idle seconds.
SQUID_IDLE_SECONDS = 2


def squid_missing():
    if not all(os.access(p, os.X_OK) for p in (SQUID, AUTH_HELPER, DIGEST_HELPER)):
        return "squid is not installed (scripts/setup installs the Debian package squid)"
    return None


def question(row):
    """The request every client sends first without a password, to learn which login scheme
    squid takes: squid answers it 407 and logs no user."""
    return row["code"] == 407 and row["user"] in ("-", "")


def answered(rows):
    """The rows but the questions."""
    return [r for r in rows if not question(r)]


def login_refused(row):
    """A login squid refused: a 407 to a request that carried a user. A 407 to a request
    without one is the question every client asks first, to learn which scheme squid takes,
    before any password goes."""
    return row["code"] == 407 and row["user"] not in ("-", "")


def digest_off():
    """Why the Digest steps do not run, or None."""
    return squid_missing()


def stop_process(p, timeout=15):
    if p is None or p.poll() is not None:
        return
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(10)


class Squid:
    """squid on a free loopback port: Basic authentication from a password file in the NCSA
    form (MD5 of the password, which basic_ncsa_auth accepts), or with scheme "digest" Digest
    alone from a file of user:realm:HA1 lines (digest_file_auth -c), so that Basic is not
    offered; nothing cached, an access log that names the user and the User-Agent of every
    request, all files in a folder of its own."""

    def __init__(self, users, scheme="basic"):
        self.dir = tempfile.mkdtemp(prefix="velm-squid-")
        self.port = free_port()
        self.process = None
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            for user, password in users.items():
                if scheme == "digest":
                    ha1 = hashlib.md5(("%s:%s:%s" % (user, REALM, password)).encode())
                    f.write("%s:%s:%s\n" % (user, REALM, ha1.hexdigest()))
                else:
                    f.write("%s:%s\n" % (user, hashlib.md5(password.encode()).hexdigest()))
        if scheme == "digest":
            auth = ["auth_param digest program %s -c %s/passwd" % (DIGEST_HELPER, self.dir),
                    "auth_param digest children 2",
                    "auth_param digest realm " + REALM]
        else:
            auth = ["auth_param basic program %s %s/passwd" % (AUTH_HELPER, self.dir),
                    "auth_param basic children 2",
                    "auth_param basic realm " + REALM]
        config = [
            "http_port 127.0.0.1:%d" % self.port,
            "pid_filename %s/squid.pid" % self.dir,
            "cache_log %s/cache.log" % self.dir,
            "logformat velm %ts.%03tu %Ss/%03>Hs %rm %ru %un \"%{User-Agent}>h\"",
            "access_log stdio:%s/access.log velm" % self.dir,
            "cache_store_log none",
            "coredump_dir %s" % self.dir,
            "netdb_filename none",
            "pinger_enable off",
            "cache deny all",
            "cache_mem 8 MB",
            "shutdown_lifetime 1 seconds",
            "client_idle_pconn_timeout %d seconds" % SQUID_IDLE_SECONDS,
        ] + auth + [
            "acl authed proxy_auth REQUIRED",
            "http_access allow localhost authed",
            "http_access deny all",
        ]
        if os.geteuid() == 0:
            # Started as root (CI), squid runs as an unprivileged user that must own its files.
            user = pwd.getpwnam("proxy")
            config.append("cache_effective_user proxy")
            for name in [""] + os.listdir(self.dir):
                os.chown(os.path.join(self.dir, name), user.pw_uid, user.pw_gid)
        os.chmod(self.dir, 0o755)
        self.config = os.path.join(self.dir, "squid.conf")
        with open(self.config, "w") as f:
            f.write("\n".join(config) + "\n")

    def start(self):
        with open(os.path.join(self.dir, "out.txt"), "w") as out:
            # A session of its own: what squid signals on its way out stays among its own.
            self.process = subprocess.Popen([SQUID, "-N", "-f", self.config], stdout=out,
                                            stderr=subprocess.STDOUT, start_new_session=True)

        def listening():
            if self.process.poll() is not None:
                return True
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return True
            except OSError:
                return False

        wait_for(listening, 30)
        assert self.process.poll() is None, "squid did not start:\n" + self.cache_log()

    def stop(self):
        stop_process(self.process)
        wait_for(lambda: not self.accepts(), 10)

    def accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 1).close()
            return True
        except OSError:
            return False

    def cache_log(self):
        try:
            with open(os.path.join(self.dir, "cache.log")) as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def access(self):
        """The requests of the access log as dicts: status ("TCP_DENIED/407"), code (407), method, url, user,
        agent."""
        rows = []
        try:
            with open(os.path.join(self.dir, "access.log"), encoding="latin-1") as f:
                lines = f.read().splitlines()
        except OSError:
            return rows
        for line in lines:
            m = re.match(r'(\S+) (\S+) (\S+) (\S+) (\S+) "(.*)"$', line)
            # A connection that brought no request (our own check that squid listens) is no row.
            if m and m.group(3) != "-":
                rows.append({"time": float(m.group(1)), "status": m.group(2),
                             "code": int(m.group(2).split("/")[-1] or 0),
                             "method": m.group(3), "url": m.group(4), "user": m.group(5),
                             "agent": m.group(6)})
        return rows

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class DemoSite:
    def __init__(self, root, bind=None, client_exe=None):
        self.root = root
        argv = [sys.executable, ARGS.site, "--root", root, "--port", "0", "--fresh"]
        if bind:
            argv += ["--bind", bind]
        if client_exe:
            argv += ["--client-exe", client_exe]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, env=dict(os.environ, TZ=ZONE))
        line = self.process.stdout.readline()
        m = re.search(r"serving (http://\S+?)/?\s", line + " ")
        assert m, "demo site did not start: " + line
        self.url = m.group(1) + "/"
        self.host = urllib.parse.urlsplit(self.url).netloc
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def stop(self):
        stop_process(self.process)
        self.process.stdout.close()

    def control(self, command):
        with urllib.request.urlopen(self.url + "_demo/" + command, timeout=10) as answer:
            return answer.read()


def transport_ini(port, user=None, password=None):
    lines = ["[Transport]", "UseProxy=1", "ProxyAddress=127.0.0.1", "ProxyPort=%d" % port]
    if user is not None:
        lines += ["UseProxyAuth=1", "ProxyUserName=" + user, "ProxyPassword=" + password]
    else:
        lines += ["UseProxyAuth=0"]
    return "\r\n".join(lines) + "\r\n"


class VelmProxy:
    """velm-proxy serving from its program folder; its output is collected as it comes."""

    def __init__(self, folder, env, *modes):
        self.port = int(env["VELM_PROXY_PORT"])
        argv = [os.path.join(folder, "velm-proxy")] + [m for m in modes if m]
        self.process = subprocess.Popen(argv, cwd=folder, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        ok = wait_for(lambda: any("listening on" in l for l in self.lines) or
                      self.process.poll() is not None, 120)
        assert ok and self.process.poll() is None, "velm-proxy did not serve:\n" + self.output()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def output(self):
        return "\n".join(self.lines)

    def stop(self):
        stop_process(self.process)
        self.thread.join(5)
        self.process.stdout.close()

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def request(self, conn, method, url, body=None, headers=None):
        """One request as a browser sends it to its proxy; (status, headers, body)."""
        conn.putrequest(method, url, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", urllib.parse.urlsplit(url).netloc)
        conn.putheader("Proxy-Connection", "keep-alive")
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        answer = conn.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()

    def get(self, url):
        conn = self.connection()
        try:
            return self.request(conn, "GET", url)
        finally:
            conn.close()


@unittest.skipIf(squid_missing(), squid_missing())
class VelmProxyBehindSquid(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velm-squid-e2e-")
        cls.site = DemoSite(os.path.join(cls.work, "site"))
        cls.squid = Squid(USERS)
        cls.squid.start()
        cls.proxies = []

    @classmethod
    def tearDownClass(cls):
        for p in cls.proxies:
            p.stop()
        cls.squid.remove()
        cls.site.stop()
        if not os.environ.get("VELM_E2E_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    # --- helpers -------------------------------------------------------------------------------

    def folder(self, name, ini=None):
        path = os.path.join(self.work, name)
        if not os.path.isdir(path):
            os.makedirs(path)
            shutil.copy2(ARGS.velm_proxy, os.path.join(path, "velm-proxy"))
        if ini is not None:
            with open(os.path.join(path, "VelmC2.ini"), "w", encoding="cp1251", newline="") as f:
                f.write(ini)
        return path

    def env(self, **extra):
        env = dict(os.environ)
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
            env.pop(name, None)
        env.update({"VELM_SITE_ROOT": self.site.url, "VELM_PROXY_PORT": str(free_port()),
                    "TZ": ZONE})
        env.update(extra)
        return env

    def update_only(self, folder, env):
        r = subprocess.run([os.path.join(folder, "velm-proxy"), "--update-only"], cwd=folder,
                           env=env, capture_output=True, text=True, timeout=300)
        return r.returncode, r.stdout + r.stderr

    def serve(self, folder, env, mode=None):
        p = VelmProxy(folder, env, mode)
        type(self).proxies.append(p)
        return p

    def squid_rows_since(self, count):
        return self.squid.access()[count:]

    def debug_log(self, folder):
        path = os.path.join(folder, "velm-proxy.log")
        with open(path, encoding="cp1251", errors="replace") as f:
            return f.read()

    def site_url(self, path):
        return self.site.url + path

    def proxy_name(self):
        return "127.0.0.1:%d" % self.squid.port

    # --- steps ---------------------------------------------------------------------------------

    def test_1_right_credentials_update_the_mirror_through_squid(self):
        before = len(self.squid.access())
        folder = self.folder("right", transport_ini(self.squid.port, "player", "right"))
        code, out = self.update_only(folder, self.env())
        self.assertEqual(code, 0, out)
        rows = self.squid_rows_since(before)
        self.assertTrue(any(r["url"].endswith("/pub/filelist.php") for r in rows), rows)
        self.assertEqual([r for r in rows if login_refused(r)], [])
        self.assertEqual({r["user"] for r in answered(rows)}, {"player"}, rows)
        self.assertEqual({r["agent"] for r in rows}, {LOADER_AGENT})
        mirrored = sum(len(files) for _, _, files in os.walk(os.path.join(folder, "pub", "images")))
        self.assertGreaterEqual(mirrored, 60)

    def test_2_credentials_only_in_http_proxy(self):
        before = len(self.squid.access())
        folder = self.folder("env")  # no settings file: the system proxy supplies everything
        env = self.env(http_proxy="http://gast:p%40ss%3Aw@" + self.proxy_name() + "/")
        code, out = self.update_only(folder, env)
        self.assertEqual(code, 0, out)
        rows = self.squid_rows_since(before)
        self.assertTrue(rows)
        self.assertEqual([r for r in rows if login_refused(r)], [])
        self.assertEqual({r["user"] for r in answered(rows)}, {"gast"})

    def test_3_wrong_password_gives_our_page_and_one_rejection(self):
        before = len(self.squid.access())
        started = time.monotonic()
        folder = self.folder("wrong", transport_ini(self.squid.port, "player", "wrong"))
        proxy = self.serve(folder, self.env())  # the start-up update runs first
        refused = ("прокси-сервер %s отклонил имя пользователя или пароль (ответ 407)"
                   % self.proxy_name())
        self.assertIn("ошибка: " + refused, proxy.output())
        self.assertNotIn("загрузить не удалось", proxy.output())

        # The game page and its 60 pictures, eight at a time, as a browser asks.
        sys.path.insert(0, os.path.dirname(ARGS.site))
        from demosite.content import GAME_PICTURES
        urls = [self.site_url(p) for p in ("index.php", "main.php", "chat.php")]
        urls += [self.site_url(urllib.parse.quote(name.encode("cp1251")) +
                               ("?v=2301" if i % 10 == 9 else ""))
                 for i, name in enumerate(GAME_PICTURES)]
        answers = {}

        def fetch(chunk):
            for url in chunk:
                answers[url] = proxy.get(url)

        threads = [threading.Thread(target=fetch, args=(urls[i::8],)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(len(answers), len(urls))
        for url, (status, headers, body) in answers.items():
            self.assertEqual(status, 502, url)
            text = body.decode("cp1251")
            self.assertIn(refused[0].upper() + refused[1:], text, url)
            self.assertIn("Настройка соединения", text)
        self.assertIn(refused, self.debug_log(folder))
        self.assertIn("velm-proxy: " + refused, proxy.output())

        rows = self.squid_rows_since(before)
        rejected = [r for r in rows if login_refused(r)]
        self.assertLess(time.monotonic() - started, 60, "the count below is for one minute")
        self.assertEqual(len(rejected), 1, rejected)
        self.assertEqual(len(answered(rows)), 1, "nothing else reached squid")
        sys.stderr.write("\n  wrong password: %d requests (an update and %d browser requests), "
                         "%d rejection in squid's log\n" % (1 + len(urls), len(urls),
                                                             len(rejected)))
        proxy.stop()

    def test_4_get_and_post_apart_by_more_than_squids_idle_time(self):
        before = len(self.squid.access())
        folder = self.folder("right")
        proxy = self.serve(folder, self.env(), "--no-update")
        conn = proxy.connection()
        status, _, body = proxy.request(conn, "GET", self.site_url("main.php"))
        self.assertEqual(status, 200)
        time.sleep(SQUID_IDLE_SECONDS + 3)  # squid has closed the idle upstream connection
        message = "сообщение %d" % os.getpid()
        form = ("message=" + urllib.parse.quote(message.encode("cp1251"))).encode()
        status, _, body = proxy.request(conn, "POST", self.site_url("chat_send.php"), form,
                                        {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((status, body), (200, b"OK"))
        time.sleep(SQUID_IDLE_SECONDS + 3)
        status, _, body = proxy.request(conn, "GET", self.site_url("chat.php"))
        self.assertEqual(status, 200)
        self.assertIn(message, body.decode("cp1251"))
        conn.close()
        chat = json.loads(self.site.control("chat"))
        self.assertEqual([m["text"] for m in chat].count(message), 1, chat)
        rows = self.squid_rows_since(before)
        self.assertEqual([r["method"] for r in answered(rows)], ["GET", "POST", "GET"], rows)
        proxy.stop()

    def test_5_versioned_picture_from_the_mirror_while_the_site_is_away(self):
        folder = self.folder("right")  # its mirror was filled in the first step
        sys.path.insert(0, os.path.dirname(ARGS.site))
        from demosite.content import GAME_PICTURES
        picture = GAME_PICTURES[9]  # every tenth picture of the game page carries ?v=
        with open(os.path.join(folder, "pub", picture), "rb") as f:
            mirrored = f.read()
        url = self.site_url(picture + "?v=2301")
        site_host = self.site.host
        self.site.stop()
        # The start-up update fails: squid cannot reach the site.
        proxy = self.serve(folder, self.env())
        self.assertRegex(proxy.output(), "Сайт %s недоступен: прокси-сервер %s не смог с ним "
                         r"связаться \(ответ 50[234]\)\." % (re.escape(site_host),
                                                            re.escape(self.proxy_name())))
        for squid_up in (True, False):
            if not squid_up:
                self.squid.stop()
            status, headers, body = proxy.get(url)
            self.assertEqual((status, body), (200, mirrored), "squid up: %s" % squid_up)
            self.assertEqual(headers.get("Server"), "localproxy")
        # A page has no copy in the mirror: the design's 502 page, and the cause told.
        status, _, body = proxy.get(self.site_url("main.php"))
        self.assertEqual(status, 502)
        self.assertIn(b"Unable to connect with: " + self.proxy_name().encode(), body)
        unreachable = ("прокси-сервер %s недоступен: соединение не установлено"
                       % self.proxy_name())
        self.assertTrue(wait_for(lambda: "velm-proxy: " + unreachable in proxy.output(), 5),
                        proxy.output())
        self.assertIn(unreachable, self.debug_log(folder))
        proxy.stop()

    def test_6_squid_down(self):
        self.assertFalse(self.squid.accepts())
        folder = self.folder("right")
        code, out = self.update_only(folder, self.env())
        self.assertEqual(code, 1, out)
        self.assertIn("ошибка: прокси-сервер %s недоступен: соединение не установлено"
                      % self.proxy_name(), out)
        self.assertNotIn("загрузить не удалось", out)


@unittest.skipIf(digest_off(), digest_off())
class VelmProxyBehindDigestSquid(unittest.TestCase):
    """velm-proxy behind a squid that offers Digest alone: the updater and the relay log in
    with it. A ProxyWatch between them records the login scheme of every request: the
    password never goes in Basic to a proxy that did not offer Basic."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velm-digest-e2e-")
        cls.site = DemoSite(os.path.join(cls.work, "site"))
        cls.squid = Squid(USERS, scheme="digest")
        cls.squid.start()
        cls.watch = ProxyWatch(cls.squid.port)
        cls.folder = os.path.join(cls.work, "digest")
        os.makedirs(cls.folder)
        shutil.copy2(ARGS.velm_proxy, os.path.join(cls.folder, "velm-proxy"))
        with open(os.path.join(cls.folder, "VelmC2.ini"), "w", encoding="cp1251",
                  newline="") as f:
            f.write(transport_ini(cls.watch.port, "player", "right"))

    @classmethod
    def tearDownClass(cls):
        cls.watch.stop()
        cls.squid.remove()
        cls.site.stop()
        if not os.environ.get("VELM_E2E_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    def env(self):
        env = dict(os.environ)
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
            env.pop(name, None)
        env.update({"VELM_SITE_ROOT": self.site.url, "VELM_PROXY_PORT": str(free_port()),
                    "TZ": ZONE})
        return env

    def check_logged_in_with_digest(self, rows):
        """squid's rows answered the user; the watch saw Digest and never Basic."""
        with self.watch.lock:
            schemes = [scheme for _, _, _, scheme in self.watch.requests]
        self.assertNotIn("Basic", schemes, "the password went in Basic")
        self.assertIn("Digest", schemes)
        self.assertTrue(rows)
        self.assertEqual({r["user"] for r in rows if r["code"] != 407}, {"player"}, rows)

    def test_1_update_logs_in_with_digest(self):
        self.watch.reset()
        before = len(self.squid.access())
        r = subprocess.run([os.path.join(self.folder, "velm-proxy"), "--update-only"],
                           cwd=self.folder, env=self.env(), capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rows = self.squid.access()[before:]
        self.assertTrue(any(r["url"].endswith("/pub/filelist.php") and r["code"] == 200
                            for r in rows), rows)
        self.check_logged_in_with_digest(rows)
        mirrored = sum(len(files) for _, _, files in
                       os.walk(os.path.join(self.folder, "pub", "images")))
        self.assertGreaterEqual(mirrored, 60)

    def test_2_relay_logs_in_with_digest(self):
        self.watch.reset()
        before = len(self.squid.access())
        proxy = VelmProxy(self.folder, self.env(), "--no-update")
        try:
            conn = proxy.connection()
            status, _, body = proxy.request(conn, "GET", self.site.url + "main.php")
            self.assertEqual(status, 200, body[:300])
            message = "дайджест %d" % os.getpid()
            form = ("message=" + urllib.parse.quote(message.encode("cp1251"))).encode()
            status, _, body = proxy.request(
                conn, "POST", self.site.url + "chat_send.php", form,
                {"Content-Type": "application/x-www-form-urlencoded"})
            self.assertEqual((status, body), (200, b"OK"))
            conn.close()
        finally:
            proxy.stop()
        chat = json.loads(self.site.control("chat"))
        self.assertEqual([m["text"] for m in chat].count(message), 1, chat)
        rows = self.squid.access()[before:]
        self.assertEqual([r["method"] for r in rows if r["code"] == 200], ["GET", "POST"], rows)
        self.check_logged_in_with_digest(rows)


@unittest.skipIf(squid_missing(), squid_missing())
class HttpsSiteBehindSquid(unittest.TestCase):
    """velm-proxy --site-tls behind squid (Basic login) with the game site on https. Its trust
    store is the system's plus the demo's test authority (SSL_CERT_FILE), as a player's system
    store holds the real site's authority."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velm-squid-https-e2e-")
        cls.site_root = os.path.join(cls.work, "site")
        cls.site, cls.site_url, cls.authority = start_https_demo_site(ARGS.site, cls.site_root,
                                                                      "--fresh")
        cls.squid = Squid(USERS)
        cls.squid.start()
        cls.folder = os.path.join(cls.work, "program")
        os.makedirs(cls.folder)
        shutil.copy2(ARGS.velm_proxy, os.path.join(cls.folder, "velm-proxy"))
        with open(os.path.join(cls.folder, "VelmC2.ini"), "w", encoding="cp1251",
                  newline="") as f:
            f.write(transport_ini(cls.squid.port, "player", "right"))
        env = dict(os.environ)
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
            env.pop(name, None)
        env.update({"VELM_SITE_ROOT": cls.site_url, "VELM_PROXY_PORT": str(free_port()),
                    "TZ": ZONE, "SSL_CERT_FILE": trusting_bundle(cls.work, cls.authority)})
        cls.proxy = VelmProxy(cls.folder, env, "--no-update", "--site-tls")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.squid.remove()
        stop_process(cls.site)
        if not os.environ.get("VELM_E2E_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    def secure_connection(self):
        """The site's secure connection through velm-proxy, as a browser that trusts the
        authority velm-proxy wrote opens it."""
        host = urllib.parse.urlsplit(self.site_url).netloc
        raw = socket.create_connection(("127.0.0.1", self.proxy.port), 30)
        raw.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (host, host)).encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            piece = raw.recv(1)  # a byte at a time: the TLS that follows is not taken here
            self.assertTrue(piece, "velm-proxy closed the CONNECT: %r" % head)
            head += piece
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        trust = ssl.create_default_context(
            cafile=os.path.join(self.folder, "velmara-local-authority.pem"))
        conn = http.client.HTTPConnection("127.0.0.1", timeout=30)
        conn.sock = trust.wrap_socket(raw, server_hostname="127.0.0.1")
        return conn

    def test_the_sites_requests_go_inside_our_tls_through_squids_tunnel(self):
        before = len(self.squid.access())
        conn = self.secure_connection()
        conn.request("GET", "/main.php")
        answer = conn.getresponse()
        self.assertEqual(answer.status, 200)
        self.assertIn("Велмара".encode("cp1251"), answer.read())
        # A picture the empty mirror lacks: fetched through the same tunnel and kept.
        conn.request("GET", "/images/ui/frame.gif")
        answer = conn.getresponse()
        picture = answer.read()
        self.assertEqual((answer.status, len(picture) > 0), (200, True))
        message = "tls через squid %d" % os.getpid()
        form = ("message=" + urllib.parse.quote(message.encode("cp1251"))).encode()
        conn.request("POST", "/chat_send.php", form,
                     {"Content-Type": "application/x-www-form-urlencoded"})
        answer = conn.getresponse()
        self.assertEqual((answer.status, answer.read()), (200, b"OK"))
        conn.close()

        self.assertTrue(wait_for(lambda: os.path.isfile(
            os.path.join(self.folder, "pub", "images", "ui", "frame.gif")), 10))
        with open(os.path.join(self.folder, "pub", "images", "ui", "frame.gif"), "rb") as f:
            self.assertEqual(f.read(), picture)
        chat = json.loads(demo_control(self.site_url, self.authority, "chat"))
        self.assertEqual([m["text"] for m in chat].count(message), 1, chat)
        # squid carried one tunnel per connection of velm-proxy to the site, with the login,
        # and read none of the site's requests.
        rows = self.squid.access()[before:]
        site_host = urllib.parse.urlsplit(self.site_url).netloc
        self.assertTrue(rows)
        self.assertEqual({(r["method"], r["url"], r["user"]) for r in rows if r["code"] != 407},
                         {("CONNECT", site_host, "player")}, rows)


@unittest.skipIf(squid_missing(), squid_missing())
class ClientBehindSquid(unittest.TestCase):
    """VelmC2 under Xvfb, from a program folder of its own, with squid as its upstream proxy."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.client:
            raise unittest.SkipTest("VelmC2 is not built here (VELM_BUILD_GUI=OFF)")
        cls.work = tempfile.mkdtemp(prefix="velm-squid-client-")
        cls.output = ARGS.output
        os.makedirs(cls.output, exist_ok=True)
        cls.program = os.path.join(cls.work, "client")
        os.makedirs(cls.program)
        shutil.copy2(ARGS.client, os.path.join(cls.program, "VelmC2"))
        cls.client = None
        cls.screen = VirtualDisplay(cls.work)
        cls.xvfb = cls.screen.process
        cls.env = dict(cls.screen.env, TZ=ZONE)
        cls.site = DemoSite(os.path.join(cls.work, "site"), bind="127.0.0.1,127.0.0.2,127.0.0.3",
                            client_exe=os.path.join(cls.program, "VelmC2"))
        cls.squid = Squid(USERS)
        cls.squid.start()
        cls.env["VELM_SITE_ROOT"] = cls.site.url
        cls.env["VELM_LOG_REQUESTS"] = "1"  # the debug log names every proxied address
        cls.env["VELM_PROXY_PORT"] = str(free_port())

    @classmethod
    def tearDownClass(cls):
        for p in (cls.client, cls.site.process, cls.xvfb):
            stop_process(p)
        cls.squid.remove()
        if not os.environ.get("VELM_E2E_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    def windows(self, title):
        return self.screen.windows(title)

    def proxied_paths(self):
        """The paths the client's local proxy was asked for (its debug log's GetFile lines)."""
        try:
            with open(os.path.join(self.program, "VelmC2.log"), encoding="cp1251",
                      errors="replace") as f:
                text = f.read()
        except OSError:
            return set()
        paths = set()
        for line in text.splitlines():
            _, found, url = line.partition(" GetFile: ")
            if found:
                raw = urllib.parse.urlsplit(url.strip()).path.lstrip("/")
                for encoding in ("utf-8", "cp1251"):
                    try:
                        paths.add(urllib.parse.unquote(raw, encoding=encoding, errors="strict"))
                    except UnicodeDecodeError:
                        pass
        return paths

    def start_client(self, transport):
        """Starts VelmC2 with the given "Transport" section in place of the one it had."""
        cls = type(self)
        path = os.path.join(self.program, "VelmC2.ini")
        text = ""
        if os.path.exists(path):
            with open(path, encoding="cp1251", newline="") as f:
                text = re.sub(r"(?ims)^\[Transport\]\r?\n(?:[^\[].*?(?:\r?\n|$))*", "", f.read())
        with open(path, "w", encoding="cp1251", newline="") as f:
            f.write(transport + text)
        with open(os.path.join(self.work, "client.out"), "a") as log:
            cls.client = subprocess.Popen([os.path.join(self.program, "VelmC2")], cwd=self.work,
                                          env=self.env, stdout=log, stderr=subprocess.STDOUT)

    def test_1_game_page_statistics_and_update_go_through_squid(self):
        self.start_client(transport_ini(self.squid.port, "player", "right"))
        window = wait_for(lambda: self.windows("Велмара"), 120)
        self.assertTrue(window, "no main window")
        sys.path.insert(0, os.path.dirname(ARGS.site))
        from demosite.content import GAME_PICTURES
        loaded = wait_for(lambda: set(GAME_PICTURES) <= self.proxied_paths(), 60)
        self.assertTrue(loaded, "the game page's pictures were not all asked for: %s"
                        % sorted(set(GAME_PICTURES) - self.proxied_paths())[:5])

        def through_squid(ending):
            return [r for r in self.squid.access() if urllib.parse.urlsplit(r["url"]).path
                    .endswith(ending)]

        self.assertTrue(wait_for(lambda: through_squid("/pub/clientstats.php"), 30),
                        "no statistics request in squid's log")
        time.sleep(1)
        self.screen.screenshot(os.path.join(self.output, "main-window-behind-squid.png"),
                               window[0])
        rows = self.squid.access()
        self.assertEqual([r for r in rows if login_refused(r)], [])
        self.assertEqual({r["user"] for r in answered(rows)}, {"player"})
        browser = through_squid("/main.php")
        self.assertTrue(browser, "the browser's game page is not in squid's log")
        self.assertTrue(all(r["agent"] != LOADER_AGENT for r in browser), browser)
        for ending in ("/pub/filelist.php", "/pub/clientstats.php"):
            found = through_squid(ending)
            self.assertTrue(found, ending)
            self.assertTrue(all(r["agent"] == LOADER_AGENT for r in found), found)
        # The pictures on the site's other host names went through squid; its own came from the
        # mirror.
        relayed = {urllib.parse.urlsplit(r["url"]).netloc.split(":")[0] for r in rows
                   if "/images/" in r["url"] and r["agent"] != LOADER_AGENT}
        self.assertEqual(relayed, {"127.0.0.2", "127.0.0.3"})
        sys.stderr.write("\n  behind squid: %d requests in its log, %d of them the browser's\n"
                         % (len(rows), len([r for r in rows if r["agent"] != LOADER_AGENT])))
        stop_process(type(self).client, 30)

    def test_2_wrong_password_offers_the_dialog_once_and_is_rejected_once(self):
        before = len(self.squid.access())
        started = time.monotonic()
        # The same version as before starts: the splash has no reason to ask for the settings.
        self.start_client(transport_ini(self.squid.port, "player", "wrong"))
        self.assertTrue(wait_for(lambda: self.windows("Велмара"), 120), "no main window")
        dialog = wait_for(lambda: self.windows("Настройка соединения"), 30)
        self.assertTrue(dialog, "the main window did not offer the connection dialog")
        self.screen.screenshot(os.path.join(self.output, "login-refused-offer.png"))
        self.screen.keys(dialog[0], "Escape")
        self.assertTrue(wait_for(lambda: not self.windows("Настройка соединения"), 10))
        # The page's requests go on being held back; the dialog does not come again.
        seen = []
        wait_for(lambda: seen.extend(self.windows("Настройка соединения")), 5, step=0.1)
        self.assertEqual(seen, [])
        rows = self.squid.access()[before:]
        rejected = [r for r in rows if login_refused(r)]
        self.assertLess(time.monotonic() - started, 60)
        self.assertEqual(len(rejected), 1, rows)
        self.assertEqual(len(answered(rows)), 1, rows)
        self.assertGreater(len(self.proxied_paths()), 3, "the browser asked for nothing")
        stop_process(type(self).client, 30)

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--velm-proxy", required=True)
    parser.add_argument("--client")
    parser.add_argument("--site", required=True)
    parser.add_argument("--output", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
