"""Fakes of the cloud mail suites' remote sides, for the cloud collectors.

Served on the ingestion listener under "/cloud/":

- "/cloud/m365/<tenant>/oauth2/v2.0/token": the identity platform's token
  endpoint (client-credentials grant). Point the agent's "login_url" at
  "<ingestion_url>/cloud/m365".
- "/cloud/graph/v1.0/admin/exchange/tracing/messageTraces": the Exchange Online
  message trace ("graph_url" = "<ingestion_url>/cloud/graph/v1.0"), as Graph
  answers it: "$filter=receivedDateTime ge S and receivedDateTime le E" (both
  bounds required, inclusive, at most 10 days apart), "$top" (1..5000),
  camelCase rows, "@odata.nextLink" paging with "$skiptoken".
- "/cloud/google/token": Google's token endpoint (JWT bearer grant); the key
  file's "token_uri". The assertion's RS256 signature is checked here with the
  configured public key, by this module's own arithmetic.
- "/cloud/google/admin/reports/v1/activity/users/all/applications/gmail": the
  Gmail activity feed ("reports_url" = "<ingestion_url>/cloud/google/admin/reports/v1"):
  "delivery" items with event_info / message_info parameters, in [startTime,
  endTime), "maxResults" (1..1000), "nextPageToken" paging.

Both feeds list rows newest first, in pages of `page_size`, and answer the
next requests with an injected status (429 with Retry-After, 404) on request.

Late listing, as the real services do: a row is listed only from its listing
time on. A row may name it ("_listed_at", Unix seconds); otherwise it is the
row's own time plus a delay of `list_delay_min` to `list_delay_max` seconds
(settings of the fake, default 0), the same for a row on every query (drawn
from a digest of the row). A message trace row may also change its status
later: "_final_status" from "_final_at" on (a "pending" row that is delivered
later). Members whose names begin with "_" are never answered.
`message_trace_row` and `gmail_item` build rows in the services' formats
(Gmail items nested or with dotted names, as both are seen).

Admin (on the admin listener):
- POST /admin/cloud/config {"m365_client_id", "m365_client_secret",
  "gws_client_email", "gws_public_key_pem", "page_size", "list_delay_min",
  "list_delay_max"}: set any of them.
- POST /admin/cloud/rows {"m365": [row...], "gworkspace": [item...]}: add rows.
- POST /admin/cloud/sample {"count": n}: add n rows of each service dated the
  last minutes, in the real formats, with Gmail items of non-delivery types
  among them (for the demo).
- POST /admin/cloud/fail {"service": "m365"|"gworkspace", "status": 429|404|...,
  "count": n, "retry_after": "120"}: the next n report requests get that status.
- GET /admin/cloud/requests: every request seen, oldest first.
- POST /admin/cloud/reset: back to the start.
"""

from __future__ import annotations

import base64
import hashlib
import json
import re
import secrets
import subprocess
import tempfile
import threading
import time
import urllib.parse
import uuid
from datetime import datetime, timezone
from typing import Any

JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
GWS_SCOPE = "https://www.googleapis.com/auth/admin.reports.audit.readonly"
M365_PREFIX = "/cloud/m365/"
GRAPH_TRACE = "/cloud/graph/v1.0/admin/exchange/tracing/messageTraces"
GOOGLE_TOKEN = "/cloud/google/token"
GMAIL_FEED = "/cloud/google/admin/reports/v1/activity/users/all/applications/gmail"
# DER prefix of a SHA-256 DigestInfo (RFC 8017, section 9.2, note 1).
SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")

# (status, headers, JSON body)
Answer = tuple[int, dict, Any]


def _b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _parse_time(text: str) -> float:
    text = text.strip()
    if text.endswith("Z"):
        text = text[:-1] + "+00:00"
    t = datetime.fromisoformat(text)
    if t.tzinfo is None:
        t = t.replace(tzinfo=timezone.utc)
    return t.timestamp()


def rsa_public_numbers(public_key_pem: str) -> tuple[int, int]:
    """(modulus, exponent) of an RSA public key, read by the openssl command line."""
    with tempfile.NamedTemporaryFile("w", suffix=".pem") as f:
        f.write(public_key_pem)
        f.flush()
        text = subprocess.run(["openssl", "rsa", "-pubin", "-in", f.name, "-noout", "-text"],
                              check=True, capture_output=True, text=True).stdout
    modulus_hex = "".join(re.search(r"Modulus:\s*\n((?:\s+[0-9a-f:]+\n)+)", text).group(1).split())
    exponent = int(re.search(r"Exponent:\s*(\d+)", text).group(1))
    return int(modulus_hex.replace(":", ""), 16), exponent


