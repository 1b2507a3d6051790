#!/usr/bin/env python3
"""Tests of the reference services: signing, every endpoint, auth, dedup, faults."""

from __future__ import annotations

import base64
import email.utils
import hashlib
import hmac
import http.client
import json
import os
import select
import shutil
import signal
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import signing  # noqa: E402
import sns  # noqa: E402

DEVSERVER = os.path.join(HERE, "devserver.py")
SIGN = os.path.join(HERE, "sign.py")

EXAMPLE_ACTION = {
    "id": "act-1",
    "type": "rate_limit_sender",
    "tenant_id": "t-9",
    "msp_id": "m-2",
    "expires_at": "2030-01-01T00:00:00Z",
    "parameters": {"account": "bob", "Limit": 50},
}
EXAMPLE_PAYLOAD = (b'{"action_id":"act-1","action_type":"rate_limit_sender",'
                   b'"expires_at":"2030-01-01T00:00:00Z","msp_id":"m-2",'
                   b'"parameters":{"Limit":50,"account":"bob"},"tenant_id":"t-9"}')
KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


class CanonicalPayloadTest(unittest.TestCase):
    def test_example_payload_byte_for_byte(self):
        self.assertEqual(signing.canonical_payload(EXAMPLE_ACTION), EXAMPLE_PAYLOAD)
        expected = hmac.new(bytes.fromhex(KEY), EXAMPLE_PAYLOAD, hashlib.sha256).hexdigest()
        self.assertEqual(signing.sign(EXAMPLE_ACTION, KEY), expected)
        self.assertEqual(signing.sign(EXAMPLE_ACTION, KEY.upper()), expected)

    def test_numbers(self):
        cases = [
            (0.0000001, b"1e-7"), (1e21, b"1e+21"), (0.000001, b"0.000001"),
            (123456789, b"123456789"), (50.0, b"50"), (1.5e300, b"1.5e+300"),
            (-0.0, b"-0"), (0, b"0"), (0.1, b"0.1"), (-2.5, b"-2.5"), (1e20, b"100000000000000000000"),
            (2 ** 64 - 1, b"18446744073709552000"), (5e-324, b"5e-324"), (0.0000012345, b"0.0000012345"),
            (123.456, b"123.456"), (-1e-7, b"-1e-7"),
        ]
        for value, want in cases:
            with self.subTest(value=value):
                self.assertEqual(signing.encode_canonical_json(value), want)
        # Numbers as they arrive in JSON text encode the same as the doubles.
        decoded = signing.loads('[1e-7, 1E21, 18446744073709551615, 50.0, 1.0e2]')
        self.assertEqual(signing.encode_canonical_json(decoded),
                         b"[1e-7,1e+21,18446744073709552000,50,100]")
        for bad in (float("nan"), float("inf"), 10 ** 400):
            with self.subTest(bad=bad), self.assertRaises(signing.SigningError):
                signing.encode_canonical_json(bad)

    def test_strings(self):
        cases = [
            ("a<b&c", b'"a\\u003cb\\u0026c"'),
            ("x>y", b'"x\\u003ey"'),
            ('q"\\', b'"q\\"\\\\"'),
            ("\n\r\t\b\f", b'"\\n\\r\\t\\b\\f"'),
            ("\x00\x1f\x7f/", b'"\\u0000\\u001f\x7f/"'),
            ("\u2028\u2029", b'"\\u2028\\u2029"'),
            ("é€😀", '"é€😀"'.encode("utf-8")),
            (b"ok\xffx", b'"ok\\ufffdx"'),
            (b"\xe2\x82", b'"\\ufffd\\ufffd"'),          # truncated sequence
            (b"\xc0\xaf", b'"\\ufffd\\ufffd"'),          # overlong
            ("\ud800", b'"\\ufffd\\ufffd\\ufffd"'),     # lone surrogate, as its three bytes
        ]
        for value, want in cases:
            with self.subTest(value=value):
                self.assertEqual(signing.encode_canonical_json(value), want)

    def test_structures(self):
        value = {"b": [3, {"z": 1, "a": None}], "B": True, "a": {"y": False, "x": []}, "é": {}}
        self.assertEqual(signing.encode_canonical_json(value),
                         '{"B":true,"a":{"x":[],"y":false},"b":[3,{"a":null,"z":1}],"é":{}}'.encode())
        without = dict(EXAMPLE_ACTION, parameters=None)
        empty = dict(EXAMPLE_ACTION, parameters={})
        self.assertIn(b'"parameters":null', signing.canonical_payload(without))
        self.assertIn(b'"parameters":{}', signing.canonical_payload(empty))
        self.assertNotEqual(signing.sign(without, KEY), signing.sign(empty, KEY))
        # Missing texts are empty; the signature is not part of the payload.
        self.assertEqual(signing.canonical_payload({"signature": "x"}),
                         b'{"action_id":"","action_type":"","expires_at":"","msp_id":"",'
                         b'"parameters":null,"tenant_id":""}')

    def test_bad_keys_and_actions(self):
        for key, message in ((KEY[:63], "invalid signing key"), (KEY[:62], "got 31"), ("", "got 0")):
            with self.subTest(key=key), self.assertRaisesRegex(signing.SigningError, message):
                signing.sign(EXAMPLE_ACTION, key)
        for action in ({"id": 5}, {"parameters": [1]}, {"parameters": {1: 2}}):
            with self.subTest(action=action), self.assertRaises(signing.SigningError):
                signing.sign(action, KEY)

    def test_sign_cli(self):
        with tempfile.TemporaryDirectory() as tmp:
            key_file = os.path.join(tmp, "key")
            with open(key_file, "w") as f:
                f.write(KEY + "\n")
            action = dict(EXAMPLE_ACTION, parameters={"big": 18446744073709551615, "tiny": 1e-7,
                                                      "Limit": 50, "account": "bob"})
            out = subprocess.run([sys.executable, SIGN, "--key-file", key_file],
                                 input=json.dumps(action).encode(), capture_output=True, check=True)
            signed = json.loads(out.stdout)
            self.assertEqual(list(signed), list(signing.ACTION_FIELDS))
            self.assertEqual(signed["signature"], signing.sign(action, KEY))
            # What the CLI printed reads back to the values that were signed.
            self.assertEqual(signing.canonical_payload(signed), signing.canonical_payload(action))

            out = subprocess.run([sys.executable, SIGN, "--payload"], input=json.dumps(EXAMPLE_ACTION).encode(),
                                 capture_output=True, check=True)
            self.assertEqual(out.stdout, EXAMPLE_PAYLOAD + b"\n")

            env = dict(os.environ, TALVO_SIGNING_KEY=KEY)
            out = subprocess.run([sys.executable, SIGN], input=json.dumps(EXAMPLE_ACTION).encode(),
                                 capture_output=True, env=env, check=True)
            self.assertEqual(json.loads(out.stdout)["signature"], signing.sign(EXAMPLE_ACTION, KEY))

            env.pop("TALVO_SIGNING_KEY")
            for stdin, extra in ((json.dumps(EXAMPLE_ACTION), []), ("[1]", ["--key-file", key_file]),
                                 ("{", ["--key-file", key_file])):
                with self.subTest(stdin=stdin):
                    out = subprocess.run([sys.executable, SIGN, *extra], input=stdin.encode(),
                                         capture_output=True, env=env)
                    self.assertEqual(out.returncode, 1)
                    self.assertTrue(out.stderr.startswith(b"error: "), out.stderr)


