#!/usr/bin/env python3
"""`talvo-agent tail` prints the hashed payloads that the hashes computed here predict."""
from __future__ import annotations

import os
import signal
import subprocess
import unittest

import harness
from postfix_gen import Generator


class TailTest(harness.E2ETestCase):
    maxDiff = None

    def test_hashed_tail_prints_the_independently_computed_payloads(self):
        agent = self.env.agent()
        agent.write_config()
        gen = Generator(seed=23)
        messages = [gen.message(recipients=2), gen.message(sender="Ärger@Bu\u0308cher.example"),
                    gen.message(single_line=True)]
        self.env.append([line for m in messages for line in m.lines])
        expected = [ev for m in messages for ev in m.events]

        out_path = os.path.join(agent.dir, "tail.out")
        with open(out_path, "wb") as out:
            # An operator command: it runs as the invoking user.
            proc = subprocess.Popen([harness.binary(), "tail", agent.config_path], stdout=out,
                                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

        def payload_lines() -> list[str]:
            with open(out_path, encoding="utf-8") as f:
                return [line for line in f.read().splitlines() if line.startswith("{")]

        try:
            harness.wait_for("the hashed events", lambda: len(payload_lines()) >= len(expected), timeout=30)
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)

        want = {(ev.queue_id, ev.smtp_response): self.hashes.payload(ev) for ev in expected}
        got = {}
        for line in payload_lines():
            pairs = list(harness.ordered(line))
            self.assertEqual(pairs[-1][0], "event_id", pairs)
            self.assertRegex(pairs[-1][1], harness.UUID4)
            fields = dict(pairs)
            got[(dict(fields["metadata"])["queue_id"], fields["smtp_response"])] = pairs[:-1]
        self.assertEqual(set(got), set(want))
        for key, pairs in want.items():
            self.assertEqual(got[key], pairs, f"payload of {key}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
