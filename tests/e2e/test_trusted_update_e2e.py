#!/usr/bin/env python3
"""Trusted updates of the shipped programs, watched from outside.

Each class runs the real programs from a temporary program folder laid out as a player's,
against the demo site on loopback, which publishes client builds signed with the build's key
and the broken ones a hostile network could deliver:

- HeadlessUpdates: velm-proxy --update-only in a folder with VelmC2 beside it. Unsigned,
  tampered, extended, garbage and older executables, one from an older release, and the
  publisher's own signed velm-proxy and emulator list delivered as VelmC2 are refused and VelmC2
  stays byte for byte;
  a package that names the settings file and a shared library writes neither; a signed build is
  installed.
- ProxyUpdatesItself: velm-proxy finds its own new signed build in the client package: it is
  checked, renamed over the tool's own file (no .new-exe is left), and the next start runs it.
- WindowedUpdates: VelmC2 under Xvfb. A refused executable costs nothing: the main window comes
  up in the same run, also when the network swaps in the signed velm-proxy (which would make every
  later start headless) or the signed emulator list (which would force a rollback). A signed build that crashes at start is rolled back by the replacing
  process, the previous client comes up and says so, and that build is not fetched again; the
  next signed build replaces the client.
"""

import argparse
import glob
import hashlib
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
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (VirtualDisplay, display_state, free_port, read_ini,  # noqa: E402
                         read_text, site_targets, wait_for)

ARGS = None
REFUSED = "ошибка: подпись файла не подтверждена"
UNDONE = "Обновление клиента отменено: новая версия не запустилась"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def ini_value(path, key, section="main"):
    return read_ini(path).get(section, {}).get(key.lower())


def verdict(path):
    """velm-sign's word on a file: "valid 2.05", "unsigned", ..."""
    r = subprocess.run([ARGS.sign_tool, "verify", "--key", ARGS.sign_key, "--min-version", "2.05",
                        path], capture_output=True, text=True)
    return r.stdout.split(": ", 1)[-1].strip()


