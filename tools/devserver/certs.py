"""Test certificates: a private CA and a server certificate for loopback.

Generated with the openssl command line at every start, into the state
directory: ca.pem (the file clients trust), server.pem and server-key.pem.
Private keys are written with mode 0600.
"""

from __future__ import annotations

import os
import subprocess
import tempfile

SERVER_EXTENSIONS = """basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost, DNS:sns.us-east-1.amazonaws.com
"""


def _openssl(*args: str) -> None:
    proc = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {proc.stderr.strip()}")


def generate(state_dir: str, days: int = 30) -> dict:
    """Writes a fresh CA and server certificate; returns their paths."""
    paths = {
        "ca_file": os.path.join(state_dir, "ca.pem"),
        "ca_key": os.path.join(state_dir, "ca-key.pem"),
        "cert_file": os.path.join(state_dir, "server.pem"),
        "key_file": os.path.join(state_dir, "server-key.pem"),
    }
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    old_umask = os.umask(0o077)
    try:
        _openssl("req", "-x509", *curve, "-keyout", paths["ca_key"], "-out", paths["ca_file"],
                 "-days", str(days), "-subj", "/CN=talvo devserver test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with tempfile.TemporaryDirectory(dir=state_dir) as tmp:
            csr = os.path.join(tmp, "server.csr")
            ext = os.path.join(tmp, "server.ext")
            with open(ext, "w", encoding="ascii") as f:
                f.write(SERVER_EXTENSIONS)
            _openssl("req", "-new", *curve, "-keyout", paths["key_file"], "-out", csr,
                     "-subj", "/CN=localhost")
            _openssl("x509", "-req", "-in", csr, "-CA", paths["ca_file"], "-CAkey", paths["ca_key"],
                     "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                     "-out", paths["cert_file"], "-days", str(days), "-extfile", ext)
    finally:
        os.umask(old_umask)
    for name in ("ca_file", "cert_file"):
        os.chmod(paths[name], 0o644)
    return paths
