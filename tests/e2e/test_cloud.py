#!/usr/bin/env python3
"""The m365 and gworkspace collectors, pointed at the devserver's fakes of the
suites, deliver each fake row once as a hashed event, across two polls whose
windows overlap."""

from __future__ import annotations

import json
import os
import subprocess
import time

import harness

POLL = 120  # the collectors' shortest poll interval, in seconds


def rfc3339(t: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def m365_row(t: float, message_id: str, sender: str, status: str = "Delivered") -> dict:
    return {"ReceivedDateTime": rfc3339(t), "SenderAddress": sender, "RecipientAddress": "rcpt@dest.example",
            "Subject": "s", "Status": status, "MessageId": message_id, "Size": 1200,
            "FromIP": "192.0.2.10", "ToIP": "198.51.100.20"}


def gws_item(t: float, qualifier: str, sender: str) -> dict:
    return {"kind": "admin#reports#activity",
            "id": {"time": rfc3339(t), "uniqueQualifier": qualifier, "applicationName": "gmail"},
            "actor": {"email": sender}, "ipAddress": "192.0.2.30",
            "events": [{"name": "message_send", "parameters": [
                {"name": "message_recipient", "value": "someone@far.example"},
                {"name": "message_id", "value": f"<{qualifier}@gmail>"}]}]}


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
        # First window: [start - 2m, start). Three rows of each suite (two pages
        # each), the newest one second old.
        first_m365 = [m365_row(now - 90, "<m1@x>", "a1@corp.example"),
                      m365_row(now - 60, "<m2@x>", "a2@corp.example", "FilteredAsSpam"),
                      m365_row(now - 1, "<m3@x>", "a3@corp.example")]
        first_gws = [gws_item(now - 80, "q1", "g1@corp.example"), gws_item(now - 40, "q2", "g2@corp.example"),
                     gws_item(now - 1, "q3", "g3@corp.example")]
        self.ds.call("POST", "/admin/cloud/rows", {"m365": first_m365, "gworkspace": first_gws})
        agent = self.env.agent()
        agent.write_config(self.config(agent))
        agent.start()

        harness.wait_for("the first polls' 6 events", lambda: len(self.ds.events()) >= 6, timeout=60)
        # Rows of the second window; the newest rows of the first come back in
        # it (the window starts at their second) and must not be sent again.
        later = time.time() + 5
        self.ds.call("POST", "/admin/cloud/rows", {"m365": [m365_row(later, "<m4@x>", "a4@corp.example")],
                                                   "gworkspace": [gws_item(later, "q4", "g4@corp.example")]})
        harness.wait_for("the second polls' events", lambda: len(self.ds.events()) >= 8, timeout=POLL + 60)
        time.sleep(2)  # nothing else arrives after the second polls

        events = self.ds.events()
        self.assertEqual(len(events), 8, events)
        by_key = {}
        for e in events:
            fields = e
            meta = fields["metadata"]
            key = (meta["provider"], meta.get("unique_qualifier") or meta["message_id"])
            self.assertNotIn(key, by_key, "delivered twice")
            by_key[key] = fields
        self.assertEqual(set(by_key), {("m365", f"<m{i}@x>") for i in range(1, 5)}
                         | {("gworkspace", f"q{i}") for i in range(1, 5)})
        spam = by_key[("m365", "<m2@x>")]
        self.assertEqual(spam["smtp_response"], "550 Filtered as spam")
        self.assertEqual(spam["sender_hash"], self.hashes.email("a2@corp.example"))
        self.assertEqual(spam["recipient_domain_hash"], self.hashes.domain("dest.example"))
        self.assertEqual(spam["metadata"]["collector"], "cloud_api")
        gws = by_key[("gworkspace", "q2")]
        self.assertEqual(gws["sender_hash"], self.hashes.email("g2@corp.example"))
        self.assertEqual(gws["smtp_response"], "250 OK")
        self.assertNotIn("a2@corp.example", json.dumps(events))

        # Paging: two report pages per first poll, the token endpoints used once each.
        requests = json.loads(self.ds.call("GET", "/admin/cloud/requests"))
        paths = [r["path"] for r in requests]
        self.assertEqual(paths.count("/cloud/m365/tenant-1/oauth2/v2.0/token"), 1)
        self.assertEqual(paths.count("/cloud/google/token"), 1)
        self.assertGreaterEqual(paths.count("/cloud/graph/v1.0/reports/getMailActivityDetail"), 3)
        self.assertEqual(agent.metric("talvo_agent_m365_polls_total", status="ok"), 2)
        self.assertEqual(agent.metric("talvo_agent_gworkspace_polls_total", status="ok"), 2)
        self.assertEqual(agent.metric("talvo_agent_m365_events_emitted_total"), 4)
        output = agent.output()
        for secret in ("app-secret", "fake-access-token", "PRIVATE KEY"):
            self.assertNotIn(secret, output)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    harness.main()
