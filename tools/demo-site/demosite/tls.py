"""The demo site's own test authority, made anew at every start with Debian's openssl tool.

The authority is a throw-away one for the demo: it signs one certificate naming every loopback
address the site listens on, and its certificate lands in the site's folder so that a test (or
a player trying the https demo) can trust exactly it. Its key is deleted once the site's
certificate is signed.
"""

import os
import ssl
import subprocess
import tempfile

# Long enough for a day of trying; the demo makes a new one at every start anyway.
DAYS = "30"


def _openssl(*arguments):
    subprocess.run(["openssl"] + list(arguments), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_site_context(folder, addresses):
    """Makes the authority and the site's certificate for addresses in folder/tls/ and returns
    (server SSLContext, the authority's PEM file)."""
    tls = os.path.join(folder, "tls")
    os.makedirs(tls, mode=0o700, exist_ok=True)
    authority = os.path.join(tls, "authority.pem")
    site_cert = os.path.join(tls, "site.pem")
    site_key = os.path.join(tls, "site.key")
    names = ",".join("IP:%s" % address for address in addresses)
    with tempfile.TemporaryDirectory(dir=tls) as work:
        authority_key = os.path.join(work, "authority.key")
        request = os.path.join(work, "site.csr")
        extensions = os.path.join(work, "site.ext")
        with open(extensions, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % names)
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", authority_key, "-out", authority, "-days", DAYS,
                 "-subj", "/O=Velmara demo site/CN=Velmara demo site test authority",
                 "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        old_mask = os.umask(0o077)
        try:
            _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", site_key, "-out", request,
                     "-subj", "/O=Velmara demo site")
        finally:
            os.umask(old_mask)
        _openssl("x509", "-req", "-in", request, "-CA", authority, "-CAkey", authority_key,
                 "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", DAYS,
                 "-extfile", extensions, "-out", site_cert)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(site_cert, site_key)
    return context, authority
