#!/usr/bin/env python3
"""The Debian package as a player's system meets it, watched from outside.

The package is made with CPack from this build folder (the Release packages of scripts/package
come from the same install rules), unpacked with dpkg-deb -x into a temporary root that is then
made read-only, and its programs are started there by an unprivileged user ("nobody" when the
tests run as root) whose home is a fresh folder, against the demo site on loopback:

- Debian's tools: lintian finds no error, the desktop entry, the AppStream data and the manual
  pages pass their validators (scripts/check-package).
- Layout: the program folder below usr/lib/velmara with the signed executables and the Flash
  emulator's signed manifest, the launchers as links into it, the desktop entry, icons, AppStream
  data, manual pages and the user unit; the package's dependencies come from the linked
  libraries.
- Headless: usr/bin/velm-proxy --update-only fills ~/.local/share/velmara/pub, keeps its settings
  and logs there, skips the client package without asking the site, and writes nothing below the
  install root.
- Window: usr/bin/velmara under Xvfb opens the game page through its proxy and the emulator plays
  the page's map movie (its request for the movie comes through the proxy); still nothing below
  the install root.
- Over https, in a fresh home (root only: the demo's test authority joins the system's trust
  store in a mount namespace of the client's own): the installed client fills the player's
  mirror over verified TLS, makes the installation's key in the player's data folder (0600, the
  player's), and the game page's pictures come from that mirror inside the proxy's TLS.
- Site down, in a fresh home: velm-proxy --update-only exits 1 without marking the update
  successful (the skipped client package does not count as reaching the site) and leaves the
  client's version alone, so the client's first start then asks for the connection settings.
"""

import argparse
import glob
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (can_trust_in_namespace, free_port, read_ini, read_text,  # noqa: E402
                         site_targets, start_https_demo_site, trusting, trusting_bundle, wait_for,
                         windows)

ARGS = None
SKIPPED = "Пропущено: клиент установлен в систему, его обновляет менеджер пакетов"
PROGRAM = "usr/lib/velmara"


def proxied_urls(debug_log):
    """The addresses the client's debug log says its local proxy was asked for, in order."""
    return [urllib.parse.unquote(line.partition(" GetFile: ")[2].strip())
            for line in read_text(debug_log).splitlines() if " GetFile: " in line]


