#!/usr/bin/env python3
"""A game site for the first-start and miss benchmarks: it serves a folder on loopback the way
the game site does (build pages, the three file lists, the one-file queries, the files) and
answers every request after a fixed delay, as a site far from the player would.

    bench_site.py --root DIR [--port 0] [--delay-ms 50]

The first line on standard output reads "bench-site: serving http://127.0.0.1:PORT/". File dates
go out in the site's local time; start the site and the client with the same TZ.
"""
import argparse
import os
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The file lists and their folders; the one-file query takes the same name and "?name=".
LISTS = {
    "info/filelist.php": ("info/", "info/client/"),
    "pub/filelist.php": ("images/", None),
    "info/client/filelist.php": ("info/client/", None),
}


def list_line(root, name):
    stamp = time.localtime(os.stat(os.path.join(root, name)).st_mtime)
    return "%s\t%s\n" % (name, time.strftime("%Y.%m.%d %H-%M-%S", stamp))


def file_list(root, prefix, leave_out):
    lines = ["#bench\n"]
    top = os.path.join(root, prefix)
    for folder, dirs, files in os.walk(top):
        dirs.sort()
        for f in sorted(files):
            name = os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/")
            if leave_out and name.startswith(leave_out):
                continue
            if f != "build.html":
                lines.append(list_line(root, name))
    return "".join(lines).encode("cp1251")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body leave in one piece; a second small write would wait for the client's
    # delayed acknowledgement and add 40 ms to every answer.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        time.sleep(self.server.delay)
        target = self.path
        if target.startswith("http://"):  # absolute form, as to a proxy
            rest = target[len("http://"):]
            target = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        path, _, query = target.partition("?")
        name = urllib.parse.unquote(path.lstrip("/"))
        root = self.server.root
        if name in LISTS:
            asked = urllib.parse.parse_qs(query).get("name") or \
                urllib.parse.parse_qs(query).get("mask")
            if asked:
                body = b"#bench\n"
                if os.path.isfile(os.path.join(root, asked[0])):
                    body += list_line(root, asked[0]).encode("cp1251")
            else:
                body = file_list(root, *LISTS[name])
            return self.answer(200, body)
        full = os.path.normpath(os.path.join(root, name))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return self.answer(404, b"<html>not found</html>")
        with open(full, "rb") as f:
            self.answer(200, f.read())

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if self.request_version == "HTTP/1.0" and \
                self.headers.get("Connection", "").lower() == "keep-alive":
            self.send_header("Connection", "keep-alive")
            self.close_connection = False
        self._headers_buffer.append(b"\r\n" + body)
        self.flush_headers()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256  # twenty browsers connecting at once must not wait for a retry


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--delay-ms", type=int, default=50)
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.root = os.path.abspath(args.root)
    server.delay = args.delay_ms / 1000.0
    print("bench-site: serving http://127.0.0.1:%d/" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
