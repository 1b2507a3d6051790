#!/usr/bin/env python3
"""Postfix lines appended to a log reach the ingestion service as hashed payloads."""

from __future__ import annotations

import json

import harness
from postfix_gen import Generator


class DeliveryTest(harness.E2ETestCase):
    maxDiff = None
    def test_payloads_are_hashed_exactly_and_batched_by_size_and_interval(self):
        agent = self.env.agent(batch_size=5, batch_interval="1s")
        agent.start()
        gen = Generator(seed=7)
        messages = [gen.message(recipients=1) for _ in range(10)]
        messages.append(gen.message(recipients=2))
        messages.append(gen.message(sender="Ärger@Bu\u0308cher.example"))
        # One reply with angle brackets, which the encoder escapes.
        bracketed = gen.message(single_line=True)
        messages.append(bracketed)
        expected = [ev for m in messages for ev in m.events]
        self.assertEqual(len(expected), 14)
        lines = gen.noise()
        for m in messages:
            lines += m.lines
        # One write: the whole burst reaches the batcher within one interval.
        self.env.append(lines)

        harness.wait_for("14 events at the ingestion service", lambda: len(self.ds.events()) >= 14)

        want = {(ev.queue_id, ev.smtp_response): self.hashes.payload(ev) for ev in expected}
        ingests = self.ds.lines("ingests")
        got = {}
        for ingest in ingests:
            body = harness.ordered(ingest["body"])
            self.assertEqual(body[0], ("schema_version", "1.0"))
            self.assertEqual(body[1][0], "events")
            for event in body[1][1]:
                pairs = list(event)
                self.assertEqual(pairs[-1][0], "event_id", pairs)
                self.assertRegex(pairs[-1][1], harness.UUID4)
                fields = dict(pairs)
                meta = dict(fields["metadata"])
                got[(meta["queue_id"], fields["smtp_response"])] = pairs[:-1]
            # "<", ">" and "&" leave the agent escaped.
            self.assertNotIn("<", ingest["body"])
            self.assertNotIn(">", ingest["body"])
        self.assertEqual(set(got), set(want))
        for key, pairs in want.items():
            self.assertEqual(got[key], pairs, f"payload of {key}")
        self.assertTrue(any("\\u003c" in i["body"] for i in ingests))

        # Size: no batch above 5 and at least one full one; interval: the
        # remainder leaves without reaching the size.
        sizes = [i["events"] for i in ingests]
        self.assertEqual(sum(sizes), 14, sizes)
        self.assertTrue(all(s <= 5 for s in sizes), sizes)
        self.assertIn(5, sizes)
        self.assertLess(sizes[-1], 5)

        # Credential and user agent on every call; nothing refused.
        for record in ingests + self.ds.lines("heartbeats"):
            self.assertEqual(record["agent_id"], self.ds.agent["agent_id"])
            self.assertEqual(record["user_agent"], "talvo-agent/0.1.0-e2e")
        self.assertEqual(self.ds.stats()["unauthorized"], 0)
        heartbeat = self.ds.lines("heartbeats")[0]
        # The capabilities are the configured action types: this agent has none.
        self.assertEqual(heartbeat["body"], json.dumps({"version": "0.1.0-e2e"}, separators=(",", ":")))

        self.assertEqual(agent.stop(), 0)
        self.assertEqual(agent.buffer_lines(), [])


if __name__ == "__main__":
    harness.main()
