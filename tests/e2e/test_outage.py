#!/usr/bin/env python3
"""Ingestion outages, shutdown with events in flight, and a crash during a drain:
no event may be lost."""

from __future__ import annotations

import base64
import collections
import os
import signal
import time

import harness
from postfix_gen import Generator


def keys(messages) -> set:
    return {(ev.queue_id, ev.smtp_response) for m in messages for ev in m.events}


class OutageTest(harness.E2ETestCase):
    def received(self, only: set | None = None) -> collections.Counter:
        """How often each (queue ID, reply) reached the service, limited to `only`."""
        got = collections.Counter((e["metadata"]["queue_id"], e["smtp_response"]) for e in self.ds.events())
        return got if only is None else collections.Counter({k: n for k, n in got.items() if k in only})

    def assert_encrypted(self, lines: list[str]) -> None:
        for line in lines:
            self.assertFalse(line.startswith(("{", "[")), f"plain JSON in the buffer: {line[:80]}")
            raw = base64.b64decode(line, validate=True)
            # nonce (12) + ciphertext (at least a small JSON object) + tag (16)
            self.assertGreater(len(raw), 12 + 16 + len('{"timestamp":""}'))

    def test_outage_buffers_encrypted_breaker_pauses_heartbeats_and_drain_delivers_all(self):
        agent = self.env.agent(heartbeat_interval="2s", poll_interval="5s",
                               initial_backoff="50ms", max_backoff="100ms")
        agent.start()
        gen = Generator(seed=11)
        sent = []

        def feed(what: str, condition) -> None:
            """Appends one message every 0.5 s until `condition` holds."""
            def step():
                m = gen.message()
                sent.append(m)
                self.env.append(m.lines)
                return condition()
            harness.wait_for(what, step, timeout=40, interval=0.5)

        # Refused connections until the breaker opens (five failed attempts in
        # a row, without a successful heartbeat or poll in between).
        self.ds.down("ingestion")
        feed("the breaker to open on refused connections",
             lambda: agent.logged("circuit breaker opened"))
        opened = time.monotonic()

        # While it is open, heartbeats are not sent and readiness drops.
        before = len(self.ds.lines("heartbeats"))
        time.sleep(max(0.0, opened + 4.5 - time.monotonic()))
        self.assertEqual(len(self.ds.lines("heartbeats")), before, "heartbeats sent while the breaker is open")
        self.assertEqual(agent.http("/readyz")[0], 503)
        self.assertGreaterEqual(agent.metric("talvo_agent_heartbeat_errors_total"), 1)

        # The service returns; once the pause is over a heartbeat succeeds and
        # closes the breaker. Then one batch is answered 503 five times.
        self.ds.up("ingestion")
        beats = len(self.ds.lines("heartbeats"))
        harness.wait_for("a heartbeat after the pause", lambda: len(self.ds.lines("heartbeats")) > beats, timeout=90)
        self.ds.fault(target="ingest", kind="status", count=5, status=503)
        batch = gen.messages(4)
        sent.extend(batch)
        self.env.append([line for m in batch for line in m.lines])
        harness.wait_for("the 503 answers", lambda: self.ds.stats()["faults_injected"] >= 5, timeout=20)
        harness.wait_for("every event in the buffer",
                         lambda: len(agent.buffer_lines()) == len(keys(sent)), timeout=20)
        self.assertEqual(len(self.ds.events()), 0)
        self.assert_encrypted(agent.buffer_lines())
        self.assertGreaterEqual(agent.metric("talvo_agent_batch_errors_total"), 2)
        self.assertEqual(agent.metric("talvo_agent_events_dropped_total", reason="buffer_full"), 0)

        # The 30-second drain delivers everything, once.
        harness.wait_for("the drain to deliver every event", lambda: set(self.received()) == keys(sent),
                         timeout=75, interval=1)
        self.assertEqual(max(self.received().values()), 1)
        self.assertTrue(agent.logged("drained buffered events"))
        harness.wait_for("an empty buffer", lambda: agent.buffer_lines() == [], timeout=5)
        self.assertEqual(agent.metric("talvo_agent_events_dropped_total", reason="buffer_full"), 0)
        self.assertEqual(agent.stop(), 0)

    def test_sigterm_with_events_in_flight_loses_none(self):
        agent = self.env.agent(batch_size=40, batch_interval="1h")
        agent.start()
        gen = Generator(seed=12)
        messages = [gen.message(recipients=1) for _ in range(100)]
        # Every ingest waits 20 s: the first full batch is on the wire, the
        # next one is gathering, the rest wait in the event channel.
        self.ds.delay("ingest", 20)
        self.env.append([line for m in messages for line in m.lines])
        harness.wait_for("the first batch on its way", lambda: agent.metric("talvo_agent_events_collected_total") >= 40)
        time.sleep(1.0)
        self.assertEqual(agent.stop(), 0)
        self.ds.delay("ingest", 0)

        delivered = set(self.received())
        buffered = agent.buffer_lines()
        self.assert_encrypted(buffered)
        self.assertGreaterEqual(len(delivered) + len(buffered), 100,
                                "events neither delivered nor in the buffer file")

        # A restart with the service up drains the rest at once.
        agent.start()
        harness.wait_for("every event delivered after the restart",
                         lambda: set(self.received()) == keys(messages), timeout=30)
        # The tailer resumed where it stopped: no line was read twice.
        self.assertEqual(max(self.received().values()), 1)
        self.assertEqual(agent.stop(), 0)

    def test_kill9_during_drain_then_restart_delivers_every_buffered_event(self):
        # A buffer of 30 events drained in batches of 10 (the crash hits a send
        # made while the file is still intact) and in one batch larger than the
        # buffer (the crash hits the final send of the drain).
        for batch_size in (10, 500):
            with self.subTest(batch_size=batch_size):
                self.ds.call("POST", "/admin/reset", {})
                name = f"crash{batch_size}"
                agent = self.env.agent(name, batch_size=batch_size, batch_interval="1s",
                                       initial_backoff="50ms", max_backoff="100ms",
                                       log_path=os.path.join(self.env.root, f"{name}.log"))
                log = agent.settings["log_path"]
                open(log, "a").close()
                os.chmod(log, 0o644)
                gen = Generator(seed=batch_size)
                messages = [gen.message(recipients=1) for _ in range(30)]

                self.ds.down("ingestion")
                agent.start()
                self.env.append([line for m in messages for line in m.lines], path=log)
                harness.wait_for("30 buffered events", lambda: len(agent.buffer_lines()) == 30, timeout=30)
                self.assertEqual(agent.stop(), 0)
                on_disk = agent.buffer_lines()
                self.assertEqual(len(on_disk), 30)

                # The drain at start-up sends into a 30-second delay; kill -9.
                self.ds.up("ingestion")
                self.ds.delay("ingest", 30)
                agent.start(wait_started=False)
                harness.wait_for("the start-up drain", lambda: agent.logged("draining buffer"), timeout=30)
                time.sleep(1.0)  # the send is now held by the delay
                agent.signal(signal.SIGKILL)
                agent.proc.wait(10)
                self.ds.delay("ingest", 0)

                agent.start()
                want = keys(messages)
                harness.wait_for("every buffered event delivered after the crash",
                                 lambda: set(self.received(want)) == want, timeout=30)
                # Repeats keep their event ID, so the service counts them as
                # duplicates instead of storing them twice.
                self.assertEqual(max(self.received(want).values()), 1)
                self.assertEqual(agent.stop(), 0)
                self.assertEqual(agent.buffer_lines(), [])

    def test_undecodable_record_is_moved_aside_and_the_drain_goes_on(self):
        # Plain records drain whether encryption is on or not; the fourth one
        # is not an event. It goes to the rejected file beside the buffer and
        # is counted; the records around it are delivered.
        agent = self.env.agent("corrupt", batch_size=10,
                               log_path=os.path.join(self.env.root, "corrupt.log"))
        open(agent.settings["log_path"], "a").close()
        os.chmod(agent.settings["log_path"], 0o644)
        good = [f'{{"timestamp":"2024-03-01T10:20:30Z","event_id":"corrupt-{i}"}}' for i in range(5)]
        bad = '{"timestamp":5,"event_id":"corrupt-bad"}'
        os.makedirs(agent.buffer_dir, mode=0o700)
        agent.chown(agent.buffer_dir, 0o700)
        with open(agent.buffer_file(), "w", encoding="utf-8") as f:
            f.write("\n".join(good[:3] + [bad] + good[3:]) + "\n")
        agent.chown(agent.buffer_file(), 0o600)

        def delivered() -> list[str]:
            return sorted(e["event_id"] for e in self.ds.events() if e.get("event_id", "").startswith("corrupt-"))

        agent.start()
        harness.wait_for("every good record", lambda: len(delivered()) == 5)
        self.assertEqual(delivered(), [f"corrupt-{i}" for i in range(5)])
        harness.wait_for("the rewritten buffer", lambda: agent.buffer_lines() == [], timeout=10)
        rejected = os.path.join(agent.buffer_dir, "rejected")
        with open(rejected, encoding="utf-8") as f:
            self.assertEqual(f.read(), bad + "\n")
        self.assertEqual(os.stat(rejected).st_mode & 0o777, 0o600)
        self.assertEqual(agent.metric("talvo_agent_buffer_rejected_total"), 1)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    harness.main()
