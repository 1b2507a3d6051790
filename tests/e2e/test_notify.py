#!/usr/bin/env python3
"""Service manager notifications: READY, RELOADING + READY on SIGHUP, watchdog
pings that stop while the batching task is wedged, STOPPING."""

from __future__ import annotations

import os
import re
import signal
import socket
import threading
import time

import harness
from postfix_gen import Generator

WATCHDOG_USEC = 1_000_000  # pings every 0.5 s


class NotifySocket:
    """A datagram socket that records every message with its arrival time."""

    def __init__(self, path: str):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)  # the agent runs as another user under root
        self.messages: list[tuple[float, str]] = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self) -> None:
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            with self.lock:
                self.messages.append((time.monotonic(), data.decode("utf-8", "replace")))

    def since(self, t: float = 0.0) -> list[tuple[float, str]]:
        with self.lock:
            return [m for m in self.messages if m[0] >= t]

    def first(self, text: str, after: float = 0.0) -> tuple[float, str]:
        return harness.wait_for(f"{text!r} on the notify socket",
                                lambda: next((m for m in self.since(after) if m[1].startswith(text)), None))

    def close(self) -> None:
        self.sock.close()


class NotifyTest(harness.E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        self.notify = NotifySocket(os.path.join(self.env.root, "notify.sock"))
        self.saved = {k: os.environ.get(k) for k in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
        os.environ["NOTIFY_SOCKET"] = self.notify.path
        os.environ["WATCHDOG_USEC"] = str(WATCHDOG_USEC)
        os.environ.pop("WATCHDOG_PID", None)

    def tearDown(self) -> None:
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        self.notify.close()
        super().tearDown()

    def pings(self, after: float) -> list[float]:
        return [t for t, m in self.notify.since(after) if m == "WATCHDOG=1"]

    def test_lifecycle_reload_watchdog_and_wedge(self):
        agent = self.env.agent(batch_interval="1s")
        agent.start()
        ready_at, _ = self.notify.first("READY=1")
        harness.wait_for("watchdog pings", lambda: len(self.pings(ready_at)) >= 3)
        gaps = [b - a for a, b in zip(self.pings(ready_at), self.pings(ready_at)[1:])]
        # Every half interval; a gap of a whole interval would let systemd kill the agent.
        self.assertTrue(all(g < WATCHDOG_USEC / 1e6 for g in gaps), f"pings should come every 0.5 s: {gaps}")

        # SIGHUP: RELOADING with the monotonic time, then READY again.
        before = time.monotonic()
        agent.signal(signal.SIGHUP)
        reloading_at, reloading = self.notify.first("RELOADING=1", after=before)
        m = re.fullmatch(r"RELOADING=1\nMONOTONIC_USEC=(\d+)", reloading)
        self.assertIsNotNone(m, reloading)
        usec = int(m.group(1))
        self.assertLessEqual(before * 1e6 - 1e3, usec)
        self.assertLessEqual(usec, reloading_at * 1e6 + 1e3)
        self.notify.first("READY=1", after=reloading_at)
        harness.wait_for("the reload", lambda: agent.logged("config reloaded successfully"))

        # Up to here the pipeline moved all along: a stall reported while the
        # tasks were starting or reloading would be a false alarm, and would
        # make the wait below end before the real wedge.
        stopped = "event pipeline not moving, watchdog pings stopped"
        self.assertEqual(agent.logged(stopped), [], "a moving pipeline was reported as stalled")

        # A batch send that never ends wedges the batching task: the pings stop.
        self.ds.delay("ingest", 120)
        self.env.append(Generator(seed=5).message(single_line=True).lines)
        harness.wait_for("the wedge to be noticed", lambda: agent.logged(stopped), timeout=15)
        quiet_from = time.monotonic()
        time.sleep(1.5)  # three ping intervals in which no ping may come
        self.assertEqual(self.pings(quiet_from), [], "pings went on while the batching task was wedged")

        # Shutdown: STOPPING, and the wedged send is cancelled.
        before = time.monotonic()
        self.assertEqual(agent.stop(), 0)
        self.notify.first("STOPPING=1", after=before)

    def test_without_notify_socket_nothing_is_sent(self):
        os.environ.pop("NOTIFY_SOCKET")
        agent = self.env.agent()
        agent.start()
        harness.wait_for("the metrics endpoint", agent.healthy)
        agent.signal(signal.SIGHUP)
        harness.wait_for("the reload", lambda: agent.logged("config reloaded successfully"))
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(self.notify.since(), [])


if __name__ == "__main__":
    harness.main()
