"""Harness of the end-to-end tests: the real talvo-agent against tools/devserver.

`Env` owns one temporary directory with a devserver (HTTPS on loopback, port 0)
and builds agents on it. An `Agent` writes its configuration from the
devserver's ports.json and agent.json, runs the binary as an unprivileged user
when the tests run as root (uid 65534 through setpriv), captures its JSON log
from standard output and stops it with a signal. Everything waits by polling
with a deadline; nothing sleeps for a fixed guess where a condition exists.

The binary comes from the environment variable TALVO_AGENT_BINARY (CTest passes
the built target).
"""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import unittest
import urllib.error
import urllib.request
from typing import Any, Callable

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
DEVSERVER = os.path.join(SOURCE_DIR, "tools", "devserver", "devserver.py")

# The account the agent runs as when the tests run as root.
AGENT_UID = 65534
AGENT_GID = 65534

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|runtime error:")


def binary() -> str:
    path = os.environ.get("TALVO_AGENT_BINARY", "")
    if not path:
        raise unittest.SkipTest("set TALVO_AGENT_BINARY to the built talvo-agent")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"TALVO_AGENT_BINARY={path} is not an executable")
    return path


def as_root() -> bool:
    return os.geteuid() == 0


def wait_for(what: str, condition: Callable[[], Any], timeout: float = 20.0, interval: float = 0.1) -> Any:
    """Polls `condition` until it returns a true value; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last: Any = None
    while True:
        last = condition()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f}s waiting for {what} (last value: {last!r})")
        time.sleep(interval)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- hashing, computed independently of the agent ---------------------------

def canonicalize(text: str) -> str:
    """Trim white space, lower-case, NFC."""
    return unicodedata.normalize("NFC", text.strip().lower())


def to_ascii_domain(text: str) -> str:
    """Plain Punycode per label; "xn--" labels decoded and encoded again."""
    labels = []
    for label in text.split("."):
        if label.startswith("xn--"):
            label = label[4:].encode("ascii").decode("punycode")
        if any(ord(c) > 127 for c in label):
            label = "xn--" + label.encode("punycode").decode("ascii")
        labels.append(label)
    return ".".join(labels)


class Hashes:
    def __init__(self, hmac_key_hex: str):
        self.key = bytes.fromhex(hmac_key_hex)

    def _hex(self, text: str) -> str:
        return hmac.new(self.key, text.encode("utf-8"), hashlib.sha256).hexdigest()

    def email(self, address: str) -> str:
        return self._hex(canonicalize(address))

    def domain(self, domain: str) -> str:
        c = canonicalize(domain)
        try:
            return self._hex(to_ascii_domain(c))
        except (UnicodeError, ValueError):
            return self._hex(c)

    @staticmethod
    def extract_domain(address: str) -> str:
        at = address.rfind("@")
        return "" if at < 0 or at == len(address) - 1 else address[at + 1:]

    def payload(self, ev) -> list[tuple[str, Any]]:
        """The expected payload of a postfix_gen.Expected event, as ordered
        key/value pairs, without the random "event_id"."""
        pairs: list[tuple[str, Any]] = [
            ("timestamp", time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ev.line_time)))]
        if ev.sender:
            pairs.append(("sender_hash", self.email(ev.sender)))
            if self.extract_domain(ev.sender):
                pairs.append(("sender_domain_hash", self.domain(self.extract_domain(ev.sender))))
        if ev.recipient_domain:
            pairs.append(("recipient_domain_hash", self.domain(ev.recipient_domain)))
        if ev.auth_method:
            pairs.append(("auth_method", ev.auth_method))
        pairs.append(("sending_ip", ev.sending_ip))
        if ev.message_size > 0:
            pairs.append(("message_size", ev.message_size))
        pairs.append(("smtp_response", ev.smtp_response))
        queue_ms = int(float(ev.delay) * 1000)
        if queue_ms > 0:
            pairs.append(("queue_time_ms", queue_ms))
        if ev.sender:
            pairs.append(("envelope_from_hash", self.email(ev.sender)))
        pairs.append(("metadata", [("collector", "postfix"), ("delivery_status", ev.status),
                                   ("queue_id", ev.queue_id)]))
        return pairs


def ordered(text: str) -> Any:
    """JSON decoded with objects as lists of pairs, so key order can be compared."""
    return json.loads(text, object_pairs_hook=list)


# --- Prometheus text exposition format --------------------------------------

METRIC_NAME = re.compile(r"^[a-zA-Z_:][a-zA-Z0-9_:]*$")
LABEL_NAME = re.compile(r"^[a-zA-Z_][a-zA-Z0-9_]*$")
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})?\s+(\S+)(\s+-?\d+)?$")
LABEL_PAIR = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*=\s*"((?:[^"\\\n]|\\[\\"n])*)"\s*(,|$)')


def _parse_value(text: str) -> float:
    if text in ("+Inf", "Inf"):
        return float("inf")
    if text == "-Inf":
        return float("-inf")
    if text == "NaN":
        return float("nan")
    if not re.match(r"^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$", text):
        raise ValueError(f"bad sample value {text!r}")
    return float(text)


def parse_prometheus(text: str) -> dict[str, dict]:
    """Parses and checks Prometheus text exposition format 0.0.4.

    Returns families by name: {"type", "help", "samples": [(name, labels, value)]}.
    Raises ValueError on the first violation: a malformed line, a sample
    before its family's TYPE, a family split in two, a TYPE given twice or
    after samples, a histogram without its +Inf bucket or with buckets that
    decrease or disagree with _count.
    """
    if text and not text.endswith("\n"):
        raise ValueError("exposition does not end with a line feed")
    families: dict[str, dict] = {}
    order: list[str] = []
    finished: set[str] = set()

    def family_of(sample: str) -> str:
        for suffix in ("_bucket", "_sum", "_count"):
            base = sample[: -len(suffix)]
            if sample.endswith(suffix) and families.get(base, {}).get("type") in ("histogram", "summary"):
                return base
        return sample

    current = None
    for n, line in enumerate(text.split("\n")[:-1], 1):
        if not line.strip():
            continue
        if line.startswith("#"):
            parts = line.split(None, 3)
            if len(parts) >= 2 and parts[1] in ("HELP", "TYPE"):
                if len(parts) < 3 or not METRIC_NAME.match(parts[2]):
                    raise ValueError(f"line {n}: bad {parts[1]} line {line!r}")
                name = parts[2]
                fam = families.setdefault(name, {"type": "untyped", "help": None, "samples": [], "typed": False})
                if name in finished:
                    raise ValueError(f"line {n}: family {name} appears twice")
                if current not in (None, name):
                    finished.add(current)
                current = name
                if name not in order:
                    order.append(name)
                if parts[1] == "TYPE":
                    kind = parts[3].strip() if len(parts) > 3 else ""
                    if kind not in ("counter", "gauge", "histogram", "summary", "untyped"):
                        raise ValueError(f"line {n}: bad type {kind!r}")
                    if fam["typed"] or fam["samples"]:
                        raise ValueError(f"line {n}: TYPE of {name} after its samples or twice")
                    fam["type"], fam["typed"] = kind, True
                else:
                    if fam["help"] is not None:
                        raise ValueError(f"line {n}: HELP of {name} twice")
                    fam["help"] = parts[3] if len(parts) > 3 else ""
            continue
        m = SAMPLE.match(line)
        if not m:
            raise ValueError(f"line {n}: malformed sample {line!r}")
        name, label_text, value_text = m.group(1), m.group(2), m.group(3)
        labels: dict[str, str] = {}
        if label_text:
            body = label_text[1:-1]
            pos = 0
            while pos < len(body):
                lm = LABEL_PAIR.match(body, pos)
                if not lm:
                    raise ValueError(f"line {n}: malformed labels {label_text!r}")
                if lm.group(1) in labels:
                    raise ValueError(f"line {n}: label {lm.group(1)} twice")
                labels[lm.group(1)] = lm.group(2)
                pos = lm.end()
        value = _parse_value(value_text)
        fname = family_of(name)
        if fname in finished:
            raise ValueError(f"line {n}: family {fname} appears twice")
        if current not in (None, fname):
            finished.add(current)
        current = fname
        fam = families.setdefault(fname, {"type": "untyped", "help": None, "samples": [], "typed": False})
        if fname not in order:
            order.append(fname)
        if fam["type"] in ("counter",) and value < 0:
            raise ValueError(f"line {n}: negative counter {name}")
        fam["samples"].append((name, labels, value))

    for name, fam in families.items():
        if fam["type"] == "histogram":
            _check_histogram(name, fam["samples"])
    return families


def _check_histogram(name: str, samples: list) -> None:
    groups: dict[tuple, dict] = {}
    for sname, labels, value in samples:
        key = tuple(sorted((k, v) for k, v in labels.items() if k != "le"))
        g = groups.setdefault(key, {"buckets": [], "sum": None, "count": None})
        if sname == name + "_bucket":
            if "le" not in labels:
                raise ValueError(f"{name}: bucket without le")
            g["buckets"].append((_parse_value(labels["le"]), value))
        elif sname == name + "_sum":
            g["sum"] = value
        elif sname == name + "_count":
            g["count"] = value
        else:
            raise ValueError(f"{name}: unexpected series {sname}")
    for key, g in groups.items():
        bounds = [b for b, _ in g["buckets"]]
        if not bounds or bounds[-1] != float("inf"):
            raise ValueError(f"{name}{key}: no +Inf bucket")
        if bounds != sorted(bounds):
            raise ValueError(f"{name}{key}: buckets out of order")
        counts = [c for _, c in g["buckets"]]
        if counts != sorted(counts):
            raise ValueError(f"{name}{key}: cumulative counts decrease")
        if g["count"] is None or g["sum"] is None or g["count"] != counts[-1]:
            raise ValueError(f"{name}{key}: _count/_sum missing or _count != +Inf bucket")


# --- the devserver -----------------------------------------------------------

class DevServer:
    """tools/devserver on loopback over HTTPS, state in `state_dir`."""

    def __init__(self, state_dir: str, ca_out: str):
        self.state_dir = state_dir
        self.ca_out = ca_out
        self.proc: subprocess.Popen | None = None
        self.stderr_path = os.path.join(os.path.dirname(state_dir), "devserver.stderr")

    def start(self) -> None:
        self.stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen(
            [sys.executable, DEVSERVER, "serve", "--state-dir", self.state_dir, "--port", "0",
             "--ca-out", self.ca_out, "--fresh", "--quiet"],
            stdout=subprocess.PIPE, stderr=self.stderr, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        line = self.proc.stdout.readline().decode("utf-8", "replace")
        if "devserver listening" not in line:
            self.proc.kill()
            raise RuntimeError(f"devserver did not start: {line!r}; see {self.stderr_path}")
        with open(os.path.join(self.state_dir, "ports.json"), encoding="utf-8") as f:
            self.ports = json.load(f)
        with open(os.path.join(self.state_dir, "agent.json"), encoding="utf-8") as f:
            self.agent = json.load(f)
        with open(os.path.join(self.state_dir, "admin-token"), encoding="ascii") as f:
            self.admin_token = f.read().strip()
        self.ssl = ssl.create_default_context(cafile=self.ports["ca_file"])

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        if getattr(self, "stderr", None):
            self.stderr.close()

    # Admin API.
    def call(self, method: str, path: str, body: Any = None) -> bytes:
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.ports["admin_url"] + path, data=data, method=method)
        req.add_header("Authorization", f"Bearer {self.admin_token}")
        if data is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=15, context=self.ssl) as resp:
            return resp.read()

    def lines(self, name: str) -> list[dict]:
        text = self.call("GET", f"/admin/{name}").decode("utf-8")
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    def events(self) -> list[dict]:
        return self.lines("events")

    def stats(self) -> dict:
        return json.loads(self.call("GET", "/admin/stats"))

    def fault(self, **rule) -> None:
        self.call("POST", "/admin/faults", rule)

    def clear_faults(self) -> None:
        self.call("DELETE", "/admin/faults")

    def delay(self, target: str, seconds: float) -> None:
        self.call("POST", "/admin/delay", {"target": target, "seconds": seconds})

    def down(self, service: str) -> None:
        self.call("POST", "/admin/down", {"service": service})

    def up(self, service: str) -> None:
        self.call("POST", "/admin/up", {"service": service})

    def queue_action(self, action_type: str, parameters: dict | None = None, **extra) -> dict:
        body = {"type": action_type, "parameters": parameters, **extra}
        return json.loads(self.call("POST", "/admin/actions", body))["action"]

    def queue_config(self, parameters: dict, **extra) -> dict:
        return json.loads(self.call("POST", "/admin/config-updates", {"parameters": parameters, **extra}))["action"]

    def queue_ids(self) -> list[str]:
        """The "queue_id" metadata of every stored event, in arrival order."""
        return [e.get("metadata", {}).get("queue_id") for e in self.events()]


# --- the agent -----------------------------------------------------------------

class Agent:
    """One talvo-agent process with its configuration, buffer and log."""

    def __init__(self, env: "Env", name: str, buffer_dir: str | None = None, **settings):
        self.env = env
        self.name = name
        self.dir = os.path.join(env.root, name)
        os.makedirs(self.dir, exist_ok=True)
        self.chown(self.dir, 0o755)
        self.buffer_dir = buffer_dir or os.path.join(self.dir, "buffer")
        self.config_path = os.path.join(self.dir, "agent.yaml")
        self.metrics_port = free_port()
        self.settings = settings
        self.proc: subprocess.Popen | None = None
        self.runs = 0
        self.log_path = ""
        self.stderr_path = ""
        self.write_config()

    def chown(self, path: str, mode: int | None = None) -> None:
        if mode is not None:
            os.chmod(path, mode)
        if as_root():
            os.chown(path, AGENT_UID, AGENT_GID)

    def config_text(self, **overrides) -> str:
        ds = self.env.devserver
        s = {
            "version": "0.1.0-e2e",
            "batch_size": 500,
            "batch_interval": "1s",
            "heartbeat_interval": "2s",
            "poll_interval": "1s",
            "log_level": "debug",
            "initial_backoff": "100ms",
            "max_backoff": "400ms",
            "metrics": True,
            "templates": {},
            "log_path": self.env.log_path,
            "start_from_end": False,
        }
        s.update(self.settings)
        s.update(overrides)
        a = ds.agent
        lines = [
            f"agent_id: {json.dumps(a['agent_id'])}",
            f"token: {json.dumps(a['token'])}",
            f"msp_id: {json.dumps(a['msp_id'])}",
            f"hmac_key: {json.dumps(a['hmac_key'])}",
            f"signing_key: {json.dumps(a['signing_key'])}",
            f"version: {json.dumps(s['version'])}",
            f"ingestion_url: {json.dumps(ds.ports['ingestion_url'])}",
            f"control_plane_url: {json.dumps(ds.ports['control_plane_url'])}",
            "capabilities: [\"postfix\", \"actions\"]",
            "collectors:",
            "  - type: postfix",
            f"    log_path: {json.dumps(s['log_path'])}",
            f"    start_from_end: {'true' if s['start_from_end'] else 'false'}",
            f"batch_size: {s['batch_size']}",
            f"batch_interval: {s['batch_interval']}",
            f"heartbeat_interval: {s['heartbeat_interval']}",
            f"poll_interval: {s['poll_interval']}",
            f"log_level: {s['log_level']}",
            "buffer:",
            f"  path: {json.dumps(self.buffer_dir)}",
            "retry:",
            f"  initial_backoff: {s['initial_backoff']}",
            f"  max_backoff: {s['max_backoff']}",
        ]
        if "redact_addresses" in s:
            lines.append(f"redact_addresses: {'true' if s['redact_addresses'] else 'false'}")
        if s["metrics"]:
            lines += ["metrics:", "  enabled: true", f"  addr: \"127.0.0.1:{self.metrics_port}\""]
        if s["templates"]:
            lines.append("action_templates:")
            for kind, (command, timeout) in s["templates"].items():
                lines += [f"  {kind}:", f"    command: {json.dumps(command)}", f"    timeout: {timeout}"]
        return "\n".join(lines) + "\n"

    def write_config(self, text: str | None = None, **overrides) -> None:
        """Replaces the configuration file (mode 0600, owned by the agent's user)."""
        text = self.config_text(**overrides) if text is None else text
        tmp = self.config_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        self.chown(tmp, 0o600)
        os.replace(tmp, self.config_path)

    def start(self, wait_started: bool = True) -> None:
        self.runs += 1
        self.log_path = os.path.join(self.dir, f"agent.{self.runs}.log")
        self.stderr_path = os.path.join(self.dir, f"agent.{self.runs}.stderr")
        self.proc = self.env.spawn([binary(), "run", self.config_path], self.log_path, self.stderr_path,
                                   cwd=self.dir)
        if wait_started:
            wait_for("the agent to start all tasks", self._started, 30)

    def _started(self) -> bool:
        if self.exited() is not None:
            raise AssertionError(f"agent exited with status {self.proc.returncode} while starting:\n{self.output()}")
        return bool(self.logged("all tasks started"))

    def exited(self) -> int | None:
        return None if self.proc is None else self.proc.poll()

    def signal(self, signum: int) -> None:
        self.proc.send_signal(signum)

    def stop(self, timeout: float = 30.0) -> int:
        """SIGTERM and wait; returns the exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else 0
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"agent did not stop within {timeout}s after SIGTERM")

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def output(self) -> str:
        text = ""
        for path in (self.log_path, self.stderr_path):
            if path and os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text += f"--- {os.path.basename(path)}\n" + f.read()[-8000:]
        return text

    def records(self, run: int | None = None) -> list[dict]:
        """The JSON log records of a run (default: the current one)."""
        path = self.log_path if run is None else os.path.join(self.dir, f"agent.{run}.log")
        out = []
        if path and os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    try:
                        rec = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(rec, dict):
                        out.append(rec)
        return out

    def logged(self, msg: str, run: int | None = None) -> list[dict]:
        return [r for r in self.records(run) if r.get("msg") == msg]

    def sanitizer_reports(self) -> str:
        text = ""
        for run in range(1, self.runs + 1):
            for suffix in ("log", "stderr"):
                path = os.path.join(self.dir, f"agent.{run}.{suffix}")
                if os.path.exists(path):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        content = f.read()
                    if SANITIZER_REPORT.search(content):
                        text += f"--- {path}\n{content[-6000:]}\n"
        return text

    # HTTP endpoints of the agent.
    def http(self, path: str, method: str = "GET") -> tuple[int, bytes, dict]:
        req = urllib.request.Request(f"http://127.0.0.1:{self.metrics_port}{path}", method=method)
        try:
            with urllib.request.urlopen(req, timeout=5) as resp:
                return resp.status, resp.read(), dict(resp.headers)
        except urllib.error.HTTPError as err:
            return err.code, err.read(), dict(err.headers)

    def healthy(self) -> bool:
        try:
            return self.http("/healthz")[0] == 200
        except (OSError, urllib.error.URLError):
            return False

    def metrics(self) -> dict[str, dict]:
        status, body, _ = self.http("/metrics")
        if status != 200:
            raise AssertionError(f"/metrics answered {status}")
        return parse_prometheus(body.decode("utf-8"))

    def metric(self, name: str, **labels) -> float:
        """The value of one series, 0 when absent."""
        families = self.metrics()
        for fam in families.values():
            for sname, slabels, value in fam["samples"]:
                if sname == name and all(slabels.get(k) == v for k, v in labels.items()):
                    return value
        return 0.0

    def buffer_file(self) -> str:
        return os.path.join(self.buffer_dir, "events.ndjson")

    def buffer_lines(self) -> list[str]:
        try:
            with open(self.buffer_file(), encoding="utf-8", errors="replace") as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            return []


class Env:
    """A temporary directory with a devserver and a growing Postfix log."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="talvo-e2e-")
        # The agent's user must reach its files under here.
        os.chmod(self.root, 0o755)
        state = os.path.join(self.root, "devserver")
        self.ca_file = os.path.join(self.root, "ca.pem")
        self.devserver = DevServer(state, self.ca_file)
        self.log_path = os.path.join(self.root, "maillog")
        open(self.log_path, "a").close()
        os.chmod(self.log_path, 0o644)
        self.agents: list[Agent] = []
        self._write_lock = threading.Lock()

    def start(self) -> "Env":
        self.devserver.start()
        return self

    def agent(self, name: str = "agent", **settings) -> Agent:
        a = Agent(self, name, **settings)
        self.agents.append(a)
        return a

    def spawn(self, argv: list[str], stdout_path: str, stderr_path: str, cwd: str,
              as_agent_user: bool = True) -> subprocess.Popen:
        env = dict(os.environ)
        env["TALVO_EXTRA_CA_FILE"] = self.ca_file
        env.pop("TALVO_AGENT_CONFIG", None)
        env.pop("TALVO_LOG_LEVEL", None)
        # LeakSanitizer needs ptrace-like access that an unprivileged child in a
        # container may lack; leaks are checked by the unit tests.
        env.setdefault("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env["ASAN_OPTIONS"], "detect_leaks=0"]))
        prefix: list[str] = []
        if as_root() and as_agent_user:
            prefix = ["setpriv", f"--reuid={AGENT_UID}", f"--regid={AGENT_GID}", "--clear-groups"]
            argv = [self.agent_user_copy(argv[0])] + argv[1:]
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            return subprocess.Popen(prefix + argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                    cwd=cwd, env=env)

    def agent_user_copy(self, program: str) -> str:
        """`program` copied into the test's own directory (mode 0755), so the
        agent user can run it wherever the build tree lives."""
        copy = os.path.join(self.root, "bin", os.path.basename(program))
        if not os.path.exists(copy):
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            os.chmod(os.path.dirname(copy), 0o755)
            shutil.copy2(program, copy)
            os.chmod(copy, 0o755)
        return copy

    def append(self, lines: list[str], path: str | None = None) -> None:
        """Appends complete lines to the log in one write."""
        if not lines:
            return
        with self._write_lock, open(path or self.log_path, "a", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def close(self) -> str:
        """Stops everything; returns sanitizer reports found in the agents' output."""
        reports = ""
        for a in self.agents:
            a.kill()
            reports += a.sanitizer_reports()
        self.devserver.stop()
        if os.environ.get("TALVO_E2E_KEEP"):
            print(f"kept {self.root}", file=sys.stderr)
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        return reports


class E2ETestCase(unittest.TestCase):
    """Starts a fresh Env per test and checks the agents' output for sanitizer reports."""

    def setUp(self) -> None:
        binary()
        self.env = Env().start()
        self.ds = self.env.devserver
        self.hashes = Hashes(self.ds.agent["hmac_key"])

    def _failed(self) -> bool:
        # Since Python 3.11 a failure is recorded in the result at once and
        # the outcome's success flag stays true during tearDown.
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is not None and hasattr(result, "failures"):
            return any(test is self for test, _ in result.failures + result.errors)
        return not getattr(outcome, "success", True)

    def tearDown(self) -> None:
        failed = self._failed()
        if failed or os.environ.get("TALVO_E2E_VERBOSE"):
            for a in self.env.agents:
                print(f"\n===== {a.name}\n{a.output()}", file=sys.stderr)
        reports = self.env.close()
        if reports:
            self.fail("sanitizer reports in the agent's output:\n" + reports)


def main() -> None:
    unittest.main(verbosity=2)
