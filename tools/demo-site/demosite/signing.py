"""Signed client executables for the client package, and the broken variants the tests need.

A signed client file ends with a trailer (see src/signature/ClientSignature.h): a 64-byte Ed25519
signature, the release counter (8 bytes, big-endian), the signed client version and the file's
name in the client package (each after a length byte), the trailer's length as 4 big-endian bytes
and a fixed magic text. Signing needs the publisher's private key, so it is left to the client's
own tool, velm-sign (--sign-tool, --sign-key); reading and stripping a trailer is done here.
"""

import os
import re
import struct
import subprocess
import tempfile

MAGIC = b"~Velmara client file signed, form 2~\n"
SIGNATURE_BYTES = 64
COUNTER_BYTES = 8
MAX_VERSION = 16
MAX_ROLE = 64
VERSION = re.compile(rb"^[0-9]{1,9}(\.[0-9]{1,9})*$")
ROLE = re.compile(rb"^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*$")
# The counter development builds sign with (VELM_RELEASE_COUNTER).
DEFAULT_COUNTER = 1
# The emulator's signed list: the other signed file a network could deliver in the client's place.
MANIFEST_ROLE = "ruffle/SHA256SUMS"
PROXY_ROLE = "velm-proxy"

# What --publish client (or publish?package=client&variant=...) can deliver as the executable.
VARIANTS = ("signed", "unsigned", "tampered", "appended", "garbage", "older", "crashing",
            "foreign", "replayed", "as-proxy", "as-manifest")
# Files that a hostile client package names beside the executable ("foreign" variant).
FOREIGN_FILES = {
    "VelmC2.ini": b"[Main]\r\nAutoUpdateEnable=0\r\nBuild1=666\r\n",
    "evil.so": b"\x7fELF not a plug-in of the player's\n",
}


def crashing_program():
    """A 64-bit x86-64 ELF program that crashes (SIGSEGV) as soon as it is started: one loadable
    segment at 0x400000 holding the headers and "xor eax,eax; mov [rax],al"."""
    code = b"\x31\xc0\x88\x00"
    size = 64 + 56 + len(code)
    header = struct.pack("<4sBBBB8xHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 2, 0x3E, 1,
                         0x400000 + 64 + 56, 64, 0, 0, 64, 56, 1, 0, 0, 0)
    segment = struct.pack("<IIQQQQQQ", 1, 5, 0, 0x400000, 0x400000, size, size, 0x1000)
    return header + segment + code


# A client build that crashes as soon as it is started.
CRASHING_PROGRAM = crashing_program()


def trailer_of(data):
    """(version, trailer length, role, counter) of a signed file's bytes, or None when it has no
    trailer."""
    fixed = SIGNATURE_BYTES + COUNTER_BYTES + 2 + 4 + len(MAGIC)
    if len(data) < fixed + 2 or not data.endswith(MAGIC):
        return None
    length = struct.unpack(">I", data[-len(MAGIC) - 4:-len(MAGIC)])[0]
    if not fixed + 2 <= length <= min(fixed + MAX_VERSION + MAX_ROLE, len(data)):
        return None
    fields = data[len(data) - length + SIGNATURE_BYTES:len(data) - len(MAGIC) - 4]
    counter = struct.unpack(">Q", fields[:COUNTER_BYTES])[0]
    fields = fields[COUNTER_BYTES:]
    texts = []
    for _ in range(2):
        if not fields or len(fields) < 1 + fields[0]:
            return None
        texts.append(fields[1:1 + fields[0]])
        fields = fields[1 + fields[0]:]
    version, role = texts
    if fields or not VERSION.match(version) or not ROLE.match(role):
        return None
    return version.decode("ascii"), length, role.decode("ascii"), counter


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

    def sign(self, content, version, role, counter):
        handle, path = tempfile.mkstemp(prefix="velm-sign-")
        try:
            with os.fdopen(handle, "wb") as out:
                out.write(content)
            subprocess.run([self.tool, "sign", "--key", self.key, "--version", version,
                            "--role", role, "--counter", str(counter), path],
                           check=True, capture_output=True)
            with open(path, "rb") as f:
                return f.read()
        finally:
            os.unlink(path)


def make_variant(variant, base, signer, default_version, role="VelmC2"):
    """The executable bytes of a variant made from the base executable (signed or not), for the
    client package's file `role`.

    "signed" keeps a signed base as it is and signs an unsigned one when a signer is given;
    "unsigned" strips the trailer; "tampered" changes one byte of the signed content;
    "appended" adds bytes after the trailer; "garbage" is random bytes; "older" is signed for a
    version below the base's; "crashing" is a signed program that crashes at start; "foreign"
    is "signed" (its package also names FOREIGN_FILES); "replayed" is signed with a release
    counter below the base's; "as-proxy" is the content signed as the headless proxy and
    "as-manifest" an emulator list signed as that list: the publisher's own signed files, under
    the client's name.
    """
    found = trailer_of(base)
    version = found[0] if found else default_version
    counter = found[3] if found else DEFAULT_COUNTER
    content = strip(base)

    def signed(data, for_version, as_role=role, with_counter=counter):
        if signer is None:
            raise ValueError("variant %r needs --sign-tool and --sign-key" % variant)
        return signer.sign(data, for_version, as_role, with_counter)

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
    if variant == "replayed":
        if counter == 0:
            raise ValueError("no release counter is below 0")
        return signed(content, version, with_counter=counter - 1)
    if variant == "as-proxy":
        return signed(content, version, as_role=PROXY_ROLE)
    if variant == "as-manifest":
        manifest = b"%s  ruffle.js\n" % (b"0" * 64)
        return signed(manifest, version, as_role=MANIFEST_ROLE)
    raise ValueError("unknown variant %r (one of %s)" % (variant, ", ".join(VARIANTS)))
