#!/usr/bin/env python3
"""The shipped client against the demo site served over https, under Xvfb, watched from outside.

The demo site makes its own test authority at start. The client verifies sites against the
system's trust store only, so the client runs in a mount namespace of its own in which the
system's bundle (/etc/ssl/certs/ca-certificates.crt) also holds that authority; nothing outside
that namespace changes. The program folder is a player's: the executable, the Flash emulator and
the example plug-in beside it.

| What the player meets over https                                        | step   |
|-------------------------------------------------------------------------|--------|
| the splash fills pub/ over verified TLS; the installation's key is 0600 | test_1 |
| the game page comes over https, every picture of the site's own host    | test_1 |
|   from the mirror (the site is asked for none), and the map movie plays |        |
| a fight started from the game page raises the fight alert               | test_2 |
| Enter in the chat frame sends the message (XHR over the proxy's TLS)    | test_3 |
|   with the start page's Secure session cookie                           |        |
| a page of another https host whose certificate does not verify fails   | test_4 |

Needs root (for the namespace); exits 77 (skipped) without it.
"""

import argparse
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (VirtualDisplay, can_trust_in_namespace, demo_control,  # noqa: E402
                         free_port, read_text, site_targets, start_https_demo_site, trusting,
                         trusting_bundle, wait_for)

ARGS = None
SKIP = 77


class HttpsClientRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velm-e2e-https-")
        cls.output = ARGS.output
        os.makedirs(cls.output, exist_ok=True)
        cls.started = []
        cls.site_root = os.path.join(cls.work, "site")
        cls.site, cls.site_url, cls.authority = start_https_demo_site(ARGS.site, cls.site_root)
        cls.started.append(cls.site)
        assert cls.site_url.startswith("https://127.0.0.1:"), cls.site_url
        cls.bundle = trusting_bundle(cls.work, cls.authority)

        cls.program = os.path.join(cls.work, "client")
        os.makedirs(cls.program)
        shutil.copy2(ARGS.client, os.path.join(cls.program, "VelmC2"))
        if os.path.isdir(ARGS.ruffle):
            os.symlink(ARGS.ruffle, os.path.join(cls.program, "ruffle"))
        shutil.copy2(ARGS.plugin, os.path.join(cls.program, "NavigationLog.so"))

        cls.screen = VirtualDisplay(cls.work, os.path.join(cls.output, "xvfb.log"))
        cls.started.append(cls.screen.process)
        cls.env = dict(cls.screen.env, VELM_SITE_ROOT=cls.site_url,
                       VELM_LOG_REQUESTS="1",  # the debug log names every proxied address
                       VELM_PROXY_PORT=str(free_port()))
        with open(os.path.join(cls.output, "https-client.out"), "w") as log:
            cls.client = subprocess.Popen(trusting(cls.bundle, [os.path.join(cls.program,
                                                                             "VelmC2")]),
                                          cwd=cls.program, env=cls.env, stdout=log,
                                          stderr=subprocess.STDOUT, start_new_session=True)
        cls.started.append(cls.client)

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.started):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM) if p is cls.client else p.terminate()
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL) if p is cls.client else p.kill()
                    p.wait()
        if not os.environ.get("VELM_E2E_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    # --- what is watched -----------------------------------------------------------------------

    def main_window(self, timeout=120):
        found = wait_for(lambda: self.screen.windows("Велмара"), timeout)
        self.assertTrue(found, "no main window titled Велмара")
        return found[0]

    def debug_log(self):
        return read_text(os.path.join(self.program, "VelmC2.log"))

    def proxied_urls(self):
        """The addresses the local proxy was asked for, in order."""
        return [urllib.parse.unquote(line.partition(" GetFile: ")[2].strip())
                for line in self.debug_log().splitlines() if " GetFile: " in line]

    def plugin_log(self):
        """The example plug-in's log without its time stamps."""
        return [line.rstrip("\n")[20:]
                for line in read_text(os.path.join(self.program, "NavigationLog.txt"),
                                      "utf-8").splitlines(True) if len(line) > 20]

    def screenshot(self, name, window="root"):
        self.screen.screenshot(os.path.join(self.output, name + ".png"), window)

    # --- steps ---------------------------------------------------------------------------------

    def test_1_the_game_page_comes_over_https_from_the_mirror(self):
        window = self.main_window()
        self.assertTrue(wait_for(lambda: "/chat.php" in site_targets(self.site_root), 60),
                        "the start page's chat frame was not asked for")
        sys.path.insert(0, os.path.dirname(ARGS.site))
        from demosite.content import GAME_PICTURES as names
        # The page's pictures of the site's own host (every third; the others name .2 and .3,
        # whose https the proxy only tunnels).
        own = [name for index, name in enumerate(names) if index % 3 == 0]
        wanted = {self.site_url + name for name in own}

        def asked():
            return {u.split("?")[0] for u in self.proxied_urls()} >= wanted
        self.assertTrue(wait_for(asked, 30), "the game page's own pictures were not asked for "
                        "through the proxy's TLS")
        if os.path.isdir(ARGS.ruffle):
            self.assertTrue(wait_for(lambda: any(u.startswith(self.site_url + "images/map.swf?v=")
                                                 for u in self.proxied_urls()), 30),
                            "the emulator never asked for the game page's movie")
        time.sleep(2)
        self.screenshot("https-main-window", window)
        targets = site_targets(self.site_root)
        after = targets[targets.index("/index.php"):]
        sys.stderr.write("\n  after the start page the site saw %d requests: %s\n" %
                         (len(after), after))
        self.assertIn("/main.php", after)
        self.assertFalse([t for t in after if t.startswith("/images/")],
                         "the site was asked for pictures the mirror holds")

        pub = os.path.join(self.program, "pub")
        files = sum(len(found) for _, _, found in os.walk(pub))
        sys.stderr.write("  pub/ holds %d files fetched over https\n" % files)
        self.assertGreaterEqual(files, len(names))
        key = os.path.join(self.program, "local-tls.pem")
        self.assertTrue(os.path.isfile(key), "no local key")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)

    def test_2_a_fight_raises_the_fight_alert(self):
        window = self.main_window()
        self.assertNotIn("Fight alert", self.debug_log())
        # The game page's first link starts a fight; Shift+Enter opens it in a tab of its own
        # (a plain Enter on the game page belongs to the chat). The fight page's request for
        # the game's movie, inside the proxy's TLS, raises the alert.
        self.screen.keys(window, "Tab", "shift+Return")
        fight = self.site_url + "fight.php?fight=1"
        self.assertTrue(wait_for(lambda: "tab 2 loaded " + fight in self.plugin_log(), 30),
                        "the fight page did not load:\n%s" % "\n".join(self.plugin_log()))
        self.assertTrue(wait_for(lambda: "Fight alert" in self.debug_log(), 20),
                        "no fight alert")
        self.assertTrue(any(u.startswith(self.site_url + "game.swf?fight=1")
                            for u in self.proxied_urls()))

    def test_3_enter_in_the_chat_sends_the_message(self):
        window = self.main_window()
        message = "privet iz https %d" % os.getpid()
        # The chat frame is the lowest 180 pixels of the page, above the status bar (about 20
        # pixels); its field is the first line of an empty chat, about 20 pixels into the frame.
        g = self.screen.geometry(window)
        self.screen.focus(window)
        subprocess.run(["xdotool", "mousemove", str(g["X"] + 60),
                        str(g["Y"] + g["HEIGHT"] - 180), "click", "1"],
                       env=self.env)
        time.sleep(0.5)
        self.screen.type(message)
        self.screenshot("https-chat-typed", window)
        subprocess.run(["xdotool", "key", "Return"], env=self.env)

        def sent():
            chat = json.loads(demo_control(self.site_url, self.authority, "chat"))
            return [m for m in chat if m.get("text") == message]
        found = wait_for(sent, 20)
        self.assertTrue(found, "the chat message did not reach the site")
        # The start page's Secure, HttpOnly session cookie came with it: the engine counts the
        # proxy's TLS as a secure connection of the site.
        self.assertTrue(found[0]["session"], "the session cookie did not come with the message")
        self.assertIn("/chat_send.php", site_targets(self.site_root))

    def test_4_another_hosts_page_without_a_valid_certificate_fails(self):
        window = self.main_window()
        # The demo's certificate names 127.0.0.1, so under the name localhost it does not
        # verify; localhost is not the site's host, so the client makes no exception for it.
        other = "https://localhost:%s/main.php" % urllib.parse.urlsplit(self.site_url).port
        before = len(site_targets(self.site_root))
        self.screen.keys(window, "ctrl+u")
        dialog = wait_for(lambda: self.screen.windows(" Открыть ссылку"), 10)
        self.assertTrue(dialog, "no open-URL dialog")
        self.screen.focus(dialog[0])
        self.screen.type(other)
        self.screen.keys(dialog[0], "Return")
        lines = ["navigate " + other, "failed " + other]
        self.assertTrue(wait_for(lambda: all(any(line.endswith(" " + want) for line in
                                                 self.plugin_log()) for want in lines), 30),
                        "the page of another host was not refused:\n%s" %
                        "\n".join(self.plugin_log()))
        self.screenshot("https-other-host-refused", window)
        self.assertEqual(site_targets(self.site_root)[before:].count("/main.php"), 0,
                         "the page of another host reached the site")
        # The tab shows the engine's error page, not the game page's title.
        tab = next(line.split()[1] for line in self.plugin_log() if line.endswith(lines[0]))
        self.assertNotIn("tab %s title Велмара — игра" % tab, self.plugin_log())
        self.assertIsNone(self.client.poll())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--ruffle", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--output", required=True)
    ARGS, rest = parser.parse_known_args()
    if not can_trust_in_namespace():
        print("e2e_https_client: skipped, a mount namespace needs root")
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, failfast=True)
