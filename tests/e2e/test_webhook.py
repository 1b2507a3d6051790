#!/usr/bin/env python3
"""Provider posts to the webhook collector reach the ingestion service as hashed payloads."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

import harness

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tools", "devserver"))
import sns  # noqa: E402  (the devserver's SNS side)

MAILGUN_KEY = "key-e2e-mailgun-signing"


def local_rfc3339(seconds: int) -> str:
    """`seconds` after 1970 in the host's local zone, as the agent writes it."""
    t = time.localtime(seconds)
    offset = t.tm_gmtoff or 0
    zone = "Z" if offset == 0 else "%s%02d:%02d" % ("+" if offset > 0 else "-", abs(offset) // 3600,
                                                     abs(offset) % 3600 // 60)
    return time.strftime("%Y-%m-%dT%H:%M:%S", t) + zone


class SendGridKey:
    """An ECDSA P-256 key made with the openssl command for this test."""

    def __init__(self, directory: str):
        self.private = os.path.join(directory, "sendgrid.key")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", self.private],
                       check=True, capture_output=True)
        self.public_pem = subprocess.run(["openssl", "ec", "-in", self.private, "-pubout"], check=True,
                                         capture_output=True).stdout.decode()

    def sign(self, data: bytes) -> str:
        der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.private], input=data, check=True,
                             capture_output=True).stdout
        return base64.b64encode(der).decode()


