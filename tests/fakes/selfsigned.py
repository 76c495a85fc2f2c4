"""A self-signed certificate for the local fake servers, made with openssl
at test time (never committed)."""
import os
import subprocess


def make_cert(cert, key):
    """Writes cert and key (EC P-256, two days, localhost/127.0.0.1/::1) unless both exist."""
    if os.path.exists(cert) and os.path.exists(key):
        return
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
