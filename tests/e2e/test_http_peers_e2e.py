#!/usr/bin/env python3
"""The shipped velm-proxy and VelmC2 against the HTTP peers players really have, each program
started from a program folder laid out as a player's, everything on loopback:

| step | peer                                                | what it shows                       |
|------|-----------------------------------------------------|-------------------------------------|
| 1    | Debian's python3-requests, one Session, 300 GET and | a client that says only             |
|      | 300 POST through velm-proxy to an origin that keeps | "Connection: keep-alive" loses      |
|      | its connections alive                               | nothing; bodies come back whole     |
| 2    | Firefox ESR and Chromium, headless, each loading    | Firefox reuses its connections to   |
|      | the demo game page through velm-proxy               | the proxy: at most twice Chromium's |
| 3    | VelmC2 under Xvfb: a page of another host posts a   | the game page shown is the site's;  |
|      | request in the body of a POST to a mirror picture,  | the smuggled request never reaches  |
|      | then opens the game page                            | the other host                      |

The browsers get profiles of their own, background traffic switched off, and use velm-proxy
through a ProxyWatch, which counts their connections and passes on only requests for loopback
hosts: nothing leaves the machine even where a browser tries (Chromium's update and sign-in
checks and Firefox's remote settings do).

VELM_E2E_KNOWN_FAULTS names steps (requests, firefox, smuggling; comma-separated) that the
proxy of this build is known to fail. Such a step still runs and prints its figures; a failed
check skips it with the reason, and a pass fails it so that it is taken off the list."""

import argparse
import collections
import functools
import html
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import ProxyWatch, VirtualDisplay, free_port, wait_for  # noqa: E402

ARGS = None
KNOWN_FAULTS = {name.strip() for name in os.environ.get("VELM_E2E_KNOWN_FAULTS", "").split(",")
                if name.strip()}
DEBIAN_PYTHON = "/usr/bin/python3"
FIREFOX = "/usr/bin/firefox-esr"
# The browser itself: Debian's launcher script adds its API keys and bundled extensions, whose
# sign-in and update checks would go to the network.
CHROMIUM = "/usr/lib/chromium/chromium"
ROUNDS = 300


def known_fault(name):
    """Runs the step; while name is in VELM_E2E_KNOWN_FAULTS a failed check skips it, with the
    check's message, and a pass fails it."""
    def decorate(step):
        if name not in KNOWN_FAULTS:
            return step

        @functools.wraps(step)
        def run(self):
            try:
                step(self)
            except self.failureException as e:
                self.skipTest("known fault '%s' of this build: %s" % (name, str(e)[:600]))
            self.fail("'%s' passes now: take it off VELM_E2E_KNOWN_FAULTS" % name)
        return run
    return decorate


def stop_process(p, timeout=15):
    if p is None or p.poll() is not None:
        return
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(10)


def report(text):
    sys.stderr.write("\n  " + text + "\n")
    sys.stderr.flush()


class DemoSite:
    """The demo site on a free port of the given loopback addresses."""

    def __init__(self, root, bind, client_exe=None):
        self.root = root
        argv = [sys.executable, ARGS.site, "--root", root, "--port", "0", "--fresh",
                "--bind", bind]
        if client_exe:
            argv += ["--client-exe", client_exe]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        line = self.process.stdout.readline()
        m = re.search(r"serving (http://\S+?)/?\s", line + " ")
        assert m, "demo site did not start: " + line
        self.url = m.group(1) + "/"
        self.hosts = re.findall(r"http://(\S+?)/", line)
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def requests(self):
        """(connection, method, target, status) of the site's answered requests, in order."""
        rows = []
        try:
            with open(os.path.join(self.root, "requests.log"), encoding="latin-1") as f:
                for line in f:
                    fields = line.rstrip("\n").split("\t")
                    if len(fields) >= 7:
                        rows.append((fields[1], fields[3], fields[4], fields[6]))
        except OSError:
            pass
        return rows

    def stop(self):
        stop_process(self.process)


