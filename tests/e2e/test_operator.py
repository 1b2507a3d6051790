#!/usr/bin/env python3
"""The operator commands against the devserver: `register` through a pseudo-terminal, then `validate-config`,
`run`, `status` and `test-connection` with the file it wrote; their error paths."""
from __future__ import annotations

import fcntl
import http.server
import json
import os
import pty
import re
import resource
import signal
import socket
import stat
import subprocess
import sys
import termios
import threading
import time
import unittest

import harness
from postfix_gen import Generator


class Terminal:
    """The command on a pseudo-terminal (its controlling terminal); standard error on a pipe."""

    def __init__(self, argv: list[str], env: dict[str, str]):
        self.master, self.slave = pty.openpty()
        slave = self.slave

        def controlling_tty() -> None:
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=subprocess.PIPE, env=env,
                                     preexec_fn=controlling_tty, close_fds=True)
        # The reader then sees the end when the command exits.
        os.close(self.slave)
        self.output = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.output += data

    def text(self) -> str:
        with self.lock:
            return self.output.decode("utf-8", "replace").replace("\r\n", "\n")

    def expect(self, prompt: str, timeout: float = 20) -> None:
        harness.wait_for(f"prompt {prompt!r} (got {self.text()[-300:]!r})", lambda: prompt in self.text(), timeout)

    def answer(self, prompt: str, text: str) -> None:
        self.expect(prompt)
        # The prompt was counted; the next one must come after this answer.
        with self.lock:
            self.output = self.output.replace(prompt.encode(), b"<" + prompt.encode() + b">", 1)
        os.write(self.master, text.encode() + b"\n")

    def finish(self, timeout: float = 60) -> tuple[int, str, str]:
        err = self.proc.stderr.read().decode("utf-8", "replace")
        status = self.proc.wait(timeout)
        self.reader.join(timeout)
        return status, self.text(), err

    def echo_on(self) -> bool:
        # The master reports the terminal's (the slave's) settings.
        return bool(termios.tcgetattr(self.master)[3] & termios.ECHO)

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        os.close(self.master)


