#!/usr/bin/env python3
"""A small game site on loopback that stands in for the real one.

  python3 tools/demo-site/demo_site.py --port PORT --root DIR [--bind ADDR ...] [--https]
  python3 tools/demo-site/demo_site.py --root DIR --publish game|info|client [--variant V]
  python3 tools/demo-site/demo_site.py --root DIR --export-static MIRROR

See README.md beside this file for the addresses it serves.
"""

import argparse
import ipaddress
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from demosite.content import PACKAGE_BY_KEY, SiteContent  # noqa: E402
from demosite.server import DemoServer, DemoSite  # noqa: E402
from demosite.signing import VARIANTS, Signer  # noqa: E402
from demosite.tls import make_site_context  # noqa: E402


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Demo game site on loopback.")
    parser.add_argument("--root", required=True,
                        help="folder for the generated site, its logs and state")
    parser.add_argument("--port", type=int,
                        help="port to listen on (0 picks a free one; printed at start)")
    parser.add_argument("--bind", action="append", default=[],
                        help="loopback address to listen on; repeat or separate by commas "
                             "(default 127.0.0.1); pictures of the game page are spread over "
                             "all of them")
    parser.add_argument("--https", action="store_true",
                        help="serve over TLS with a test authority made at start (its "
                             "certificate is written to DIR/tls/authority.pem)")
    parser.add_argument("--client-exe",
                        help="client executable that the client package serves and that "
                             "--publish client (or /_demo/publish?package=client) republishes")
    parser.add_argument("--client-name",
                        help="file name of the client executable in the client package "
                             "(default: the file name of --client-exe)")
    parser.add_argument("--sign-tool",
                        help="the client's velm-sign, for client variants signed here")
    parser.add_argument("--sign-key",
                        help="the private key file velm-sign signs with (the build's key)")
    parser.add_argument("--client-version", default="2.05",
                        help="version an unsigned client executable is signed for")
    parser.add_argument("--variant", choices=VARIANTS, default="signed",
                        help="what --publish client delivers as the executable")
    parser.add_argument("--fresh", action="store_true",
                        help="generate the site anew, dropping earlier publications")
    parser.add_argument("--publish", action="append", choices=sorted(PACKAGE_BY_KEY),
                        help="publish a new build of a package in DIR and exit")
    parser.add_argument("--export-static", metavar="MIRROR",
                        help="write the site as plain files for a static server into MIRROR "
                             "(after any --publish) and exit")
    arguments = parser.parse_args(argv)
    addresses = []
    for item in arguments.bind or ["127.0.0.1"]:
        for address in item.split(","):
            address = address.strip()
            try:
                loopback = ipaddress.ip_address(address).is_loopback
            except ValueError:
                loopback = False
            if not loopback:
                parser.error("--bind takes loopback addresses only, not %r" % address)
            if address not in addresses:
                addresses.append(address)
    arguments.addresses = addresses
    if arguments.publish is None and arguments.export_static is None and arguments.port is None:
        parser.error("--port is needed to serve")
    if arguments.client_exe and not os.path.isfile(arguments.client_exe):
        parser.error("--client-exe %s is not a file" % arguments.client_exe)
    if bool(arguments.sign_tool) != bool(arguments.sign_key):
        parser.error("--sign-tool and --sign-key go together")
    return arguments


def main(argv=None):
    arguments = parse_arguments(sys.argv[1:] if argv is None else argv)
    signer = Signer(arguments.sign_tool, arguments.sign_key) if arguments.sign_tool else None
    content = SiteContent(arguments.root, arguments.client_exe, arguments.client_name, signer,
                          arguments.client_version)
    content.prepare(fresh=arguments.fresh)
    if arguments.publish:
        for key in arguments.publish:
            result = content.publish(key, variant=arguments.variant if key == "client"
                                     else "signed")
            print("published %s build %d: %s" %
                  (key, result["build"], ", ".join(result["changed"])))
    if arguments.export_static:
        content.export_static(arguments.export_static)
        print("exported the site to %s" % arguments.export_static)
    if arguments.publish or arguments.export_static:
        return 0

    servers = []
    port = arguments.port
    site = DemoSite(content, [])
    context = authority = None
    if arguments.https:
        context, authority = make_site_context(arguments.root, arguments.addresses)
        site.scheme = "https"
    for address in arguments.addresses:
        server = DemoServer((address, port), site)
        if context:
            # The handshake happens on the connection's own thread, at its first read.
            server.socket = context.wrap_socket(server.socket, server_side=True,
                                                do_handshake_on_connect=False)
        port = server.server_address[1]
        servers.append(server)
    site.hosts = ["%s:%d" % (address, port) for address in arguments.addresses]

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for thread in threads:
        thread.start()
    if authority:
        print("demo-site: test authority %s" % authority, flush=True)
    print("demo-site: serving %s from %s" %
          (" ".join("%s://%s/" % (site.scheme, host) for host in site.hosts), content.site),
          flush=True)
    stop.wait()
    for server in servers:
        server.shutdown()
        server.server_close()
    site.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