class Origin:
    """An origin of another host on loopback, HTTP/1.1 with kept-alive connections, as a
    threaded server of the standard library answers. /echo/... answers a GET with its method
    and target and a POST with its body; pages are set by path; /planted is the page a
    smuggled request would fetch. It counts its connections and logs every request."""

    def __init__(self, address):
        self.lock = threading.Lock()
        self.connections = 0
        self.log = []  # (connection number, method, target)
        self.pages = {}
        self.delay = {}  # path -> seconds to wait before answering
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = 30

            def setup(self):
                super().setup()
                with origin.lock:
                    origin.connections += 1
                    self.number = origin.connections

            def log_message(self, *args):
                pass

            def answer(self, body, content_type="text/plain"):
                with origin.lock:
                    origin.log.append((self.number, self.command, self.path))
                time.sleep(origin.delay.get(self.path.split("?")[0], 0))
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?")[0]
                if path in origin.pages:
                    self.answer(origin.pages[path].encode("utf-8"), "text/html; charset=utf-8")
                else:
                    self.answer(("%s %s" % (self.command, self.path)).encode("latin-1"))

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                self.answer(self.rfile.read(length))

        self.server = ThreadingHTTPServer((address, 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://%s:%d/" % (address, self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def requests_for(self, path):
        with self.lock:
            return [row for row in self.log if row[2].split("?")[0] == path]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class VelmProxy:
    """velm-proxy serving from its program folder; its output is collected as it comes."""

    def __init__(self, folder, env, mode=None):
        self.port = int(env["VELM_PROXY_PORT"])
        argv = [os.path.join(folder, "velm-proxy")] + ([mode] if mode else [])
        self.process = subprocess.Popen(argv, cwd=folder, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        ok = wait_for(lambda: any("listening on" in l for l in self.lines) or
                      self.process.poll() is not None, 180)
        assert ok and self.process.poll() is None, "velm-proxy did not serve:\n" + \
            "\n".join(self.lines)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def stop(self):
        stop_process(self.process)


# One Session of Debian's python3-requests, as another program of the player's would use it.
# It prints JSON: the failures of each method with the first few causes, and where requests
# came from.
REQUESTS_CLIENT = r"""
import json, sys, requests
proxy, origin, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
session = requests.Session()
session.proxies = {"http": proxy}
failed = {"GET": 0, "POST": 0}
causes = []
for method in ("GET", "POST"):
    for i in range(rounds):
        target = "/echo/%s/%d?n=%d" % (method.lower(), i, i)
        body = ("%s body %d " % (method, i) * 200).encode() if method == "POST" else None
        expected = body if body is not None else ("GET " + target).encode()
        try:
            answer = session.request(method, origin.rstrip("/") + target, data=body, timeout=10)
            if answer.status_code != 200 or answer.content != expected:
                raise ValueError("status %d, %d bytes" % (answer.status_code, len(answer.content)))
        except Exception as e:
            failed[method] += 1
            if len(causes) < 5:
                causes.append("%s %d: %s" % (method, i, str(e)[:200]))
# The connections urllib3 opened to the proxy, from its pools.
opened = 0
for manager in session.get_adapter(origin).proxy_manager.values():
    for key in manager.pools.keys():
        opened += manager.pools[key].num_connections
print(json.dumps({"failed": failed, "causes": causes, "requests": requests.__file__,
                  "version": requests.__version__, "connections": opened}))
"""

FIREFOX_PREFS = {
    # All traffic to the watch in front of velm-proxy, loopback included, and never around it.
    "network.proxy.type": 1,
    "network.proxy.share_proxy_settings": True,
    "network.proxy.no_proxies_on": "",
    "network.proxy.allow_hijacking_localhost": True,
    "network.proxy.failover_direct": False,
    "network.proxy.socks_remote_dns": True,
    "network.trr.mode": 5,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.predictor.enabled": False,
    "network.http.speculative-parallel-limit": 0,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    # No background traffic: updates, telemetry, studies, safe browsing, remote settings.
    "app.update.auto": False,
    "app.update.enabled": False,
    "app.normandy.enabled": False,
    "app.shield.optoutstudies.enabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.archive.enabled": False,
    "browser.ping-centre.telemetry": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.blockedURIs.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.downloads.remote.enabled": False,
    "browser.safebrowsing.update.enabled": False,
    "services.settings.server": "http://127.0.0.1:9/",
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "media.gmp-manager.url": "http://127.0.0.1:9/",
    "media.gmp-gmpopenh264.enabled": False,
    "media.gmp-widevinecdm.enabled": False,
    "browser.region.update.enabled": False,
    "browser.region.network.url": "",
    "browser.search.update": False,
    "geo.enabled": False,
    "dom.push.enabled": False,
    "messaging-system.rsexperimentloader.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.startup.page": 0,
    "browser.startup.homepage_override.mstone": "ignore",
    "startup.homepage_welcome_url": "",
    "browser.shell.checkDefaultBrowser": False,
    "browser.aboutwelcome.enabled": False,
    "browser.discovery.enabled": False,
    "browser.topsites.contile.enabled": False,
    "security.OCSP.enabled": 0,
}

CHROMIUM_SWITCHES = [
    "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-default-apps", "--disable-extensions", "--disable-domain-reliability",
    "--disable-breakpad", "--disable-client-side-phishing-detection", "--metrics-recording-only",
    "--disable-component-extensions-with-background-pages", "--password-store=basic",
    "--use-mock-keychain", "--disable-search-engine-choice-screen",
    "--disable-features=OptimizationHints,OptimizationGuideModelDownloading,MediaRouter,"
    "Translate,AutofillServerCommunication,NetworkTimeServiceQuerying,PushMessaging,"
    "CertificateTransparencyComponentUpdater,DialMediaRouteProvider",
    "--dns-prefetch-disable", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    "--window-size=1280,1200",
]


class RealClientsThroughVelmProxy(unittest.TestCase):
    """velm-proxy from its own program folder in front of the demo site (three host names) and
    an origin of another host."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velm-peers-e2e-")
        cls.output = ARGS.output
        os.makedirs(cls.output, exist_ok=True)
        cls.site = DemoSite(os.path.join(cls.work, "site"), "127.0.0.1,127.0.0.2,127.0.0.3")
        cls.origin = Origin("127.0.0.4")
        folder = os.path.join(cls.work, "proxy")
        os.makedirs(folder)
        shutil.copy2(ARGS.proxy, os.path.join(folder, "velm-proxy"))
        env = dict(os.environ)
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
            env.pop(name, None)
        env.update({"VELM_SITE_ROOT": cls.site.url, "VELM_PROXY_PORT": str(free_port())})
        # The start-up update fills the mirror, then it serves.
        cls.proxy = VelmProxy(folder, env)
        cls.watch = ProxyWatch(cls.proxy.port)

    @classmethod
    def tearDownClass(cls):
        cls.watch.stop()
        cls.proxy.stop()
        cls.origin.stop()
        cls.site.stop()
        if not os.environ.get("VELM_E2E_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    @known_fault("requests")
    def test_1_python_requests_session_loses_nothing(self):
        if not os.access(DEBIAN_PYTHON, os.X_OK):
            self.skipTest("no %s" % DEBIAN_PYTHON)
        before = self.origin.connections
        # Straight to velm-proxy: a forwarder between would delay its closing and so change
        # what the client meets.
        run = subprocess.run([DEBIAN_PYTHON, "-c", REQUESTS_CLIENT,
                              "http://127.0.0.1:%d" % self.proxy.port, self.origin.url,
                              str(ROUNDS)], capture_output=True, text=True, timeout=600)
        if run.returncode != 0 and "No module named 'requests'" in run.stderr:
            self.skipTest("python3-requests is not installed (scripts/setup installs it)")
        self.assertEqual(run.returncode, 0, run.stderr)
        result = json.loads(run.stdout)
        self.assertTrue(result["requests"].startswith("/usr/lib/python3/"), result["requests"])
        report("python-requests %s, one Session through velm-proxy: %d of %d GET and %d of %d "
               "POST failed; %d connections to velm-proxy, %d at the origin"
               % (result["version"], result["failed"]["GET"], ROUNDS, result["failed"]["POST"],
                  ROUNDS, result["connections"], self.origin.connections - before))
        self.assertEqual(result["failed"], {"GET": 0, "POST": 0}, result["causes"])

    def page_load(self, name, argv, timeout=180):
        """Runs a browser that loads the game page through the watch and exits; the number of
        its connections that carried requests for the page."""
        self.watch.reset()
        hosts = set(self.site.hosts)
        with open(os.path.join(self.output, name + ".log"), "w") as log:
            run = subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT, timeout=timeout,
                                 env=self.browser_env)
        self.assertEqual(run.returncode, 0, "%s ended with %d; its output is in %s.log"
                         % (name, run.returncode, name))
        sys.path.insert(0, os.path.dirname(ARGS.site))
        from demosite.content import GAME_PICTURES
        with self.watch.lock:
            targets = [target for _, _, target, _ in self.watch.requests]
        asked = {urllib.parse.unquote(urllib.parse.urlsplit(t).path.lstrip("/"))
                 for t in targets}
        missing = sorted(set(GAME_PICTURES) - asked)
        self.assertEqual(missing, [], "%s did not ask for every picture" % name)
        page = self.watch.connections_with(lambda t: urllib.parse.urlsplit(t).netloc in hosts)
        report("%s: %d requests for the game page over %d connections to velm-proxy "
               "(%d accepted in all)" % (name, len([t for t in targets if
                                                    urllib.parse.urlsplit(t).netloc in hosts]),
                                         len(page), self.watch.accepted))
        # Some update and settings checks heed no switch or setting: the watch held them back,
        # and they are named here so that a new one is seen.
        held = collections.Counter(line[:100] for _, line in self.watch.refused)
        for line, count in sorted(held.items()):
            report("%s: held back %d times: %s" % (name, count, line))
        return len(page)

    @known_fault("firefox")
    def test_2_firefox_reuses_its_connections_as_chromium_does(self):
        for exe in (FIREFOX, CHROMIUM):
            if not os.access(exe, os.X_OK):
                self.skipTest("%s is not installed (scripts/setup installs it)" % exe)
        type(self).browser_env = dict(os.environ, HOME=os.path.join(self.work, "home"))
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "DISPLAY"):
            self.browser_env.pop(name, None)
        page = self.site.url + "main.php"
        chromium = self.page_load("chromium", [
            CHROMIUM, "--user-data-dir=" + os.path.join(self.work, "chromium-profile"),
            "--proxy-server=http://127.0.0.1:%d" % self.watch.port,
            # Without it, loopback addresses would not go through the proxy.
            "--proxy-bypass-list=<-loopback>",
            "--screenshot=" + os.path.join(self.output, "chromium.png")]
            + CHROMIUM_SWITCHES + [page])

        profile = os.path.join(self.work, "firefox-profile")
        os.makedirs(profile)
        prefs = dict(FIREFOX_PREFS, **{
            "network.proxy.http": "127.0.0.1", "network.proxy.http_port": self.watch.port,
            "network.proxy.ssl": "127.0.0.1", "network.proxy.ssl_port": self.watch.port})
        with open(os.path.join(profile, "user.js"), "w") as f:
            for key, value in prefs.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(key), json.dumps(value)))
        firefox = self.page_load("firefox", [
            FIREFOX, "--headless", "--no-remote", "--profile", profile,
            "--window-size", "1280,1200",
            "--screenshot", os.path.join(self.output, "firefox.png"), page])
        report("game page: Firefox ESR %d connections, Chromium %d" % (firefox, chromium))
        self.assertGreater(chromium, 0)
        self.assertLessEqual(firefox, 2 * chromium)


class SmugglingInTheShippedClient(unittest.TestCase):
    """VelmC2 under Xvfb from a program folder of its own, the demo site, and an origin of
    another host that serves the player a page."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.client:
            raise unittest.SkipTest("VelmC2 is not built here (VELM_BUILD_GUI=OFF)")
        cls.work = tempfile.mkdtemp(prefix="velm-smuggle-e2e-")
        cls.output = ARGS.output
        os.makedirs(cls.output, exist_ok=True)
        cls.program = os.path.join(cls.work, "client")
        os.makedirs(cls.program)
        shutil.copy2(ARGS.client, os.path.join(cls.program, "VelmC2"))
        shutil.copy2(ARGS.plugin, os.path.join(cls.program, "NavigationLog.so"))
        cls.client = None
        cls.screen = VirtualDisplay(cls.work)
        cls.xvfb = cls.screen.process
        cls.env = dict(cls.screen.env)
        cls.site = DemoSite(os.path.join(cls.work, "site"), "127.0.0.1",
                            client_exe=os.path.join(cls.program, "VelmC2"))
        cls.other = Origin("127.0.0.5")
        cls.env["VELM_SITE_ROOT"] = cls.site.url
        cls.env["VELM_PROXY_PORT"] = str(free_port())

    @classmethod
    def tearDownClass(cls):
        for p in (cls.client, cls.xvfb):
            stop_process(p, 30)
        cls.other.stop()
        cls.site.stop()
        if not os.environ.get("VELM_E2E_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    def windows(self, title):
        return self.screen.windows(title)

    def open_address(self, window, address):
        """Types address into the open-URL dialog (Ctrl+U), as a player does."""
        self.screen.keys(window, "ctrl+u")
        typed = wait_for(lambda: self.windows(" Открыть ссылку"), 10)
        self.assertTrue(typed, "no open-URL dialog")
        self.screen.focus(typed[0])
        self.screen.type(address[len("http://"):])
        self.screen.keys(typed[0], "Return")

    def plugin_log(self):
        """The example plug-in's lines without their time stamps."""
        try:
            with open(os.path.join(self.program, "NavigationLog.txt"), encoding="utf-8") as f:
                return [line.rstrip("\n")[20:] for line in f if len(line) > 20]
        except OSError:
            return []

    def titles_after(self, navigate):
        """The titles the plug-in saw in the tab of the line navigate, after that line."""
        lines = self.plugin_log()
        if navigate not in lines:
            return []
        tab = navigate.split(" navigate ")[0]
        at = len(lines) - 1 - lines[::-1].index(navigate)
        return [l[len(tab + " title "):] for l in lines[at:] if l.startswith(tab + " title ")]

    def game_pages_served(self):
        return len([r for r in self.site.requests() if r[2].endswith("/main.php")])

    @known_fault("smuggling")
    def test_3_a_request_in_a_posted_body_never_becomes_the_game_page(self):
        other_host = urllib.parse.urlsplit(self.other.url).netloc
        smuggled = "GET %splanted HTTP/1.1\r\nHost: %s\r\n\r\n" % (self.other.url, other_host)
        self.other.pages["/planted"] = "<html><head><title>planted</title></head></html>"
        # Answered late, so that the engine has sent its next request when the answer comes
        # (an answer already waiting makes it drop the connection).
        self.other.delay["/planted"] = 0.3
        # The other host's page, an advertisement framed by a game page, posts with the site's
        # cookies, so the post goes on the connections the engine keeps for the site's pages.
        self.other.pages["/attack.html"] = (
            "<html><head><title>other host</title><script>\n"
            "var SITE = %s;\n"
            "fetch(SITE + 'images/map.swf', {method: 'POST', mode: 'no-cors', credentials: 'include',\n"
            "  body: %s});\n"
            "</script></head><body>%s</body></html>\n"
            % (json.dumps(self.site.url), json.dumps(smuggled), html.escape(self.site.url)))

        with open(os.path.join(self.work, "client.out"), "w") as log:
            type(self).client = subprocess.Popen(
                [os.path.join(self.program, "VelmC2")], cwd=self.work, env=self.env,
                stdout=log, stderr=subprocess.STDOUT)
        window = wait_for(lambda: self.windows("Велмара"), 120)
        self.assertTrue(window, "no main window")
        start = "tab 1 loaded " + self.site.url + "index.php"
        self.assertTrue(wait_for(lambda: start in self.plugin_log(), 60), self.plugin_log())
        self.assertTrue(os.path.isfile(os.path.join(self.program, "pub", "images", "map.swf")))

        served_before = self.game_pages_served()
        # The game's news page framing the other host's page, opened as a player opens an
        # address with Ctrl+U; then the game page, opened the same way while the post's
        # connection is still the engine's.
        news = "%snews.php?ad=%s" % (self.site.url, urllib.parse.quote(self.other.url + "attack.html", safe=""))
        self.open_address(window[0], news)
        self.assertTrue(wait_for(lambda: self.other.requests_for("/attack.html"), 30),
                        "the other host's page was not asked for")
        time.sleep(0.5)  # the post has gone
        seen = len(self.plugin_log())
        self.open_address(window[0], self.site.url + "main.php")
        wanted = " navigate " + self.site.url + "main.php"

        def opened():
            return next((l for l in self.plugin_log()[seen:] if l.endswith(wanted)), None)

        game = wait_for(opened, 30)
        self.assertTrue(game, "the game page was not opened:\n%s" % "\n".join(self.plugin_log()))
        wait_for(lambda: self.titles_after(game), 20)
        time.sleep(2)  # a late answer has come by now
        self.screen.screenshot(os.path.join(self.output, "after-smuggling.png"), window[0])
        titles = self.titles_after(game)
        planted = self.other.requests_for("/planted")
        served = self.game_pages_served() - served_before
        report("smuggling: the game page's titles %s; the other host got %d smuggled requests; "
               "the site served the game page %d times after the other host's page opened"
               % (titles, len(planted), served))
        stop_process(type(self).client, 30)
        self.assertEqual(planted, [], "the smuggled request reached the other host")
        self.assertTrue(titles, "the game page showed no title")
        self.assertEqual(titles[-1], "Велмара — игра")
        self.assertGreaterEqual(served, 1, "the site was not asked for the game page")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--proxy", required=True)
    parser.add_argument("--client")
    parser.add_argument("--plugin")
    parser.add_argument("--site", required=True)
    parser.add_argument("--output", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