def snapshot(root):
    """Every path below root with its kind, size, mode and modification time."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            entries[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), st.st_size,
                                                    st.st_mode, st.st_mtime_ns)
    return entries


class InstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velm-package-")
        os.chmod(cls.work, 0o755)  # the unprivileged user passes through to its home
        cls.output = ARGS.output
        os.makedirs(cls.output, exist_ok=True)
        cls.started = []
        cls.deb = cls.build_package()
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        cls.make_read_only(cls.root, True)
        cls.before = snapshot(cls.root)

        # The player: "nobody" with a home of its own when we are root, else ourselves.
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        cls.user = None
        if os.geteuid() == 0:
            cls.user = pwd.getpwnam("nobody")
            os.chown(cls.home, cls.user.pw_uid, cls.user.pw_gid)
        cls.data = os.path.join(cls.home, ".local", "share", "velmara")

        cls.site_root = os.path.join(cls.work, "site")
        cls.site = subprocess.Popen(
            [sys.executable, ARGS.site, "--root", cls.site_root, "--port", "0", "--fresh",
             "--bind", "127.0.0.1,127.0.0.2,127.0.0.3"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = cls.site.stdout.readline()
        m = re.search(r"serving (http://\S+)", line)
        assert m, "demo site did not start: " + line
        threading.Thread(target=cls.site.stdout.read, daemon=True).start()
        cls.site_url = m.group(1) if m.group(1).endswith("/") else m.group(1) + "/"
        cls.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": cls.home,
            "LANG": "C.UTF-8",
            "VELM_SITE_ROOT": cls.site_url,
            "VELM_LOG_REQUESTS": "1",  # the debug log names every proxied address
            "VELM_PROXY_PORT": str(free_port()),
        }

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.started + [cls.site]):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        cls.make_read_only(cls.root, False)
        if not os.environ.get("VELM_E2E_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def build_package(cls):
        """CPack's Debian package of this build folder, in a folder of the test's own."""
        out = os.path.join(cls.work, "cpack")
        # gzip instead of the release's xz: the test's package carries unstripped executables.
        run = subprocess.run([ARGS.cpack, "-G", "DEB", "-B", out,
                              "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip"],
                             cwd=ARGS.build, capture_output=True, text=True, timeout=600)
        assert run.returncode == 0, run.stdout + run.stderr
        debs = glob.glob(os.path.join(out, "velmara_*.deb"))
        assert len(debs) == 1, debs
        shutil.copy2(debs[0], cls.output)
        return debs[0]

    @staticmethod
    def make_read_only(root, read_only):
        for folder, dirs, files in os.walk(root):
            for path in [folder] + [os.path.join(folder, f) for f in files]:
                if os.path.islink(path):
                    continue
                mode = os.stat(path).st_mode
                os.chmod(path, mode & ~0o222 if read_only else mode | 0o200)

    @classmethod
    def as_player(cls, argv, **kwargs):
        """argv started as the unprivileged player, with only the given environment."""
        if cls.user:
            argv = ["setpriv", "--reuid=%d" % cls.user.pw_uid, "--regid=%d" % cls.user.pw_gid,
                    "--clear-groups", "--"] + argv
        return argv

    def installed(self, relative):
        return os.path.join(self.root, relative)

    def assert_root_untouched(self):
        after = snapshot(self.root)
        changed = sorted(p for p in set(self.before) | set(after)
                         if self.before.get(p) != after.get(p))
        self.assertEqual(changed, [], "written below the install root")

    # --- steps ---------------------------------------------------------------------------------

    def test_0_debian_tools_accept_the_package(self):
        run = subprocess.run([ARGS.check_package, "--development", self.deb],
                             capture_output=True, text=True, timeout=300)
        with open(os.path.join(self.output, "check-package.out"), "w") as f:
            f.write(run.stdout + run.stderr)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_1_layout_signatures_and_dependencies(self):
        program = self.installed(PROGRAM)
        for name in ("VelmC2", "velm-proxy"):
            self.assertTrue(os.access(os.path.join(program, name), os.X_OK), name)
        self.assertTrue(os.path.isfile(os.path.join(program, "installed-by-package")))
        # The files as the build signed them: nothing on the way stripped or rewrote them.
        signed = [os.path.join(program, "VelmC2"), os.path.join(program, "velm-proxy")]
        if os.path.isdir(ARGS.ruffle):
            signed.append(os.path.join(program, "ruffle", "SHA256SUMS"))
            for name in os.listdir(ARGS.ruffle):
                with open(os.path.join(ARGS.ruffle, name), "rb") as a, \
                        open(os.path.join(program, "ruffle", name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), name)
        run = subprocess.run([ARGS.sign_tool, "verify", "--key", ARGS.sign_key] + signed,
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        for name, target in (("velmara", "../lib/velmara/VelmC2"),
                             ("velm-proxy", "../lib/velmara/velm-proxy")):
            self.assertEqual(os.readlink(self.installed("usr/bin/" + name)), target)
        for relative in ("usr/share/applications/example.velmara.client.desktop",
                         "usr/share/metainfo/example.velmara.client.metainfo.xml",
                         "usr/share/icons/hicolor/scalable/apps/velmara.svg",
                         "usr/share/icons/hicolor/16x16/apps/velmara.png",
                         "usr/share/icons/hicolor/256x256/apps/velmara.png",
                         "usr/share/man/man6/velmara.6.gz", "usr/share/man/man6/velm-proxy.6.gz",
                         "usr/lib/systemd/user/velm-proxy.service",
                         "usr/share/doc/velmara/copyright", "usr/share/doc/velmara/changelog.gz"):
            self.assertTrue(os.path.isfile(self.installed(relative)), relative)
        with open(self.installed("usr/share/applications/example.velmara.client.desktop"),
                  encoding="utf-8") as f:
            entry = f.read()
        self.assertIn("\nName=Велмара\n", entry)
        self.assertIn("\nExec=velmara\n", entry)
        fields = subprocess.run(["dpkg-deb", "-f", self.deb, "Package", "Depends", "Section"],
                                capture_output=True, text=True, check=True).stdout
        self.assertIn("Package: velmara", fields)
        self.assertIn("Section: web", fields)
        for library in ("libqt6webenginewidgets6", "libcurl4", "libsodium23", "libc6"):
            self.assertIn(library, fields)

    def test_2_velm_proxy_keeps_its_files_in_the_players_folder(self):
        run = subprocess.run(self.as_player([self.installed("usr/bin/velm-proxy"),
                                             "--update-only"]),
                             cwd=self.work, env=self.env, capture_output=True, text=True,
                             timeout=180)
        with open(os.path.join(self.output, "velm-proxy.out"), "w") as f:
            f.write(run.stdout + run.stderr)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("velm-proxy: data folder %s/" % self.data, run.stdout)
        self.assertEqual(run.stdout.count(SKIPPED), 1, run.stdout)

        sys.path.insert(0, os.path.dirname(ARGS.site))
        from demosite.content import GAME_PICTURES as names
        for name in names:  # the mirror's names are the site's, in Windows-1251
            path = os.path.join(os.fsencode(self.data), b"pub", name.encode("cp1251"))
            self.assertTrue(os.path.isfile(path), name)
        for name in ("VelmC2.ini", "velm-proxy.log"):
            self.assertTrue(os.path.isfile(os.path.join(self.data, name)), name)
        self.assertTrue(os.path.isdir(os.path.join(self.data, "plugins")))
        self.assertEqual(read_text(os.path.join(self.data, "velm-proxy.log")).count(SKIPPED), 1)
        if self.user:
            self.assertEqual(os.stat(os.path.join(self.data, "VelmC2.ini")).st_uid,
                             self.user.pw_uid)
        # The client package was skipped without a word to the site; nothing of it was written.
        self.assertFalse([t for t in site_targets(self.site_root) if "/info/client/" in t])
        self.assertFalse(os.path.exists(os.path.join(self.data, "readme.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.data, "VelmC2.new-exe")))
        self.assert_root_untouched()

    @classmethod
    def display_env(cls):
        """The environment of a window program: one Xvfb for the class, a runtime folder."""
        if not hasattr(cls, "display"):
            cls.display = ":%d" % (700 + os.getpid() % 200)
            with open(os.path.join(cls.output, "xvfb.log"), "w") as log:
                xvfb = subprocess.Popen(
                    ["Xvfb", cls.display, "-screen", "0", "1280x1200x24", "-nolisten", "tcp"],
                    stdout=log, stderr=subprocess.STDOUT)
            cls.started.append(xvfb)
            runtime = os.path.join(cls.work, "runtime")
            os.makedirs(runtime, mode=0o700)
            if cls.user:
                os.chown(runtime, cls.user.pw_uid, cls.user.pw_gid)
            cls.runtime = runtime
        # The engine's own sandbox needs user namespaces, which a container may not grant.
        env = dict(cls.env, DISPLAY=cls.display, XDG_RUNTIME_DIR=cls.runtime,
                   QTWEBENGINE_DISABLE_SANDBOX="1")
        assert wait_for(lambda: subprocess.run(["xdpyinfo"], env=env,
                                               capture_output=True).returncode == 0, 10)
        return env

    def test_3_the_installed_client_plays_the_game_page(self):
        env = self.display_env()
        display = env["DISPLAY"]
        with open(os.path.join(self.output, "client.out"), "w") as log:
            client = subprocess.Popen(self.as_player([self.installed("usr/bin/velmara")]),
                                      cwd=self.work, env=env, stdout=log,
                                      stderr=subprocess.STDOUT)
        self.started.append(client)

        found = wait_for(lambda: windows(env, "Велмара"), 90)
        self.assertTrue(found, "no main window titled Велмара")
        debug_log = os.path.join(self.data, "VelmC2.log")

        def proxied():
            return proxied_urls(debug_log)
        self.assertTrue(wait_for(lambda: any(u.endswith("/main.php") for u in proxied()), 60),
                        "the game page was not asked for through the proxy")
        # The emulator from the read-only program folder plays the page's map movie: its request
        # for the movie comes through the local proxy (the engine itself plays no Flash).
        if os.path.isdir(ARGS.ruffle):
            self.assertTrue(wait_for(lambda: any("/images/map.swf?v=" in u for u in proxied()),
                                     30), "the emulator never asked for the game page's movie")
        time.sleep(2)
        subprocess.run(["import", "-display", display, "-window", found[0],
                        os.path.join(self.output, "installed-main-window.png")],
                       env=env, capture_output=True)
        self.assertEqual(read_text(debug_log).count(SKIPPED), 1)
        self.assertIsNone(client.poll())
        client.send_signal(signal.SIGTERM)
        client.wait(20)
        self.assert_root_untouched()

    def fresh_home(self, name):
        home = os.path.join(self.work, name)
        os.makedirs(home)
        if self.user:
            os.chown(home, self.user.pw_uid, self.user.pw_gid)
        return home, os.path.join(home, ".local", "share", "velmara")

    def test_4_site_down_is_a_failed_update_in_the_installed_layout(self):
        # A fresh player, and a site root on a port nobody listens on.
        home, data = self.fresh_home("home-offline")
        down = dict(HOME=home, VELM_SITE_ROOT="http://127.0.0.1:%d/" % free_port())

        run = subprocess.run(self.as_player([self.installed("usr/bin/velm-proxy"),
                                             "--update-only"]),
                             cwd=self.work, env=dict(self.env, **down), capture_output=True,
                             text=True, timeout=180)
        with open(os.path.join(self.output, "velm-proxy-offline.out"), "w") as f:
            f.write(run.stdout + run.stderr)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(run.stdout.count(SKIPPED), 1, run.stdout)
        ini = read_ini(os.path.join(data, "VelmC2.ini")).get("main", {})
        self.assertNotIn("updatedsuccessfully", ini, ini)
        self.assertNotIn("currentversion", ini, "velm-proxy used up the client's first start")

        # The client's first start of this version reached no list: it asks for the connection.
        env = dict(self.display_env(), **down)
        with open(os.path.join(self.output, "client-offline.out"), "w") as log:
            client = subprocess.Popen(self.as_player([self.installed("usr/bin/velmara")]),
                                      cwd=self.work, env=env, stdout=log,
                                      stderr=subprocess.STDOUT)
        self.started.append(client)
        found = wait_for(lambda: windows(env, "Настройка соединения"), 90)
        self.assertTrue(found, "the connection dialog did not appear with the site down")
        subprocess.run(["import", "-display", env["DISPLAY"], "-window", found[0],
                        os.path.join(self.output, "installed-site-down.png")],
                       env=env, capture_output=True)
        client.send_signal(signal.SIGTERM)
        client.wait(20)
        self.assert_root_untouched()

    def test_5_over_https_the_installed_client_plays_from_the_players_mirror(self):
        if not can_trust_in_namespace():
            self.skipTest("the demo's test authority needs a mount namespace, which needs root")
        site_root = os.path.join(self.work, "site-https")
        # One host: the engine itself verifies other hosts' https, and no system store holds
        # the demo's authority for it.
        site, url, authority = start_https_demo_site(ARGS.site, site_root, "--fresh")
        self.started.append(site)
        bundle = trusting_bundle(self.work, authority)
        home, data = self.fresh_home("home-https")
        env = dict(self.display_env(), HOME=home, VELM_SITE_ROOT=url,
                   VELM_PROXY_PORT=str(free_port()))
        # The namespace is made as root; the client inside it runs as the player.
        with open(os.path.join(self.output, "client-https.out"), "w") as log:
            client = subprocess.Popen(
                trusting(bundle, self.as_player([self.installed("usr/bin/velmara")])),
                cwd=self.work, env=env, stdout=log, stderr=subprocess.STDOUT)
        self.started.append(client)

        found = wait_for(lambda: windows(env, "Велмара"), 120)
        self.assertTrue(found, "no main window titled Велмара")
        debug_log = os.path.join(data, "VelmC2.log")
        self.assertTrue(wait_for(lambda: url + "main.php" in proxied_urls(debug_log), 60),
                        "the game page was not asked for through the proxy's TLS")
        if os.path.isdir(ARGS.ruffle):
            self.assertTrue(wait_for(lambda: any(u.startswith(url + "images/map.swf?v=")
                                                 for u in proxied_urls(debug_log)), 30),
                            "the emulator never asked for the game page's movie")
        time.sleep(2)
        subprocess.run(["import", "-display", env["DISPLAY"], "-window", found[0],
                        os.path.join(self.output, "installed-https-main-window.png")],
                       env=env, capture_output=True)
        targets = site_targets(site_root)
        after = targets[targets.index("/index.php"):]
        self.assertIn("/main.php", after)
        self.assertFalse([t for t in after if t.startswith("/images/")],
                         "the site was asked for pictures the player's mirror holds")
        sys.path.insert(0, os.path.dirname(ARGS.site))
        from demosite.content import GAME_PICTURES as names
        for name in names:
            path = os.path.join(os.fsencode(data), b"pub", name.encode("cp1251"))
            self.assertTrue(os.path.isfile(path), name)
        key = os.stat(os.path.join(data, "local-tls.pem"))
        self.assertEqual(stat.S_IMODE(key.st_mode), 0o600)
        if self.user:
            self.assertEqual(key.st_uid, self.user.pw_uid)
        self.assertIsNone(client.poll())
        client.send_signal(signal.SIGTERM)
        client.wait(20)
        self.assert_root_untouched()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--ruffle", required=True)
    parser.add_argument("--sign-tool", required=True)
    parser.add_argument("--sign-key", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--check-package", required=True)
    parser.add_argument("--output", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
