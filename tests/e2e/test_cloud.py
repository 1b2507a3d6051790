#!/usr/bin/env python3
"""The m365 and gworkspace collectors, pointed at the devserver's fakes of the
suites, deliver each fake row once as a hashed event, across two polls whose
windows overlap."""

from __future__ import annotations

import json
import os
import re
import urllib.parse
from datetime import datetime
import subprocess
import sys
import time

import harness

POLL = 120  # the collectors' shortest poll interval, in seconds


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devserver"))
from cloudfakes import gmail_item, message_trace_row  # noqa: E402  (the services' real formats)


def harness_time(text: str) -> float:
    """Unix seconds of an RFC 3339 time ending in "Z"."""
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class CloudTest(harness.E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        key_dir = os.path.join(self.env.root, "gws")
        os.makedirs(key_dir)
        key_pem = os.path.join(key_dir, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", key_pem], check=True, capture_output=True)
        public = subprocess.run(["openssl", "pkey", "-in", key_pem, "-pubout"], check=True,
                                capture_output=True, text=True).stdout
        with open(key_pem, encoding="ascii") as f:
            private = f.read()
        base = self.ds.ports["ingestion_url"]
        self.key_file = os.path.join(key_dir, "service-account.json")
        with open(self.key_file, "w", encoding="utf-8") as f:
            json.dump({"type": "service_account", "project_id": "p", "private_key_id": "k1",
                       "private_key": private, "client_email": "robot@p.iam.example", "client_id": "1",
                       "token_uri": f"{base}/cloud/google/token"}, f)
        os.chmod(key_dir, 0o755)
        if harness.as_root():  # the agent's user reads the key file
            os.chown(self.key_file, harness.AGENT_UID, harness.AGENT_GID)
        os.chmod(self.key_file, 0o600)
        self.ds.call("POST", "/admin/cloud/config", {
            "m365_client_id": "app-1", "m365_client_secret": "app-secret",
            "gws_client_email": "robot@p.iam.example", "gws_public_key_pem": public, "page_size": 2})
        self.base = base

    def config(self, agent: harness.Agent) -> str:
        text = agent.config_text()
        cloud = "\n".join([
            "collectors:",
            "  - type: m365",
            "    tenant_id: tenant-1",
            "    client_id: app-1",
            "    client_secret: app-secret",
            f"    poll_interval: {POLL}s",
            f"    login_url: {json.dumps(self.base + '/cloud/m365')}",
            f"    graph_url: {json.dumps(self.base + '/cloud/graph/v1.0')}",
            "  - type: gworkspace",
            f"    service_account_path: {json.dumps(self.key_file)}",
            "    delegated_admin: admin@corp.example",
            f"    poll_interval: {POLL}s",
            f"    reports_url: {json.dumps(self.base + '/cloud/google/admin/reports/v1')}",
        ])
        return text.replace("collectors:", cloud, 1)

    def test_rows_reach_the_ingestion_service_once_across_overlapping_polls(self):
        now = time.time()
        # First window: [start - 2m, start]. Message trace rows (two pages) and
        # Gmail items in both forms (nested records and dotted names), of
        # delivery and non-delivery types; the newest ones a second old.
        first_m365 = [message_trace_row(now - 90, "<m1@x>", "a1@corp.example", "r1@dest.example"),
                      message_trace_row(now - 60, "<m2@x>", "a2@corp.example", "r2@dest.example", "filteredAsSpam"),
                      message_trace_row(now - 50, "<m5@x>", "a5@corp.example", "r5@dest.example", "pending"),
                      message_trace_row(now - 1, "<m3@x>", "a3@corp.example", "r3@dest.example")]
        first_gws = [gmail_item(now - 80, "q1", "g1@corp.example", ["x@far.example"], 1),
                     gmail_item(now - 40, "q2", "g2@corp.example", ["y@one.example", "z@two.example"], 30,
                                nested=False, reply_code=550, reason="5.1.1 no such user"),
                     gmail_item(now - 30, "q3", "g3@corp.example", ["x@far.example"], 7),  # opened
                     gmail_item(now - 20, "q4", "g4@corp.example", ["x@far.example"], 2, nested=False),  # received
                     gmail_item(now - 1, "q5", "g5@corp.example", ["w@far.example"], 4, nested=False)]
        self.ds.call("POST", "/admin/cloud/rows", {"m365": first_m365, "gworkspace": first_gws})
        agent = self.env.agent()
        agent.write_config(self.config(agent))
        agent.start()

        harness.wait_for("the first polls' 7 events", lambda: len(self.ds.events()) >= 7, timeout=60)
        # Rows of the second window; the newest rows of the first come back in
        # it (the window starts at their second) and must not be sent again.
        later = time.time() + 5
        self.ds.call("POST", "/admin/cloud/rows", {
            "m365": [message_trace_row(later, "<m4@x>", "a4@corp.example", "r4@dest.example")],
            "gworkspace": [gmail_item(later, "q6", "g6@corp.example", ["v@far.example"], 1, nested=False)]})
        harness.wait_for("the second polls' events", lambda: len(self.ds.events()) >= 9, timeout=POLL + 60)
        time.sleep(2)  # nothing else arrives after the second polls

        events = self.ds.events()
        self.assertEqual(len(events), 9, events)
        by_key = {}
        for e in events:
            meta = e["metadata"]
            key = (meta["provider"], meta.get("unique_qualifier") or meta["message_id"], e["recipient_domain_hash"])
            self.assertNotIn(key, by_key, "delivered twice")
            by_key[key] = e
        h = self.hashes.domain
        self.assertEqual(set(by_key), {("m365", f"<m{i}@x>", h("dest.example")) for i in (1, 2, 3, 4)}
                         | {("gworkspace", "q1", h("far.example")), ("gworkspace", "q2", h("one.example")),
                            ("gworkspace", "q2", h("two.example")), ("gworkspace", "q5", h("far.example")),
                            ("gworkspace", "q6", h("far.example"))})
        spam = by_key[("m365", "<m2@x>", h("dest.example"))]
        self.assertEqual(spam["smtp_response"], "550 Filtered as spam")
        self.assertEqual(spam["sender_hash"], self.hashes.email("a2@corp.example"))
        self.assertEqual(spam["metadata"]["collector"], "cloud_api")
        self.assertEqual(spam["metadata"]["status"], "filteredAsSpam")
        self.assertEqual(spam["metadata"]["to_ip"], "198.51.100.25")
        bounce = by_key[("gworkspace", "q2", h("two.example"))]
        self.assertEqual(bounce["sender_hash"], self.hashes.email("g2@corp.example"))
        self.assertEqual(bounce["smtp_response"], "550 5.1.1 no such user")
        self.assertEqual(bounce["metadata"]["mail_event_type"], "30")
        self.assertEqual(by_key[("gworkspace", "q1", h("far.example"))]["smtp_response"], "250 OK")
        self.assertEqual(by_key[("gworkspace", "q5", h("far.example"))]["smtp_response"], "550 Filtered as spam")
        self.assertNotIn("a2@corp.example", json.dumps(events))

        # Paging: two message trace pages per first poll, the token endpoints used once each.
        requests = json.loads(self.ds.call("GET", "/admin/cloud/requests"))
        paths = [r["path"] for r in requests]
        self.assertEqual(paths.count("/cloud/m365/tenant-1/oauth2/v2.0/token"), 1)
        self.assertEqual(paths.count("/cloud/google/token"), 1)
        self.assertGreaterEqual(paths.count("/cloud/graph/v1.0/admin/exchange/tracing/messageTraces"), 3)
        self.assertEqual(agent.metric("talvo_agent_m365_polls_total", status="ok"), 2)
        self.assertEqual(agent.metric("talvo_agent_gworkspace_polls_total", status="ok"), 2)
        self.assertEqual(agent.metric("talvo_agent_m365_events_emitted_total"), 4)
        self.assertEqual(agent.metric("talvo_agent_gworkspace_events_emitted_total"), 5)
        output = agent.output()
        for secret in ("app-secret", "fake-access-token", "PRIVATE KEY"):
            self.assertNotIn(secret, output)
        self.assertEqual(agent.stop(), 0)

        # A restart polls the last poll interval again (the watermark lives in
        # memory): the rows in it come back and carry the ids they were first
        # sent with, so the ingestion service counts them as duplicates and
        # stores nothing new.
        ids = {e["event_id"] for e in events}
        self.assertEqual(len(ids), 9)
        delivered_times = {"m365": [now - 90, now - 60, now - 1, later],
                           "gworkspace": [now - 80, now - 40, now - 40, now - 1, later]}
        duplicates_before = self.ds.stats()["duplicates"]
        agent.start()
        harness.wait_for("the restarted agent's first polls", lambda: (
            agent.metric("talvo_agent_m365_polls_total", status="ok") >= 1
            and agent.metric("talvo_agent_gworkspace_polls_total", status="ok") >= 1), timeout=60)
        after = json.loads(self.ds.call("GET", "/admin/cloud/requests"))[len(requests):]
        trace = next(r for r in after if r["path"].endswith("/messageTraces"))
        feed = next(r for r in after if r["path"].endswith("/applications/gmail"))
        trace_start = harness_time(re.search(r"ge (\S+) ", dict(urllib.parse.parse_qsl(trace["query"]))["$filter"]).group(1))
        feed_start = harness_time(dict(urllib.parse.parse_qsl(feed["query"]))["startTime"])
        repolled = (sum(1 for t in delivered_times["m365"] if int(t) >= trace_start)
                    + sum(1 for t in delivered_times["gworkspace"] if t >= feed_start))
        self.assertGreaterEqual(repolled, 2, "the restart's windows hold no delivered row")
        harness.wait_for("the repeated rows at the ingestion service",
                         lambda: self.ds.stats()["duplicates"] - duplicates_before >= repolled, timeout=30)
        time.sleep(2)
        self.assertEqual(self.ds.stats()["duplicates"] - duplicates_before, repolled)
        again = self.ds.events()
        self.assertEqual(len(again), 9, "a repeated row was stored with a new id")
        self.assertEqual({e["event_id"] for e in again}, ids)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    harness.main()