def verify_rs256(signing_input: bytes, signature: bytes, numbers: tuple[int, int]) -> bool:
    """RSASSA-PKCS1-v1_5 with SHA-256, verified by hand."""
    modulus, exponent = numbers
    k = (modulus.bit_length() + 7) // 8
    if len(signature) != k:
        return False
    em = pow(int.from_bytes(signature, "big"), exponent, modulus).to_bytes(k, "big")
    t = SHA256_DIGEST_INFO + hashlib.sha256(signing_input).digest()
    expected = b"\x00\x01" + b"\xff" * (k - len(t) - 3) + b"\x00" + t
    return secrets.compare_digest(em, expected)


def _rfc3339(t: float, millis: bool = False) -> str:
    text = datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    if millis:
        text += f".{int(t * 1000) % 1000:03d}"
    return text + "Z"


def message_trace_row(t: float, message_id: str, sender: str, recipient: str, status: str = "delivered",
                      row_id: str | None = None) -> dict:
    """A row of the Graph message trace (camelCase, as v1.0 answers)."""
    return {"id": row_id or str(uuid.uuid5(uuid.NAMESPACE_URL, f"{message_id}/{recipient}")),
            "senderAddress": sender, "recipientAddress": recipient, "messageId": message_id,
            "receivedDateTime": _rfc3339(t), "subject": "Quarterly report", "size": 31234,
            "fromIP": "203.0.113.7", "toIP": "198.51.100.25", "status": status}


def _param(name: str, kind: str, value: Any) -> dict:
    return {"name": name, kind: value}


def gmail_item(t: float, qualifier: str, sender: str, recipients: list[str], mail_event_type: int,
               nested: bool = True, success: bool | None = None, reply_code: int | None = None,
               reason: str | None = None) -> dict:
    """A Gmail "delivery" item of the Reports API. With `nested`, source,
    destination and connection_info are messageValue / multiMessageValue
    records; otherwise dotted names inside message_info."""
    event_info = [_param("mail_event_type", "intValue", str(mail_event_type)),
                  _param("timestamp_usec", "intValue", str(int(t * 1_000_000)))]
    if success is not None:
        event_info.append(_param("success", "boolValue", success))
    message = [_param("rfc2822_message_id", "value", f"<{qualifier}@mail.gmail.example>"),
               _param("subject", "value", "Quarterly report"),
               _param("payload_size", "intValue", "48213")]
    connection = []
    if reply_code is not None:
        connection.append(_param("smtp_reply_code", "intValue", str(reply_code)))
    if reason is not None:
        connection.append(_param("smtp_response_reason", "value", reason))
    if nested:
        message.append(_param("source", "messageValue", {"parameter": [_param("address", "value", sender)]}))
        message.append(_param("destination", "multiMessageValue",
                              [{"parameter": [_param("address", "value", r), _param("service", "value", "smtp")]}
                               for r in recipients]))
        if connection:
            message.append(_param("connection_info", "messageValue", {"parameter": connection}))
    else:
        message.append(_param("source.address", "value", sender))
        message.append(_param("destination.address", "multiValue", recipients))
        message.extend(dict(p, name="connection_info." + p["name"]) for p in connection)
    return {"kind": "admin#reports#activity", "etag": '"demo"',
            "id": {"time": _rfc3339(t, millis=True), "uniqueQualifier": qualifier, "applicationName": "gmail",
                   "customerId": "C01demo"},
            "actor": {"callerType": "USER", "email": sender}, "ownerDomain": "corp.example",
            "events": [{"type": "delivery_type", "name": "delivery",
                        "parameters": [_param("event_info", "messageValue", {"parameter": event_info}),
                                       _param("message_info", "messageValue", {"parameter": message})]}]}


