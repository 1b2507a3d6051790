#!/usr/bin/env python3
"""Signed configuration updates and SIGHUP reloads change the live settings."""

from __future__ import annotations

import os
import re
import secrets
import signal
import stat
import time

import harness
from postfix_gen import Generator

UNITS = {"ns": 1, "us": 1e3, "µs": 1e3, "ms": 1e6, "s": 1e9, "m": 60e9, "h": 3600e9}


def nanoseconds(value) -> int:
    """A logged duration: a number of nanoseconds or a text such as 1m30s."""
    if isinstance(value, (int, float)):
        return int(value)
    parts = re.findall(r"([0-9.]+)(ns|us|µs|ms|s|m|h)", value)
    if not parts or "".join(n + u for n, u in parts) != value:
        raise ValueError(f"not a duration: {value!r}")
    return int(sum(float(n) * UNITS[u] for n, u in parts))


class ReloadTest(harness.E2ETestCase):
    def poll_times(self, after: float) -> list[float]:
        return [r["at"] for r in self.ds.lines("requests") if r["route"] == "poll" and r["at"] > after]

    def poll_gaps(self, count: int) -> list[float]:
        """Waits for `count` further polls; returns the gaps between them."""
        start = time.time()
        times = harness.wait_for(f"{count} polls", lambda: (t := self.poll_times(start)) and len(t) >= count and t,
                                 timeout=count * 4 + 10, interval=0.25)
        return [b - a for a, b in zip(times, times[1:])]

    def ingest_sizes(self) -> list[int]:
        return [i["events"] for i in self.ds.lines("ingests")]

    def append_events(self, gen: Generator, agent, count: int) -> None:
        before = agent.metric("talvo_agent_events_collected_total")
        lines = []
        for _ in range(count):
            lines += gen.message(single_line=True).lines
        self.env.append(lines)
        harness.wait_for(f"{count} events collected",
                         lambda: agent.metric("talvo_agent_events_collected_total") >= before + count)

    def test_remote_update_then_sighup_restores_file_and_invalid_file_is_refused(self):
        agent = self.env.agent(batch_size=1000, batch_interval="1h", poll_interval="1s")
        agent.start()
        gen = Generator(seed=21)
        overrides = os.path.join(agent.buffer_dir, "remote-overrides.yaml")

        # A forged update changes nothing and writes no overrides file.
        self.ds.queue_config({"batch_size": 2, "poll_interval": "4s"}, signing_key=secrets.token_hex(32))
        harness.wait_for("the forged update to be rejected",
                         lambda: agent.logged("remote config update rejected: invalid signature"))
        self.assertFalse(os.path.exists(overrides))
        self.append_events(gen, agent, 7)
        time.sleep(1.5)
        self.assertEqual(self.ingest_sizes(), [], "a batch left below the file's batch size")

        # A signed update: batch size 3, poll interval 3 s.
        update = self.ds.queue_config({"batch_size": 3, "poll_interval": "3s"})
        applied = harness.wait_for("the update to be applied", lambda: agent.logged("applying remote config update"))
        rec = applied[0]
        self.assertEqual(rec["update_id"], update["id"])
        self.assertEqual((rec["batch_size_before"], rec["batch_size_after"]), (1000, 3))
        self.assertEqual(nanoseconds(rec["poll_interval_before"]), 1_000_000_000)
        self.assertEqual(nanoseconds(rec["poll_interval_after"]), 3_000_000_000)
        # The record is logged before the overrides file is written.
        harness.wait_for("the overrides file", lambda: os.path.exists(overrides), timeout=10)
        with open(overrides, encoding="utf-8") as f:
            self.assertEqual(f.read(), '{"batch_size":3,"poll_interval":"3s"}')
        self.assertEqual(stat.S_IMODE(os.stat(overrides).st_mode), 0o600)

        # The next event flushes the 8 gathered ones; then batches of 3.
        self.append_events(gen, agent, 1)
        harness.wait_for("a batch of 8", lambda: self.ingest_sizes() == [8])
        self.append_events(gen, agent, 6)
        harness.wait_for("two batches of 3", lambda: self.ingest_sizes() == [8, 3, 3])
        # The poll timer takes the new period after its next tick.
        gaps = self.poll_gaps(4)
        self.assertTrue(all(g > 2.5 for g in gaps[1:]), gaps)

        # SIGHUP: the file's values are live again; the overrides file stays.
        agent.signal(signal.SIGHUP)
        harness.wait_for("the reload", lambda: agent.logged("config reloaded successfully"))
        reload = agent.logged("applied config reload")[-1]
        self.assertEqual(reload["batch_size"], 1000)
        self.assertEqual(nanoseconds(reload["poll_interval"]), 1_000_000_000)
        gaps = self.poll_gaps(4)
        self.assertTrue(all(g < 2.0 for g in gaps[1:]), gaps)
        self.append_events(gen, agent, 3)
        time.sleep(1.5)
        self.assertEqual(self.ingest_sizes(), [8, 3, 3])
        with open(overrides, encoding="utf-8") as f:
            self.assertEqual(f.read(), '{"batch_size":3,"poll_interval":"3s"}')

        # SIGHUP with a file that fails validation: the running settings stay.
        good = agent.config_text()
        agent.write_config(agent.config_text(batch_size=20000, poll_interval="5s"))
        agent.signal(signal.SIGHUP)
        failed = harness.wait_for("the refused reload",
                                  lambda: agent.logged("config reload failed, keeping current config"))
        self.assertIn("batch_size must be between 1 and 10000", failed[0]["error"])
        self.assertEqual(len(agent.logged("config reloaded successfully")), 1)
        gaps = self.poll_gaps(4)
        self.assertTrue(all(g < 2.0 for g in gaps[1:]), gaps)
        self.append_events(gen, agent, 1)
        time.sleep(1.0)
        self.assertEqual(self.ingest_sizes(), [8, 3, 3])

        agent.write_config(good)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    harness.main()