def post(port: int, provider: str, body: bytes, headers: dict | None = None) -> tuple[int, bytes]:
    req = urllib.request.Request(f"http://127.0.0.1:{port}/webhook/{provider}", data=body, method="POST",
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class WebhookTest(harness.E2ETestCase):
    maxDiff = None

    def start_agent(self, sendgrid_pem: str = "", providers: tuple = ("mailgun", "sendgrid"),
                    extra: tuple = ()) -> tuple[harness.Agent, int]:
        agent = self.env.agent(batch_size=100, batch_interval="500ms")
        port = harness.free_port()
        text = agent.config_text()
        webhook = "\n".join([
            "  - type: webhook",
            f"    listen_addr: \"127.0.0.1:{port}\"",
            f"    providers: {json.dumps(list(providers))}",
            "    webhook_secrets:",
            f"      mailgun: {json.dumps(MAILGUN_KEY)}",
            f"      sendgrid: {json.dumps(sendgrid_pem)}",
            *extra,
        ])
        text = text.replace("collectors:\n", "collectors:\n" + webhook + "\n", 1)
        agent.write_config(text)
        agent.start()
        harness.wait_for("webhook listener", lambda: agent.logged("webhook listener started"))
        return agent, port

    def ingested(self) -> list[list]:
        """Every event the ingestion service stored, as (key, value) pairs."""
        got = []
        for ingest in self.ds.lines("ingests"):
            for event in harness.ordered(ingest["body"])[1][1]:
                got.append(list(event))
        return got

    def expected(self, ts: int, recipient_domain: str, smtp: str, provider: str, kind: str,
                 sender: str = "", ip: str = "", tls: str = "") -> list:
        h = self.hashes
        pairs: list = [("timestamp", local_rfc3339(ts))]
        if sender:
            pairs += [("sender_hash", h.email(sender)), ("sender_domain_hash", h.domain(h.extract_domain(sender)))]
        pairs.append(("recipient_domain_hash", h.domain(recipient_domain)))
        if ip:
            pairs.append(("sending_ip", ip))
        pairs.append(("smtp_response", smtp))
        if tls:
            pairs.append(("tls_status", tls))
        if sender:
            pairs.append(("envelope_from_hash", h.email(sender)))
        pairs.append(("metadata", [("collector", "webhook"), ("provider", provider), ("type", kind)]))
        return pairs

    def test_signed_posts_arrive_hashed_and_forged_ones_are_refused(self):
        key = SendGridKey(self.env.root)
        agent, port = self.start_agent(key.public_pem)

        # A forged Mailgun post and a SendGrid post signed by another key: 401, nothing sent.
        forged = json.dumps({"signature": {"timestamp": "1", "token": "t", "signature": "0" * 64},
                             "event-data": {"event": "delivered", "recipient": "x@forged.example"}}).encode()
        self.assertEqual(post(port, "mailgun", forged)[0], 401)
        other_dir = os.path.join(self.env.root, "other-key")
        os.makedirs(other_dir)
        other = SendGridKey(other_dir)
        sg_forged = b'[{"email":"x@forged.example","event":"delivered"}]'
        self.assertEqual(post(port, "sendgrid", sg_forged, {
            "X-Twilio-Email-Event-Webhook-Signature": other.sign(b"1" + sg_forged),
            "X-Twilio-Email-Event-Webhook-Timestamp": "1"})[0], 401)

        # A signed Mailgun event.
        token = "tok-e2e"
        stamp = str(int(time.time()))
        signature = hmac.new(MAILGUN_KEY.encode(), (stamp + token).encode(), hashlib.sha256).hexdigest()
        mailgun = json.dumps({
            "signature": {"timestamp": stamp, "token": token, "signature": signature},
            "event-data": {"event": "failed", "timestamp": 1700000100.75, "recipient": "bob@Mail.Example.org",
                           "ip": "203.0.113.9", "envelope": {"sender": "Alice@Shop.example"},
                           "delivery-status": {"code": 550, "message": "550 5.1.1 <bob> unknown"}},
        }).encode()
        status, answer = post(port, "mailgun", mailgun)
        self.assertEqual((status, answer), (200, b'{"ok":true}'))

        # A signed SendGrid array of three events.
        events = [
            {"email": "one@a.example", "timestamp": 1700000200, "event": "delivered", "response": "250 ok",
             "ip": "192.0.2.1", "tls": 1},
            {"email": "two@b.example", "timestamp": 1700000201, "event": "bounce", "reason": "550 no user"},
            {"email": "three@c.example", "timestamp": 1700000202, "event": "deferred"},
        ]
        body = json.dumps(events).encode()
        ts = "1700000300"
        status, answer = post(port, "sendgrid", body, {
            "X-Twilio-Email-Event-Webhook-Signature": key.sign(ts.encode() + body),
            "X-Twilio-Email-Event-Webhook-Timestamp": ts})
        self.assertEqual((status, answer), (200, b'{"ok":true}'))

        harness.wait_for("4 events at the ingestion service", lambda: len(self.ds.events()) >= 4)
        want = [
            self.expected(1700000100, "Mail.Example.org", "550 5.1.1 <bob> unknown", "mailgun", "failed",
                          sender="Alice@Shop.example", ip="203.0.113.9"),
            self.expected(1700000200, "a.example", "250 ok", "sendgrid", "delivered", ip="192.0.2.1", tls="TLS"),
            self.expected(1700000201, "b.example", "bounce: 550 no user", "sendgrid", "bounce"),
            self.expected(1700000202, "c.example", "deferred", "sendgrid", "deferred"),
        ]
        got = []
        for ingest in self.ds.lines("ingests"):
            for event in harness.ordered(ingest["body"])[1][1]:
                pairs = list(event)
                self.assertEqual(pairs[-1][0], "event_id")
                self.assertRegex(pairs[-1][1], harness.UUID4)
                got.append(pairs[:-1])
        self.assertEqual(got, want)

        metrics = agent.metrics()
        self.assertEqual(agent.metric("talvo_agent_webhook_requests_total", provider="mailgun", status="ok"), 1)
        self.assertEqual(agent.metric("talvo_agent_webhook_requests_total", provider="mailgun",
                                      status="auth_failed"), 1)
        self.assertEqual(agent.metric("talvo_agent_webhook_events_emitted_total", provider="sendgrid"), 3)
        self.assertIn("talvo_agent_webhook_requests_total", metrics)
        self.assertEqual(len(agent.logged("webhook signature verification failed")), 2)
        self.assertNotIn(MAILGUN_KEY, agent.output())
        self.assertEqual(agent.stop(), 0)

    def test_ses_through_sns(self):
        topic = "arn:aws:sns:us-east-1:123456789012:ses-events"
        state = self.ds.state_dir
        os.environ["TALVO_SNS_CONNECT_TO"] = self.ds.ports["sns_connect_to"]
        try:
            agent, port = self.start_agent(providers=("ses",), extra=(f"    sns_topic_arns: [{json.dumps(topic)}]",))
        finally:
            del os.environ["TALVO_SNS_CONNECT_TO"]
        endpoint = f"http://127.0.0.1:{port}/webhook/ses"

        # The subscription is confirmed by fetching its SubscribeURL from SNS.
        status, _ = sns.post(endpoint, sns.envelope(state, "SubscriptionConfirmation", "join", topic))
        self.assertEqual(status, 200)
        self.assertEqual([c["topic"] for c in json.loads(self.ds.call("GET", "/admin/sns"))["confirmed"]], [topic])
        self.assertEqual(len(agent.logged("SNS subscription confirmed")), 1)

        # SES events (configuration-set dialect) arrive once, whatever SNS retries.
        ses = json.dumps({
            "eventType": "Delivery",
            "mail": {"timestamp": "2026-03-06T19:53:20.000Z", "messageId": "ses-1", "source": "news@shop.example",
                     "destination": ["a@one.example", "b@two.example"],
                     "tags": {"ses:outgoing-ip": ["192.0.2.25"]}},
            "delivery": {"recipients": ["a@one.example", "b@two.example"], "smtpResponse": "250 ok"},
        })
        notification = sns.envelope(state, "Notification", ses, topic, "sns-msg-1", version="2")
        self.assertEqual(sns.post(endpoint, notification)[0], 200)
        self.assertEqual(sns.post(endpoint, notification)[0], 409)

        # Tampered and foreign-topic envelopes are refused.
        tampered = dict(notification, MessageId="sns-msg-2",
                        Message=ses.replace("a@one.example", "x@forged.example"))
        self.assertEqual(sns.post(endpoint, tampered)[0], 401)
        foreign = sns.envelope(state, "Notification", ses, topic + "-other", "sns-msg-3")
        self.assertEqual(sns.post(endpoint, foreign)[0], 403)
        # Unsigned bare bodies are refused while sns_topic_arns is set.
        self.assertEqual(post(port, "ses", ses.encode())[0], 401)

        harness.wait_for("2 events at the ingestion service", lambda: len(self.ds.events()) >= 2)
        time.sleep(1.5)  # a batch interval and more: nothing else arrives
        got = self.ingested()
        self.assertEqual(len(got), 2)
        for event in got:
            fields = dict(event)
            self.assertEqual(fields["sending_ip"], "192.0.2.25")
            self.assertEqual(fields["smtp_response"], "250 ok")
            self.assertRegex(fields["event_id"], harness.UUID4)
        self.assertNotEqual(dict(got[0])["event_id"], dict(got[1])["event_id"])
        self.assertEqual(json.loads(self.ds.call("GET", "/admin/sns"))["cert_fetches"], 1)
        self.assertEqual(agent.metric("talvo_agent_webhook_requests_total", provider="ses", status="replay"), 1)
        self.assertEqual(agent.metric("talvo_agent_webhook_requests_total", provider="ses",
                                      status="forbidden_topic"), 1)
        self.assertEqual(agent.metric("talvo_agent_webhook_requests_total", provider="ses",
                                      status="auth_failed"), 1)
        self.assertEqual(agent.metric("talvo_agent_webhook_requests_total", provider="ses",
                                      status="subscription_confirmed"), 1)
        self.assertNotIn("x@forged.example", agent.output())
        self.assertEqual(agent.stop(), 0)

    def test_same_signed_post_twice_gives_the_same_event_ids_when_the_window_is_off(self):
        key = SendGridKey(self.env.root)
        agent, port = self.start_agent(key.public_pem, extra=("    signature_max_age: 0",))
        stamp, token = "1700000000", "tok-twice"
        signature = hmac.new(MAILGUN_KEY.encode(), (stamp + token).encode(), hashlib.sha256).hexdigest()
        mailgun = json.dumps({
            "signature": {"timestamp": stamp, "token": token, "signature": signature},
            "event-data": {"id": "mg-ev-1", "event": "delivered", "recipient": "a@one.example"},
        }).encode()
        body = json.dumps([{"email": "b@two.example", "event": "delivered", "sg_event_id": "sg-1"},
                           {"email": "b@two.example", "event": "delivered"}]).encode()
        headers = {"X-Twilio-Email-Event-Webhook-Signature": key.sign(b"1700000300" + body),
                   "X-Twilio-Email-Event-Webhook-Timestamp": "1700000300"}
        for _ in range(2):
            self.assertEqual(post(port, "mailgun", mailgun)[0], 200)
            self.assertEqual(post(port, "sendgrid", body, headers)[0], 200)
        # The ingestion service stores each id once and counts the repeats as duplicates.
        harness.wait_for("6 events sent to the ingestion service", lambda: len(self.ingested()) >= 6)
        ids = [dict(event)["event_id"] for event in self.ingested()]
        self.assertEqual(len(ids), 6)
        self.assertEqual(len(self.ds.events()), 3)
        self.assertEqual(sum(i["duplicates"] for i in self.ds.lines("ingests")), 3)
        for event_id in ids:
            self.assertRegex(event_id, harness.UUID4)
        # Each post's events carry the ids of the first post; the events of one post differ.
        self.assertEqual(ids[:3], ids[3:])
        self.assertEqual(len(set(ids)), 3)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    harness.main()
