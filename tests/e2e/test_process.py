#!/usr/bin/env python3
"""Process-level rules of `run`: one agent per buffer directory, never as root,
an orderly stop on the first signal."""

from __future__ import annotations

import os
import signal

import harness


class ProcessTest(harness.E2ETestCase):
    def test_second_agent_on_the_same_buffer_fails_with_the_lock_error(self):
        first = self.env.agent("first")
        first.start()
        second = self.env.agent("second", buffer_dir=first.buffer_dir)
        second.start(wait_started=False)
        self.assertEqual(second.proc.wait(30), 1)
        failed = second.logged("failed to initialize daemon")
        self.assertEqual(len(failed), 1, second.output())
        self.assertIn("lock buffer file (another agent may be running)", failed[0]["error"])
        self.assertFalse(second.logged("all tasks started"))
        # The first one is unaffected.
        self.assertEqual(first.http("/healthz")[0], 200)
        self.assertEqual(first.stop(), 0)

    def test_run_as_root_is_refused(self):
        if not harness.as_root():
            self.skipTest("needs root")
        agent = self.env.agent("root")
        out = os.path.join(agent.dir, "root.stdout")
        err = os.path.join(agent.dir, "root.stderr")
        proc = self.env.spawn([harness.binary(), "run", agent.config_path], out, err, agent.dir,
                              as_agent_user=False)
        self.assertEqual(proc.wait(30), 1)
        with open(err, encoding="utf-8") as f:
            self.assertEqual(f.read(), "error: talvo-agent must not run as root (uid 0)\n"
                                       "hint:  run as a dedicated unprivileged user, e.g. 'talvo'\n")
        # Refused before anything else: no buffer directory was made.
        self.assertFalse(os.path.exists(agent.buffer_dir))

    def test_second_shutdown_signal_is_absorbed(self):
        agent = self.env.agent()
        agent.start()
        agent.signal(signal.SIGTERM)
        agent.signal(signal.SIGINT)
        self.assertEqual(agent.proc.wait(30), 0)
        self.assertEqual(len(agent.logged("talvo-agent stopped")), 1)
        self.assertEqual(len(agent.logged("received shutdown signal")), 1)


if __name__ == "__main__":
    harness.main()
