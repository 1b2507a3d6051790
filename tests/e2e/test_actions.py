#!/usr/bin/env python3
"""Signed actions: acknowledged, executed, reported; rejected ones never run;
unreported results survive in pending_results.json, also across a restart."""

from __future__ import annotations

import os
import secrets
import signal
import stat

import harness


class ActionsTest(harness.E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        self.markers = os.path.join(self.env.root, "markers")
        os.makedirs(self.markers)
        if harness.as_root():
            os.chown(self.markers, harness.AGENT_UID, harness.AGENT_GID)
        # Each run appends one line, so a marker also counts executions.
        self.templates = {
            "mark_account": (f"echo marked {{{{.Account}}}} && echo run >> {self.markers}/{{{{.Account}}}}", "10s"),
        }

    def marker(self, account: str) -> str | None:
        try:
            with open(os.path.join(self.markers, account), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def result_of(self, action_id: str) -> dict:
        return harness.wait_for(f"the result of {action_id}",
                                lambda: next((r for r in self.ds.lines("results") if r["action_id"] == action_id), None))

    def test_signed_action_is_acknowledged_executed_and_reported(self):
        agent = self.env.agent(templates=self.templates)
        agent.start()
        action = self.ds.queue_action("mark_account", {"Account": "bob.example"})

        result = self.result_of(action["id"])
        self.assertEqual(result["status"], "completed")
        body = result["body"]
        self.assertEqual(body["status"], "completed")
        self.assertEqual(body["result"]["exit_code"], 0)
        self.assertEqual(body["result"]["stdout"], "marked bob.example\n")
        self.assertEqual(body["result"]["stderr"], "")
        self.assertRegex(body["result"]["duration"], r"^[0-9.]+(ns|µs|us|ms|s)$")
        self.assertNotIn("details", body["result"])
        self.assertEqual(self.marker("bob.example"), "run\n")
        self.assertIn(action["id"], [a["action_id"] for a in self.ds.lines("acks")])
        self.assertEqual(agent.metric("talvo_agent_actions_executed_total", type="mark_account", status="completed"), 1)
        self.assertEqual(agent.stop(), 0)

    def test_rejected_actions_fail_and_never_run(self):
        agent = self.env.agent(templates=self.templates)
        agent.start()
        other_key = secrets.token_hex(32)
        cases = [
            ("forged", "forged.example", {"signing_key": other_key}, "signature_verification_failed"),
            ("expired", "expired.example", {"expires_in": -60}, "signature_verification_failed"),
            ("foreign msp", "foreign.example", {"msp_id": "msp-other"}, "signature_verification_failed"),
            ("shell injection", "x;touch", {}, "parameter_sanitization_failed"),
            ("unknown type", "unknown.example", {"type": "format_disk"}, "unknown_action_type"),
        ]
        for name, account, extra, error in cases:
            with self.subTest(name):
                action_type = extra.pop("type", "mark_account")
                action = self.ds.queue_action(action_type, {"Account": account}, **extra)
                result = self.result_of(action["id"])
                self.assertEqual(result["status"], "failed")
                self.assertEqual(result["body"]["result"]["details"]["error"], error)
                self.assertEqual(result["body"]["result"]["exit_code"], 0)
                # Acknowledged before the check, and nothing ran.
                self.assertIn(action["id"], [a["action_id"] for a in self.ds.lines("acks")])
                self.assertIsNone(self.marker(account))
                self.assertEqual(os.listdir(self.markers), [])
        self.assertEqual(agent.stop(), 0)

    def test_unreported_results_are_kept_encrypted_and_delivered_later_also_after_restart(self):
        agent = self.env.agent(templates=self.templates)
        agent.start()
        # Every result report fails: the result goes to the pending file.
        self.ds.fault(target="result", kind="status", count=0, status=503)
        first = self.ds.queue_action("mark_account", {"Account": "first.example"})
        harness.wait_for("the result to be queued for retry",
                         lambda: agent.logged("result report failed, queuing for retry"), timeout=30)
        path = os.path.join(agent.buffer_dir, "pending_results.json")
        # The warning comes just before the queue is saved.
        harness.wait_for("the pending results file", lambda: os.path.exists(path), timeout=10)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, encoding="ascii") as f:
            content = f.read()
        self.assertFalse(content.startswith(("[", "{")), "pending results stored in the clear")
        self.assertNotIn("first.example", content)
        self.assertEqual(self.marker("first.example"), "run\n")
        self.assertEqual(agent.stop(), 0)

        # After a restart the file is loaded; a second result fails once more
        # (five attempts); the 30-second retry delivers both.
        self.ds.clear_faults()
        agent.start()
        self.assertTrue(agent.logged("loaded pending results from disk"))
        self.assertEqual(agent.logged("loaded pending results from disk")[0].get("count"), 1)
        self.ds.fault(target="result", kind="status", count=5, status=503)
        second = self.ds.queue_action("mark_account", {"Account": "second.example"})
        harness.wait_for("the second result to be queued",
                         lambda: agent.logged("result report failed, queuing for retry"), timeout=30)
        for action in (first, second):
            result = harness.wait_for(f"the retried result of {action['id']}",
                                      lambda: [r for r in self.ds.lines("results") if r["action_id"] == action["id"]],
                                      timeout=45, interval=0.5)
            self.assertEqual(len(result), 1)
            self.assertEqual(result[0]["status"], "completed")
        self.assertTrue(agent.logged("retried result report succeeded"))
        # Executed once each: the restart did not run the first one again.
        self.assertEqual(self.marker("first.example"), "run\n")
        self.assertEqual(self.marker("second.example"), "run\n")
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.proc.wait(30), 0)


if __name__ == "__main__":
    harness.main()