class CloudFakes:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.reset()

    def reset(self) -> None:
        with getattr(self, "_lock", threading.Lock()):
            self.config = {"m365_client_id": "m365-client", "m365_client_secret": "m365-secret",
                           "gws_client_email": "", "page_size": 2, "list_delay_min": 0, "list_delay_max": 0}
            self._public_numbers: tuple[int, int] | None = None
            self.rows: dict[str, list] = {"m365": [], "gworkspace": []}
            self.failures: dict[str, list] = {"m365": [], "gworkspace": []}
            self.tokens: dict[str, str] = {}  # access token -> service
            self.requests: list[dict] = []

    # --- admin -----------------------------------------------------------

    def handle_admin(self, method: str, path: str, body: Any) -> Answer:
        with self._lock:
            if (method, path) == ("POST", "/admin/cloud/config"):
                for key in ("m365_client_id", "m365_client_secret", "gws_client_email", "page_size",
                            "list_delay_min", "list_delay_max"):
                    if key in body:
                        self.config[key] = body[key]
                if body.get("gws_public_key_pem"):
                    self._public_numbers = rsa_public_numbers(body["gws_public_key_pem"])
                return 200, {}, {"ok": True}
            if (method, path) == ("POST", "/admin/cloud/rows"):
                for service in ("m365", "gworkspace"):
                    self.rows[service].extend(body.get(service, []))
                return 200, {}, {"m365": len(self.rows["m365"]), "gworkspace": len(self.rows["gworkspace"])}
            if (method, path) == ("POST", "/admin/cloud/fail"):
                failure = {"status": int(body["status"]), "retry_after": body.get("retry_after")}
                self.failures[body["service"]].extend([failure] * int(body.get("count", 1)))
                return 200, {}, {"ok": True}
            if (method, path) == ("POST", "/admin/cloud/sample"):
                now = time.time()
                count = int(body.get("count", 10))
                for i in range(count):
                    self.rows["m365"].append(message_trace_row(
                        now - 60 - i, f"<demo-{i}@corp.example>", f"user{i % 3}@corp.example",
                        f"rcpt{i}@dest{i % 4}.example", ("delivered", "failed", "filteredAsSpam", "pending")[i % 4]))
                    self.rows["gworkspace"].append(gmail_item(
                        now - 60 - i, str(-1000 - i), f"user{i % 3}@corp.example",
                        [f"rcpt{i}@far{i % 4}.example"], (1, 30, 7, 2, 4)[i % 5], nested=i % 2 == 0))
                return 200, {}, {"m365": len(self.rows["m365"]), "gworkspace": len(self.rows["gworkspace"])}
            if (method, path) == ("GET", "/admin/cloud/requests"):
                return 200, {}, list(self.requests)
        if (method, path) == ("POST", "/admin/cloud/reset"):
            self.reset()
            return 200, {}, {"ok": True}
        return 404, {}, {"error": "not found"}

    # --- services --------------------------------------------------------

    def handle(self, method: str, path: str, query: str, headers, body: bytes, host: str) -> Answer:
        with self._lock:
            self.requests.append({"method": method, "path": path, "query": query})
            if method == "POST" and path.startswith(M365_PREFIX) and path.endswith("/oauth2/v2.0/token"):
                return self._m365_token(body)
            if method == "POST" and path == GOOGLE_TOKEN:
                return self._google_token(body, f"https://{host}{GOOGLE_TOKEN}")
            if method == "GET" and path == GRAPH_TRACE:
                return self._message_trace(query, headers, host)
            if method == "GET" and path == GMAIL_FEED:
                return self._gmail_feed(query, headers)
        return 404, {}, {"error": "not found"}

    def _issue(self, service: str) -> Answer:
        token = f"fake-access-token-{service}-{secrets.token_hex(16)}"
        self.tokens[token] = service
        return 200, {}, {"access_token": token, "expires_in": 3600, "token_type": "Bearer"}

    def _authorized(self, headers, service: str) -> bool:
        scheme, _, token = headers.get("Authorization", "").partition(" ")
        return scheme == "Bearer" and self.tokens.get(token) == service

    def _m365_token(self, body: bytes) -> Answer:
        form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        if form.get("grant_type") != "client_credentials":
            return 400, {}, {"error": "unsupported_grant_type"}
        if (form.get("client_id") != self.config["m365_client_id"]
                or form.get("client_secret") != self.config["m365_client_secret"]):
            return 401, {}, {"error": "invalid_client"}
        if not form.get("scope", "").endswith("/.default"):
            return 400, {}, {"error": "invalid_scope"}
        return self._issue("m365")

    def _google_token(self, body: bytes, audience: str) -> Answer:
        form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        if form.get("grant_type") != JWT_BEARER:
            return 400, {}, {"error": "unsupported_grant_type"}
        parts = form.get("assertion", "").split(".")
        if len(parts) != 3 or self._public_numbers is None:
            return 400, {}, {"error": "invalid_grant"}
        try:
            header = json.loads(_b64url_decode(parts[0]))
            claims = json.loads(_b64url_decode(parts[1]))
            signature = _b64url_decode(parts[2])
        except ValueError:
            return 400, {}, {"error": "invalid_grant", "error_description": "undecodable assertion"}
        if header.get("alg") != "RS256" or header.get("typ") != "JWT":
            return 400, {}, {"error": "invalid_grant", "error_description": "bad header"}
        if not verify_rs256(f"{parts[0]}.{parts[1]}".encode(), signature, self._public_numbers):
            return 400, {}, {"error": "invalid_grant", "error_description": "invalid signature"}
        now = time.time()
        if (claims.get("aud") != audience or claims.get("iss") != self.config["gws_client_email"]
                or not claims.get("iat", now + 999) <= now + 60 or not claims.get("exp", 0) > now
                or GWS_SCOPE not in str(claims.get("scope", "")).split(" ")):
            return 400, {}, {"error": "invalid_grant", "error_description": "bad claims"}
        return self._issue("gworkspace")

    def _failure(self, service: str) -> Answer | None:
        if not self.failures[service]:
            return None
        failure = self.failures[service].pop(0)
        headers = {"Retry-After": failure["retry_after"]} if failure["retry_after"] else {}
        return failure["status"], headers, {"error": {"code": failure["status"], "message": "injected"}}

    def _listed_at(self, row: dict, t: float) -> float:
        if "_listed_at" in row:
            return float(row["_listed_at"])
        low, high = float(self.config["list_delay_min"]), float(self.config["list_delay_max"])
        if high <= low:
            return t + low
        digest = hashlib.sha256(json.dumps(row, sort_keys=True).encode()).digest()
        return t + low + (high - low) * int.from_bytes(digest[:4], "big") / 0xFFFFFFFF

    @staticmethod
    def _as_answered(row: dict, now: float) -> dict:
        answered = {k: v for k, v in row.items() if not k.startswith("_")}
        if "_final_status" in row and now >= float(row.get("_final_at", 0)):
            answered["status"] = row["_final_status"]
        return answered

    def _page(self, rows: list, start: float, end: float, time_of, offset: int, size: int,
              end_inclusive: bool = False) -> tuple[list, int | None]:
        now = time.time()

        def inside(t: float) -> bool:
            return start <= t <= end if end_inclusive else start <= t < end
        window = [r for r in rows
                  if inside(_parse_time(time_of(r))) and self._listed_at(r, _parse_time(time_of(r))) <= now]
        window.sort(key=lambda r: _parse_time(time_of(r)), reverse=True)
        page = [self._as_answered(r, now) for r in window[offset:offset + size]]
        return page, (offset + size if offset + size < len(window) else None)

    def _message_trace(self, query: str, headers, host: str) -> Answer:
        if not self._authorized(headers, "m365"):
            return 401, {}, {"error": {"code": "InvalidAuthenticationToken"}}
        failure = self._failure("m365")
        if failure:
            return failure
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        match = re.fullmatch(r"receivedDateTime ge (\S+) and receivedDateTime le (\S+)", params.get("$filter", ""))
        if not match:
            return 400, {}, {"error": {"code": "BadRequest", "message": "unsupported $filter"}}
        start, end = _parse_time(match.group(1)), _parse_time(match.group(2))
        if end < start or end - start > 10 * 86400:
            return 400, {}, {"error": {"code": "BadRequest", "message": "the interval is longer than 10 days"}}
        top = int(params.get("$top", "1000"))
        if not 1 <= top <= 5000:
            return 400, {}, {"error": {"code": "BadRequest", "message": "$top must be between 1 and 5000"}}
        offset = int(params.get("$skiptoken", "0"))
        size = min(top, int(self.config["page_size"]))
        page, next_offset = self._page(self.rows["m365"], start, end, lambda r: r["receivedDateTime"], offset, size,
                                       end_inclusive=True)
        answer: dict[str, Any] = {
            "@odata.context": f"https://{host}/cloud/graph/v1.0/$metadata#admin/exchange/tracing/messageTraces",
            "value": page}
        if next_offset is not None:
            next_query = urllib.parse.urlencode({"$filter": params["$filter"], "$top": top, "$skiptoken": next_offset},
                                                quote_via=urllib.parse.quote)
            answer["@odata.nextLink"] = f"https://{host}{GRAPH_TRACE}?{next_query}"
        return 200, {}, answer

    def _gmail_feed(self, query: str, headers) -> Answer:
        if not self._authorized(headers, "gworkspace"):
            return 401, {}, {"error": {"code": 401}}
        failure = self._failure("gworkspace")
        if failure:
            return failure
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        try:
            start, end = _parse_time(params["startTime"]), _parse_time(params["endTime"])
        except (KeyError, ValueError):
            return 400, {}, {"error": {"code": 400, "message": "startTime and endTime required"}}
        offset = int(params.get("pageToken", "0") or "0")
        size = min(int(params.get("maxResults", "1000")), int(self.config["page_size"]))
        page, next_offset = self._page(self.rows["gworkspace"], start, end, lambda r: r["id"]["time"], offset, size)
        answer: dict[str, Any] = {"kind": "admin#reports#activities"}
        if page:  # Google leaves "items" out when there are none
            answer["items"] = page
        if next_offset is not None:
            answer["nextPageToken"] = str(next_offset)
        return 200, {}, answer
