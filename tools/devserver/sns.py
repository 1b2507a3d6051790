"""Amazon SNS played locally: signed HTTP(S) envelopes, the signing
certificate, and the subscription confirmation endpoint.

The devserver's HTTPS listeners answer for the host sns.us-east-1.amazonaws.com
(its server certificate names it, issued by the devserver's CA): a request with
that Host header gets the signing certificate at CERT_PATH, and GET
/?Action=ConfirmSubscription records the confirmation. Point the agent there
with TALVO_SNS_CONNECT_TO="sns.us-east-1.amazonaws.com:443:127.0.0.1:<port of
the ingestion listener>" (and TALVO_EXTRA_CA_FILE at the devserver's CA).

Envelopes are built and signed here as SNS does (SignatureVersion 1: SHA1withRSA,
2: SHA256withRSA over the documented string to sign) with the devserver's own
RSA key (sns-signing-key.pem in the state directory), by the openssl command.
"""

from __future__ import annotations

import base64
import json
import os
import subprocess
import threading
import urllib.parse
import urllib.request
import uuid
from typing import Any

REGION = "us-east-1"
HOST = f"sns.{REGION}.amazonaws.com"
CERT_PATH = "/SimpleNotificationService-devserver.pem"
CERT_URL = f"https://{HOST}{CERT_PATH}"
KEY_FILE = "sns-signing-key.pem"
CERT_FILE = "sns-signing-cert.pem"

NOTIFICATION_KEYS = ("Message", "MessageId", "Subject", "Timestamp", "TopicArn", "Type")
CONFIRMATION_KEYS = ("Message", "MessageId", "SubscribeURL", "Timestamp", "Token", "TopicArn", "Type")


def generate(state_dir: str) -> None:
    """Writes the signing key and its self-signed certificate (once)."""
    key = os.path.join(state_dir, KEY_FILE)
    cert = os.path.join(state_dir, CERT_FILE)
    if os.path.exists(key) and os.path.exists(cert):
        return
    old_umask = os.umask(0o077)
    try:
        proc = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                               "-out", cert, "-days", "30", "-subj", "/CN=sns.amazonaws.com"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
    finally:
        os.umask(old_umask)
    if proc.returncode != 0:
        raise RuntimeError(f"openssl req failed: {proc.stderr.strip()}")
    os.chmod(cert, 0o644)


def string_to_sign(envelope: dict) -> bytes:
    keys = NOTIFICATION_KEYS if envelope["Type"] == "Notification" else CONFIRMATION_KEYS
    out = "".join(f"{k}\n{envelope[k]}\n" for k in keys if envelope.get(k) is not None)
    return out.encode("utf-8")


def sign(envelope: dict, state_dir: str) -> dict:
    """`envelope` with its Signature made over its current fields."""
    digest = "-sha1" if envelope["SignatureVersion"] == "1" else "-sha256"
    proc = subprocess.run(["openssl", "dgst", digest, "-sign", os.path.join(state_dir, KEY_FILE)],
                          input=string_to_sign(envelope), capture_output=True, check=True)
    return dict(envelope, Signature=base64.b64encode(proc.stdout).decode("ascii"))


def envelope(state_dir: str, kind: str, message: str, topic: str, message_id: str | None = None,
             version: str = "1", subject: str | None = None) -> dict:
    """A signed envelope of `kind` ("Notification", "SubscriptionConfirmation",
    "UnsubscribeConfirmation") as SNS posts it."""
    e: dict[str, Any] = {
        "Type": kind,
        "MessageId": message_id or str(uuid.uuid4()),
        "TopicArn": topic,
        "Message": message,
        "Timestamp": "2026-03-06T19:53:21.424Z",
        "SignatureVersion": version,
        "SigningCertURL": CERT_URL,
    }
    if kind == "Notification":
        if subject is not None:
            e["Subject"] = subject
        e["UnsubscribeURL"] = f"https://{HOST}/?Action=Unsubscribe&SubscriptionArn={topic}:sub"
    else:
        token = uuid.uuid4().hex * 2
        e["Token"] = token
        e["SubscribeURL"] = (f"https://{HOST}/?Action=ConfirmSubscription&TopicArn="
                             f"{urllib.parse.quote(topic, safe='')}&Token={token}")
    return sign(e, state_dir)


def post(endpoint: str, env: dict, timeout: float = 15) -> tuple[int, bytes]:
    """Posts `env` as SNS does (text/plain, the type header)."""
    req = urllib.request.Request(endpoint, data=json.dumps(env).encode("utf-8"), method="POST", headers={
        "Content-Type": "text/plain; charset=UTF-8",
        "x-amz-sns-message-type": env["Type"],
        "x-amz-sns-message-id": env["MessageId"],
        "x-amz-sns-topic-arn": env["TopicArn"],
        "User-Agent": "Amazon Simple Notification Service Agent",
    })
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as err:
        return err.code, err.read()


class FakeSns:
    """The SNS side the agent reaches: the certificate and confirmations."""

    def __init__(self, state_dir: str):
        self.state_dir = state_dir
        generate(state_dir)
        self._lock = threading.Lock()
        self._confirmed: list[dict] = []
        self.cert_fetches = 0

    @staticmethod
    def serves(host_header: str) -> bool:
        return host_header.split(":", 1)[0].lower() == HOST

    def handle(self, method: str, path: str, query: str) -> tuple[int, str, str]:
        """(status, body, content type) for a request to the SNS host."""
        if method != "GET":
            return 405, "method not allowed\n", "text/plain"
        if path == CERT_PATH:
            with self._lock:
                self.cert_fetches += 1
            with open(os.path.join(self.state_dir, CERT_FILE), encoding="ascii") as f:
                return 200, f.read(), "application/x-x509-ca-cert"
        params = urllib.parse.parse_qs(query)
        if path == "/" and params.get("Action") == ["ConfirmSubscription"]:
            topic = params.get("TopicArn", [""])[0]
            with self._lock:
                self._confirmed.append({"topic": topic, "token": params.get("Token", [""])[0]})
            arn = f"{topic}:{uuid.uuid4()}"
            return 200, ("<ConfirmSubscriptionResponse><ConfirmSubscriptionResult><SubscriptionArn>"
                         f"{arn}</SubscriptionArn></ConfirmSubscriptionResult></ConfirmSubscriptionResponse>"), \
                "text/xml"
        return 404, "not found\n", "text/plain"

    def stats(self) -> dict:
        with self._lock:
            return {"confirmed": list(self._confirmed), "cert_fetches": self.cert_fetches}