class SiteRun(unittest.TestCase):
    """A program folder and the demo site serving the folder's VelmC2 as the client package's."""

    @classmethod
    def start_site(cls, work, name="VelmC2", release=None):
        """The site serves the program folder's executable `name` (or the file `release`, which
        the test may change before a publication) as the client package's `name`."""
        cls.work = work
        cls.program = os.path.join(work, "client")
        os.makedirs(cls.program)
        cls.exe = os.path.join(cls.program, name)
        shutil.copy2(ARGS.client if name == "VelmC2" else ARGS.proxy, cls.exe)
        cls.original = read_bytes(cls.exe)
        cls.site_root = os.path.join(work, "site")
        cls.site = subprocess.Popen(
            [sys.executable, ARGS.site, "--root", cls.site_root, "--port", "0", "--fresh",
             "--client-exe", release or cls.exe, "--client-name", name,
             "--sign-tool", ARGS.sign_tool, "--sign-key", ARGS.sign_key],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = cls.site.stdout.readline()
        m = re.search(r"serving (http://\S+/)", line)
        assert m, "demo site did not start: " + line
        cls.site_url = m.group(1)
        threading.Thread(target=cls.site.stdout.read, daemon=True).start()
        cls.env = dict(os.environ, VELM_SITE_ROOT=cls.site_url, VELM_PROXY_PORT=str(free_port()))

    @classmethod
    def stop_site(cls):
        if cls.site.poll() is None:
            cls.site.terminate()
            cls.site.wait(10)
        if not os.environ.get("VELM_E2E_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    def publish(self, variant):
        url = self.site_url + "_demo/publish?package=client&variant=" + variant
        with urllib.request.urlopen(url) as answer:
            return json.loads(answer.read())

    def unverified_files(self):
        # A download left beside its target: a temporary file of the writer (".NAME.PID.N.tmp").
        return glob.glob(os.path.join(self.program, "**", ".*.tmp"), recursive=True)

    def ini(self, key):
        return ini_value(os.path.join(self.program, "VelmC2.ini"), key)


class HeadlessUpdates(SiteRun):
    @classmethod
    def setUpClass(cls):
        cls.start_site(tempfile.mkdtemp(prefix="velm-trust-"))
        shutil.copy2(ARGS.proxy, os.path.join(cls.program, "velm-proxy"))

    @classmethod
    def tearDownClass(cls):
        cls.stop_site()

    def update(self):
        r = subprocess.run([os.path.join(self.program, "velm-proxy"), "--update-only"],
                           cwd=self.work, env=self.env, capture_output=True, text=True,
                           timeout=180)
        return r.returncode, r.stdout

    def debug_log(self):
        return read_text(os.path.join(self.program, "velm-proxy.log"))

    def test_1_the_first_update_takes_the_client_as_it_is(self):
        status, out = self.update()
        self.assertEqual(status, 0, out)
        self.assertEqual(self.ini("Build1"), "205")
        self.assertEqual(read_bytes(self.exe), self.original)

    def test_2_refused_executables_leave_the_client_byte_for_byte(self):
        cases = [("unsigned", "подписи нет"), ("tampered", "подпись неверна"),
                 ("appended", "подписи нет"), ("garbage", "подписи нет"),
                 ("older", "подписана версия 2.04, старее работающей 2.05"),
                 ("replayed", "выпуск 0 старее установленного 1"),
                 ("as-proxy", "подписан как другой файл клиента: velm-proxy"),
                 ("as-manifest", "подписан как другой файл клиента: ruffle/SHA256SUMS")]
        for variant, reason in cases:
            with self.subTest(variant=variant):
                published = self.publish(variant)
                status, out = self.update()
                self.assertEqual(status, 0, out)
                self.assertIn("Загрузка VelmC2 " + REFUSED, out)
                self.assertIn(REFUSED + " (" + reason + ") - VelmC2", self.debug_log())
                self.assertEqual(read_bytes(self.exe), self.original)
                self.assertEqual(self.unverified_files(), [])
                # The build is not stored: a correct publication is fetched later.
                self.assertNotEqual(self.ini("Build1"), str(published["build"]))
                self.assertEqual(self.ini("Build1"), "205")

    def test_3_a_package_naming_the_settings_and_a_library_writes_neither(self):
        published = self.publish("foreign")
        status, out = self.update()
        self.assertEqual(status, 0, out)
        self.assertFalse(os.path.exists(os.path.join(self.program, "evil.so")))
        settings = read_text(os.path.join(self.program, "VelmC2.ini"))
        self.assertNotIn("AutoUpdateEnable=0", settings)
        self.assertEqual(self.ini("Build1"), str(published["build"]))
        for name in ("VelmC2.ini", "evil.so"):
            self.assertIn("файл не принадлежит клиенту и пропущен: " + name, self.debug_log())
            self.assertNotIn("/info/client/" + name, site_targets(self.site_root))

    def test_4_a_signed_build_is_installed(self):
        before = os.stat(self.exe)
        published = self.publish("signed")
        status, out = self.update()
        self.assertEqual(status, 0, out)
        after = os.stat(self.exe)
        self.assertNotEqual(after.st_ino, before.st_ino, "renamed over, not written in place")
        self.assertGreater(after.st_mtime, before.st_mtime)
        self.assertEqual(read_bytes(self.exe), self.original)
        self.assertEqual(after.st_mode & 0o777, 0o755)
        self.assertEqual(verdict(self.exe), "valid 2.05 VelmC2 #1")
        self.assertEqual(self.ini("Build1"), str(published["build"]))


class ProxyUpdatesItself(SiteRun):
    """velm-proxy alone in its folder, and the client package carrying velm-proxy's own builds."""

    @classmethod
    def setUpClass(cls):
        work = tempfile.mkdtemp(prefix="velm-trust-proxy-")
        cls.release = os.path.join(work, "velm-proxy-release")
        shutil.copy2(ARGS.proxy, cls.release)
        cls.start_site(work, "velm-proxy", cls.release)

    @classmethod
    def tearDownClass(cls):
        cls.stop_site()

    def update(self):
        r = subprocess.run([self.exe, "--update-only"], cwd=self.work, env=self.env,
                           capture_output=True, text=True, timeout=180)
        return r.returncode, r.stdout

    def new_exe_files(self):
        return glob.glob(os.path.join(self.program, "**", "*.new-exe"), recursive=True)

    def test_1_its_current_build_stays(self):
        status, out = self.update()
        self.assertEqual(status, 0, out)
        self.assertEqual(read_bytes(self.exe), self.original)
        self.assertNotIn("new build of velm-proxy", out)
        self.assertEqual(self.new_exe_files(), [])

    def test_2_its_own_new_build_replaces_it_and_the_next_start_runs_it(self):
        _, _, _, counter = signing.trailer_of(self.original)
        newer = signing.Signer(ARGS.sign_tool, ARGS.sign_key).sign(
            signing.strip(self.original), "2.05", "velm-proxy", counter + 1)
        with open(self.release, "wb") as f:
            f.write(newer)
        before = os.stat(self.exe)
        published = self.publish("signed")
        status, out = self.update()
        self.assertEqual(status, 0, out)
        self.assertIn("velm-proxy: a new build of velm-proxy is installed", out)
        after = os.stat(self.exe)
        self.assertNotEqual(after.st_ino, before.st_ino, "renamed over, not written in place")
        self.assertEqual(after.st_mode & 0o777, 0o755)
        self.assertEqual(read_bytes(self.exe), newer)
        self.assertEqual(verdict(self.exe), "valid 2.05 velm-proxy #%d" % (counter + 1))
        self.assertEqual(self.new_exe_files(), [], "a .new-exe that nothing puts in place")
        self.assertEqual(self.unverified_files(), [])
        self.assertEqual(self.ini("Build1"), str(published["build"]))

        # The next start is the new build, and finds itself current.
        with open(os.path.join(self.work, "proxy-serve.out"), "w") as log:
            proxy = subprocess.Popen([self.exe], cwd=self.work, env=self.env, stdout=log,
                                     stderr=subprocess.STDOUT)
        try:
            self.assertTrue(wait_for(lambda: "listening on" in read_text(
                os.path.join(self.work, "proxy-serve.out"), "utf-8"), 60), "velm-proxy not up")
            self.assertEqual(read_bytes("/proc/%d/exe" % proxy.pid), newer)
        finally:
            proxy.send_signal(signal.SIGTERM)
            self.assertEqual(proxy.wait(20), 0)
        self.assertNotIn("new build of velm-proxy",
                         read_text(os.path.join(self.work, "proxy-serve.out"), "utf-8"))
        self.assertEqual(read_bytes(self.exe), newer)


class WindowedUpdates(SiteRun):
    @classmethod
    def setUpClass(cls):
        cls.start_site(tempfile.mkdtemp(prefix="velm-trust-gui-"))
        cls.output = ARGS.output
        os.makedirs(cls.output, exist_ok=True)
        cls.screen = VirtualDisplay(cls.work)
        cls.xvfb = cls.screen.process
        cls.env = dict(cls.screen.env, VELM_SITE_ROOT=cls.env["VELM_SITE_ROOT"],
                       VELM_PROXY_PORT=cls.env["VELM_PROXY_PORT"])
        cls.started = []

    @classmethod
    def tearDownClass(cls):
        pid = cls.lock_holder()
        if pid and pid not in {p.pid for p in cls.started}:
            os.kill(pid, signal.SIGTERM)
        for p in cls.started + [cls.xvfb]:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        cls.stop_site()

    @classmethod
    def lock_holder(cls):
        """The pid in the folder's lock file while that process lives (a zombie does not)."""
        try:
            with open(os.path.join(cls.program, "velm_client.lock")) as f:
                pid = int(f.read().strip() or 0)
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            return pid if state != "Z" else 0
        except (OSError, ValueError, IndexError):
            return 0

    def start_client(self):
        with open(os.path.join(self.work, "client-%d.out" % len(self.started)), "w") as log:
            p = subprocess.Popen([self.exe], cwd=self.work, env=self.env, stdout=log,
                                 stderr=subprocess.STDOUT)
        self.started.append(p)
        return p

    def windows(self, title):
        return self.screen.windows(title)

    def screenshot(self, name, window):
        self.screen.screenshot(os.path.join(self.output, name + ".png"), window)

    def debug_log(self):
        return read_text(os.path.join(self.program, "VelmC2.log"))

    def close_main_window(self):
        """Alt+F4 to the main window until it is gone, and the client that showed it ends."""
        holder = self.lock_holder()
        self.assertTrue(wait_for(lambda: self.windows("Велмара"), 90), "no main window")
        for _ in range(10):
            found = self.windows("Велмара")
            if not found:
                break
            self.screen.focus(found[0])
            subprocess.run(["xdotool", "key", "alt+F4"], env=self.env)
            if wait_for(lambda: not self.windows("Велмара"), 3):
                break
        if self.windows("Велмара"):
            self.fail("the main window stays after Alt+F4:\n" +
                      display_state(self.env, self.output, "main-window-stays"))
        for p in self.started:
            if p.poll() is None:
                self.assertEqual(p.wait(30), 0)
        self.assertTrue(wait_for(lambda: self.lock_holder() != holder or not holder, 30),
                        "the client stayed after its main window closed")

    def hand_over(self):
        """Starts the client, which finds a new build, hands over and ends; returns the pid of
        the client the replacing process leaves running, once its main window is up."""
        client = self.start_client()
        self.assertEqual(client.wait(120), 0)
        self.assertTrue(wait_for(lambda: self.windows("Велмара"), 120), "no client came up")
        holder = self.lock_holder()
        self.assertTrue(holder)
        self.assertNotIn(holder, {p.pid for p in self.started})
        return holder

    def test_1_a_refused_executable_costs_nothing_the_client_comes_up(self):
        # The signed velm-proxy as VelmC2 would leave every later start without a window; the
        # signed emulator list as VelmC2 would be started, fail and force a rollback. Both are
        # refused before anything of them is written.
        cases = [("tampered", "подпись неверна"),
                 ("as-proxy", "подписан как другой файл клиента: velm-proxy"),
                 ("as-manifest", "подписан как другой файл клиента: ruffle/SHA256SUMS")]
        for variant, reason in cases:
            with self.subTest(variant=variant):
                self.publish(variant)
                client = self.start_client()
                self.assertTrue(wait_for(lambda: self.windows("Велмара"), 120), "no main window")
                self.assertIsNone(client.poll(), "the client handed over to a refused file")
                self.assertEqual(read_bytes(self.exe), self.original)
                self.assertFalse(os.path.exists(self.exe + ".new-exe"))
                self.assertFalse(os.path.exists(self.exe + ".old-exe"), "nothing was started")
                self.assertIn(REFUSED + " (" + reason + ") - VelmC2", self.debug_log())
                self.assertIsNone(self.ini("FailedClientFile"))
                self.close_main_window()

    def test_2_a_build_that_cannot_start_is_rolled_back(self):
        published = self.publish("crashing")
        self.assertEqual(published["executable"]["signed"], "2.05")
        splash = []
        client = self.start_client()
        self.assertEqual(client.wait(120), 0)
        # The previous client, started again by the replacing process, shows its splash with
        # the line about the undone update, then its main window.
        seen = wait_for(lambda: self.lock_holder() not in (0, client.pid) and
                        self.windows(" Обновление файлов игры"), 120, step=0.1)
        if seen:
            splash.extend(seen)
            # The line comes with the client package, the last one; the splash then stays for
            # the Flash Player warning.
            wait_for(lambda: UNDONE in self.debug_log(), 30)
            time.sleep(1)
            self.screenshot("splash-update-undone", seen[0])
        self.assertTrue(wait_for(lambda: self.windows("Велмара"), 120), "no client came up")
        self.assertTrue(splash, "no splash of the restarted client")
        self.assertEqual(read_bytes(self.exe), self.original)
        self.assertEqual(read_bytes(self.exe + ".old-exe"), self.original)
        # Remembered by what the file is, counter and content digest, never by the build page.
        published_exe = read_bytes(os.path.join(self.site_root, "site", "info", "client",
                                                "VelmC2"))
        self.assertEqual(self.ini("FailedClientFile"),
                         "1:" + hashlib.sha512(signing.strip(published_exe)).hexdigest())
        log = self.debug_log()
        self.assertIn("до появления главного окна; возвращается прежняя", log)
        self.assertIn(UNDONE, log)
        self.close_main_window()

    def test_3_the_rolled_back_build_is_not_fetched_again(self):
        before = len(site_targets(self.site_root))
        client = self.start_client()
        self.assertTrue(wait_for(lambda: self.windows("Велмара"), 120), "no main window")
        self.assertIsNone(client.poll())
        asked = site_targets(self.site_root)[before:]
        self.assertIn("/info/client/build.html", asked)
        self.assertNotIn("/info/client/filelist.php", asked)
        self.assertNotIn("/info/client/VelmC2", asked)
        self.assertEqual(self.debug_log().count(UNDONE), 1, "said once, by the restarted client")
        self.close_main_window()

    def test_4_a_newer_signed_build_replaces_the_client(self):
        before = os.stat(self.exe)
        self.publish("signed")
        self.hand_over()
        self.assertGreater(os.stat(self.exe).st_mtime, before.st_mtime)
        self.assertEqual(read_bytes(self.exe), self.original)
        self.assertEqual(verdict(self.exe), "valid 2.05 VelmC2 #1")
        self.close_main_window()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("--client", "--proxy", "--sign-tool", "--sign-key", "--site", "--output"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, os.path.dirname(os.path.abspath(ARGS.site)))
    from demosite import signing  # noqa: E402
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
