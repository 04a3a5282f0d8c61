#!/usr/bin/env python3
"""The shipped programs as a player meets them: VelmC2 under Xvfb and velm-proxy in a terminal,
each started from a program folder laid out as a player's (the executable, the Flash emulator's
folder and the example plug-in beside it), against the demo site on loopback, with the real
browser engine and the real local proxy. Nothing is wired by the test; it only watches from
outside: windows, files, the site's logs, the clipboard, exit codes.

What the README promises, and the step that shows it in the shipped program:

| README feature                                                     | step                     |
|--------------------------------------------------------------------|--------------------------|
| the update splash fills the pub/ mirror on the first start         | test_1                   |
| the main window opens the game page through the local proxy        | test_1                   |
| the proxy answers the game's graphics from the mirror              | test_1, test_7           |
| a graphics file the mirror lacks is fetched once and kept          | test_7                   |
| one statistics request per run, naming the plug-ins                | test_1, test_4           |
| Flash movies play through the emulator beside the executable       | test_1                   |
| tabs: a link that opens a window opens a tab; Ctrl+W closes it     | test_2                   |
| Ctrl+U opens an address typed without a scheme in a new tab       | test_2                   |
| plug-ins see every tab: navigate, loaded, title, closed            | test_2, test_4           |
| another site's frame stays in its frame; its pop-ups open nothing; | test_2a                  |
|   only the player's click on an outside link opens the browser    |                          |
| a plug-in's menu item; the connected-modules dialog lists it       | test_2                   |
| one client per program folder; a second start raises the first    | test_3                   |
| settings in VelmC2.ini, written at once (window placement)         | test_4                   |
| the client updates itself from a published executable              | test_5                   |
| a new version without the site asks for the connection once       | test_6                   |
| velm-proxy: start-up update, then serving the mirror; SIGTERM      | test_7                   |
| the splash's stop button ends a run at once                        | test_8                   |
| the proxy holds against hostile pages, sites and local users       | tests/hardening/test_    |
|   (limits, slow connections, loops, framing, links, the INI's mode)|   VelmProxyUnderAttack   |

The steps run in order on one program folder. Screenshots go to the output folder."""

import argparse
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import VirtualDisplay, display_state, free_port, read_ini, wait_for  # noqa: E402

ARGS = None


def is_utf8_escaped(target):
    try:
        urllib.parse.unquote_to_bytes(target).decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


class ClientRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velm-e2e-")
        cls.output = ARGS.output
        os.makedirs(cls.output, exist_ok=True)
        cls.program = os.path.join(cls.work, "client")
        os.makedirs(cls.program)
        # A player's program folder: the executable, the emulator beside it, one plug-in.
        shutil.copy2(ARGS.client, os.path.join(cls.program, "VelmC2"))
        if os.path.isdir(ARGS.ruffle):  # npm may have been away when the client was built
            shutil.copytree(ARGS.ruffle, os.path.join(cls.program, "ruffle"))
        shutil.copy2(ARGS.plugin, os.path.join(cls.program, "NavigationLog.so"))
        cls.started = []
        # A stand-in for the desktop's opener, first in PATH: it records each call.
        cls.opened_log = os.path.join(cls.work, "opened.txt")
        stand_in = os.path.join(cls.work, "bin")
        os.makedirs(stand_in)
        with open(os.path.join(stand_in, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf \'%%s\\n\' "$*" >> "%s"\n' % cls.opened_log)
        os.chmod(os.path.join(stand_in, "xdg-open"), 0o755)

        cls.screen = VirtualDisplay(cls.work, os.path.join(cls.output, "xvfb.log"))
        cls.xvfb = cls.screen.process
        cls.env = dict(cls.screen.env, PATH=stand_in + os.pathsep + os.environ.get("PATH", ""))

        cls.site_root = os.path.join(cls.work, "site")
        cls.site = subprocess.Popen(
            [sys.executable, ARGS.site, "--root", cls.site_root, "--port", "0", "--fresh",
             "--bind", "127.0.0.1,127.0.0.2,127.0.0.3",
             "--client-exe", os.path.join(cls.program, "VelmC2")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = cls.site.stdout.readline()
        m = re.search(r"serving (http://\S+)", line)
        assert m, "demo site did not start: " + line
        cls.site_url = m.group(1)
        # The rest of its output is drained so that the site never blocks on a full pipe.
        threading.Thread(target=cls.site.stdout.read, daemon=True).start()
        if not cls.site_url.endswith("/"):
            cls.site_url += "/"
        cls.env["VELM_SITE_ROOT"] = cls.site_url
        cls.env["VELM_LOG_REQUESTS"] = "1"  # the debug log names every proxied address
        cls.env["VELM_PROXY_PORT"] = str(free_port())
        cls.client = None

    @classmethod
    def tearDownClass(cls):
        # A client restarted by the self-update is no child of ours; it is found by its window.
        for pid in cls.restarted_pids():
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        for p in reversed(cls.started + [cls.site, cls.xvfb]):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if not os.environ.get("VELM_E2E_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    # --- helpers -------------------------------------------------------------------------------

    @classmethod
    def restarted_pids(cls):
        """The client that holds the folder's lock when it is no child of ours (the one a
        self-update started), while a main window is up."""
        try:
            with open(os.path.join(cls.program, "velm_client.lock")) as f:
                pid = int(f.read().strip() or 0)
        except (OSError, ValueError):
            return set()
        if not pid or pid in {p.pid for p in cls.started}:
            return set()
        try:
            os.kill(pid, 0)
        except OSError:
            return set()
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Велмара$"],
                           env=cls.env, capture_output=True, text=True)
        return {pid} if r.stdout.split() else set()

    @classmethod
    def start_client(cls, **env):
        with open(os.path.join(cls.work, "client-%d.out" % len(cls.started)), "w") as log:
            p = subprocess.Popen([os.path.join(cls.program, "VelmC2")], cwd=cls.work,
                                 env=dict(cls.env, **env), stdout=log, stderr=subprocess.STDOUT)
        cls.started.append(p)
        return p

    def screenshot(self, name, window="root"):
        return self.screen.screenshot(os.path.join(self.output, name + ".png"), window)

    def stats_lines(self):
        path = os.path.join(self.site_root, "clientstats.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="latin-1") as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def requests_log(self):
        path = os.path.join(self.site_root, "requests.log")
        with open(path, encoding="latin-1") as f:
            return f.read()

    def debug_log(self):
        path = os.path.join(self.program, "VelmC2.log")
        with open(path, encoding="cp1251", errors="replace") as f:
            return f.read()

    def proxied_urls(self):
        """The addresses the local proxy was asked for, in order, percent-decoding undone."""
        urls = []
        for line in self.debug_log().splitlines():
            _, found, url = line.partition(" GetFile: ")
            if found:
                urls.append(urllib.parse.unquote(url.strip(), encoding="utf-8"))
        return urls

    def site_requests(self):
        """The site's answered requests as (host, target, status), in order."""
        rows = []
        for line in self.requests_log().splitlines():
            fields = line.split("\t")
            if len(fields) >= 7:
                target = urllib.parse.unquote(fields[4], errors="strict") \
                    if is_utf8_escaped(fields[4]) else urllib.parse.unquote(fields[4], "cp1251")
                rows.append((fields[2].split(":")[0], target, fields[6]))
        return rows

    def game_page_state(self):
        """Which of the game page's pictures the proxy was asked for, and which of those on the
        other picture hosts the site has answered since the game page was served."""
        pictures = {}
        for url in self.proxied_urls():
            parts = urllib.parse.urlsplit(url)
            pictures.setdefault(parts.path.lstrip("/"), set()).add(parts.hostname)
        rows = self.site_requests()
        after = next((i for i, row in enumerate(rows) if row[1] == "/main.php"), len(rows))
        relayed = {(host, urllib.parse.urlsplit(target).path.lstrip("/"))
                   for host, target, status in rows[after:] if status == "200"}
        return pictures, relayed

    def plugin_log(self):
        """The example plug-in's log without its time stamps: ["tab 1 navigate http://...", ...]."""
        path = os.path.join(self.program, "NavigationLog.txt")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\n")[20:] for line in f if len(line) > 20]

    def wait_for_plugin_lines(self, expected, timeout=20):
        """Each expected line turns up in the plug-in's log, in the order given."""
        def found():
            lines, at = self.plugin_log(), 0
            for want in expected:
                while at < len(lines) and lines[at] != want:
                    at += 1
                if at == len(lines):
                    return False
                at += 1
            return True
        self.assertTrue(wait_for(found, timeout), "plug-in log lacks %s in order:\n%s" %
                        (expected, "\n".join(self.plugin_log())))

    def plugins_menu_item(self, window, index):
        """Chooses item number index of the "Плагины" menu (0: "Подключенные модули...",
        1: the first plug-in's item) the way a player does: a click on "Файл", the first item
        of the menu bar, then the arrow keys over the two commands to "Плагины"."""
        self.screen.focus(window)
        subprocess.run(["xdotool", "key", "alt"], env=self.env)
        g = self.screen.geometry(window)
        subprocess.run(["xdotool", "mousemove", str(g["X"] + 12), str(g["Y"] + 8), "click", "1"],
                       env=self.env)
        time.sleep(0.5)
        for stroke in ["Right"] * 3 + ["Down"] * index + ["Return"]:
            subprocess.run(["xdotool", "key", stroke], env=self.env)
            time.sleep(0.4)

    def clipboard(self):
        r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                           capture_output=True, timeout=10)
        return r.stdout.decode("utf-8", "replace")

    def main_window(self, timeout=90):
        found = wait_for(lambda: self.screen.windows("Велмара"), timeout)
        self.assertTrue(found, "no main window titled Велмара")
        return found[0]

    # --- steps ---------------------------------------------------------------------------------

    def test_1_first_start_updates_then_opens_the_game(self):
        cls = type(self)
        cls.client = self.start_client()
        splash = wait_for(lambda: self.screen.windows(" Обновление файлов игры"), 30)
        self.assertTrue(splash, "no update splash")
        time.sleep(1.0)
        self.screenshot("splash", splash[0])

        window = self.main_window()
        shown_at = time.monotonic()
        self.check_game_page_loads(shown_at)
        # The statistics request: exactly one, sent while the main window was made.
        self.assertTrue(wait_for(self.stats_lines, 20))
        self.screenshot("main-window", window)
        stats = self.stats_lines()
        self.assertEqual(len(stats), 1, stats)
        self.check_stats_name_the_plugin(stats[0])
        # The map movie on the game page was played by the emulator: its request for the movie
        # came through the local proxy (the engine itself plays no Flash).
        if os.path.isdir(ARGS.ruffle):
            self.assertTrue(wait_for(lambda: any("/images/map.swf?v=" in u
                                                 for u in self.proxied_urls()), 20),
                            "the emulator never asked for the game page's movie")
        # The plug-in saw the start page in the first tab.
        start = self.site_url + "index.php"
        self.wait_for_plugin_lines(["tab 1 navigate " + start, "tab 1 loaded " + start])
        self.assertIn("tab 1 title Велмара", self.plugin_log())

        # The mirror filled from the site's file lists.
        images = os.path.join(self.program, "pub", "images")
        mirrored = sum(len(files) for _, _, files in os.walk(images))
        self.assertGreaterEqual(mirrored, 60)
        # The start page went through the local proxy to the site.
        self.assertIn("/index.php", self.requests_log())
        self.assertIn("GetFile: " + self.site_url + "index.php", self.debug_log())
        self.assertIn("/main.php", self.requests_log())
        self.assertIsNone(cls.client.poll())
        self.assertGreater(self.screen.geometry(window).get("WIDTH", 0), 0)

    def check_stats_name_the_plugin(self, line):
        """The statistics query names the plug-in by file, description and digest, counts it as
        unknown and reports the emulator as the Flash Player."""
        query = line.split("\t")[-1]
        fields = {}
        for item in query.split("&"):
            key, _, value = item.partition("=")
            fields[key] = urllib.parse.unquote_to_bytes(value).decode("cp1251")
        with open(os.path.join(self.program, "NavigationLog.so"), "rb") as f:
            digest = hashlib.md5(f.read()).hexdigest()
        self.assertEqual(fields.get("p", "").lower(),
                         ("NavigationLog;Журнал переходов;" + digest).lower(), query)
        self.assertEqual(fields.get("s"), "1", query)
        self.assertEqual(fields.get("pv"), "2.05", query)
        if os.path.isdir(ARGS.ruffle):
            self.assertTrue(fields.get("fv", "").startswith("Ruffle"), query)

    def check_game_page_loads(self, shown_at):
        """The game page's 60 pictures over three host names all come through the proxy: those
        of the site's own host from the mirror, the others relayed to the site, with no stall."""
        sys.path.insert(0, os.path.dirname(ARGS.site))
        from demosite.content import GAME_PICTURES as names
        self.assertEqual(len(names), 60)
        hosts = ("127.0.0.1", "127.0.0.2", "127.0.0.3")  # the site's --bind order
        own = urllib.parse.urlsplit(self.site_url).hostname
        self.assertTrue(wait_for(lambda: any(u.endswith("/main.php") for u in self.proxied_urls()),
                                 30), "the game page was not asked for through the proxy")

        def finished():
            pictures, relayed = self.game_page_state()
            for index, name in enumerate(names):
                if not pictures.get(name):
                    return False
                host = hosts[index % 3]
                if host != own and (host, name) not in relayed:
                    return False
            return True

        done = wait_for(finished, 15, step=0.05)
        elapsed = time.monotonic() - shown_at
        pictures, relayed = self.game_page_state()
        missing = [n for n in names if n not in pictures]
        self.assertTrue(done, "the game page stalled; not asked for: %s" % missing)
        sys.stderr.write("\n  game page with 60 pictures over 3 hosts loaded %.2f s after the main window showed\n" % elapsed)
        # Every picture was asked for on the host the page names; none of the site's own host
        # went on to the site: the mirror answered them.
        for index, name in enumerate(names):
            self.assertIn(hosts[index % 3], pictures[name])
        self.assertFalse([r for r in relayed if r[0] == own and r[1] in names], relayed)
        time.sleep(1)  # the pictures painted before the screenshot
        with open(os.path.join(self.output, "game-page-load.txt"), "w") as f:
            f.write("%.3f\n" % elapsed)

    def test_2_plugin_sees_every_tab_and_answers_its_menu(self):
        window = self.main_window()
        info = self.site_url + "info/index.php"
        # A link of the game page that opens a window: the third link, opened with Shift+Enter
        # (a plain Enter on the game page belongs to the chat).
        self.screen.keys(window, "Tab", "Tab", "Tab", "shift+Return")
        self.wait_for_plugin_lines(["tab 2 navigate " + info, "tab 2 loaded " + info])
        self.wait_for_plugin_lines(["tab 2 navigate " + info, "tab 2 title Инфопортал"])

        # The plug-in's menu item pauses its log, and again resumes it.
        self.plugins_menu_item(window, 1)
        self.wait_for_plugin_lines(["log paused"])
        self.plugins_menu_item(window, 1)
        self.wait_for_plugin_lines(["log paused", "log resumed"])

        # The connected-modules dialog lists it; its memo's text is read through the clipboard.
        self.plugins_menu_item(window, 0)
        dialog = wait_for(lambda: self.screen.windows("Подключенные модули"), 10)
        self.assertTrue(dialog, "no connected-modules dialog")
        self.screenshot("connected-modules", dialog[0])
        g = self.screen.geometry(dialog[0])
        self.screen.focus(dialog[0])
        subprocess.run(["xdotool", "mousemove", str(g["X"] + 100), str(g["Y"] + 170), "click", "1"],
                       env=self.env)
        self.screen.keys(dialog[0], "ctrl+a", "ctrl+c")
        memo = self.clipboard()
        self.assertIn("Файл: NavigationLog.so", memo)
        self.assertIn("Описание: Журнал переходов", memo)
        self.assertIn("Версия: 1.00", memo)
        self.screen.keys(dialog[0], "Escape")
        self.assertTrue(wait_for(lambda: not self.screen.windows("Подключенные модули"), 10))

        # Ctrl+W closes the tab the link opened; the plug-in hears of it.
        self.screen.keys(window, "ctrl+w")
        self.wait_for_plugin_lines(["tab 2 closed"])

        # Ctrl+U with an address typed without a scheme opens it, completed, in a new tab.
        self.screen.keys(window, "ctrl+u")
        typed = wait_for(lambda: self.screen.windows(" Открыть ссылку"), 10)
        self.assertTrue(typed, "no open-URL dialog")
        self.screen.focus(typed[0])
        self.screen.type(info[len("http://"):])
        self.screen.keys(typed[0], "Return")
        self.wait_for_plugin_lines(["tab 3 navigate " + info, "tab 3 loaded " + info])

    def opened(self):
        """The addresses handed to the desktop's opener so far, in order."""
        if not os.path.exists(self.opened_log):
            return []
        with open(self.opened_log, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f]

    def test_2a_only_the_players_click_leaves_the_client(self):
        window = self.main_window()
        news = self.site_url + "news.php"
        # The news page, opened with Ctrl+U in a new tab, frames an advertisement of the
        # site's second address; the advertisement opens three pop-ups as it loads.
        self.screen.keys(window, "ctrl+u")
        typed = wait_for(lambda: self.screen.windows(" Открыть ссылку"), 10)
        self.assertTrue(typed, "no open-URL dialog")
        self.screen.focus(typed[0])
        self.screen.type(news[len("http://"):])
        self.screen.keys(typed[0], "Return")
        self.wait_for_plugin_lines(["tab 4 navigate " + news, "tab 4 loaded " + news])
        framed = lambda: [r for r in self.site_requests()
                          if r[1] == "/ad_inner.php" and r[0] == "127.0.0.2"]
        self.assertTrue(wait_for(framed, 20), "the advertisement's frame did not load in place")
        self.assertIn(("127.0.0.2", "/ad.php", "200"), self.site_requests())
        time.sleep(1.5)  # the pop-ups have had their turn
        self.screenshot("news-with-advertisement", window)
        self.assertEqual(self.opened(), [], "the opener was called without a click")
        log = self.debug_log()
        self.assertEqual(log.count("Window dropped, not opened by the player"), 1, log[-2000:])
        self.assertFalse([r for r in self.site_requests() if "ad_pop" in r[1]])

        # The player's click on the page's outside link: a large block at the page's top left,
        # below the menu bar and the tab strip.
        g = self.screen.geometry(window)
        self.screen.focus(window)
        subprocess.run(["xdotool", "mousemove", str(g["X"] + 300), str(g["Y"] + 170), "click", "1"],
                       env=self.env)
        outside = "http://forum.example.com/velmara/topic/1"
        self.assertTrue(wait_for(lambda: self.opened(), 10), "the click opened nothing")
        time.sleep(1.5)
        self.assertEqual(self.opened(), [outside])
        self.assertNotIn("forum.example.com", self.requests_log())
        self.wait_for_plugin_lines(["tab 4 loaded " + news])
        self.screen.keys(window, "ctrl+w")
        self.wait_for_plugin_lines(["tab 4 closed"])

    def test_2b_long_connections_leave_the_game_page_served(self):
        window = self.main_window()
        # Far ends that take every connection and never say a word, one loopback address each
        # (a browser opens one WebSocket at a time to an address), on one free port.
        silent = []
        port = 0
        for attempt in range(20):
            silent, port = [], free_port()
            try:
                for i in range(40):
                    listener = socket.socket()
                    silent.append(listener)
                    listener.bind(("127.0.1.%d" % (i + 1), port))
                    listener.listen(16)
                break
            except OSError:
                for listener in silent:
                    listener.close()
        self.assertEqual(len(silent), 40)
        held = []
        stop = threading.Event()

        def accept():
            while not stop.is_set():
                ready, _, _ = select.select(silent, [], [], 0.2)
                for listener in ready:
                    held.append(listener.accept()[0])

        acceptor = threading.Thread(target=accept, daemon=True)
        acceptor.start()
        try:
            seen = len(self.proxied_urls())
            # 24 requests: the browser engine itself keeps at most 32 connections to its proxy,
            # and requests that wait on a silent server hold theirs.
            page = "%ssockets.php?hosts=%s&port=%d&requests=24" % (
                self.site_url, ",".join(l.getsockname()[0] for l in silent), port)
            self.screen.keys(window, "ctrl+u")
            typed = wait_for(lambda: self.screen.windows(" Открыть ссылку"), 10)
            self.assertTrue(typed, "no open-URL dialog")
            self.screen.focus(typed[0])
            self.screen.type(page[len("http://"):])
            self.screen.keys(typed[0], "Return")
            self.wait_for_plugin_lines(["tab 5 navigate " + page, "tab 5 loaded " + page])
            # 40 WebSockets (tunnels that never speak) and the requests that wait on the silent
            # servers are open; the client's proxy answers a mirror picture at once, and the
            # game page opens in another tab.
            self.assertTrue(wait_for(lambda: len(held) >= 40, 15),
                            "the WebSockets did not reach the far ends: %d" % len(held))
            time.sleep(2)  # what the engine sends of the rest has come by now
            reached = len(held)
            sys.path.insert(0, os.path.dirname(ARGS.site))
            from demosite.content import GAME_PICTURES as names
            own = [n for i, n in enumerate(names) if i % 3 == 0 and "?" not in n]
            proxy = urllib.request.build_opener(urllib.request.ProxyHandler(
                {"http": "http://127.0.0.1:%s" % self.env["VELM_PROXY_PORT"]}))
            started = time.monotonic()
            with proxy.open(self.site_url + urllib.parse.quote(own[0].encode("cp1251")),
                            timeout=10) as answer:
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.headers.get("Server"), "localproxy")
            took = time.monotonic() - started
            game = self.site_url + "main.php"
            self.screen.keys(window, "ctrl+u")
            typed = wait_for(lambda: self.screen.windows(" Открыть ссылку"), 10)
            self.assertTrue(typed, "no open-URL dialog")
            self.screen.focus(typed[0])
            self.screen.type(game[len("http://"):])
            self.screen.keys(typed[0], "Return")
            self.wait_for_plugin_lines(["tab 6 navigate " + game, "tab 6 loaded " + game])
            self.assertGreaterEqual(len(held), reached)
            sys.stderr.write("\n  beside %d connections to silent servers the game page loaded; "
                             "a mirror picture came in %.0f ms\n" % (len(held), took * 1000))
            self.screenshot("game-page-beside-long-connections", window)
            self.screen.keys(window, "ctrl+w")
            self.wait_for_plugin_lines(["tab 6 closed"])
        finally:
            stop.set()
            acceptor.join(5)
            for c in held:
                c.close()
            for listener in silent:
                listener.close()

    def test_3_second_start_shows_the_message_and_ends(self):
        second = self.start_client()
        box = wait_for(lambda: self.screen.windows("Отмена запуска второй копии программы"), 30)
        self.assertTrue(box, "no message box of the second start")
        self.screen.focus(box[0])
        subprocess.run(["xdotool", "key", "Return"], env=self.env)
        self.assertEqual(second.wait(20), 0)
        self.assertIsNone(type(self).client.poll(), "the first client ended too")
        self.assertEqual(len(self.screen.windows("Велмара")), 1)

    def test_4_closing_writes_the_placement_and_the_next_start_restores_it(self):
        cls = type(self)
        window = self.main_window()
        subprocess.run(["xdotool", "windowmove", "--sync", window, "90", "70"], env=self.env)
        subprocess.run(["xdotool", "windowsize", "--sync", window, "700", "640"], env=self.env)
        time.sleep(0.5)
        self.screen.focus(window)
        # Real key strokes to the focused window (the shortcut of the File menu's exit).
        subprocess.run(["xdotool", "key", "alt+F4"], env=self.env)
        self.assertEqual(cls.client.wait(30), 0)
        # Every tab still open went away with the window, and the plug-in heard of each.
        self.wait_for_plugin_lines(["tab 2 closed", "tab 1 closed"], timeout=1)
        self.wait_for_plugin_lines(["tab 2 closed", "tab 3 closed"], timeout=1)
        placement = read_ini(os.path.join(self.program, "VelmC2.ini")).get("fmain", {})
        self.assertEqual(placement.get("width"), "700")
        self.assertEqual(placement.get("height"), "640")
        self.assertEqual(placement.get("left"), "90")
        self.assertEqual(placement.get("top"), "70")

        cls.client = self.start_client()
        window = self.main_window()
        time.sleep(1)
        g = self.screen.geometry(window)
        self.assertEqual((g["WIDTH"], g["HEIGHT"]), (700, 640))
        self.assertEqual((g["X"], g["Y"]), (90, 70))
        # A later start sends its own single statistics request.
        self.assertTrue(wait_for(lambda: len(self.stats_lines()) == 2, 20))

    def test_5_published_client_replaces_itself_and_starts_again(self):
        cls = type(self)
        window = self.main_window()
        self.screen.focus(window)
        subprocess.run(["xdotool", "key", "alt+F4"], env=self.env)
        self.assertEqual(cls.client.wait(30), 0)
        exe = os.path.join(self.program, "VelmC2")
        before = os.stat(exe).st_mtime
        with open(exe, "rb") as f:
            previous = f.read()
        # The build signed the executable that the site publishes.
        url = self.site_url + "_demo/publish?package=client&variant=signed"
        with urllib.request.urlopen(url) as answer:
            published = json.loads(answer.read())
        self.assertIn("info/client/VelmC2", published["changed"])
        self.assertEqual(published["executable"]["signed"], "2.05")

        old = self.start_client()
        # The start-up update stores the new executable, hands over to it and ends.
        self.assertEqual(old.wait(90), 0)
        # The copy replaces VelmC2 and starts it: a main window of another process comes up.
        self.assertTrue(wait_for(lambda: self.restarted_pids(), 90), "no restarted client")
        self.assertGreater(os.stat(exe).st_mtime, before)
        # The previous executable is kept beside it.
        with open(exe + ".old-exe", "rb") as f:
            self.assertEqual(f.read(), previous)
        self.assertTrue(wait_for(lambda: len(self.stats_lines()) == 3, 30), self.stats_lines())

    def close_main_window(self, process=None, pid=None):
        """Alt+F4 to the main window, which must be up first; a window that has only just shown
        may not have taken the focus yet, so the keys go again until it is gone. The process
        (a child of ours, or any process by pid) must end after that."""
        self.main_window()
        for _ in range(10):
            found = self.screen.windows("Велмара")
            if not found:
                break
            self.screen.focus(found[0])
            subprocess.run(["xdotool", "key", "alt+F4"], env=self.env)
            if wait_for(lambda: not self.screen.windows("Велмара"), 3):
                break
        if self.screen.windows("Велмара"):
            self.fail("the main window stays after Alt+F4:\n" +
                      display_state(self.env, self.output, "main-window-stays"))
        if process is not None:
            try:
                self.assertEqual(process.wait(30), 0)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)
                self.fail("the client stayed after its main window closed")
        if pid is not None:
            def ended():
                try:
                    os.kill(pid, 0)
                    return False
                except OSError:
                    return True
            self.assertTrue(wait_for(ended, 30), "the client stayed after its main window closed")

    def test_6_new_version_without_the_site_asks_for_the_connection_once(self):
        cls = type(self)
        # The self-updated client from the step before is no child of ours; it ends like any
        # other when its window closes.
        pids = self.restarted_pids()
        self.assertEqual(len(pids), 1)
        self.close_main_window(pid=pids.pop())
        ini = os.path.join(self.program, "VelmC2.ini")
        self.assertEqual(read_ini(ini)["main"]["currentversion"], "2.05")
        with open(ini, encoding="cp1251") as f:
            text = f.read()
        with open(ini, "w", encoding="cp1251") as f:
            f.write(re.sub(r"(?mi)^CurrentVersion=.*$", "CurrentVersion=2.04", text))
        dead = "http://127.0.0.1:%d/" % free_port()  # nothing listens there

        cls.client = self.start_client(VELM_SITE_ROOT=dead)
        dialog = wait_for(lambda: self.screen.windows("Настройка соединения"), 60)
        self.assertTrue(dialog, "no connection dialog on the first start of a new version")
        time.sleep(0.5)
        self.screenshot("connection-dialog", dialog[0])
        self.screen.focus(dialog[0])
        subprocess.run(["xdotool", "key", "Escape"], env=self.env)
        self.assertTrue(wait_for(lambda: not self.screen.windows("Настройка соединения"), 10))
        # The start goes on to the main window, and the client ends with it.
        self.close_main_window(cls.client)
        self.assertEqual(read_ini(ini)["main"]["currentversion"], "2.05")

        # The next start of the same version stays quiet, although the site is still away.
        cls.client = self.start_client(VELM_SITE_ROOT=dead)
        seen = []

        def window_or_dialog():
            seen.extend(self.screen.windows("Настройка соединения"))
            return self.screen.windows("Велмара")

        self.assertTrue(wait_for(window_or_dialog, 90, step=0.1), "no main window")
        time.sleep(1)
        window_or_dialog()
        self.assertEqual(seen, [], "the connection dialog came again")
        self.close_main_window(cls.client)

    def test_7_headless_proxy_updates_then_serves_the_mirror(self):
        folder = os.path.join(self.work, "proxy")
        os.makedirs(folder)
        exe = os.path.join(folder, "velm-proxy")
        shutil.copy2(ARGS.proxy, exe)
        env = dict(self.env, VELM_SITE_ROOT=self.site_url)

        # The start-up update alone: the mirror fills, exit 0 as the site was reached.
        run = subprocess.run([exe, "--update-only"], cwd=self.work, env=env, capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        sys.path.insert(0, os.path.dirname(ARGS.site))
        from demosite.content import GAME_PICTURES as names
        kept, missing = names[0], names[1]
        for name in (kept, missing):
            self.assertTrue(os.path.isfile(os.path.join(folder, "pub", name)), name)
        os.remove(os.path.join(folder, "pub", missing))

        port = free_port()
        with open(os.path.join(self.work, "velm-proxy.out"), "w") as out:
            proxy = subprocess.Popen([exe, "--no-update"], cwd=self.work, stdout=out,
                                     stderr=subprocess.STDOUT,
                                     env=dict(env, VELM_PROXY_PORT=str(port)))
        self.started.append(proxy)
        self.assertTrue(wait_for(lambda: self.listening(port), 20), "velm-proxy does not listen")
        opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({"http": "http://127.0.0.1:%d" % port}))
        before = len(self.site_requests())

        # A mirrored picture comes from the folder: its bytes, and the site is not asked.
        with open(os.path.join(folder, "pub", kept), "rb") as f:
            kept_bytes = f.read()
        with opener.open(self.site_url + kept, timeout=20) as answer:
            self.assertEqual(answer.read(), kept_bytes)
        # A range of it (a resumed download) comes as a part, as Accept-Ranges promises.
        ranged = urllib.request.Request(self.site_url + kept, headers={"Range": "bytes=2-9"})
        with opener.open(ranged, timeout=20) as answer:
            self.assertEqual(answer.status, 206)
            self.assertEqual(answer.headers["Content-Range"],
                             "bytes 2-9/%d" % len(kept_bytes))
            self.assertEqual(answer.read(), kept_bytes[2:10])
        # One the mirror lacks, asked for with a range, is fetched whole from the site once and
        # kept whole.
        wanted = urllib.request.Request(self.site_url + missing, headers={"Range": "bytes=0-3"})
        with opener.open(wanted, timeout=20) as answer:
            self.assertEqual(answer.status, 200)
            body = answer.read()
        self.assertTrue(wait_for(lambda: os.path.isfile(os.path.join(folder, "pub", missing)), 10))
        with open(os.path.join(folder, "pub", missing), "rb") as f:
            self.assertEqual(f.read(), body)
        paths = [urllib.parse.urlsplit(t).path.lstrip("/") for _, t, _ in
                 self.site_requests()[before:]]
        self.assertNotIn(kept, paths)
        self.assertIn(missing, paths)

        proxy.send_signal(signal.SIGTERM)
        self.assertEqual(proxy.wait(20), 0)

    def test_8_the_splash_stop_button_ends_a_first_start_at_once(self):
        # A fresh program folder, and a site whose game pictures take four seconds each: the
        # first start would need half a minute for them.
        program = os.path.join(self.work, "client-stop")
        os.makedirs(program)
        shutil.copy2(ARGS.client, os.path.join(program, "VelmC2"))
        if os.path.isdir(ARGS.ruffle):
            shutil.copytree(ARGS.ruffle, os.path.join(program, "ruffle"))
        urllib.request.urlopen(self.site_url + "_demo/delay?ms=4000&path=images/").read()
        try:
            with open(os.path.join(self.work, "client-stop.out"), "w") as log:
                client = subprocess.Popen([os.path.join(program, "VelmC2")], cwd=self.work,
                                          env=self.env, stdout=log, stderr=subprocess.STDOUT)
            self.started.append(client)
            splash = wait_for(lambda: self.screen.windows(" Обновление файлов игры"), 30)
            self.assertTrue(splash, "no update splash")
            time.sleep(2.0)  # the game package's pictures are on their way
            g = self.screen.geometry(splash[0])
            # The middle of the stop button drawn on the splash.
            subprocess.run(["xdotool", "mousemove", str(g["X"] + 240), str(g["Y"] + 229),
                            "click", "1"], env=self.env)
            clicked = time.monotonic()
            time.sleep(0.3)
            self.screenshot("splash-stopped", splash[0])
            self.assertTrue(wait_for(lambda: self.screen.windows("Велмара"), 20),
                            "no main window after the stop")
            sys.stderr.write("\n  main window %.2f s after the stop button\n" %
                             (time.monotonic() - clicked))
            self.assertLess(time.monotonic() - clicked, 15)
            images = os.path.join(program, "pub", "images")
            names = [n for _, _, files in os.walk(images) for n in files]
            self.assertFalse([n for n in names if n.startswith(".")], "temporary files left")
            self.assertLess(len(names), 60, "the run was not stopped")
            with open(os.path.join(program, "VelmC2.log"), encoding="cp1251",
                      errors="replace") as f:
                self.assertNotIn("Exception", f.read())
            self.close_main_window(client)
        finally:
            urllib.request.urlopen(self.site_url + "_demo/clear").read()

    @staticmethod
    def listening(port):
        with socket.socket() as s:
            s.settimeout(1)
            return s.connect_ex(("127.0.0.1", port)) == 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--proxy", required=True)
    parser.add_argument("--ruffle", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--output", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
