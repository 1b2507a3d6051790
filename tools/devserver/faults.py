"""Fault injection rules of the reference services.

A rule names a target and what to do to the next `count` matching requests:

- target: a route ("ingest", "heartbeat", "poll", "ack", "result", "login",
  "register", "root"), a service ("ingestion", "control") or "*" for any;
- kind "status": answer with `status` (default 503) and `body` (default a JSON
  error object); a "Retry-After" header is added from `retry_after` (sent as
  given: a number of seconds or any text) or `retry_after_date` (an HTTP date
  that many seconds from now);
- kind "close": read the request, then close the connection without answering;
- kind "ingest_error": answer 200 with {"accepted":0,"error":<message>};
- kind "delay": wait `delay` seconds, then answer normally.
A "status", "close" or "ingest_error" rule may also carry a `delay` that is
waited before it acts. A count of 0 or less keeps the rule until it is removed.

Besides rules, a standing delay can be set per target; it applies to every
matching request until it is set to 0 again.
"""

from __future__ import annotations

import email.utils
import itertools
import threading
import time
from typing import Any

KINDS = ("status", "close", "ingest_error", "delay")
SERVICES = ("ingestion", "control")
ROUTES = ("root", "ingest", "heartbeat", "poll", "ack", "result", "login", "register")


class FaultError(ValueError):
    """A rule that cannot be installed."""


def _check_target(target: Any) -> str:
    if target == "*" or target in SERVICES or target in ROUTES:
        return target
    raise FaultError(f"unknown target {target!r}: use a route {ROUTES}, a service {SERVICES} or *")


def _number(rule: dict, name: str, default: float, kind=float) -> Any:
    value = rule.get(name, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise FaultError(f'"{name}" must be a number')
    return kind(value)


def normalise_rule(rule: dict) -> dict:
    """Checks a rule as received from the admin interface and fills defaults."""
    if not isinstance(rule, dict):
        raise FaultError("a fault rule must be a JSON object")
    kind = rule.get("kind", "status")
    if kind not in KINDS:
        raise FaultError(f"unknown kind {kind!r}: use one of {KINDS}")
    out = {
        "target": _check_target(rule.get("target", "*")),
        "kind": kind,
        "count": _number(rule, "count", 1, int),
        "delay": _number(rule, "delay", 0.0),
    }
    if out["delay"] < 0:
        raise FaultError('"delay" must not be negative')
    if kind == "status":
        status = _number(rule, "status", 503, int)
        if not 100 <= status <= 599:
            raise FaultError('"status" must lie in 100 to 599')
        out["status"] = status
        body = rule.get("body")
        if body is not None and not isinstance(body, str):
            raise FaultError('"body" must be a string')
        out["body"] = body
        out["content_type"] = str(rule.get("content_type", "application/json"))
        retry_after = rule.get("retry_after")
        if retry_after is not None:
            out["retry_after"] = str(retry_after)
        if rule.get("retry_after_date") is not None:
            out["retry_after_date"] = _number(rule, "retry_after_date", 0.0)
    elif kind == "ingest_error":
        out["message"] = str(rule.get("message", "injected ingest error"))
    return out


def retry_after_header(rule: dict) -> str | None:
    if "retry_after" in rule:
        return rule["retry_after"]
    if "retry_after_date" in rule:
        return email.utils.formatdate(time.time() + rule["retry_after_date"], usegmt=True)
    return None


class Faults:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._rules: list[dict] = []
        self._delays: dict[str, float] = {}
        self._ids = itertools.count(1)

    def add(self, rule: dict) -> dict:
        rule = normalise_rule(rule)
        with self._lock:
            rule["id"] = next(self._ids)
            rule["remaining"] = rule["count"]
            self._rules.append(rule)
        return dict(rule)

    def rules(self) -> list[dict]:
        with self._lock:
            return [dict(r) for r in self._rules]

    def clear(self) -> None:
        with self._lock:
            self._rules.clear()
            self._delays.clear()

    def set_delay(self, target: str, seconds: float) -> None:
        target = _check_target(target)
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or seconds < 0:
            raise FaultError('"seconds" must be a number of at least 0')
        with self._lock:
            if seconds == 0:
                self._delays.pop(target, None)
            else:
                self._delays[target] = float(seconds)

    def delays(self) -> dict[str, float]:
        with self._lock:
            return dict(self._delays)

    def standing_delay(self, route: str, service: str) -> float:
        """The standing delay of the most specific target that matches."""
        with self._lock:
            for target in (route, service, "*"):
                if target in self._delays:
                    return self._delays[target]
        return 0.0

    def take(self, route: str, service: str) -> dict | None:
        """Consumes and returns the first rule matching this request, if any."""
        with self._lock:
            for i, rule in enumerate(self._rules):
                if rule["target"] not in (route, service, "*"):
                    continue
                if rule["count"] > 0:
                    rule["remaining"] -= 1
                    if rule["remaining"] <= 0:
                        del self._rules[i]
                return dict(rule)
        return None
