"""The first start and the misses, against a game site far away (bench_site.py answering every
request after 50 ms): velm-proxy filling an empty mirror next to curl fetching the same addresses
over six connections and over one, and twenty pictures the mirror lacks asked for at once
through velm-proxy next to the same twenty asked for straight."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from bench_common import KIB, fmt, free_port, goal_line, interleaved, log, median, wait_port, \
    write_file

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = 2000
DELAY_MS = 50
MISSES = 20
# Site and client read and write file dates in the same zone.
ZONE = "UTC"


def make_site(work):
    """2,000 pictures of 2 to 8 KiB in folders of a hundred, the game package's; the portal and
    client packages list nothing."""
    root = os.path.join(work, "far-site")
    rnd = random.Random(19)
    names = []
    for i in range(FILES):
        name = "images/far/d%02d/f%04d.gif" % (i // 100, i)
        write_file(os.path.join(root, name), rnd.randint(2 * KIB, 8 * KIB))
        names.append(name)
    for build in ("info/build.html", "shared/build.html", "info/client/build.html"):
        os.makedirs(os.path.dirname(os.path.join(root, build)), exist_ok=True)
        with open(os.path.join(root, build), "w") as f:
            f.write("1\r\n")
    return root, names


def start_site(procs, root):
    proc = procs.start([sys.executable, os.path.join(HERE, "bench_site.py"), "--root", root,
                        "--port", "0", "--delay-ms", str(DELAY_MS)],
                       stdout=subprocess.PIPE, text=True, env=dict(os.environ, TZ=ZONE))
    line = proc.stdout.readline()
    if "serving " not in line:
        raise RuntimeError("bench_site.py did not start: " + line)
    return proc, line.split("serving ", 1)[1].strip()


def program_folder(work, exe, ini):
    prog = tempfile.mkdtemp(dir=work, prefix="prog-")
    shutil.copy2(exe, prog)
    with open(os.path.join(prog, "VelmC2.ini"), "w") as f:
        f.write(ini)
    return prog


def count_files(folder):
    return sum(len(files) for _, _, files in os.walk(folder))


def velm_first_start(exe, work, site, connections):
    """Seconds velm-proxy --update-only takes to fill an empty program folder."""
    prog = program_folder(work, exe, "[Main]\nAutoUpdateEnable=0\nUpdateConnections=%d\n"
                          % connections)
    env = dict(os.environ, VELM_SITE_ROOT=site, VELM_PROXY_PORT=str(free_port()), TZ=ZONE)
    t = time.monotonic()
    run = subprocess.run([os.path.join(prog, "velm-proxy"), "--update-only"], cwd=prog, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=1800)
    seconds = time.monotonic() - t
    got = count_files(os.path.join(prog, "pub", "images"))
    shutil.rmtree(prog)
    if run.returncode != 0 or got != FILES:
        raise RuntimeError(f"velm-proxy ended with {run.returncode} and {got} files")
    return seconds


def curl_config(work, site, names, folder):
    path = os.path.join(work, "curl-%s.cfg" % os.path.basename(folder))
    with open(path, "w") as f:
        for name in names:
            f.write('url = "%s%s"\noutput = "%s"\n' % (site, name, os.path.join(folder, name)))
    return path


def curl_first_start(work, site, names, parallel):
    """Seconds curl takes to fetch the same addresses into a folder: over six connections at
    once, or one after the other over one kept-alive connection."""
    folder = tempfile.mkdtemp(dir=work, prefix="curl-")
    args = ["curl", "-s", "-S", "--fail", "--noproxy", "*", "--create-dirs"]
    if parallel:
        args += ["--parallel", "--parallel-max", "6"]
    args += ["-K", curl_config(work, site, names, folder)]
    t = time.monotonic()
    run = subprocess.run(args, capture_output=True, text=True, timeout=1800)
    seconds = time.monotonic() - t
    got = count_files(folder)
    shutil.rmtree(folder)
    if run.returncode != 0 or got != len(names):
        raise RuntimeError(f"curl ended with {run.returncode} and {got} files: {run.stderr}")
    return seconds


def twenty_at_once(site, names, proxy_port=None):
    """Seconds until the last of the pictures has come, all asked for at once."""
    args = ["curl", "-s", "-S", "--parallel", "--parallel-immediate", "--parallel-max",
            str(len(names)), "-w", "%{http_code}\\n"]
    args += ["-x", "127.0.0.1:%d" % proxy_port] if proxy_port else ["--noproxy", "*"]
    for name in names:
        args += ["-o", "/dev/null", site + name]
    t = time.monotonic()
    run = subprocess.run(args, capture_output=True, text=True, timeout=120)
    seconds = time.monotonic() - t
    if run.returncode != 0 or run.stdout.split() != ["200"] * len(names):
        raise RuntimeError(f"curl ended with {run.returncode}: {run.stdout} {run.stderr}")
    return seconds


def first_start_figures(procs, build, work, runs, sections, goals):
    exe = os.path.join(build, "tools", "velm-proxy", "velm-proxy")
    log(f"8. first start: {FILES} files from a site {DELAY_MS} ms away")
    root, names = make_site(work)
    site_proc, site = start_site(procs, root)
    try:
        velm6, curl6 = interleaved(runs, lambda: velm_first_start(exe, work, site, 6),
                                   lambda: curl_first_start(work, site, names, True))
        log(f"   velm-proxy {median(velm6):.1f} s, curl --parallel-max 6 {median(curl6):.1f} s")
        # One connection costs a round trip a file: taken once.
        curl1 = curl_first_start(work, site, names, False)
        velm1 = velm_first_start(exe, work, site, 1)
        log(f"   one connection: curl {curl1:.1f} s, velm-proxy {velm1:.1f} s")
        misses, misses_ratio = misses_figures(procs, exe, work, site, names[:MISSES], runs)
    finally:
        procs.stop(site_proc)
    v6, c6 = median(velm6), median(curl6)
    sections.append("\n".join([
        "## 8. First start",
        "",
        f"An empty mirror filled from a site that answers every request after {DELAY_MS} ms "
        f"(`bench/bench_site.py` on loopback): {FILES} pictures of 2 to 8 KiB in folders of a "
        "hundred. velm-proxy --update-only asks three build pages and three file lists besides "
        "(six round trips) and writes and dates every file; curl fetches the same addresses into "
        "files (`-K` with one url and output per file). The six-connection sides alternate, "
        f"median of {runs}; the one-connection sides ran once each.",
        "",
        "| Fetcher | Connections | Seconds | Files/s |",
        "|---|---|---|---|",
        f"| velm-proxy --update-only | 6 (UpdateConnections default) | {fmt(v6)} | "
        f"{fmt(FILES / v6)} |",
        f"| curl --parallel --parallel-max 6 | 6 | {fmt(c6)} | {fmt(FILES / c6)} |",
        f"| velm-proxy --update-only, UpdateConnections=1 | 1 | {fmt(velm1)} | "
        f"{fmt(FILES / velm1)} |",
        f"| curl, one URL after the other | 1 | {fmt(curl1)} | {fmt(FILES / curl1)} |",
        "",
        f"velm-proxy / curl over six connections: {fmt(c6 / v6)} of curl's speed; against curl "
        f"over one connection: {fmt(curl1 / v6)} times as fast.",
    ]))
    goals.append(goal_line("first start / curl over 6 connections, at least 0.8", c6 / v6, 0.8))
    goals.append(goal_line("first start / curl over 1 connection, at least 4", curl1 / v6, 4.0))
    sections.append(misses)
    goals.append(goal_line(f"{MISSES} misses at once / straight, at least 0.33", misses_ratio,
                           1 / 3))


def misses_figures(procs, exe, work, site, names, runs):
    """Twenty pictures the mirror lacks through velm-proxy, against straight; the section."""
    log(f"9. {len(names)} missing pictures at once: through velm-proxy against straight")
    prog = program_folder(work, exe, "[Main]\nAutoUpdateEnable=0\n")
    port = free_port()
    env = dict(os.environ, VELM_SITE_ROOT=site, VELM_PROXY_PORT=str(port), TZ=ZONE)
    proxy = procs.start([os.path.join(prog, "velm-proxy"), "--no-update"], cwd=prog, env=env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proxy)

    def through():
        # The mirror lacks them again; the last run's date queries are over.
        time.sleep(0.5)
        shutil.rmtree(os.path.join(prog, "pub"), ignore_errors=True)
        return twenty_at_once(site, names, port)

    try:
        proxied, straight = interleaved(runs, through, lambda: twenty_at_once(site, names))
        stored = count_files(os.path.join(prog, "pub"))
    finally:
        procs.stop(proxy)
    p, d = median(proxied), median(straight)
    log(f"   through velm-proxy {p * 1000:.0f} ms, straight {d * 1000:.0f} ms")
    return "\n".join([
        "## 9. Pictures the mirror lacks",
        "",
        f"{len(names)} pictures asked for at once (`curl --parallel --parallel-immediate`, a "
        f"connection each) from the same site {DELAY_MS} ms away: through velm-proxy --no-update "
        "with none of them in its mirror (each a miss: the picture relayed, then the site's "
        "one-file query for its date), and straight from the site. Time until the last picture "
        f"has come, median of {runs} alternating runs; the mirror is emptied before each run.",
        "",
        "| Path | ms to the last picture | Straight / this |",
        "|---|---|---|",
        f"| through velm-proxy, {len(names)} misses | {p * 1000:.0f} | {fmt(d / p)} |",
        f"| straight from the site | {d * 1000:.0f} | 1.00 |",
        "",
        f"After the last run the mirror held {stored} of the {len(names)} pictures, dated by "
        "the one-file queries.",
    ]), d / p

