#!/usr/bin/env python3
"""A kill campaign: SIGKILL at random moments while lines flow and the ingestion
service flaps between answering, 503 and refused connections. After a final
restart with the service up, every line's event must have arrived at least once
(re-deliveries are allowed and counted), and every re-delivery must carry the
event id of the first delivery, so that the service drops it as a repeat."""

from __future__ import annotations

import collections
import json
import os
import random
import threading
import time

import harness
from postfix_gen import Generator

TRIALS = int(os.environ.get("TALVO_CRASH_TRIALS", "20"))
SEED = int(os.environ.get("TALVO_CRASH_SEED", "1414"))


class CrashTest(harness.E2ETestCase):
    def test_sigkill_campaign_loses_no_line(self):
        rng = random.Random(SEED)
        agent = self.env.agent(initial_backoff="50ms", max_backoff="200ms", batch_size=200,
                               batch_interval="500ms", log_level="info")
        gen = Generator(seed=SEED)
        written = []
        lines_written = 0
        stop = threading.Event()

        def writer() -> None:
            # About 100 lines/s, one message (a few lines) at a time.
            nonlocal lines_written
            # The sender lines and the delivery lines of a message go in two
            # writes, so that the parser holds the queue entry across reads
            # (and across kills).
            while not stop.is_set():
                m = gen.message()
                written.append(m)
                self.env.append(m.lines[:3])
                time.sleep(3 / 100.0)
                self.env.append(m.lines[3:])
                lines_written += len(m.lines)
                time.sleep((len(m.lines) - 3) / 100.0)

        def flapper() -> None:
            # The service switches between up, 503 and refused every 0.3-1.5 s.
            while not stop.is_set():
                mode = rng.choice(["up", "503", "down"])
                if mode == "503":
                    self.ds.fault(target="ingest", kind="status", status=503, count=100000)
                elif mode == "down":
                    self.ds.down("ingestion")
                stop.wait(rng.uniform(0.3, 1.5))
                self.ds.clear_faults()
                self.ds.up("ingestion")

        agent.start()
        threads = [threading.Thread(target=writer), threading.Thread(target=flapper)]
        for t in threads:
            t.start()
        try:
            for _ in range(TRIALS):
                time.sleep(rng.uniform(0.5, 2.5))
                agent.kill()
                agent.start()
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.ds.clear_faults()
        self.ds.up("ingestion")

        # The final run, the service up: everything arrives, the buffered part
        # with the next drain.
        agent.kill()
        agent.start()
        want = {(ev.queue_id, ev.smtp_response) for m in written for ev in m.events}
        sizes = {(ev.queue_id, ev.smtp_response): ev.message_size for m in written for ev in m.events}

        def key(e: dict) -> tuple:
            return (e["metadata"]["queue_id"], e["smtp_response"])

        def stored() -> set:
            """The events the service kept (one per event id)."""
            return {key(e) for e in self.ds.events()}

        def deliveries() -> list[dict]:
            """Every event of every batch the service took, repeats included."""
            return [e for row in self.ds.lines("ingests") for e in json.loads(row["body"])["events"]]

        try:
            harness.wait_for("every event delivered", lambda: want <= stored(), timeout=90, interval=1)
        finally:
            delivered = [e for e in deliveries() if key(e) in want]
            copies = collections.Counter(key(e) for e in delivered)
            ids = collections.defaultdict(set)
            events_of_id = collections.defaultdict(set)
            for e in delivered:
                ids[key(e)].add(e.get("event_id"))
                events_of_id[e.get("event_id")].add(key(e))
            missing = len(want - set(copies))
            redelivered = sum(n - 1 for n in copies.values())
            # A repeat that the service can't recognise as one.
            new_ids = sum(len(s) - 1 for s in ids.values())
            # Two different events under one id: one of them would be dropped.
            merged = sum(len(s) - 1 for s in events_of_id.values())
            # Copies that lost the fields of their queue entry (sender, size,
            # ...): a restart must rebuild the entry before its deliveries.
            blank = sum(1 for e in delivered if sizes[key(e)] != e.get("message_size", 0))
            print(f"\nkill campaign: {TRIALS} SIGKILLs, {lines_written} lines written, {len(want)} events expected, "
                  f"{len(want) - missing} delivered, {missing} missing, {redelivered} re-deliveries, "
                  f"{new_ids} re-deliveries with a new event id, {merged} events sharing another's id, "
                  f"{blank} without their entry's fields; the service counted "
                  f"{self.ds.stats()['duplicates']} duplicates", flush=True)
        self.assertEqual(new_ids, 0)
        self.assertEqual(merged, 0)
        self.assertNotIn(None, events_of_id, "an event delivered without an event id")
        self.assertEqual(blank, 0)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    harness.main()