class DevServer:
    """A devserver process on free loopback ports in a temporary state directory."""

    def __init__(self, *extra: str):
        self.tmp = tempfile.mkdtemp(prefix="devserver-test-")
        self.state = os.path.join(self.tmp, "state")
        self.proc = subprocess.Popen(
            [sys.executable, DEVSERVER, "serve", "--state-dir", self.state, "--port", "0", "--quiet", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("devserver listening on "):
            self.proc.kill()
            raise RuntimeError(f"devserver did not start: {line!r} {self.proc.stderr.read()!r}")
        self.ready_line = line
        with open(os.path.join(self.state, "ports.json")) as f:
            self.info = json.load(f)
        with open(os.path.join(self.state, "agent.json")) as f:
            self.agent = json.load(f)
        with open(os.path.join(self.state, "login.json")) as f:
            self.login = json.load(f)
        with open(os.path.join(self.state, "admin-token")) as f:
            self.admin_token = f.read().strip()
        self.context = None
        if self.info["scheme"] == "https":
            self.context = ssl.create_default_context(cafile=self.info["ca_file"])

    def stop(self) -> int:
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(10)
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()
            shutil.rmtree(self.tmp, ignore_errors=True)
        return code

    def connection(self, service: str) -> http.client.HTTPConnection:
        port = self.info[f"{service}_port"]
        if self.context is not None:
            return http.client.HTTPSConnection("127.0.0.1", port, context=self.context, timeout=10)
        return http.client.HTTPConnection("127.0.0.1", port, timeout=10)

    def credential(self, agent: dict | None = None) -> str:
        agent = agent or self.agent
        return f"Bearer {agent.get('agent_id') or agent['id']}:{agent['token']}"

    def call(self, service: str, method: str, path: str, body=None, auth: str | None = "agent",
             headers: dict | None = None, conn: http.client.HTTPConnection | None = None):
        """One request; returns (status, headers, body bytes)."""
        own = conn is None
        conn = conn or self.connection(service)
        hdrs = dict(headers or {})
        if auth == "agent":
            hdrs["Authorization"] = self.credential()
        elif auth is not None:
            hdrs["Authorization"] = auth
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            hdrs.setdefault("Content-Type", "application/json")
        try:
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            if own:
                conn.close()

    def admin(self, method: str, path: str, body=None):
        status, headers, data = self.call("admin", method, path, body, auth=f"Bearer {self.admin_token}")
        if status != 200:
            raise AssertionError(f"admin {method} {path}: {status} {data!r}")
        if headers["Content-Type"] == "application/json":
            return json.loads(data)
        return [json.loads(line) for line in data.decode().splitlines()]


def ingest_body(*event_ids) -> dict:
    events = []
    for i, event_id in enumerate(event_ids):
        event = {"timestamp": f"2024-05-01T10:00:0{i % 10}Z", "sender_hash": "ab" * 32}
        if event_id is not None:
            event["event_id"] = event_id
        events.append(event)
    return {"schema_version": "1.0", "events": events}


class ServerTest(unittest.TestCase):
    server: DevServer

    @classmethod
    def setUpClass(cls):
        cls.server = DevServer()

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        if code != 0:
            raise AssertionError(f"devserver exited with {code} on SIGTERM")

    def setUp(self):
        self.server.admin("POST", "/admin/reset", {"agents": True})

    def call(self, *args, **kwargs):
        return self.server.call(*args, **kwargs)

    def test_plays_sns_for_its_host(self):
        # The signing certificate and the confirmation answer for SNS's host only.
        host = {"Host": sns.HOST}
        status, _, cert = self.call("ingestion", "GET", sns.CERT_PATH, auth=None, headers=host)
        self.assertEqual(status, 200)
        self.assertTrue(cert.startswith(b"-----BEGIN CERTIFICATE-----"))
        status, _, _ = self.call("ingestion", "GET", sns.CERT_PATH, auth=None)
        self.assertEqual(status, 404)
        status, _, answer = self.call("ingestion", "GET", "/?Action=ConfirmSubscription&TopicArn=arn%3Ax&Token=t",
                                      auth=None, headers=host)
        self.assertEqual(status, 200)
        self.assertIn(b"<SubscriptionArn>arn:x:", answer)
        self.assertEqual(self.server.admin("GET", "/admin/sns")["confirmed"], [{"topic": "arn:x", "token": "t"}])
        self.assertEqual(self.server.info["sns_connect_to"],
                         f"{sns.HOST}:443:127.0.0.1:{self.server.info['ingestion_port']}")
        # Envelopes are signed over the documented string with the key of that certificate.
        with tempfile.TemporaryDirectory() as tmp:
            cert_file = os.path.join(tmp, "cert.pem")
            with open(cert_file, "wb") as f:
                f.write(cert)
            pub = subprocess.run(["openssl", "x509", "-in", cert_file, "-pubkey", "-noout"], check=True,
                                 capture_output=True).stdout
            pub_file = os.path.join(tmp, "pub.pem")
            with open(pub_file, "wb") as f:
                f.write(pub)
            for kind, version in (("Notification", "1"), ("SubscriptionConfirmation", "2")):
                env = sns.envelope(self.server.state, kind, "hello", "arn:x", version=version)
                sig_file = os.path.join(tmp, "sig")
                with open(sig_file, "wb") as f:
                    f.write(base64.b64decode(env["Signature"]))
                verified = subprocess.run(["openssl", "dgst", "-sha1" if version == "1" else "-sha256", "-verify",
                                           pub_file, "-signature", sig_file], input=sns.string_to_sign(env),
                                          capture_output=True)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertEqual(sns.string_to_sign({"Type": "Notification", "Message": "foo", "MessageId": "bar",
                                             "Timestamp": "1435697129", "TopicArn": "baz"}),
                         b"Message\nfoo\nMessageId\nbar\nTimestamp\n1435697129\nTopicArn\nbaz\nType\nNotification\n")

    def test_ready_line_and_identity_files(self):
        info = self.server.info
        self.assertIn(f"https://127.0.0.1:{info['ingestion_port']} (ingestion)", self.server.ready_line)
        self.assertIn(info["control_plane_url"], self.server.ready_line)
        for name in ("agent.json", "login.json", "admin-token", "server-key.pem", "ca-key.pem",
                     "devserver.db"):
            mode = os.stat(os.path.join(self.server.state, name)).st_mode & 0o777
            self.assertEqual(mode, 0o600, name)
        self.assertEqual(os.stat(self.server.state).st_mode & 0o777, 0o700)
        for key in ("token", "signing_key", "hmac_key"):
            self.assertRegex(self.server.agent[key], "^[0-9a-f]{64}$")

    def test_agent_routes_need_the_bearer_credential(self):
        agent = self.server.agent
        routes = [("ingestion", "POST", "/ingest", ingest_body("e1")),
                  ("ingestion", "GET", "/", None),
                  ("control", "GET", "/", None),
                  ("control", "POST", "/api/agent/heartbeat", {}),
                  ("control", "GET", "/api/agent/poll", None),
                  ("control", "POST", "/api/agent/ack/a1", None),
                  ("control", "POST", "/api/agent/result/a1", {"status": "completed"})]
        credentials = [None, f"Basic {agent['agent_id']}:{agent['token']}", f"Bearer {agent['token']}",
                       f"Bearer {agent['agent_id']}:", f"Bearer :{agent['token']}",
                       f"Bearer nobody:{agent['token']}", f"Bearer {agent['agent_id']}:{'0' * 64}",
                       f"Bearer {agent['agent_id']}:{agent['token']}x"]
        for service, method, path, body in routes:
            for credential in credentials:
                with self.subTest(path=path, credential=credential):
                    status, headers, data = self.call(service, method, path, body, auth=credential)
                    self.assertEqual(status, 401, data)
                    self.assertEqual(headers["WWW-Authenticate"], 'Bearer realm="talvo"')
                    self.assertIn(b'"error"', data)
        self.assertEqual(self.server.admin("GET", "/admin/stats")["events"], 0)
        status, _, _ = self.call("control", "GET", "/api/agent/poll", auth=f"bearer {agent['agent_id']}:{agent['token']}")
        self.assertEqual(status, 200)

    def test_admin_needs_the_admin_token(self):
        for credential in (None, "Bearer wrong", self.server.credential()):
            with self.subTest(credential=credential):
                status, _, _ = self.call("admin", "GET", "/admin/stats", auth=credential)
                self.assertEqual(status, 401)

    def test_routes_are_per_service_and_method(self):
        cases = [("ingestion", "GET", "/ingest", 405), ("ingestion", "GET", "/api/agent/poll", 404),
                 ("control", "POST", "/ingest", 404), ("control", "POST", "/api/agent/poll", 405),
                 ("control", "POST", "/api/agent/ack/", 404), ("control", "POST", "/api/agent/ack/a/b", 404),
                 ("ingestion", "POST", "//ingest", 404)]
        for service, method, path, want in cases:
            with self.subTest(service=service, method=method, path=path):
                status, _, _ = self.call(service, method, path, b"" if method == "POST" else None)
                self.assertEqual(status, want)

    def test_ingest_deduplicates_by_event_id(self):
        body = ingest_body("e1", "e1", "e2", None)
        raw = json.dumps(body, separators=(",", ":"))
        status, _, data = self.call("ingestion", "POST", "/ingest", raw,
                                    headers={"User-Agent": "talvo-agent/1.2.3", "Content-Type": "application/json"})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(data), {"accepted": 3, "duplicates": 1})
        status, _, data = self.call("ingestion", "POST", "/ingest", ingest_body("e2", "e3", None))
        self.assertEqual(json.loads(data), {"accepted": 2, "duplicates": 1})

        events = self.server.admin("GET", "/admin/events")
        self.assertEqual([e.get("event_id") for e in events], ["e1", "e2", None, "e3", None])
        self.assertEqual(events[0], body["events"][0])
        stats = self.server.admin("GET", "/admin/stats")
        self.assertEqual((stats["events"], stats["duplicates"], stats["ingests"], stats["events_received"]),
                         (5, 2, 2, 7))
        first = self.server.admin("GET", "/admin/ingests")[0]
        self.assertEqual(first["body"], raw)
        self.assertEqual(first["user_agent"], "talvo-agent/1.2.3")
        meta = self.server.admin("GET", "/admin/events?meta=1")
        self.assertEqual([m["event"] for m in meta], events)
        self.assertEqual(meta[0]["agent_id"], self.server.agent["agent_id"])
        later = self.server.admin("GET", f"/admin/events?after={meta[2]['seq']}")
        self.assertEqual([e.get("event_id") for e in later], ["e3", None])

    def test_ingest_rejects_malformed_batches(self):
        cases = [b"", b"{", b"[]", b'{"events":[]}', b'{"schema_version":"2","events":[]}',
                 b'{"schema_version":"1.0"}', b'{"schema_version":"1.0","events":[1]}',
                 b'{"schema_version":"1.0","events":[{"x":NaN}]}']
        for body in cases:
            with self.subTest(body=body):
                status, _, data = self.call("ingestion", "POST", "/ingest", body)
                self.assertEqual(status, 400)
                self.assertTrue(json.loads(data)["error"])
        self.assertEqual(self.server.admin("GET", "/admin/stats")["events"], 0)

    def test_heartbeat_is_stored(self):
        status, _, data = self.call("control", "POST", "/api/agent/heartbeat",
                                    {"version": "1.0.0", "capabilities": ["hold_queue"]},
                                    headers={"User-Agent": "talvo-agent/1.0.0"})
        self.assertEqual(status, 200, data)
        status, _, _ = self.call("control", "POST", "/api/agent/heartbeat", b"")
        self.assertEqual(status, 200)
        beats = self.server.admin("GET", "/admin/heartbeats")
        self.assertEqual([json.loads(b["body"]) for b in beats],
                         [{"version": "1.0.0", "capabilities": ["hold_queue"]}, {}])
        self.assertEqual(beats[0]["user_agent"], "talvo-agent/1.0.0")

    def poll(self):
        status, _, data = self.call("control", "GET", "/api/agent/poll")
        self.assertEqual(status, 200)
        return json.loads(data)

    def test_poll_forms(self):
        queued = self.server.admin("POST", "/admin/actions", {"type": "hold_queue"})["action"]
        update = self.server.admin("POST", "/admin/config-updates",
                                   {"parameters": {"batch_size": 250, "poll_interval": "30s"}})["action"]
        self.assertEqual(self.poll(), {"actions": [queued], "config_update": update})
        self.assertEqual(self.poll(), {"actions": [], "config_update": None})

        self.server.admin("POST", "/admin/poll-form", {"form": "compact"})
        self.assertEqual(self.poll(), {})
        second = self.server.admin("POST", "/admin/actions", {"type": "hold_queue"})["action"]
        self.assertEqual(self.poll(), {"actions": [second]})

        self.server.admin("POST", "/admin/poll-form", {"form": "array"})
        third = self.server.admin("POST", "/admin/actions", {"type": "hold_queue"})["action"]
        held = self.server.admin("POST", "/admin/config-updates", {"parameters": {"log_level": "debug"}})["action"]
        self.assertEqual(self.poll(), [third])
        self.assertEqual(self.poll(), [])
        # The array form cannot carry an update: it waits for an object poll.
        self.server.admin("POST", "/admin/poll-form", {"form": "object"})
        self.assertEqual(self.poll(), {"actions": [], "config_update": held})

    def test_queued_actions_are_signed_for_the_agent(self):
        key = self.server.agent["signing_key"]
        params = {"Limit": 50, "account": "bob", "ratio": 1e-7, "nested": {"b": 1, "a": [2, 1]}}
        action = self.server.admin("POST", "/admin/actions",
                                   {"type": "rate_limit_sender", "parameters": params, "id": "act-1"})["action"]
        self.assertEqual(list(action), list(signing.ACTION_FIELDS))
        self.assertEqual((action["id"], action["tenant_id"], action["msp_id"]),
                         ("act-1", "tenant-dev", "msp-dev"))
        wire = self.poll()["actions"][0]
        self.assertEqual(wire["signature"], signing.sign(wire, key))
        self.assertEqual(wire["parameters"], params)
        expires = time.mktime(time.strptime(wire["expires_at"], "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
        self.assertAlmostEqual(expires, time.time() + 300, delta=30)

        other_key = "11" * 32
        forged = self.server.admin("POST", "/admin/actions", {"type": "hold_queue", "signing_key": other_key})
        self.assertEqual(forged["action"]["signature"], signing.sign(forged["action"], other_key))
        verbatim = self.server.admin("POST", "/admin/actions", {"type": "hold_queue", "signature": "F" * 64})
        self.assertEqual(verbatim["action"]["signature"], "F" * 64)
        expired = self.server.admin("POST", "/admin/actions", {"type": "hold_queue", "expires_in": -60})
        self.assertLess(expired["action"]["expires_at"], time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
        nulled = self.server.admin("POST", "/admin/actions", {"type": "hold_queue"})["action"]
        self.assertIsNone(nulled["parameters"])

        for bad in ({}, {"type": "x", "parameters": [1]}, {"type": "x", "agent_id": "nobody"},
                    {"type": "x", "signing_key": "abc"}, {"type": "x", "id": 7}):
            with self.subTest(bad=bad):
                status, _, _ = self.call("admin", "POST", "/admin/actions", bad,
                                         auth=f"Bearer {self.server.admin_token}")
                self.assertIn(status, (400, 404))

    def register(self, tenant="tenant-dev", name="mx1"):
        status, _, data = self.call("control", "POST", "/api/auth/login",
                                    {"email": self.server.login["email"], "password": self.server.login["password"]},
                                    auth=None)
        self.assertEqual(status, 200, data)
        token = json.loads(data)["access_token"]
        return self.call("control", "POST", f"/api/tenants/{tenant}/agents",
                         {"name": name, "server_id": "srv-1",
                          "capabilities": ["rate_limit_sender", "hold_queue", "disable_account"]},
                         auth=f"Bearer {token}")

    def test_login_and_registration(self):
        login = self.server.login
        for body in ({"email": login["email"], "password": "wrong"}, {"email": "x@y", "password": login["password"]},
                     {"email": login["email"]}, {}):
            with self.subTest(body=body):
                status, _, _ = self.call("control", "POST", "/api/auth/login", body, auth=None)
                self.assertEqual(status, 401)
        status, _, data = self.register()
        self.assertEqual(status, 201, data)
        issued = json.loads(data)
        self.assertEqual(list(issued), ["id", "token", "signing_key", "hmac_key", "msp_id"])
        for key in ("token", "signing_key", "hmac_key"):
            self.assertRegex(issued[key], "^[0-9a-f]{64}$")
        self.assertEqual(issued["msp_id"], "msp-dev")
        again = json.loads(self.register(name="mx2")[2])
        self.assertNotEqual((again["id"], again["token"], again["signing_key"], again["hmac_key"]),
                            (issued["id"], issued["token"], issued["signing_key"], issued["hmac_key"]))

        status, _, _ = self.call("control", "POST", "/api/agent/heartbeat", {},
                                 auth=f"Bearer {issued['id']}:{issued['token']}")
        self.assertEqual(status, 200)
        agents = {a["agent_id"]: a for a in self.server.admin("GET", "/admin/agents")}
        self.assertEqual(agents[issued["id"]]["capabilities"], ["rate_limit_sender", "hold_queue", "disable_account"])
        self.assertNotIn("token", json.dumps(list(agents.values())))
        # Tokens are kept only as digests.
        db = sqlite3.connect(os.path.join(self.server.state, "devserver.db"))
        stored = db.execute("SELECT token_sha256 FROM agents WHERE agent_id = ?", (issued["id"],)).fetchone()[0]
        db.close()
        self.assertEqual(stored, hashlib.sha256(issued["token"].encode()).hexdigest())

    def test_registration_refusals(self):
        status, _, _ = self.call("control", "POST", "/api/tenants/tenant-dev/agents", {"name": "x"}, auth=None)
        self.assertEqual(status, 401)
        status, _, _ = self.call("control", "POST", "/api/tenants/tenant-dev/agents", {"name": "x"},
                                 auth="Bearer forged")
        self.assertEqual(status, 401)
        self.assertEqual(self.register(tenant="other-tenant")[0], 403)
        self.assertEqual(self.register(name="")[0], 400)
        self.assertEqual(self.server.admin("GET", "/admin/stats")["registrations"], 0)

    def test_ack_and_result_for_own_actions_only(self):
        action_id = "act/1 x"
        self.server.admin("POST", "/admin/actions", {"type": "hold_queue", "id": action_id})
        encoded = urllib.parse.quote(action_id, safe="")
        self.assertEqual([a["id"] for a in self.poll()["actions"]], [action_id])
        status, _, _ = self.call("control", "POST", f"/api/agent/ack/{encoded}")
        self.assertEqual(status, 200)
        result = {"status": "completed", "result": {"exit_code": 0, "stdout": "ok\n", "stderr": "", "duration": "5ms"}}
        status, _, _ = self.call("control", "POST", f"/api/agent/result/{encoded}", result)
        self.assertEqual(status, 200)
        self.assertEqual([a["action_id"] for a in self.server.admin("GET", "/admin/acks")], [action_id])
        results = self.server.admin("GET", "/admin/results")
        self.assertEqual((results[0]["action_id"], results[0]["status"], results[0]["body"]),
                         (action_id, "completed", result))

        for body in ({"result": {}}, {"status": 1}, {"status": "failed", "result": [1]}, b"nope"):
            with self.subTest(body=body):
                status, _, _ = self.call("control", "POST", f"/api/agent/result/{encoded}", body)
                self.assertEqual(status, 400)

        # Another agent's action is unknown to this one.
        issued = json.loads(self.register()[2])
        self.server.admin("POST", "/admin/actions", {"type": "hold_queue", "id": "theirs", "agent_id": issued["id"]})
        self.assertEqual(self.poll()["actions"], [])
        for path in ("/api/agent/ack/theirs", "/api/agent/result/theirs", "/api/agent/ack/never-issued"):
            with self.subTest(path=path):
                status, _, _ = self.call("control", "POST", path, {"status": "completed"})
                self.assertEqual(status, 404)
        theirs = f"Bearer {issued['id']}:{issued['token']}"
        status, _, data = self.call("control", "GET", "/api/agent/poll", auth=theirs)
        self.assertEqual([a["id"] for a in json.loads(data)["actions"]], ["theirs"])
        self.assertEqual(self.call("control", "POST", "/api/agent/ack/theirs", auth=theirs)[0], 200)

    def fault(self, rule):
        return self.server.admin("POST", "/admin/faults", rule)

    def test_status_faults_count_down(self):
        self.fault({"target": "ingest", "count": 2})
        self.fault({"target": "control", "status": 500, "body": "boom", "content_type": "text/plain"})
        statuses = [self.call("ingestion", "POST", "/ingest", ingest_body("e1"))[0] for _ in range(3)]
        self.assertEqual(statuses, [503, 503, 200])
        status, headers, data = self.call("control", "GET", "/api/agent/poll")
        self.assertEqual((status, headers["Content-Type"], data), (500, "text/plain", b"boom"))
        self.assertEqual(self.call("control", "GET", "/api/agent/poll")[0], 200)
        stats = self.server.admin("GET", "/admin/stats")
        self.assertEqual((stats["events"], stats["faults_injected"], stats["faults_pending"]), (1, 3, 0))
        # A raw body stands for any answer the agent must cope with.
        self.fault({"target": "poll", "status": 404, "body": ' \n{"actions":[]}'})
        self.assertEqual(self.call("control", "GET", "/api/agent/poll")[::2], (404, b' \n{"actions":[]}'))

    def test_rate_limit_with_retry_after(self):
        self.fault({"target": "ingest", "status": 429, "retry_after": "3"})
        self.fault({"target": "ingest", "status": 429, "retry_after_date": 120})
        self.fault({"target": "ingest", "status": 429})
        status, headers, _ = self.call("ingestion", "POST", "/ingest", ingest_body("e1"))
        self.assertEqual((status, headers["Retry-After"]), (429, "3"))
        status, headers, _ = self.call("ingestion", "POST", "/ingest", ingest_body("e1"))
        when = email.utils.parsedate_to_datetime(headers["Retry-After"]).timestamp()
        self.assertEqual(status, 429)
        self.assertAlmostEqual(when, time.time() + 120, delta=5)
        status, headers, _ = self.call("ingestion", "POST", "/ingest", ingest_body("e1"))
        self.assertEqual(status, 429)
        self.assertIsNone(headers["Retry-After"])

    def test_ingest_error_answer(self):
        self.fault({"target": "ingest", "kind": "ingest_error", "message": "quota exceeded"})
        status, _, data = self.call("ingestion", "POST", "/ingest", ingest_body("e1"))
        self.assertEqual((status, json.loads(data)), (200, {"accepted": 0, "error": "quota exceeded"}))
        self.assertEqual(self.server.admin("GET", "/admin/stats")["events"], 0)

    def test_closed_connection(self):
        self.fault({"target": "heartbeat", "kind": "close"})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
            self.call("control", "POST", "/api/agent/heartbeat", {})
        self.assertEqual(self.call("control", "POST", "/api/agent/heartbeat", {})[0], 200)
        self.assertEqual(len(self.server.admin("GET", "/admin/heartbeats")), 1)

    def test_delays(self):
        self.fault({"target": "poll", "kind": "delay", "delay": 0.3})
        start = time.monotonic()
        self.assertEqual(self.call("control", "GET", "/api/agent/poll")[0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.server.admin("POST", "/admin/delay", {"target": "ingestion", "seconds": 0.3})
        for _ in range(2):
            start = time.monotonic()
            self.assertEqual(self.call("ingestion", "POST", "/ingest", ingest_body("e1"))[0], 200)
            self.assertGreaterEqual(time.monotonic() - start, 0.3)
        start = time.monotonic()
        self.call("control", "GET", "/api/agent/poll")
        self.assertLess(time.monotonic() - start, 0.3)
        self.server.admin("POST", "/admin/delay", {"target": "ingestion", "seconds": 0})
        self.assertEqual(self.server.admin("GET", "/admin/faults"), {"rules": [], "delays": {}})
        status, _, _ = self.call("admin", "POST", "/admin/delay", {"target": "nowhere", "seconds": 1},
                                 auth=f"Bearer {self.server.admin_token}")
        self.assertEqual(status, 400)

    def test_down_refuses_connections_until_up(self):
        kept = self.server.connection("ingestion")
        self.assertEqual(self.call("ingestion", "GET", "/", conn=kept)[0], 200)
        self.server.admin("POST", "/admin/down", {"service": "ingestion"})
        try:
            with self.assertRaises(ConnectionRefusedError):
                self.call("ingestion", "POST", "/ingest", ingest_body("e1"))
            # A connection kept alive from before is dropped too.
            with self.assertRaises((ConnectionError, http.client.HTTPException, ssl.SSLError, OSError)):
                self.call("ingestion", "POST", "/ingest", ingest_body("e1"), conn=kept)
            self.assertEqual(self.call("control", "GET", "/api/agent/poll")[0], 200)
            self.assertEqual(self.server.admin("GET", "/admin/stats")["down"], ["ingestion"])
        finally:
            kept.close()
            self.server.admin("POST", "/admin/up", {"service": "ingestion"})
        self.assertEqual(self.call("ingestion", "POST", "/ingest", ingest_body("e1"))[0], 200)
        self.assertEqual(self.server.admin("GET", "/admin/stats")["events"], 1)

    def test_reset_forgets_data_and_faults(self):
        self.call("ingestion", "POST", "/ingest", ingest_body("e1"))
        self.server.admin("POST", "/admin/actions", {"type": "hold_queue"})
        self.fault({"target": "*", "count": 0})
        self.server.admin("POST", "/admin/delay", {"target": "*", "seconds": 5})
        self.server.admin("POST", "/admin/reset")
        stats = self.server.admin("GET", "/admin/stats")
        self.assertEqual((stats["events"], stats["actions_queued"], stats["faults_pending"]), (0, 0, 0))
        start = time.monotonic()
        self.assertEqual(self.poll(), {"actions": [], "config_update": None})
        self.assertLess(time.monotonic() - start, 5)
        # The configured agent survives a reset with agents.
        self.server.admin("POST", "/admin/reset", {"agents": True})
        self.assertEqual(self.call("ingestion", "POST", "/ingest", ingest_body("e1"))[0], 200)

    def test_admin_command_line(self):
        base = [sys.executable, DEVSERVER, "admin", "--state-dir", self.server.state]

        def admin(*args) -> str:
            out = subprocess.run(base + list(args), capture_output=True, text=True, timeout=30)
            self.assertEqual(out.returncode, 0, out.stderr)
            return out.stdout

        queued = json.loads(admin("queue-action", "rate_limit_sender", "--param", "Limit=50",
                                  "--param", "account=bob", "--id", "act-1", "--expires-at",
                                  "2030-01-01T00:00:00Z", "--tenant-id", "t-9", "--msp-id", "m-2"))["action"]
        self.assertEqual(signing.canonical_payload(queued), EXAMPLE_PAYLOAD)
        self.assertEqual(queued["signature"], signing.sign(queued, self.server.agent["signing_key"]))
        update = json.loads(admin("queue-config", "--param", "batch_size=250", "--param", "poll_interval=30s"))
        self.assertEqual(update["action"]["parameters"], {"batch_size": 250, "poll_interval": "30s"})
        json.loads(admin("fail-ingest", "1"))
        self.assertEqual(self.call("ingestion", "POST", "/ingest", ingest_body("e1"))[0], 503)
        self.call("ingestion", "POST", "/ingest", ingest_body("e1", "e2"))
        self.assertEqual([json.loads(line)["event_id"] for line in admin("events").splitlines()], ["e1", "e2"])
        stats = json.loads(admin("stats"))
        self.assertEqual((stats["events"], stats["actions_queued"], stats["config_updates_queued"]), (2, 1, 1))
        json.loads(admin("fail", "poll", "1", "--status", "429", "--retry-after", "3"))
        status, headers, _ = self.call("control", "GET", "/api/agent/poll")
        self.assertEqual((status, headers["Retry-After"]), (429, "3"))
        json.loads(admin("reset"))
        self.assertEqual(json.loads(admin("stats"))["events"], 0)

        out = subprocess.run(base + ["fail", "nowhere", "1"], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 1)
        self.assertIn("HTTP 400", out.stderr)


class PlainModeTest(unittest.TestCase):
    def test_plain_http_and_restart_keeps_identity(self):
        server = DevServer("--plain")
        try:
            self.assertIn("http://127.0.0.1:", server.ready_line)
            self.assertEqual(server.info["ca_file"], "")
            status, _, data = server.call("ingestion", "POST", "/ingest", ingest_body("e1"))
            self.assertEqual((status, json.loads(data)), (200, {"accepted": 1, "duplicates": 0}))
            state, agent = server.state, server.agent
            # A second server on the same state directory keeps the agent and the data.
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.proc.wait(10), 0)
            server.proc.stdout.close()
            server.proc.stderr.close()
            proc = subprocess.Popen([sys.executable, DEVSERVER, "--state-dir", state, "--plain", "--quiet"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                self.assertTrue(proc.stdout.readline().startswith(b"devserver listening on http://"))
                with open(os.path.join(state, "agent.json")) as f:
                    self.assertEqual(json.load(f), agent)
                with open(os.path.join(state, "ports.json")) as f:
                    server.info = json.load(f)
                status, _, data = server.call("ingestion", "POST", "/ingest", ingest_body("e1"))
                self.assertEqual((status, json.loads(data)), (200, {"accepted": 0, "duplicates": 1}))
            finally:
                proc.send_signal(signal.SIGTERM)
                proc.wait(10)
                proc.stdout.close()
        finally:
            shutil.rmtree(server.tmp, ignore_errors=True)

    def test_refuses_non_loopback_host(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = subprocess.run([sys.executable, DEVSERVER, "serve", "--state-dir", tmp, "--plain",
                                  "--host", "0.0.0.0"], capture_output=True, text=True, timeout=30)
            self.assertNotEqual(out.returncode, 0)
            self.assertIn("loopback", out.stderr)


class CloudFakesLateListingTest(unittest.TestCase):
    """The cloud fakes list a row only from its listing time on, and a held
    message trace row with its final status from its final time on."""

    def setUp(self) -> None:
        import cloudfakes
        self.mod = cloudfakes
        self.fakes = cloudfakes.CloudFakes()
        self.fakes.handle_admin("POST", "/admin/cloud/config", {"page_size": 100})
        status, _, answer = self.fakes.handle(
            "POST", "/cloud/m365/t/oauth2/v2.0/token", "", {},
            b"grant_type=client_credentials&client_id=m365-client&client_secret=m365-secret&scope=x/.default", "h")
        self.assertEqual(status, 200)
        self.auth = {"Authorization": "Bearer " + answer["access_token"]}

    def trace(self, start: float, end: float) -> list:
        query = urllib.parse.urlencode({"$filter": f"receivedDateTime ge {self.mod._rfc3339(start)} "
                                                   f"and receivedDateTime le {self.mod._rfc3339(end)}"})
        status, _, answer = self.fakes.handle("GET", self.mod.GRAPH_TRACE, query, self.auth, b"", "h")
        self.assertEqual(status, 200, answer)
        return answer["value"]

    def test_rows_are_listed_from_their_listing_time_with_their_final_status(self):
        now = time.time()
        row = self.mod.message_trace_row(now - 100, "<a@x>", "s@x.example", "r@y.example", "pending")
        later = self.mod.message_trace_row(now - 90, "<b@x>", "s@x.example", "r@y.example")
        self.fakes.handle_admin("POST", "/admin/cloud/rows", {"m365": [
            dict(row, _final_status="delivered", _final_at=now + 3600),
            dict(later, _listed_at=now + 3600)]})
        listed = self.trace(now - 200, now)
        self.assertEqual([r["messageId"] for r in listed], ["<a@x>"])
        self.assertEqual(listed[0]["status"], "pending")
        self.assertFalse(any(k.startswith("_") for k in listed[0]))
        self.fakes.rows["m365"][0]["_final_at"] = now - 1
        self.assertEqual(self.trace(now - 200, now)[0]["status"], "delivered")

    def test_a_delay_setting_lists_each_row_at_its_own_fixed_delay(self):
        now = time.time()
        self.fakes.handle_admin("POST", "/admin/cloud/config", {"list_delay_min": 50, "list_delay_max": 150})
        rows = [self.mod.message_trace_row(now - 100, f"<{i}@x>", "s@x.example", "r@y.example") for i in range(40)]
        self.fakes.handle_admin("POST", "/admin/cloud/rows", {"m365": rows})
        first = {r["messageId"] for r in self.trace(now - 200, now)}
        self.assertTrue(0 < len(first) < 40, len(first))  # listed 50 to 150 s late: some by now, not all
        self.assertEqual({r["messageId"] for r in self.trace(now - 200, now)}, first)


if __name__ == "__main__":
    unittest.main(verbosity=1)
