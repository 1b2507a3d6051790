#!/usr/bin/env python3
"""The live /metrics page: process metrics and build info, `promtool check
metrics`, and the shipped Grafana dashboard's queries against it."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import time

import harness

DASHBOARD = os.path.join(harness.SOURCE_DIR, "examples", "grafana", "talvo-agent-dashboard.json")

PROCESS_METRICS = {
    "process_cpu_seconds_total": "counter",
    "process_resident_memory_bytes": "gauge",
    "process_virtual_memory_bytes": "gauge",
    "process_open_fds": "gauge",
    "process_max_fds": "gauge",
    "process_start_time_seconds": "gauge",
}

# Metrics that collectors register only when they are configured (webhook
# receiver, Microsoft 365 and Google Workspace pollers); the test's agent runs
# a Postfix collector, so its page can't show them.
COLLECTOR_METRICS = {
    "talvo_agent_webhook_requests_total",
    "talvo_agent_webhook_events_emitted_total",
    "talvo_agent_m365_polls_total",
    "talvo_agent_m365_events_emitted_total",
    "talvo_agent_gworkspace_polls_total",
    "talvo_agent_gworkspace_events_emitted_total",
}

# Series of known label values that the first scrape shows at 0: the drop
# reason, the configured collector and the configured action types with each
# status (the agent below is configured with these).
ACTION_TEMPLATES = {"hold_queue": ("/bin/true", "5s"), "rate_limit_sender": ("/bin/true", "5s")}
FIRST_SCRAPE_SERIES = [
    ("talvo_agent_events_dropped_total", {"reason": "buffer_full"}),
    ("talvo_agent_collector_errors_total", {"collector": "postfix"}),
] + [("talvo_agent_actions_executed_total", {"type": t, "status": s})
     for t in ACTION_TEMPLATES for s in ("completed", "failed")]

PROMQL_WORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "offset", "bool", "and", "or",
                "unless", "inf", "nan"}


def metric_names(expr: str) -> set[str]:
    """The metric names a PromQL expression reads: identifiers that are not
    functions, keywords, label names or parts of a range or a string."""
    # Grafana's label_values(metric, label): only the first argument is a metric.
    text = re.sub(r"label_values\(\s*([^,)]*)(,[^)]*)?\)", r"(\1)", expr)
    text = re.sub(r'"(?:[^"\\]|\\.)*"', '""', text)      # strings (label values, templates)
    text = re.sub(r"\{[^}]*\}", "", text)                # label matchers
    text = re.sub(r"\[[^\]]*\]", "", text)               # ranges
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", "", text)
    names = set()
    for m in re.finditer(r"[a-zA-Z_:][a-zA-Z0-9_:]*", text):
        rest = text[m.end():].lstrip()
        word = m.group(0)
        if rest.startswith("(") or word.lower() in PROMQL_WORDS:
            continue
        if m.start() > 0 and text[m.start() - 1] in "0123456789.$":
            continue
        names.add(word)
    return names


def page_names(families: dict[str, dict]) -> set[str]:
    names = set(families)
    for name, fam in families.items():
        if fam["type"] in ("histogram", "summary"):
            names |= {name + "_bucket", name + "_sum", name + "_count"}
        names |= {s[0] for s in fam["samples"]}
    return names


class MetricNamesTest(harness.unittest.TestCase):
    def test_extracts_only_metric_names(self):
        cases = {
            'sum by (instance, reason) (rate(talvo_agent_events_dropped_total{instance=~"$instance"}[5m]))':
                {"talvo_agent_events_dropped_total"},
            'histogram_quantile(0.99, sum by (le) (rate(a_bucket{x="y{z}"}[$__rate_interval])))': {"a_bucket"},
            'time() - process_start_time_seconds': {"process_start_time_seconds"},
            'a / on (instance) group_left (version) b offset 5m': {"a", "b"},
            'label_values(talvo_agent_build_info, instance)': {"talvo_agent_build_info"},
        }
        for expr, want in cases.items():
            self.assertEqual(metric_names(expr), want, expr)


class MetricsPageTest(harness.E2ETestCase):
    def page(self, agent) -> str:
        status, body, _ = agent.http("/metrics")
        self.assertEqual(status, 200)
        return body.decode("utf-8")

    def test_process_metrics_build_info_and_promtool(self):
        agent = self.env.agent()
        agent.start()
        harness.wait_for("the metrics endpoint", agent.healthy)
        families = harness.parse_prometheus(self.page(agent))

        for name, kind in PROCESS_METRICS.items():
            self.assertIn(name, families)
            self.assertEqual(families[name]["type"], kind, name)
        value = lambda name: families[name]["samples"][0][2]
        self.assertGreater(value("process_resident_memory_bytes"), 1 << 20)
        self.assertGreaterEqual(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"))
        self.assertGreaterEqual(value("process_open_fds"), 3)
        self.assertGreaterEqual(value("process_max_fds"), value("process_open_fds"))
        started = value("process_start_time_seconds")
        self.assertLess(time.time() - 120, started)
        self.assertLessEqual(started, time.time() + 1)

        version = subprocess.run([harness.binary(), "version"], capture_output=True, text=True, check=True)
        build = families["talvo_agent_build_info"]
        self.assertEqual(build["type"], "gauge")
        self.assertEqual(build["samples"], [("talvo_agent_build_info",
                                            {"version": version.stdout.split()[-1]}, 1.0)])

        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("promtool (Debian package prometheus) is not installed")
        check = subprocess.run([promtool, "check", "metrics"], input=self.page(agent), capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_dashboard_queries_name_exported_metrics(self):
        with open(DASHBOARD, encoding="utf-8") as f:
            dash = json.load(f)
        # The dashboard model's required fields, as Grafana's import expects them.
        for key, kind in {"title": str, "uid": str, "schemaVersion": int, "panels": list, "time": dict,
                          "templating": dict, "annotations": dict, "version": int}.items():
            self.assertIsInstance(dash.get(key), kind, key)
        self.assertTrue(dash["title"])

        # The first scrape, before anything is collected, dropped, executed or failed.
        agent = self.env.agent()
        agent.write_config(templates=ACTION_TEMPLATES)
        agent.start()
        harness.wait_for("the metrics endpoint", agent.healthy)
        families = harness.parse_prometheus(self.page(agent))
        exported = page_names(families)
        for name, labels in FIRST_SCRAPE_SERIES:
            samples = [s for s in families.get(name, {"samples": []})["samples"] if s[1] == labels]
            self.assertEqual([s[2] for s in samples], [0.0], f"{name}{labels} on the first scrape")

        ids, queried = set(), set()
        for panel in dash["panels"]:
            for key in ("id", "type", "title", "gridPos", "targets", "datasource"):
                self.assertIn(key, panel, panel.get("title"))
            self.assertNotIn(panel["id"], ids)
            ids.add(panel["id"])
            self.assertTrue({"h", "w", "x", "y"} <= set(panel["gridPos"]), panel["title"])
            self.assertTrue(panel["targets"], panel["title"])
            for target in panel["targets"]:
                names = metric_names(target["expr"])
                self.assertTrue(names, target["expr"])
                queried |= names
        for var in dash["templating"]["list"]:
            if var["type"] == "query":
                queried |= metric_names(var["definition"])

        unknown = queried - exported - COLLECTOR_METRICS
        self.assertEqual(unknown, set(), "dashboard queries metrics the agent does not export")
        # Every metric of the agent's own set is on the dashboard.
        own = {n for n in exported if n.startswith("talvo_agent_") and not n.endswith(("_sum", "_count"))}
        own -= {"talvo_agent_ingest_latency_seconds"}
        self.assertEqual(own - queried, set(), "metrics missing from the dashboard")


if __name__ == "__main__":
    harness.main()
