#!/usr/bin/env python3
"""The m365 and gworkspace collectors, pointed at the devserver's fakes of the
suites, deliver each fake row once as a hashed event: rows the fakes list up
to 150 seconds late, a pending row that turns final, across a kill -9 and a
restart (a row sent again after the crash carries its first id)."""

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
LATE = 150  # rows are listed up to this long after their own time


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
            "    lag: 5s",
            "    lookback: 10m",
            f"    login_url: {json.dumps(self.base + '/cloud/m365')}",
            f"    graph_url: {json.dumps(self.base + '/cloud/graph/v1.0')}",
            "  - type: gworkspace",
            f"    service_account_path: {json.dumps(self.key_file)}",
            "    delegated_admin: admin@corp.example",
            f"    poll_interval: {POLL}s",
            "    lag: 5s",
            "    lookback: 10m",
            f"    reports_url: {json.dumps(self.base + '/cloud/google/admin/reports/v1')}",
        ])
        return text.replace("collectors:", cloud, 1)

    def test_rows_listed_late_reach_the_ingestion_service_once_across_a_kill(self):
        now = time.time()
        # Listed at once: both services' formats (message trace pages, Gmail
        # items nested and with dotted names, of delivery and other types).
        at_once = {"_listed_at": 0}
        m365 = [dict(message_trace_row(now - 90, "<m1@x>", "a1@corp.example", "r1@dest.example"), **at_once),
                dict(message_trace_row(now - 60, "<m2@x>", "a2@corp.example", "r2@dest.example", "filteredAsSpam"),
                     **at_once),
                # Pending at first, delivered 100 s on.
                dict(message_trace_row(now - 50, "<m5@x>", "a5@corp.example", "r5@dest.example", "pending"),
                     _listed_at=0, _final_status="delivered", _final_at=now + 100)]
        gws = [dict(gmail_item(now - 80, "q1", "g1@corp.example", ["x@far.example"], 1), **at_once),
               dict(gmail_item(now - 40, "q2", "g2@corp.example", ["y@one.example", "z@two.example"], 30,
                               nested=False, reply_code=550, reason="5.1.1 no such user"), **at_once),
               dict(gmail_item(now - 30, "q3", "g3@corp.example", ["x@far.example"], 7), **at_once),  # opened
               dict(gmail_item(now - 20, "q4", "g4@corp.example", ["x@far.example"], 2, nested=False), **at_once),
               dict(gmail_item(now - 10, "q5", "g5@corp.example", ["w@far.example"], 4, nested=False), **at_once)]
        # Listed late: 12 rows of each service, 0 to LATE seconds after their time.
        for i in range(12):
            m365.append(message_trace_row(now - 30 + i, f"<late{i}@x>", "l@corp.example", f"r{i}@late.example"))
            gws.append(gmail_item(now - 30 + i, f"late{i}", "l@corp.example", [f"r{i}@late.example"], 1))
        # And one of each listed only after the kill.
        m365.append(dict(message_trace_row(now - 25, "<last@x>", "l@corp.example", "r@late.example"),
                         _listed_at=now + LATE))
        gws.append(dict(gmail_item(now - 25, "last", "l@corp.example", ["r@late.example"], 1), _listed_at=now + LATE))
        self.ds.call("POST", "/admin/cloud/config", {"list_delay_min": 0, "list_delay_max": LATE})
        self.ds.call("POST", "/admin/cloud/rows", {"m365": m365, "gworkspace": gws})
        expected = 3 + 13 + 4 + 13  # m1, m2, m5 (once final), late*, last; q1, q2 twice, q5, late*, last
        agent = self.env.agent()
        agent.write_config(self.config(agent))
        agent.start()

        # Second polls (after POLL seconds) bring rows listed late; then kill -9.
        harness.wait_for("the first polls' events", lambda: len(self.ds.events()) >= 6, timeout=60)
        first = len(self.ds.events())
        harness.wait_for("the second polls", lambda: (
            agent.metric("talvo_agent_m365_polls_total", status="ok") >= 2
            and agent.metric("talvo_agent_gworkspace_polls_total", status="ok") >= 2), timeout=POLL + 60)
        harness.wait_for("the second polls' events", lambda: len(self.ds.events()) > first, timeout=30)
        time.sleep(3)  # their batches sent, the state saved
        agent.kill()
        self.assertLess(len(self.ds.events()), expected, "every row already listed before the kill")

        agent.start()
        harness.wait_for("every row", lambda: len(self.ds.events()) >= expected, timeout=POLL + LATE + 60)
        time.sleep(3)  # nothing else arrives
        events = self.ds.events()
        self.assertEqual(len(events), expected, [e["metadata"] for e in events])
        by_key = {}
        for e in events:
            meta = e["metadata"]
            key = (meta["provider"], meta.get("unique_qualifier") or meta["message_id"], e["recipient_domain_hash"])
            self.assertNotIn(key, by_key, "delivered under two ids")
            by_key[key] = e
        h = self.hashes.domain
        self.assertEqual(set(by_key), {("m365", f"<m{i}@x>", h("dest.example")) for i in (1, 2, 5)}
                         | {("m365", f"<late{i}@x>", h("late.example")) for i in range(12)}
                         | {("gworkspace", f"late{i}", h("late.example")) for i in range(12)}
                         | {("m365", "<last@x>", h("late.example")), ("gworkspace", "last", h("late.example"))}
                         | {("gworkspace", "q1", h("far.example")), ("gworkspace", "q2", h("one.example")),
                            ("gworkspace", "q2", h("two.example")), ("gworkspace", "q5", h("far.example"))})
        self.assertEqual(by_key[("m365", "<m5@x>", h("dest.example"))]["metadata"]["status"], "delivered")
        spam = by_key[("m365", "<m2@x>", h("dest.example"))]
        self.assertEqual(spam["smtp_response"], "550 Filtered as spam")
        self.assertEqual(spam["sender_hash"], self.hashes.email("a2@corp.example"))
        self.assertEqual(spam["metadata"]["collector"], "cloud_api")
        self.assertEqual(spam["metadata"]["to_ip"], "198.51.100.25")
        bounce = by_key[("gworkspace", "q2", h("two.example"))]
        self.assertEqual(bounce["smtp_response"], "550 5.1.1 no such user")
        self.assertEqual(bounce["metadata"]["mail_event_type"], "30")
        self.assertEqual(by_key[("gworkspace", "q5", h("far.example"))]["smtp_response"], "550 Filtered as spam")
        self.assertNotIn("a2@corp.example", json.dumps(events))

        # The state files: mode 0600, in the buffer directory, nothing secret.
        states = [f for f in os.listdir(agent.buffer_dir) if f.endswith(".state")]
        self.assertEqual(sorted(f.split("-")[0] for f in states), ["gworkspace", "m365"])
        for name in states:
            path = os.path.join(agent.buffer_dir, name)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for secret in ("app-secret", "fake-access-token", "PRIVATE KEY", "Quarterly report"):
                self.assertNotIn(secret, text)
        output = agent.output()
        for secret in ("app-secret", "fake-access-token", "PRIVATE KEY"):
            self.assertNotIn(secret, output)

        # A graceful restart sends nothing again.
        self.assertEqual(agent.stop(), 0)
        duplicates_before = self.ds.stats()["duplicates"]
        asked = len(json.loads(self.ds.call("GET", "/admin/cloud/requests")))
        agent.start()

        def polled() -> bool:
            paths = [r["path"] for r in json.loads(self.ds.call("GET", "/admin/cloud/requests"))[asked:]]
            return (any(p.endswith("/messageTraces") for p in paths)
                    and any(p.endswith("/applications/gmail") for p in paths))
        harness.wait_for("the restarted agent's first polls", polled, timeout=60)
        time.sleep(3)
        self.assertEqual(self.ds.stats()["duplicates"], duplicates_before)
        self.assertEqual(len(self.ds.events()), expected)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    harness.main()
