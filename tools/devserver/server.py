"""HTTP(S) listeners and request handling of the reference services.

Three listeners on loopback: the ingestion service, the control plane and the
admin interface, each on its own port so that one service can be taken down
(its listening socket closed, connections refused) while the others stay up.
"""

from __future__ import annotations

import http.server
import json
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from typing import Any, Callable

import cloudfakes
import faults as faultlib
import signing
import store as storelib

MAX_BODY = 64 << 20
CONNECTION_TIMEOUT = 60.0
ACCESS_TOKEN_TTL = 3600.0
POLL_FORMS = ("object", "compact", "array")


class HTTPError(Exception):
    def __init__(self, status: int, message: str, headers: dict | None = None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.headers = headers or {}


class Reply:
    """A response: status, body bytes, content type and extra headers."""

    def __init__(self, status: int, body: Any = None, content_type: str = "application/json",
                 headers: dict | None = None):
        self.status = status
        if isinstance(body, bytes):
            self.body = body
        elif isinstance(body, str):
            self.body = body.encode("utf-8")
        elif body is None:
            self.body = b""
        else:
            self.body = json.dumps(body, separators=(",", ":")).encode("utf-8")
        self.content_type = content_type
        self.headers = headers or {}


def ndjson(rows: list) -> Reply:
    text = "".join(json.dumps(r, separators=(",", ":")) + "\n" for r in rows)
    return Reply(200, text, "application/x-ndjson")


def _json_body(body: bytes, empty: Any = None) -> Any:
    if not body.strip():
        if empty is not None:
            return empty
        raise HTTPError(400, "empty body")
    try:
        return signing.loads(body)
    except (ValueError, UnicodeDecodeError) as err:
        raise HTTPError(400, f"invalid JSON: {err}") from err


def _rfc3339(t: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


class App:
    """The services' shared state and the handlers of every route."""

    def __init__(self, store: storelib.Store, agent: dict, login: dict, admin_token: str,
                 log: Callable[[str], None], sns: snslib.FakeSns | None = None):
        self.store = store
        self.sns = sns  # Amazon SNS's side (sns.py); None when not played
        self.agent = agent  # the configured agent: ids and keys
        self.login = login  # {"email", "password", "tenants"}
        self.admin_token = admin_token
        self.faults = faultlib.Faults()
        self.cloud = cloudfakes.CloudFakes()  # the cloud suites' fakes (cloudfakes.py)
        self.poll_form = "object"
        self.log = log
        self.listeners: dict[str, Any] = {}
        self.wake = threading.Event()  # set to cut injected delays short
        self._tokens_lock = threading.Lock()
        self._access_tokens: dict[str, tuple[float, str]] = {}

    # --- authentication -------------------------------------------------

    @staticmethod
    def bearer(headers) -> str | None:
        value = headers.get("Authorization", "")
        scheme, _, credential = value.partition(" ")
        if scheme.lower() != "bearer" or not credential:
            return None
        return credential.strip()

    def authenticate_agent(self, headers) -> dict:
        credential = self.bearer(headers)
        if credential is None:
            raise HTTPError(401, "missing bearer credential")
        agent_id, sep, token = credential.partition(":")
        if not sep or not agent_id or not token:
            raise HTTPError(401, "malformed bearer credential")
        agent = self.store.check_agent(agent_id, token)
        if agent is None:
            raise HTTPError(401, "invalid agent credential")
        return agent

    def check_admin(self, headers) -> None:
        credential = self.bearer(headers) or ""
        if not secrets.compare_digest(credential.encode(), self.admin_token.encode()):
            raise HTTPError(401, "invalid admin token")

    # --- ingestion ------------------------------------------------------

    def handle_ingest(self, agent: dict, body: bytes, headers) -> Reply:
        request = _json_body(body)
        if not isinstance(request, dict):
            raise HTTPError(400, "ingest request must be a JSON object")
        if request.get("schema_version") != "1.0":
            raise HTTPError(400, 'unsupported "schema_version"')
        events = request.get("events")
        if not isinstance(events, list) or not all(isinstance(e, dict) for e in events):
            raise HTTPError(400, '"events" must be a list of objects')
        accepted, duplicates = self.store.ingest(
            agent["agent_id"], headers.get("User-Agent"), body.decode("utf-8", "replace"), events)
        return Reply(200, {"accepted": accepted, "duplicates": duplicates})

    # --- control plane --------------------------------------------------

    def handle_heartbeat(self, agent: dict, body: bytes, headers) -> Reply:
        request = _json_body(body, empty={})
        if not isinstance(request, dict):
            raise HTTPError(400, "heartbeat must be a JSON object")
        self.store.heartbeat(agent["agent_id"], headers.get("User-Agent"),
                             json.dumps(request, separators=(",", ":")))
        return Reply(200, {"status": "ok"})

    def handle_poll(self, agent: dict) -> Reply:
        form = self.poll_form
        actions, update = self.store.take_for_poll(agent["agent_id"], want_config=form != "array")
        if form == "array":
            return Reply(200, actions)
        if form == "compact":
            response: dict = {}
            if actions:
                response["actions"] = actions
            if update is not None:
                response["config_update"] = update
            return Reply(200, response)
        return Reply(200, {"actions": actions, "config_update": update})

    def _action_id(self, raw: str) -> str:
        action_id = urllib.parse.unquote(raw)
        if not action_id:
            raise HTTPError(404, "no action ID")
        return action_id

    def handle_ack(self, agent: dict, raw_id: str) -> Reply:
        action_id = self._action_id(raw_id)
        if not self.store.owns_action(agent["agent_id"], action_id):
            raise HTTPError(404, "unknown action")
        self.store.ack(agent["agent_id"], action_id)
        return Reply(200, {"status": "ok"})

    def handle_result(self, agent: dict, raw_id: str, body: bytes) -> Reply:
        action_id = self._action_id(raw_id)
        if not self.store.owns_action(agent["agent_id"], action_id):
            raise HTTPError(404, "unknown action")
        request = _json_body(body)
        if not isinstance(request, dict) or not isinstance(request.get("status"), str):
            raise HTTPError(400, 'result must be an object with a "status" text')
        result = request.get("result")
        if result is not None and not isinstance(result, dict):
            raise HTTPError(400, '"result" must be an object')
        self.store.result(agent["agent_id"], action_id, request["status"],
                          json.dumps(request, separators=(",", ":")))
        return Reply(200, {"status": "ok"})

    def handle_login(self, body: bytes) -> Reply:
        request = _json_body(body)
        if not isinstance(request, dict):
            raise HTTPError(400, "login request must be a JSON object")
        email = request.get("email")
        password = request.get("password")
        if not isinstance(email, str) or not isinstance(password, str):
            raise HTTPError(401, "invalid credentials")
        email_ok = secrets.compare_digest(email.encode(), self.login["email"].encode())
        password_ok = secrets.compare_digest(password.encode(), self.login["password"].encode())
        if not (email_ok and password_ok):
            raise HTTPError(401, "invalid credentials")
        token = secrets.token_urlsafe(32)
        with self._tokens_lock:
            now = time.time()
            self._access_tokens = {k: v for k, v in self._access_tokens.items() if v[0] > now}
            self._access_tokens[storelib.token_digest(token)] = (now + ACCESS_TOKEN_TTL, email)
        self.store.bump("logins")
        return Reply(200, {"access_token": token})

    def handle_register(self, raw_tenant: str, body: bytes, headers) -> Reply:
        credential = self.bearer(headers)
        with self._tokens_lock:
            entry = self._access_tokens.get(storelib.token_digest(credential or ""))
        if entry is None or entry[0] < time.time():
            raise HTTPError(401, "invalid access token")
        tenant = urllib.parse.unquote(raw_tenant)
        if tenant not in self.login["tenants"]:
            raise HTTPError(403, "tenant not allowed for this login")
        request = _json_body(body)
        if not isinstance(request, dict):
            raise HTTPError(400, "registration request must be a JSON object")
        name = request.get("name")
        server_id = request.get("server_id", "")
        capabilities = request.get("capabilities") or []
        if not isinstance(name, str) or not name:
            raise HTTPError(400, '"name" is required')
        if not isinstance(server_id, str):
            raise HTTPError(400, '"server_id" must be a text')
        if not isinstance(capabilities, list) or not all(isinstance(c, str) for c in capabilities):
            raise HTTPError(400, '"capabilities" must be a list of texts')
        issued = {
            "id": "agent-" + secrets.token_hex(8),
            "token": secrets.token_hex(32),
            "signing_key": secrets.token_hex(32),
            "hmac_key": secrets.token_hex(32),
            "msp_id": self.agent["msp_id"],
        }
        self.store.put_agent(issued["id"], issued["token"], tenant, issued["msp_id"],
                             issued["signing_key"], issued["hmac_key"], "registered",
                             name=name, server_id=server_id, capabilities=capabilities)
        self.store.bump("registrations")
        return Reply(201, issued)

    def handle_root(self, service: str, agent: dict) -> Reply:
        return Reply(200, {"service": service, "status": "ok", "agent_id": agent["agent_id"]})

    # --- admin ----------------------------------------------------------

    def build_action(self, request: dict, kind: str) -> tuple[str, dict]:
        """Builds and signs an action or configuration update from an admin request.

        Optional fields: agent_id, id, type, tenant_id, msp_id, parameters,
        expires_at or expires_in (seconds from now, default 300; negative gives
        an expired action), signature (sent verbatim, unsigned) or signing_key
        (hex key to sign with instead of the agent's).
        """
        agent_id = request.get("agent_id") or self.agent["agent_id"]
        agent = self.store.agent(agent_id)
        if agent is None:
            raise HTTPError(404, f"unknown agent {agent_id!r}")
        action_type = request.get("type", "config_update" if kind == "config_update" else None)
        if not isinstance(action_type, str) or not action_type:
            raise HTTPError(400, '"type" is required')
        params = request.get("parameters")
        if params is not None and not isinstance(params, dict):
            raise HTTPError(400, '"parameters" must be an object or null')
        if "expires_at" in request:
            expires_at = request["expires_at"]
        else:
            expires_in = request.get("expires_in", 300)
            if isinstance(expires_in, bool) or not isinstance(expires_in, (int, float)):
                raise HTTPError(400, '"expires_in" must be a number of seconds')
            expires_at = _rfc3339(time.time() + expires_in)
        prefix = "cfg-" if kind == "config_update" else "act-"
        action = {
            "id": request.get("id") or prefix + secrets.token_hex(8),
            "type": action_type,
            "tenant_id": request.get("tenant_id", agent["tenant_id"]),
            "msp_id": request.get("msp_id", agent["msp_id"]),
            "parameters": params,
            "expires_at": expires_at,
        }
        for name in ("id", "tenant_id", "msp_id", "expires_at"):
            if not isinstance(action[name], str):
                raise HTTPError(400, f'"{name}" must be a text')
        try:
            if "signature" in request:
                if not isinstance(request["signature"], str):
                    raise HTTPError(400, '"signature" must be a text')
                signing.canonical_payload(action)  # still refuse values the agent can't read
                action["signature"] = request["signature"]
            else:
                key = request.get("signing_key") or agent["signing_key"]
                action["signature"] = signing.sign(action, key)
        except signing.SigningError as err:
            raise HTTPError(400, str(err)) from err
        return agent_id, action

    def handle_admin(self, method: str, path: str, query: dict, body: bytes) -> Reply:
        route = (method, path)
        if path.startswith("/admin/cloud/"):
            status, headers, out = self.cloud.handle_admin(method, path, _json_body(body, {}))
            return Reply(status, out, headers=headers)
        if route == ("GET", "/admin/sns"):
            return Reply(200, self.sns.stats() if self.sns else {"confirmed": [], "cert_fetches": 0})
        if route == ("GET", "/admin/stats"):
            stats = self.store.stats()
            stats["faults_pending"] = len(self.faults.rules())
            stats["poll_form"] = self.poll_form
            stats["down"] = sorted(s for s, l in self.listeners.items() if not l.running)
            return Reply(200, stats)
        if method == "GET" and path in ("/admin/events", "/admin/ingests", "/admin/heartbeats",
                                        "/admin/acks", "/admin/results", "/admin/requests",
                                        "/admin/actions", "/admin/agents"):
            return self._admin_list(path[len("/admin/"):], query)
        if route in (("POST", "/admin/actions"), ("POST", "/admin/config-updates")):
            request = _json_body(body)
            if not isinstance(request, dict):
                raise HTTPError(400, "request must be a JSON object")
            kind = "action" if path == "/admin/actions" else "config_update"
            agent_id, action = self.build_action(request, kind)
            self.store.queue_action(agent_id, kind, action)
            return Reply(200, {"agent_id": agent_id, "action": action})
        if route == ("GET", "/admin/faults"):
            return Reply(200, {"rules": self.faults.rules(), "delays": self.faults.delays()})
        if route == ("POST", "/admin/faults"):
            try:
                return Reply(200, self.faults.add(_json_body(body)))
            except faultlib.FaultError as err:
                raise HTTPError(400, str(err)) from err
        if route == ("DELETE", "/admin/faults"):
            self.faults.clear()
            self.wake.set()
            return Reply(200, {"status": "ok"})
        if route == ("POST", "/admin/delay"):
            request = _json_body(body)
            try:
                self.faults.set_delay(request.get("target", "*"), request.get("seconds", 0))
            except (faultlib.FaultError, AttributeError) as err:
                raise HTTPError(400, str(err)) from err
            return Reply(200, {"delays": self.faults.delays()})
        if route in (("POST", "/admin/down"), ("POST", "/admin/up")):
            request = _json_body(body)
            service = request.get("service") if isinstance(request, dict) else None
            listener = self.listeners.get(service)
            if listener is None or service == "admin":
                raise HTTPError(400, '"service" must be "ingestion" or "control"')
            if path == "/admin/down":
                listener.stop()
            else:
                listener.start()
            return Reply(200, {"service": service, "up": listener.running})
        if route == ("POST", "/admin/poll-form"):
            request = _json_body(body)
            form = request.get("form") if isinstance(request, dict) else None
            if form not in POLL_FORMS:
                raise HTTPError(400, f'"form" must be one of {POLL_FORMS}')
            self.poll_form = form
            return Reply(200, {"form": form})
        if route == ("POST", "/admin/reset"):
            request = _json_body(body, empty={})
            self.reset(agents_too=bool(isinstance(request, dict) and request.get("agents")))
            return Reply(200, {"status": "ok"})
        raise HTTPError(404, "no such admin endpoint")

    def _admin_list(self, name: str, query: dict) -> Reply:
        if name == "events":
            try:
                after = int(query.get("after", ["0"])[0] or 0)
            except ValueError as err:
                raise HTTPError(400, '"after" must be a sequence number') from err
            rows = self.store.events(query.get("agent_id", [None])[0], after)
            if query.get("meta", ["0"])[0] not in ("", "0", "false"):
                return ndjson(rows)
            return ndjson([r["event"] for r in rows])
        return ndjson(getattr(self.store, name)())

    def reset(self, agents_too: bool = False) -> None:
        self.faults.clear()
        self.poll_form = "object"
        self.wake.set()
        self.store.reset(agents_too=agents_too, keep_agent=self.agent["agent_id"])
        for listener in self.listeners.values():
            if not listener.running:
                listener.start()

    def wait(self, seconds: float) -> None:
        """Waits an injected delay; a reset or a cleared fault list cuts it short."""
        if seconds > 0:
            self.wake.clear()
            self.wake.wait(seconds)


# Routes: (service, method, path or prefix) -> route name.
EXACT_ROUTES = {
    ("ingestion", "/"): ("root", "GET"),
    ("ingestion", "/ingest"): ("ingest", "POST"),
    ("control", "/"): ("root", "GET"),
    ("control", "/api/agent/heartbeat"): ("heartbeat", "POST"),
    ("control", "/api/agent/poll"): ("poll", "GET"),
    ("control", "/api/auth/login"): ("login", "POST"),
}


def match_route(service: str, path: str) -> tuple[str, str, list[str]] | None:
    """(route name, method, path arguments) for a service's path, or None."""
    hit = EXACT_ROUTES.get((service, path))
    if hit:
        return hit[0], hit[1], []
    if service != "control":
        return None
    for prefix, name in (("/api/agent/ack/", "ack"), ("/api/agent/result/", "result")):
        if path.startswith(prefix):
            rest = path[len(prefix):]
            if rest and "/" not in rest:
                return name, "POST", [rest]
            return None
    if path.startswith("/api/tenants/") and path.endswith("/agents"):
        tenant = path[len("/api/tenants/"):-len("/agents")]
        if tenant and "/" not in tenant:
            return "register", "POST", [tenant]
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "talvo-devserver"
    sys_version = ""
    timeout = CONNECTION_TIMEOUT

    def version_string(self) -> str:
        return self.server_version

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass  # requests are logged by dispatch(), without credentials

    def do_GET(self) -> None:  # noqa: N802
        self.dispatch("GET")

    def do_POST(self) -> None:  # noqa: N802
        self.dispatch("POST")

    def do_PUT(self) -> None:  # noqa: N802
        self.dispatch("PUT")

    def do_DELETE(self) -> None:  # noqa: N802
        self.dispatch("DELETE")

    # --- plumbing ---------------------------------------------------------

    def read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            total = 0
            while True:
                size_line = self.rfile.readline(1024)
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                total += size
                if total > MAX_BODY:
                    raise HTTPError(413, "body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(1024)
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise HTTPError(413, "body too large")
        return self.rfile.read(length) if length else b""

    def send(self, reply: Reply) -> None:
        self.send_response(reply.status)
        if reply.body or reply.status not in (204, 304):
            self.send_header("Content-Type", reply.content_type)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.body)

    def drop_connection(self) -> None:
        """Closes the connection without an answer."""
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def dispatch(self, method: str) -> None:
        app: App = self.server.app
        service: str = self.server.service
        # The target is taken from the request line as sent: the base class
        # folds a leading "//" into "/", and a client that doubles the slash
        # should see a 404 here. It is split by hand because urlsplit() would
        # read "//x" as a host name.
        words = self.requestline.split()
        target = words[1] if len(words) >= 2 else self.path
        path, _, query = target.partition("?")
        agent_id = None
        route = "unknown"
        fault_name = None
        self._agent_id = None
        try:
            body = self.read_body()
        except (HTTPError, ValueError) as err:
            status = err.status if isinstance(err, HTTPError) else 400
            self.close_connection = True
            self.send(Reply(status, {"error": str(err)}))
            return
        if not self.server.running:
            self.drop_connection()
            return
        try:
            if service == "admin":
                app.check_admin(self.headers)
                reply = app.handle_admin(method, path, urllib.parse.parse_qs(query), body)
                self.send(reply)
                return
            if service == "ingestion" and app.sns and app.sns.serves(self.headers.get("Host", "")):
                route = "sns"
                status, text, content_type = app.sns.handle(method, path, query)
                raise _Answered(Reply(status, text, content_type))
            if service == "ingestion" and path.startswith("/cloud/"):
                route = "cloud"
                status, headers, out = app.cloud.handle(method, path, query, self.headers, body,
                                                        self.headers.get("Host", ""))
                raise _Answered(Reply(status, out, headers=headers))
            hit = match_route(service, path)
            if hit is None:
                raise HTTPError(404, "not found")
            route, want_method, args = hit
            if method != want_method:
                raise HTTPError(405, "method not allowed", {"Allow": want_method})
            app.wait(app.faults.standing_delay(route, service))
            fault = app.faults.take(route, service)
            if fault is not None:
                fault_name = fault["kind"]
                app.wait(fault["delay"])
                if fault["kind"] == "close":
                    app.store.log_request(service, route, method, path, 0, None,
                                          self.headers.get("User-Agent"),
                                          self.headers.get("Content-Type"), fault_name)
                    app.log(f"{service} {method} {path} -> connection closed (injected)")
                    self.drop_connection()
                    return
                if fault["kind"] == "status":
                    headers = {}
                    retry_after = faultlib.retry_after_header(fault)
                    if retry_after is not None:
                        headers["Retry-After"] = retry_after
                    body_out = fault["body"]
                    if body_out is None:
                        body_out = json.dumps({"error": f"injected status {fault['status']}"})
                    reply = Reply(fault["status"], body_out, fault["content_type"], headers)
                    raise _Answered(reply)
                if fault["kind"] == "ingest_error":
                    raise _Answered(Reply(200, {"accepted": 0, "error": fault["message"]}))
            reply = self.route(app, service, route, args, body)
        except _Answered as answered:
            reply = answered.reply
        except HTTPError as err:
            headers = dict(err.headers)
            if err.status == 401:
                headers["WWW-Authenticate"] = 'Bearer realm="talvo"'
            reply = Reply(err.status, {"error": err.message}, headers=headers)
        except Exception as err:  # a handler bug must not kill the connection thread silently
            print(f"devserver: internal error on {method} {path}: {err!r}", file=sys.stderr)
            reply = Reply(500, {"error": "internal error"})
        if service != "admin":
            agent_id = getattr(self, "_agent_id", None)
            app.store.log_request(service, route, method, path, reply.status, agent_id,
                                  self.headers.get("User-Agent"), self.headers.get("Content-Type"),
                                  fault_name)
            app.log(f"{service} {method} {path} -> {reply.status}"
                    + (f" agent={agent_id}" if agent_id else "") + (f" fault={fault_name}" if fault_name else ""))
        self.send(reply)

    def route(self, app: App, service: str, route: str, args: list[str], body: bytes) -> Reply:
        if route == "login":
            return app.handle_login(body)
        if route == "register":
            return app.handle_register(args[0], body, self.headers)
        agent = app.authenticate_agent(self.headers)
        self._agent_id = agent["agent_id"]
        if route == "root":
            return app.handle_root(service, agent)
        if route == "ingest":
            return app.handle_ingest(agent, body, self.headers)
        if route == "heartbeat":
            return app.handle_heartbeat(agent, body, self.headers)
        if route == "poll":
            return app.handle_poll(agent)
        if route == "ack":
            return app.handle_ack(agent, args[0])
        if route == "result":
            return app.handle_result(agent, args[0], body)
        raise HTTPError(404, "not found")


class _Answered(Exception):
    def __init__(self, reply: Reply):
        super().__init__(reply.status)
        self.reply = reply


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, address, app: App, service: str, ssl_context: ssl.SSLContext | None):
        self.app = app
        self.service = service
        self.ssl_context = ssl_context
        self.running = True
        self.conns_lock = threading.Lock()
        self.conns: set = set()
        super().__init__(address, Handler)

    def finish_request(self, request, client_address) -> None:
        conn = request
        try:
            request.settimeout(CONNECTION_TIMEOUT)
            # Headers and body go out in separate writes: without this, Nagle's
            # algorithm and delayed ACKs add tens of milliseconds per answer.
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.ssl_context is not None:
                # The handshake runs here, on the connection's own thread.
                conn = self.ssl_context.wrap_socket(request, server_side=True)
            with self.conns_lock:
                self.conns.add(conn)
            self.RequestHandlerClass(conn, client_address, self)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            with self.conns_lock:
                self.conns.discard(conn)
            try:
                conn.close()
            except OSError:
                pass

    def handle_error(self, request, client_address) -> None:
        pass

    def drop_connections(self) -> None:
        with self.conns_lock:
            conns = list(self.conns)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Listener:
    """One service's listening socket, which can be stopped and started again
    on the same port."""

    def __init__(self, app: App, service: str, host: str, port: int,
                 ssl_context: ssl.SSLContext | None):
        self.app = app
        self.service = service
        self.host = host
        self.port = port
        self.ssl_context = ssl_context
        self._lock = threading.Lock()
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None

    @property
    def running(self) -> bool:
        return self._server is not None

    def start(self) -> None:
        with self._lock:
            if self._server is not None:
                return
            server = _Server((self.host, self.port), self.app, self.service, self.ssl_context)
            self.port = server.server_address[1]
            self._server = server
            self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                            name=f"listener-{self.service}", daemon=True)
            self._thread.start()

    def stop(self) -> None:
        with self._lock:
            server = self._server
            if server is None:
                return
            self._server = None
            server.running = False
            server.shutdown()
            server.server_close()
            server.drop_connections()
