#!/usr/bin/env python3
"""redact_addresses: no address quoted in an SMTP response reaches the ingestion
service in clear, neither from new events nor from events buffered before the
setting was turned on; SIGHUP switches it."""

from __future__ import annotations

import collections
import json
import os
import re
import signal
import subprocess

import harness
from postfix_gen import Generator

ADDRESS_IN_REPLY = re.compile(r"<(nobody[^>]*@example\.org)>")


class PrivacyTest(harness.E2ETestCase):
    def received(self) -> collections.Counter:
        return collections.Counter((e["metadata"]["queue_id"], e["smtp_response"]) for e in self.ds.events())

    def expected(self, messages, redacted: bool) -> collections.Counter:
        """(queue ID, reply) of every event, with the pseudonyms the agent must
        write when `redacted`: "<addr:" + the first 16 hex digits of the
        address's HMAC + ">"; message ids stay."""
        def reply(text: str) -> str:
            if not redacted:
                return text
            return ADDRESS_IN_REPLY.sub(lambda m: f"<addr:{self.hashes.email(m.group(1))[:16]}>", text)
        return collections.Counter((ev.queue_id, reply(ev.smtp_response)) for m in messages for ev in m.events)

    def send(self, gen: Generator, count: int) -> list:
        batch = gen.messages(count)
        self.env.append([line for m in batch for line in m.lines])
        return batch

    def test_buffered_and_new_events_are_redacted_and_sighup_switches(self):
        gen = Generator(seed=31)
        agent = self.env.agent(initial_backoff="50ms", max_backoff="100ms")

        # Redaction off, service down: the events are buffered with their addresses.
        self.ds.down("ingestion")
        agent.start()
        buffered = self.send(gen, 12)
        events = sum(len(m.events) for m in buffered)
        harness.wait_for("the batch in the buffer", lambda: len(agent.buffer_lines()) == events, timeout=30)
        self.assertEqual(agent.stop(), 0)
        self.assertTrue(any(ADDRESS_IN_REPLY.search(ev.smtp_response) for m in buffered for ev in m.events),
                        "the corpus must quote addresses")

        # Redaction on: the drain at start and new events carry pseudonyms.
        self.ds.up("ingestion")
        agent.write_config(redact_addresses=True)
        agent.start()
        fresh = self.send(gen, 12)
        want = self.expected(buffered + fresh, redacted=True)
        harness.wait_for("every event at the service", lambda: sum(self.received().values()) >= sum(want.values()),
                         timeout=30)
        self.assertEqual(self.received(), want)
        self.assertFalse(any("nobody" in e["smtp_response"] for e in self.ds.events()))

        # SIGHUP with the setting off again: later events go out in clear.
        agent.write_config(redact_addresses=False)
        agent.signal(signal.SIGHUP)
        harness.wait_for("the reload", lambda: agent.logged("config reloaded successfully"))
        self.assertIs(agent.logged("applied config reload")[-1]["redact_addresses"], False)
        clear = self.send(gen, 8)
        want += self.expected(clear, redacted=False)
        harness.wait_for("the events after the reload",
                         lambda: sum(self.received().values()) >= sum(want.values()), timeout=30)
        self.assertEqual(self.received(), want)

    def test_hashed_tail_prints_pseudonyms(self):
        agent = self.env.agent()
        agent.write_config(redact_addresses=True)
        messages = Generator(seed=37).messages(10)
        self.env.append([line for m in messages for line in m.lines])
        want = self.expected(messages, redacted=True)
        self.assertTrue(any("<addr:" in reply for _, reply in want), "the corpus must quote addresses")

        out_path = os.path.join(agent.dir, "tail.out")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([harness.binary(), "tail", agent.config_path], stdout=out,
                                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

        def printed() -> list[dict]:
            with open(out_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f.read().splitlines() if line.startswith("{")]

        try:
            harness.wait_for("the events", lambda: len(printed()) >= sum(want.values()), timeout=30)
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)
        got = collections.Counter((e["metadata"]["queue_id"], e["smtp_response"]) for e in printed())
        self.assertEqual(got, want)


if __name__ == "__main__":
    harness.main()
