"""SQLite storage of the reference services.

One database file holds the agents, every request received, the events
(deduplicated per agent by "event_id"), heartbeats, queued actions and
configuration updates with their acknowledgements and results. Agent tokens
are kept only as SHA-256 digests; the signing and hashing keys are kept as
issued because the control plane needs them to sign. All access goes through
one connection under one lock: request handlers run on many threads.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import sqlite3
import threading
import time
from typing import Any, Iterable

SCHEMA = """
CREATE TABLE IF NOT EXISTS agents (
  agent_id TEXT PRIMARY KEY,
  token_sha256 TEXT NOT NULL,
  tenant_id TEXT NOT NULL,
  msp_id TEXT NOT NULL,
  signing_key TEXT NOT NULL,
  hmac_key TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  server_id TEXT NOT NULL DEFAULT '',
  capabilities TEXT NOT NULL DEFAULT '[]',
  origin TEXT NOT NULL,
  created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS requests (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at REAL NOT NULL,
  service TEXT NOT NULL,
  route TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  status INTEGER NOT NULL,
  agent_id TEXT,
  user_agent TEXT,
  content_type TEXT,
  fault TEXT
);
CREATE TABLE IF NOT EXISTS ingests (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at REAL NOT NULL,
  agent_id TEXT NOT NULL,
  user_agent TEXT,
  body TEXT NOT NULL,
  events INTEGER NOT NULL,
  accepted INTEGER NOT NULL,
  duplicates INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at REAL NOT NULL,
  agent_id TEXT NOT NULL,
  ingest_seq INTEGER NOT NULL,
  event_id TEXT,
  event TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS events_by_id ON events(agent_id, event_id)
  WHERE event_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS heartbeats (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at REAL NOT NULL,
  agent_id TEXT NOT NULL,
  user_agent TEXT,
  body TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS actions (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at REAL NOT NULL,
  agent_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  action_id TEXT NOT NULL,
  action TEXT NOT NULL,
  state TEXT NOT NULL,
  delivered_at REAL
);
CREATE INDEX IF NOT EXISTS actions_by_agent ON actions(agent_id, kind, state);
CREATE TABLE IF NOT EXISTS acks (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at REAL NOT NULL,
  agent_id TEXT NOT NULL,
  action_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS results (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at REAL NOT NULL,
  agent_id TEXT NOT NULL,
  action_id TEXT NOT NULL,
  status TEXT NOT NULL,
  body TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS counters (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
"""

# Tables emptied by a reset; agents are kept unless asked otherwise.
DATA_TABLES = ("requests", "ingests", "events", "heartbeats", "actions", "acks", "results", "counters")


def token_digest(token: str) -> str:
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


def _compact(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"))


class Store:
    def __init__(self, path: str):
        fresh = not os.path.exists(path)
        if fresh:
            fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o600)
            os.close(fd)
        self._lock = threading.Lock()
        self._db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self._db.row_factory = sqlite3.Row
        # Write-ahead log without a sync per write: this store serves tests and
        # demos, where a crash of the machine losing the last writes is fine,
        # and an fsync per request would slow every answer down.
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA synchronous=OFF")
        self._db.executescript(SCHEMA)

    def close(self) -> None:
        with self._lock:
            self._db.close()

    # --- helpers ---------------------------------------------------------

    def _bump(self, name: str, by: int = 1) -> None:
        self._db.execute(
            "INSERT INTO counters(name, value) VALUES(?, ?) "
            "ON CONFLICT(name) DO UPDATE SET value = value + excluded.value", (name, by))

    def bump(self, name: str, by: int = 1) -> None:
        with self._lock:
            self._bump(name, by)

    def _rows(self, sql: str, args: Iterable[Any] = ()) -> list[dict]:
        with self._lock:
            return [dict(r) for r in self._db.execute(sql, tuple(args)).fetchall()]

    # --- agents ----------------------------------------------------------

    def put_agent(self, agent_id: str, token: str, tenant_id: str, msp_id: str,
                  signing_key: str, hmac_key: str, origin: str, name: str = "",
                  server_id: str = "", capabilities: list | None = None) -> None:
        with self._lock:
            self._db.execute(
                "INSERT OR REPLACE INTO agents(agent_id, token_sha256, tenant_id, msp_id, signing_key,"
                " hmac_key, name, server_id, capabilities, origin, created_at)"
                " VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                (agent_id, token_digest(token), tenant_id, msp_id, signing_key, hmac_key, name,
                 server_id, _compact(capabilities or []), origin, time.time()))

    def check_agent(self, agent_id: str, token: str) -> dict | None:
        """The agent when `token` is its token, else None (constant-time compare)."""
        with self._lock:
            row = self._db.execute("SELECT * FROM agents WHERE agent_id = ?", (agent_id,)).fetchone()
        digest = token_digest(token)
        if row is None:
            hmac.compare_digest(digest, digest)
            return None
        if not hmac.compare_digest(digest, row["token_sha256"]):
            return None
        return dict(row)

    def agent(self, agent_id: str) -> dict | None:
        rows = self._rows("SELECT * FROM agents WHERE agent_id = ?", (agent_id,))
        return rows[0] if rows else None

    def agents(self) -> list[dict]:
        rows = self._rows("SELECT agent_id, tenant_id, msp_id, name, server_id, capabilities, origin,"
                          " created_at FROM agents ORDER BY created_at")
        for r in rows:
            r["capabilities"] = json.loads(r["capabilities"])
        return rows

    # --- requests --------------------------------------------------------

    def log_request(self, service: str, route: str, method: str, path: str, status: int,
                    agent_id: str | None, user_agent: str | None, content_type: str | None,
                    fault: str | None) -> None:
        with self._lock:
            self._db.execute(
                "INSERT INTO requests(at, service, route, method, path, status, agent_id, user_agent,"
                " content_type, fault) VALUES(?,?,?,?,?,?,?,?,?,?)",
                (time.time(), service, route, method, path, status, agent_id, user_agent,
                 content_type, fault))
            self._bump(f"requests_{route}")
            if status == 401:
                self._bump("unauthorized")
            if fault:
                self._bump("faults_injected")

    # --- ingestion -------------------------------------------------------

    def ingest(self, agent_id: str, user_agent: str | None, body: str,
               events: list[dict]) -> tuple[int, int]:
        """Stores a batch; returns (accepted, duplicates)."""
        now = time.time()
        accepted = duplicates = 0
        with self._lock:
            self._db.execute("BEGIN")
            try:
                cur = self._db.execute(
                    "INSERT INTO ingests(at, agent_id, user_agent, body, events, accepted, duplicates)"
                    " VALUES(?,?,?,?,?,0,0)", (now, agent_id, user_agent, body, len(events)))
                ingest_seq = cur.lastrowid
                for event in events:
                    event_id = event.get("event_id")
                    if not isinstance(event_id, str) or event_id == "":
                        event_id = None
                    cur = self._db.execute(
                        "INSERT OR IGNORE INTO events(at, agent_id, ingest_seq, event_id, event)"
                        " VALUES(?,?,?,?,?)", (now, agent_id, ingest_seq, event_id, _compact(event)))
                    if cur.rowcount == 1:
                        accepted += 1
                    else:
                        duplicates += 1
                self._db.execute("UPDATE ingests SET accepted = ?, duplicates = ? WHERE seq = ?",
                                 (accepted, duplicates, ingest_seq))
                self._bump("events_accepted", accepted)
                self._bump("duplicates", duplicates)
                self._db.execute("COMMIT")
            except BaseException:
                self._db.execute("ROLLBACK")
                raise
        return accepted, duplicates

    def events(self, agent_id: str | None = None, after: int = 0) -> list[dict]:
        sql = "SELECT seq, at, agent_id, event FROM events WHERE seq > ?"
        args: list[Any] = [after]
        if agent_id:
            sql += " AND agent_id = ?"
            args.append(agent_id)
        rows = self._rows(sql + " ORDER BY seq", args)
        for r in rows:
            r["event"] = json.loads(r["event"])
        return rows

    def ingests(self) -> list[dict]:
        return self._rows("SELECT * FROM ingests ORDER BY seq")

    # --- control plane ---------------------------------------------------

    def heartbeat(self, agent_id: str, user_agent: str | None, body: str) -> None:
        with self._lock:
            self._db.execute("INSERT INTO heartbeats(at, agent_id, user_agent, body) VALUES(?,?,?,?)",
                             (time.time(), agent_id, user_agent, body))

    def heartbeats(self) -> list[dict]:
        return self._rows("SELECT * FROM heartbeats ORDER BY seq")

    def queue_action(self, agent_id: str, kind: str, action: dict) -> None:
        with self._lock:
            self._db.execute(
                "INSERT INTO actions(at, agent_id, kind, action_id, action, state)"
                " VALUES(?,?,?,?,?,'queued')",
                (time.time(), agent_id, kind, action.get("id", ""), _compact(action)))
            self._bump(f"{kind}s_queued")

    def take_for_poll(self, agent_id: str, want_config: bool) -> tuple[list[dict], dict | None]:
        """Marks the agent's queued actions, and its oldest queued configuration
        update when `want_config`, as delivered and returns them."""
        now = time.time()
        with self._lock:
            rows = self._db.execute(
                "SELECT seq, action FROM actions WHERE agent_id = ? AND kind = 'action'"
                " AND state = 'queued' ORDER BY seq", (agent_id,)).fetchall()
            update = None
            if want_config:
                update = self._db.execute(
                    "SELECT seq, action FROM actions WHERE agent_id = ? AND kind = 'config_update'"
                    " AND state = 'queued' ORDER BY seq LIMIT 1", (agent_id,)).fetchone()
            taken = list(rows) + ([update] if update is not None else [])
            for row in taken:
                self._db.execute("UPDATE actions SET state = 'delivered', delivered_at = ? WHERE seq = ?",
                                 (now, row["seq"]))
        return ([json.loads(r["action"]) for r in rows],
                json.loads(update["action"]) if update is not None else None)

    def owns_action(self, agent_id: str, action_id: str) -> bool:
        """True when an action with this ID was issued to this agent."""
        with self._lock:
            row = self._db.execute(
                "SELECT 1 FROM actions WHERE agent_id = ? AND action_id = ? AND kind = 'action' LIMIT 1",
                (agent_id, action_id)).fetchone()
        return row is not None

    def ack(self, agent_id: str, action_id: str) -> None:
        with self._lock:
            self._db.execute("INSERT INTO acks(at, agent_id, action_id) VALUES(?,?,?)",
                             (time.time(), agent_id, action_id))

    def result(self, agent_id: str, action_id: str, status: str, body: str) -> None:
        with self._lock:
            self._db.execute("INSERT INTO results(at, agent_id, action_id, status, body) VALUES(?,?,?,?,?)",
                             (time.time(), agent_id, action_id, status, body))

    def actions(self) -> list[dict]:
        rows = self._rows("SELECT seq, at, agent_id, kind, action_id, action, state, delivered_at"
                          " FROM actions ORDER BY seq")
        for r in rows:
            r["action"] = json.loads(r["action"])
        return rows

    def acks(self) -> list[dict]:
        return self._rows("SELECT * FROM acks ORDER BY seq")

    def results(self) -> list[dict]:
        rows = self._rows("SELECT * FROM results ORDER BY seq")
        for r in rows:
            r["body"] = json.loads(r["body"])
        return rows

    def requests(self) -> list[dict]:
        return self._rows("SELECT * FROM requests ORDER BY seq")

    # --- admin -----------------------------------------------------------

    def stats(self) -> dict:
        with self._lock:
            counters = {r["name"]: r["value"] for r in self._db.execute("SELECT * FROM counters")}

            def count(sql: str) -> int:
                return self._db.execute(sql).fetchone()[0]

            return {
                "events": count("SELECT COUNT(*) FROM events"),
                "duplicates": counters.get("duplicates", 0),
                "ingests": count("SELECT COUNT(*) FROM ingests"),
                "events_received": count("SELECT COALESCE(SUM(events), 0) FROM ingests"),
                "heartbeats": count("SELECT COUNT(*) FROM heartbeats"),
                "polls": counters.get("requests_poll", 0),
                "acks": count("SELECT COUNT(*) FROM acks"),
                "results": count("SELECT COUNT(*) FROM results"),
                "actions_queued": count("SELECT COUNT(*) FROM actions WHERE kind = 'action' AND state = 'queued'"),
                "actions_delivered": count(
                    "SELECT COUNT(*) FROM actions WHERE kind = 'action' AND state = 'delivered'"),
                "config_updates_queued": count(
                    "SELECT COUNT(*) FROM actions WHERE kind = 'config_update' AND state = 'queued'"),
                "config_updates_delivered": count(
                    "SELECT COUNT(*) FROM actions WHERE kind = 'config_update' AND state = 'delivered'"),
                "logins": counters.get("logins", 0),
                "registrations": counters.get("registrations", 0),
                "unauthorized": counters.get("unauthorized", 0),
                "faults_injected": counters.get("faults_injected", 0),
                "requests": count("SELECT COUNT(*) FROM requests"),
            }

    def reset(self, agents_too: bool = False, keep_agent: str | None = None) -> None:
        with self._lock:
            for table in DATA_TABLES:
                self._db.execute(f"DELETE FROM {table}")
            if agents_too:
                self._db.execute("DELETE FROM agents WHERE agent_id != ?", (keep_agent or "",))
