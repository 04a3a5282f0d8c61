"""squid from Debian as a caching proxy for the local-answer figures: the proxy a player could
put in front of the browser instead of velm-proxy, answering the same files from its memory
cache once it has seen them."""
import os
import pwd
import subprocess
import urllib.request

from bench_common import free_port, wait_port

SQUID = "/usr/sbin/squid"


def squid_installed():
    return os.access(SQUID, os.X_OK)


def start_squid(procs, work):
    """squid on a free loopback port with a memory cache large enough for every file; returns
    its port."""
    folder = os.path.join(work, "squid")
    os.makedirs(folder)
    port = free_port()
    config = [
        "http_port 127.0.0.1:%d" % port,
        "pid_filename %s/squid.pid" % folder,
        "cache_log %s/cache.log" % folder,
        "access_log none",
        "cache_store_log none",
        "coredump_dir %s" % folder,
        "netdb_filename none",
        "pinger_enable off",
        "shutdown_lifetime 1 seconds",
        "cache_mem 256 MB",
        "maximum_object_size_in_memory 8 MB",
        "maximum_object_size 8 MB",
        # The origin sends Last-Modified only: its files count as fresh for an hour.
        "refresh_pattern . 60 100% 60",
        "http_access allow localhost",
        "http_access deny all",
    ]
    if os.geteuid() == 0:
        # Started as root, squid runs as an unprivileged user that must own its files.
        user = pwd.getpwnam("proxy")
        config.append("cache_effective_user proxy")
        os.chown(folder, user.pw_uid, user.pw_gid)
    conf = os.path.join(folder, "squid.conf")
    with open(conf, "w") as f:
        f.write("\n".join(config) + "\n")
    proc = procs.start([SQUID, "-N", "-f", conf], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, start_new_session=True)
    wait_port(port, proc, timeout=30)
    return proc, port


def warm(port, urls):
    """Asks squid for each address until it answers from its cache; False when it never does."""
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({"http": "http://127.0.0.1:%d" % port}))
    for url in urls:
        for _ in range(5):
            with opener.open(url, timeout=30) as answer:
                answer.read()
                if "HIT" in answer.headers.get("X-Cache", ""):
                    break
        else:
            return False
    return True
