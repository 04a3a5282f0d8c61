"""Signed client executables for the client package, and the broken variants the tests need.

A signed client file ends with a trailer (see src/signature/ClientSignature.h): a 64-byte Ed25519
signature, the signed client version, the trailer's length as 4 big-endian bytes and a fixed
magic text. Signing needs the publisher's private key, so it is left to the client's own tool,
velm-sign (--sign-tool, --sign-key); reading and stripping a trailer is done here.
"""

import os
import re
import struct
import subprocess
import tempfile

MAGIC = b"~Velmara client signature appended~\n"
SIGNATURE_BYTES = 64
MAX_VERSION = 16
VERSION = re.compile(rb"^[0-9]{1,9}(\.[0-9]{1,9})*$")

# What --publish client (or publish?package=client&variant=...) can deliver as the executable.
VARIANTS = ("signed", "unsigned", "tampered", "appended", "garbage", "older", "crashing",
            "foreign")
# Files that a hostile client package names beside the executable ("foreign" variant).
FOREIGN_FILES = {
    "VelmC2.ini": b"[Main]\r\nAutoUpdateEnable=0\r\nBuild1=666\r\n",
    "evil.so": b"\x7fELF not a plug-in of the player's\n",
}
# A client build that crashes as soon as it is started.
CRASHING_PROGRAM = b"#!/bin/sh\nkill -SEGV $$\n"


def trailer_of(data):
    """(version, trailer length) of a signed file's bytes, or None when it has no trailer."""
    fixed = SIGNATURE_BYTES + 4 + len(MAGIC)
    if len(data) < fixed + 1 or not data.endswith(MAGIC):
        return None
    length = struct.unpack(">I", data[-len(MAGIC) - 4:-len(MAGIC)])[0]
    if not fixed + 1 <= length <= min(fixed + MAX_VERSION, len(data)):
        return None
    version = data[len(data) - length + SIGNATURE_BYTES:len(data) - len(MAGIC) - 4]
    if not VERSION.match(version):
        return None
    return version.decode("ascii"), length


def strip(data):
    """The bytes without their trailer (all of them when there is none)."""
    found = trailer_of(data)
    return data[:len(data) - found[1]] if found else data


def older_version(version):
    """A version just below the given one: "2.05" -> "2.04", "3.0" -> "2.9"."""
    parts = [int(p) for p in version.split(".")]
    widths = [len(p) for p in version.split(".")]
    for i in range(len(parts) - 1, -1, -1):
        if parts[i] > 0:
            parts[i] -= 1
            for j in range(i + 1, len(parts)):
                parts[j] = 9
            break
    else:
        raise ValueError("no version is older than %s" % version)
    return ".".join(str(p).zfill(w) for p, w in zip(parts, widths))


class Signer:
    """Signs through velm-sign with one private key file."""

    def __init__(self, tool, key):
        self.tool = tool
        self.key = key

    def sign(self, content, version):
        handle, path = tempfile.mkstemp(prefix="velm-sign-")
        try:
            with os.fdopen(handle, "wb") as out:
                out.write(content)
            subprocess.run([self.tool, "sign", "--key", self.key, "--version", version, path],
                           check=True, capture_output=True)
            with open(path, "rb") as f:
                return f.read()
        finally:
            os.unlink(path)


def make_variant(variant, base, signer, default_version):
    """The executable bytes of a variant made from the base executable (signed or not).

    "signed" keeps a signed base as it is and signs an unsigned one when a signer is given;
    "unsigned" strips the trailer; "tampered" changes one byte of the signed content;
    "appended" adds bytes after the trailer; "garbage" is random bytes; "older" is signed for a
    version below the base's; "crashing" is a signed program that crashes at start; "foreign"
    is "signed" (its package also names FOREIGN_FILES).
    """
    found = trailer_of(base)
    version = found[0] if found else default_version
    content = strip(base)

    def signed(data, for_version):
        if signer is None:
            raise ValueError("variant %r needs --sign-tool and --sign-key" % variant)
        return signer.sign(data, for_version)

    if variant in ("signed", "foreign"):
        return base if found or signer is None else signed(content, version)
    if variant == "unsigned":
        return content
    if variant == "tampered":
        data = bytearray(base if found else signed(content, version))
        data[len(content) // 2] ^= 0x01
        return bytes(data)
    if variant == "appended":
        return (base if found else signed(content, version)) + b"\nappended after signing\n"
    if variant == "garbage":
        return os.urandom(64 * 1024)
    if variant == "older":
        return signed(content, older_version(version))
    if variant == "crashing":
        return signed(CRASHING_PROGRAM, version)
    raise ValueError("unknown variant %r (one of %s)" % (variant, ", ".join(VARIANTS)))
