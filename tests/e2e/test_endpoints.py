#!/usr/bin/env python3
"""/metrics, /healthz and /readyz of the running agent."""

from __future__ import annotations

import harness

# name after the prefix: (type, help text)
METRICS = {
    "events_collected_total": ("counter", "Total events collected from log sources"),
    "events_sent_total": ("counter", "Total events successfully sent to ingestion"),
    "events_buffered": ("gauge", "Events currently in disk buffer"),
    "events_dropped_total": ("counter", "Total events dropped"),
    "batches_sent_total": ("counter", "Total batches sent to ingestion"),
    "batch_errors_total": ("counter", "Total batch send errors"),
    "heartbeats_sent_total": ("counter", "Total heartbeats sent"),
    "heartbeat_errors_total": ("counter", "Total heartbeat errors"),
    "actions_polled_total": ("counter", "Total actions received from poll"),
    "actions_executed_total": ("counter", "Total actions executed"),
    "ingest_latency_seconds": ("histogram", "Latency of ingest API calls"),
    "buffer_size_bytes": ("gauge", "Current disk buffer size in bytes"),
    "collector_errors_total": ("counter", "Total collector errors"),
    "buffer_drains_total": ("counter", "Total buffer drain operations"),
    "buffer_drain_errors_total": ("counter", "Total failed buffer drain operations"),
    "buffer_drain_events_total": ("counter", "Total events drained from buffer"),
}
# Families with labels show no series until a label value is used.
LABELLED = {"events_dropped_total", "actions_executed_total", "collector_errors_total"}


class PrometheusParserTest(harness.unittest.TestCase):
    """The checker must refuse what a scraper would refuse."""

    def test_rejects_invalid_exposition(self):
        bad = [
            ("no line end", "# TYPE a counter\na 1"),
            ("bad value", "# TYPE a counter\na one\n"),
            ("bad label", '# TYPE a counter\na{x=1} 1\n'),
            ("unterminated label", '# TYPE a counter\na{x="1} 1\n'),
            ("split family", "# TYPE a counter\na 1\n# TYPE b gauge\nb 1\na 2\n"),
            ("type after sample", "a 1\n# TYPE a counter\n"),
            ("no +Inf bucket", '# TYPE h histogram\nh_bucket{le="1"} 1\nh_sum 1\nh_count 1\n'),
            ("count disagrees", '# TYPE h histogram\nh_bucket{le="1"} 1\nh_bucket{le="+Inf"} 2\nh_sum 1\nh_count 3\n'),
            ("buckets decrease", '# TYPE h histogram\nh_bucket{le="1"} 2\nh_bucket{le="+Inf"} 1\nh_sum 1\nh_count 1\n'),
        ]
        for name, text in bad:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    harness.parse_prometheus(text)
        ok = ('# HELP h Latency.\n# TYPE h histogram\nh_bucket{le="0.5"} 1\nh_bucket{le="+Inf"} 2\n'
              'h_sum 0.7\nh_count 2\n# TYPE c counter\nc{a="x\\"y",b=""} 3e+00\n')
        families = harness.parse_prometheus(ok)
        self.assertEqual(families["c"]["samples"], [("c", {"a": 'x\\"y', "b": ""}, 3.0)])


class EndpointsTest(harness.E2ETestCase):
    def test_health_readiness_and_metrics(self):
        # The control plane is down at start: no successful heartbeat yet.
        self.ds.down("control")
        agent = self.env.agent(heartbeat_interval="1s", initial_backoff="10ms", max_backoff="20ms")
        agent.start()
        def heartbeat_failed() -> bool:
            try:
                return agent.metric("talvo_agent_heartbeat_errors_total") >= 1
            except (OSError, AssertionError):
                return False  # the metrics server is not listening yet
        harness.wait_for("a failed heartbeat", heartbeat_failed, timeout=30)

        routes = [
            ("GET", "/healthz", 200, b'{"status":"ok"}'),
            ("HEAD", "/healthz", 200, b""),
            ("GET", "/readyz", 503, b'{"status":"not ready"}'),
            ("POST", "/healthz", 405, None),
            ("POST", "/metrics", 405, None),
            ("GET", "/nope", 404, None),
        ]
        for method, path, status, body in routes:
            with self.subTest(method=method, path=path):
                got_status, got_body, headers = agent.http(path, method)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
                if path != "/nope" and status != 405:
                    self.assertEqual(headers.get("Content-Type"), "text/plain; charset=utf-8")

        # Readiness follows the heartbeats: ready once the control plane answers.
        self.ds.up("control")
        harness.wait_for("readiness", lambda: agent.http("/readyz")[:2] == (200, b'{"status":"ready"}'), timeout=30)

        families = agent.metrics()
        for name, (kind, help_text) in METRICS.items():
            with self.subTest(metric=name):
                fam = families.get("talvo_agent_" + name)
                if fam is None and name in LABELLED:
                    continue  # a labelled family shows up with its first label value
                self.assertIsNotNone(fam, f"talvo_agent_{name} missing")
                self.assertEqual(fam["type"], kind)
                self.assertEqual(fam["help"], help_text)
                if name not in LABELLED:
                    self.assertTrue(fam["samples"])
        latency = families["talvo_agent_ingest_latency_seconds"]["samples"]
        bounds = [labels["le"] for sname, labels, _ in latency if sname.endswith("_bucket")]
        self.assertEqual([float(b) for b in bounds], [0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, float("inf")])
        self.assertGreaterEqual(agent.metric("talvo_agent_heartbeat_errors_total"), 1)
        self.assertGreaterEqual(agent.metric("talvo_agent_heartbeats_sent_total"), 1)

        # Control plane gone again: readiness drops with the next heartbeat,
        # liveness stays.
        self.ds.down("control")
        harness.wait_for("readiness to drop", lambda: agent.http("/readyz")[0] == 503, timeout=30)
        self.assertEqual(agent.http("/healthz")[0], 200)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    harness.main()