class OperatorTest(harness.E2ETestCase):
    maxDiff = None

    def setUp(self) -> None:
        super().setUp()
        with open(os.path.join(self.ds.state_dir, "login.json"), encoding="utf-8") as f:
            self.login = json.load(f)
        # A machine whose only mail system is a Postfix that names the test's log.
        self.bin = os.path.join(self.env.root, "fakebin")
        os.makedirs(self.bin)
        postconf = os.path.join(self.bin, "postconf")
        with open(postconf, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n"
                    f"case \"$2\" in mail_version) echo 3.7.11;; maillog_file) echo {self.env.log_path};; esac\n")
        os.chmod(postconf, 0o755)
        self.home = os.path.join(self.env.root, "home")
        os.makedirs(self.home)

    def command_env(self) -> dict[str, str]:
        env = {"PATH": self.bin, "HOME": self.home, "TALVO_EXTRA_CA_FILE": self.env.ca_file,
               "ASAN_OPTIONS": "detect_leaks=0", "TERM": "dumb"}
        return env

    def register(self) -> Terminal:
        return Terminal([harness.binary(), "register"], self.command_env())

    def dialogue(self, t: Terminal, tenant: str | None = None, path: str | None = None) -> str:
        path = path or os.path.join(self.env.root, "etc", "talvo", "agent.yaml")
        t.answer("Control plane URL [https://", self.ds.ports["control_plane_url"] + "///")
        t.answer("Admin email: ", self.login["email"])
        t.answer("Password: ", self.login["password"])
        harness.wait_for("echo back on", t.echo_on, 10)
        t.answer("Tenant ID: ", tenant or self.login["tenants"][0])
        t.answer("Server ID: ", "mx1")
        t.answer("Agent name: ", "mx1 agent")
        t.answer("Ingestion URL [https://", self.ds.ports["ingestion_url"] + "/")
        t.answer("Use detected configuration? [y/N]: ", "y")
        return path

    def test_register_then_validate_run_status_and_test_connection(self):
        t = self.register()
        try:
            path = self.dialogue(t)
            t.answer("Config output path [/etc/talvo/agent.yaml]: ", path)
            status, out, err = t.finish()
        finally:
            t.close()
        self.assertEqual((status, err), (0, ""), out)
        self.assertNotIn(self.login["password"], out)
        agent_id = re.search(r"  Agent ID: (\S+)\n", out).group(1)
        self.assertIn("TALVO Agent Registration\n========================\n\n", out)
        self.assertIn("\nDetecting mail server...\n  [1] Detected: Postfix 3.7.11 on " + self.env.log_path + "\n", out)
        self.assertIn("\nAuthenticating...\nRegistering agent...\n\nAgent registered successfully!\n"
                      f"  Agent ID: {agent_id}\n  MSP ID:   msp-dev\n\n", out)
        self.assertTrue(out.endswith(f"Config written to {path} (mode 0600)\n  Config validated successfully.\n\n"
                                     f"Next steps:\n  1. Start the agent: talvo-agent run {path}\n"
                                     f"  2. Verify: talvo-agent status {path}\n"), out)

        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        registered = [a for a in self.ds.lines("agents") if a.get("agent_id") == agent_id]
        self.assertEqual(len(registered), 1, self.ds.lines("agents"))
        self.assertEqual((registered[0]["tenant_id"], registered[0]["name"], registered[0]["server_id"],
                          registered[0]["capabilities"]),
                         (self.login["tenants"][0], "mx1 agent", "mx1",
                          ["rate_limit_sender", "remove_rate_limit", "hold_queue", "release_queue", "disable_account",
                           "enable_account"]))
        # The secrets are fresh for each registration (the token is proven below by the agent's heartbeats).
        secrets = {key: re.search(rf'^{key}: "([0-9a-f]{{64}})"$', text, re.M).group(1)
                   for key in ("token", "hmac_key", "signing_key")}
        self.assertEqual(text, expected_config(agent_id, secrets, self.ds.ports, self.env.log_path))

        check = subprocess.run([harness.binary(), "validate-config", path], capture_output=True, text=True,
                               env=self.command_env())
        self.assertEqual((check.returncode, check.stdout), (0, f"config valid: agent_id={agent_id}, 1 collector(s)\n"),
                         check.stderr)

        # The agent runs with it (buffer, metrics and intervals moved for the test).
        agent = self.env.agent("registered")
        text = (text.replace("  path: /var/lib/talvo/buffer", f"  path: {agent.buffer_dir}")
                    .replace('  addr: ":9092"', f'  addr: "127.0.0.1:{agent.metrics_port}"')
                    .replace("heartbeat_interval: 60s", "heartbeat_interval: 1s"))
        agent.write_config(text)
        agent.start()
        harness.wait_for("a heartbeat of the registered agent",
                         lambda: any(h.get("agent_id") == agent_id for h in self.ds.lines("heartbeats")), 30)
        harness.wait_for("readiness", lambda: agent.http("/readyz")[0] == 200, 30)

        st = subprocess.run([harness.binary(), "status", agent.config_path], capture_output=True, text=True)
        self.assertEqual(st.returncode, 0, st.stderr)
        self.assertTrue(st.stdout.startswith(f"Agent:    {agent_id}\nEndpoint: http://127.0.0.1:{agent.metrics_port}"
                                             "\n\nHealth:   OK\nReady:    READY\n\n"), st.stdout)
        self.assertRegex(st.stdout, r"\n  Events collected:    \d+\n  Events sent:         \d+\n"
                                    r"  Events buffered:     \d+\n  Buffer size:         \d+ B\n"
                                    r"  Heartbeats sent:     [1-9]\d*\n  Actions polled:      \d+\n"
                                    r"  Batch errors:        0\n$")
        js = subprocess.run([harness.binary(), "status", "--json", agent.config_path], capture_output=True, text=True)
        self.assertEqual(js.returncode, 0, js.stderr)
        doc = json.loads(js.stdout)
        self.assertEqual(list(doc), ["healthy", "ready", "metrics", "agent_id", "endpoint"])
        self.assertEqual((doc["healthy"], doc["ready"], doc["agent_id"]), (True, True, agent_id))
        self.assertGreaterEqual(doc["metrics"]["talvo_agent_heartbeats_sent_total"], 1)
        self.assertTrue(js.stdout.startswith('{\n  "healthy": true,\n  "ready": true,\n  "metrics": {\n    "'))

        tc = subprocess.run([harness.binary(), "test-connection", agent.config_path], capture_output=True, text=True,
                            env=self.command_env())
        self.assertEqual(tc.returncode, 0, tc.stdout + tc.stderr)
        lines = tc.stdout.splitlines()
        self.assertEqual(lines[0], "Ingestion:     OK")
        self.assertEqual(lines[1], f"               URL:     {self.ds.ports['ingestion_url']}")
        self.assertRegex(lines[2], r"^               Latency: [0-9.]+(ms|s)$|^               Latency: 0s$")
        self.assertRegex(lines[3], r"^               TLS:     TLS 1\.[23]$")
        # The devserver's certificate lives 30 days.
        self.assertRegex(lines[4], r"^               Cert:    expires \d{4}-\d{2}-\d{2} \((720|696)h0m0s\)$")
        self.assertEqual(lines[5], "Control Plane: OK")
        agent.stop()

    def test_ctrl_c_at_the_password_restores_echo(self):
        t = self.register()
        try:
            t.answer("Control plane URL [https://", self.ds.ports["control_plane_url"])
            t.answer("Admin email: ", "a@b.c")
            t.expect("Password: ")
            harness.wait_for("echo off", lambda: not t.echo_on(), 10)
            os.write(t.master, b"\x03")
            status = t.proc.wait(20)
            self.assertEqual(status, -signal.SIGINT)
            self.assertTrue(t.echo_on())
        finally:
            t.close()

    def test_register_failures(self):
        login_path = os.path.join(self.env.root, "ro")
        os.makedirs(login_path)
        cases = [
            ("empty email", [("Control plane URL [", ""), ("Admin email: ", "")], "error: email is required\n"),
            ("empty password", [("Control plane URL [", ""), ("Admin email: ", "a@b.c"), ("Password: ", "")],
             "error: password is required\n"),
        ]
        for name, answers, want in cases:
            with self.subTest(name):
                t = self.register()
                try:
                    for prompt, text in answers:
                        t.answer(prompt, text)
                    status, _, err = t.finish()
                finally:
                    t.close()
                self.assertEqual((status, err), (1, want))
        for name, last_prompt, want in [("tenant", "Tenant ID: ", "error: tenant_id is required\n"),
                                        ("server", "Server ID: ", "error: server_id is required\n"),
                                        ("name", "Agent name: ", "error: agent name is required\n")]:
            with self.subTest(name):
                t = self.register()
                try:
                    t.answer("Control plane URL [", "")
                    t.answer("Admin email: ", "a@b.c")
                    t.answer("Password: ", "pw")
                    for prompt, text in [("Tenant ID: ", "t"), ("Server ID: ", "s"), ("Agent name: ", "n")]:
                        t.answer(prompt, "" if prompt == last_prompt else text)
                        if prompt == last_prompt:
                            break
                    status, _, err = t.finish()
                finally:
                    t.close()
                self.assertEqual((status, err), (1, want))

        # Standard input not a terminal.
        r = subprocess.run([harness.binary(), "register"], input="https://x\na@b.c\n", capture_output=True,
                           text=True, env=self.command_env())
        self.assertEqual((r.returncode, r.stderr), (1, "error reading password: inappropriate ioctl for device\n"))

        # A login refused with a long body shows its first 4096 bytes.
        self.ds.fault(target="login", kind="status", status=401, count=1, body="x" * 5000)
        self.assertEqual(self.failed_registration(), (1, "error: login failed (HTTP 401): " + "x" * 4096 + "\n"))
        # 202 is no registration.
        self.ds.fault(target="register", kind="status", status=202, count=1, body="{\"id\":\"later\"}")
        self.assertEqual(self.failed_registration(), (1, "error: registration failed (HTTP 202): {\"id\":\"later\"}\n"))
        # The tenant stays one path segment.
        status, err = self.failed_registration(tenant=self.login["tenants"][0] + "/../x")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("error: registration failed (HTTP 403): "), err)

        # A file that can't be written: the text goes to the screen.
        blocked = os.path.join(self.env.root, "blocked")
        os.makedirs(os.path.join(blocked, "agent.yaml"))
        t = self.register()
        try:
            self.dialogue(t)
            t.answer("Config output path [", os.path.join(blocked, "agent.yaml"))
            status, out, err = t.finish()
        finally:
            t.close()
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("error writing config: rename "), err)
        self.assertIn("\nGenerated config (copy manually):\n# TALVO Agent Configuration\n", out)
        self.assertTrue(out.rstrip("\n").endswith("log_format: json"), out[-200:])
        self.assertEqual(os.listdir(blocked), ["agent.yaml"])

        # A directory that can't be created.
        t = self.register()
        try:
            self.dialogue(t)
            t.answer("Config output path [", "/proc/no/such/agent.yaml")
            status, _, err = t.finish()
        finally:
            t.close()
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("error creating config directory: mkdir /proc/no: "), err)

    def failed_registration(self, tenant: str | None = None) -> tuple[int, str]:
        t = self.register()
        try:
            self.dialogue(t, tenant=tenant)
            status, _, err = t.finish()
        finally:
            t.close()
        return status, err

    def test_register_over_plain_http_asks_before_the_password(self):
        for answer in ("n", ""):
            with self.subTest(answer=answer):
                t = self.register()
                try:
                    t.answer("Control plane URL [", "http://127.0.0.1:1")
                    t.answer("Register over plain http:// anyway? [y/N]: ", answer)
                    status, out, err = t.finish()
                finally:
                    t.close()
                self.assertEqual((status, err), (1, "error: refusing to register over plain http:// (use an https:// "
                                                    "control plane URL, or confirm, or pass --allow-insecure-http)\n"))
                self.assertIn("WARNING: http://127.0.0.1:1 is plain http://", out)
                self.assertNotIn("Password", out)
        # Confirmed, or allowed by the flag (which asks nothing), the dialogue goes on to the password.
        for argv, confirm in (([], True), (["--allow-insecure-http"], False)):
            with self.subTest(argv=argv):
                t = Terminal([harness.binary(), "register"] + argv, self.command_env())
                try:
                    t.answer("Control plane URL [", "HTTP://127.0.0.1:1")
                    if confirm:
                        t.answer("Register over plain http:// anyway? [y/N]: ", "y")
                    t.answer("Admin email: ", "a@b.c")
                    t.answer("Password: ", "")
                    status, out, err = t.finish()
                finally:
                    t.close()
                self.assertEqual((status, err), (1, "error: password is required\n"))
                self.assertEqual("anyway?" in out, confirm, out)

    def test_register_bounds_what_it_reads_of_an_answer(self):
        """A login answer of 50 MB, or a small one nested deeply, is refused without building it."""
        answer = {"status": 200, "body": b""}

        class Login(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                body = answer["body"]
                self.send_response(answer["status"])
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    for i in range(0, len(body), 1 << 20):
                        self.wfile.write(body[i:i + (1 << 20)])
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Login)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        cases = [
            ("50 MB of [", 200, b"[" * (50 << 20), "error: login request failed: ", "response body too large"),
            ("nested 100 KB deep", 200, b"[" * (100 << 10) + b"]" * (100 << 10),
             "error: failed to parse login response: invalid JSON in response body: nesting deeper than 64 levels\n",
             ""),
            ("escape sequences shown escaped", 401, b"denied\x1b[2J\x1b]0;t\x07\xc2\x9b",
             "error: login failed (HTTP 401): denied\\x1b[2J\\x1b]0;t\\x07\\u009b\n", ""),
        ]
        try:
            for name, code, body, prefix, inner in cases:
                with self.subTest(name):
                    answer["status"], answer["body"] = code, body
                    t = Terminal([harness.binary(), "register", "--allow-insecure-http"], self.command_env())
                    try:
                        t.answer("Control plane URL [", f"http://127.0.0.1:{server.server_port}")
                        t.answer("Admin email: ", "a@b.c")
                        t.answer("Password: ", "pw")
                        for prompt, text in [("Tenant ID: ", "t"), ("Server ID: ", "s"), ("Agent name: ", "n"),
                                             ("Ingestion URL [", ""), ("Use detected configuration? [y/N]: ", "n")]:
                            t.answer(prompt, text)
                        status, _, err = t.finish()
                    finally:
                        t.close()
                    self.assertEqual(status, 1, err)
                    self.assertTrue(err.startswith(prefix), err)
                    self.assertIn(inner, err)
        finally:
            server.shutdown()
            server.server_close()
        # Each command read at most 1 MiB of an answer (it took 3.8 GB on the 50 MB one when parsed whole);
        # the sanitizer build's own overhead stays well below this.
        peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        self.assertLess(peak_mb, 1024)

    def test_detect_shows_escape_sequences_and_line_breaks_escaped(self):
        hostile = os.path.join(self.env.root, "mail\x1b[2J.log\ncontrol_plane_url: x")
        with open(hostile, "w", encoding="utf-8"):
            pass
        postconf = os.path.join(self.bin, "postconf")
        with open(postconf, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n"
                    "case \"$2\" in mail_version) printf '3.7\\033]0;pwned\\007';; "
                    f"maillog_file) printf '%s' '{hostile}';; esac\n")
        r = subprocess.run([harness.binary(), "detect"], capture_output=True, env=self.command_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertNotIn("\x1b", out)
        shown = hostile.replace("\x1b", "\\x1b").replace("\n", "\\n")
        self.assertIn(f"  [1] Detected: Postfix 3.7\\x1b]0;pwned\\x07 on {shown}\n", out)
        self.assertIn(f"      log_path:       {shown}\n", out)

    def test_buffer_purge_while_the_agent_runs(self):
        # Batches are refused while polls succeed in between, so the circuit breaker stays closed and the
        # buffer is drained as soon as the service takes batches again.
        agent = self.env.agent(poll_interval="200ms", heartbeat_interval="200ms", initial_backoff="1s",
                               max_backoff="1s")
        agent.start()
        gen = Generator(seed=26)
        self.ds.fault(target="ingest", kind="status", status=503, count=1000000)

        def buffered(messages) -> None:
            want = {(ev.queue_id, ev.smtp_response) for m in messages for ev in m.events}
            self.env.append([line for m in messages for line in m.lines])
            harness.wait_for("the events in the buffer", lambda: len(agent.buffer_lines()) >= len(want), 30)
            return want

        buffered(gen.messages(3))
        purge = [harness.binary(), "buffer", "purge", agent.config_path]
        refused = subprocess.run(purge, input="y\n", capture_output=True, text=True, env=self.command_env())
        self.assertEqual((refused.returncode, refused.stdout), (1, ""))
        self.assertEqual(refused.stderr, f"error: the buffer is in use by a running agent (pid {agent.proc.pid}); "
                                         "stop it first, or pass --force to empty the buffer in place while it runs\n")
        forced = subprocess.run(purge[:3] + ["--force"] + purge[3:], input="y\n", capture_output=True, text=True,
                                env=self.command_env())
        self.assertEqual(forced.returncode, 0, forced.stderr)
        self.assertIn(f"WARNING: the buffer is in use by a running agent (pid {agent.proc.pid}).", forced.stdout)
        self.assertTrue(os.path.exists(agent.buffer_file()))

        # What the agent buffers after the purge is delivered once the service is back.
        later = buffered(gen.messages(4))
        self.ds.clear_faults()

        def delivered() -> bool:
            got = {(e["metadata"]["queue_id"], e["smtp_response"]) for e in self.ds.events()}
            return later <= got
        harness.wait_for("the events buffered after the purge", delivered, 60)
        harness.wait_for("an empty buffer", lambda: not agent.buffer_lines(), 30)
        self.assertNotIn("no such file", agent.output())
        self.assertEqual(agent.stop(), 0)

    def test_status_without_a_daemon(self):
        port = harness.free_port()
        config = os.path.join(self.env.root, "down.yaml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"agent_id: a1\nmetrics:\n  enabled: true\n  addr: \"0.0.0.0:{port}\"\n")
        st = subprocess.run([harness.binary(), "status", config], capture_output=True, text=True)
        self.assertEqual(st.returncode, 1)
        self.assertTrue(st.stdout.startswith(f"Agent:    a1\nEndpoint: http://127.0.0.1:{port}\n\n"
                                             "Health:   DOWN\nReady:    NOT READY\n\nError: metrics fetch failed: "),
                        st.stdout)
        js = subprocess.run([harness.binary(), "status", "--json", config], capture_output=True, text=True)
        self.assertEqual(js.returncode, 0)
        doc = json.loads(js.stdout)
        self.assertEqual(list(doc), ["healthy", "ready", "agent_id", "endpoint", "error"])
        self.assertFalse(doc["healthy"] or doc["ready"])
        with open(config, "w", encoding="utf-8") as f:
            f.write("agent_id: a1\n")
        off = subprocess.run([harness.binary(), "status", config], capture_output=True, text=True)
        self.assertEqual((off.returncode, off.stderr),
                         (1, "error: metrics server is not enabled in config\n"
                             "hint:  set metrics.enabled: true and restart the agent\n"))

    def test_connection_over_plain_http_404_and_closed_port(self):
        class NotFound(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        closed = harness.free_port()
        config = os.path.join(self.env.root, "tc.yaml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"agent_id: a\ntoken: t\ningestion_url: \"http://127.0.0.1:{server.server_port}/base\"\n"
                    f"control_plane_url: \"http://127.0.0.1:{closed}\"\n")
        try:
            tc = subprocess.run([harness.binary(), "test-connection", config], capture_output=True, text=True)
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(tc.returncode, 1, tc.stdout)
        lines = tc.stdout.splitlines()
        self.assertEqual(lines[0], "Ingestion:     WARN (HTTP 404)")
        self.assertEqual(lines[1], f"               URL:     http://127.0.0.1:{server.server_port}/base")
        self.assertTrue(lines[2].startswith("               Latency: "))
        self.assertTrue(lines[3].startswith("Control Plane: FAIL  "), lines)
        self.assertEqual(lines[4], f"               URL: http://127.0.0.1:{closed}")
        self.assertEqual(len(lines), 5, lines)


def expected_config(agent_id: str, secrets: dict, ports: dict, log_path: str) -> str:
    return f'''# TALVO Agent Configuration
# Generated by: talvo-agent register

# Agent identity
agent_id: "{agent_id}"
token: "{secrets['token']}"
msp_id: "msp-dev"

# Keys (hex-encoded)
hmac_key: "{secrets['hmac_key']}"
signing_key: "{secrets['signing_key']}"

# Endpoints
ingestion_url: "{ports['ingestion_url']}"
control_plane_url: "{ports['control_plane_url']}"

# Agent metadata
version: "1.0.0"
capabilities:
  - rate_limit_sender
  - remove_rate_limit
  - hold_queue
  - release_queue
  - disable_account
  - enable_account

# Collectors
collectors:
  - type: postfix
    log_path: "{log_path}"
    start_from_end: true

# Batching
batch_size: 500
batch_interval: 5s

# Intervals
heartbeat_interval: 60s
poll_interval: 10s

# Action templates of this mail system. They run as root in the action
# helper (enable it with: talvo-agent actions enable), which runs only
# the templates of its own root-owned copy, /etc/talvo/actions.yaml.
action_helper: "/run/talvo-agent-actions.sock"
action_templates:
  rate_limit_sender:
    command: "/usr/lib/talvo-agent/actions/postfix rate-limit {{{{.Account}}}} {{{{.Limit}}}}"
    timeout: 30s
  remove_rate_limit:
    command: "/usr/lib/talvo-agent/actions/postfix remove-rate-limit {{{{.Account}}}}"
    timeout: 30s
  hold_queue:
    command: "/usr/lib/talvo-agent/actions/postfix hold"
    timeout: 120s
  release_queue:
    command: "/usr/lib/talvo-agent/actions/postfix release"
    timeout: 120s
  disable_account:
    command: "/usr/lib/talvo-agent/actions/postfix disable {{{{.Account}}}}"
    timeout: 30s
  enable_account:
    command: "/usr/lib/talvo-agent/actions/postfix enable {{{{.Account}}}}"
    timeout: 30s

# Buffer
buffer:
  path: /var/lib/talvo/buffer
  max_size: 100MB

# Retry
retry:
  initial_backoff: 1s
  max_backoff: 30s

# Metrics
metrics:
  enabled: true
  addr: ":9092"

# Logging
log_level: info
log_format: json
'''


if __name__ == "__main__":
    harness.main()
