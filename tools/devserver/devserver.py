#!/usr/bin/env python3
"""Reference ingestion service and control plane for talvo-agent, on loopback.

    devserver.py serve [options]          run the services (the default command)
    devserver.py admin <verb> [args]      drive a running server

See README.md beside this file for the flags, the admin verbs and the data kept.
"""

from __future__ import annotations

import argparse
import ipaddress
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import certs  # noqa: E402
import server as serverlib  # noqa: E402
import sns as snslib  # noqa: E402
import store as storelib  # noqa: E402

DEFAULT_STATE_DIR = os.path.join(os.path.expanduser("~"), ".local", "state", "talvo-devserver")


def default_state_dir() -> str:
    return os.environ.get("TALVO_DEVSERVER_STATE") or DEFAULT_STATE_DIR


# --- state files ---------------------------------------------------------

def write_private(path: str, text: str) -> None:
    """Replaces `path` with `text`, readable by the owner only."""
    tmp = f"{path}.tmp.{os.getpid()}"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def read_json(path: str) -> dict | None:
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
        return value if isinstance(value, dict) else None
    except (OSError, ValueError):
        return None


def check_hex_key(name: str, value: str) -> str:
    try:
        if len(bytes.fromhex(value)) == 32:
            return value.lower()
    except ValueError:
        pass
    raise SystemExit(f"error: {name} must be 64 hexadecimal digits")


def agent_identity(args, state_dir: str) -> dict:
    """The configured agent: ids from flags, secrets from the environment,
    else from the agent file of an earlier run with the same ID, else new."""
    path = os.path.join(state_dir, "agent.json")
    previous = read_json(path) or {}
    if previous.get("agent_id") != args.agent_id:
        previous = {}

    def secret(env: str, field: str, make) -> str:
        return os.environ.get(env) or previous.get(field) or make()

    agent = {
        "agent_id": args.agent_id,
        "token": secret("TALVO_DEVSERVER_AGENT_TOKEN", "token", lambda: secrets.token_hex(32)),
        "tenant_id": args.tenant_id,
        "msp_id": args.msp_id,
        "signing_key": check_hex_key("the signing key", secret(
            "TALVO_DEVSERVER_SIGNING_KEY", "signing_key", lambda: secrets.token_hex(32))),
        "hmac_key": check_hex_key("the hmac key", secret(
            "TALVO_DEVSERVER_HMAC_KEY", "hmac_key", lambda: secrets.token_hex(32))),
    }
    write_private(path, json.dumps(agent, indent=2) + "\n")
    return agent


def login_identity(args, state_dir: str) -> dict:
    path = os.path.join(state_dir, "login.json")
    previous = read_json(path) or {}
    password = (os.environ.get("TALVO_DEVSERVER_LOGIN_PASSWORD")
                or (previous.get("password") if previous.get("email") == args.login_email else None)
                or secrets.token_urlsafe(18))
    login = {"email": args.login_email, "password": password, "tenants": [args.tenant_id]}
    write_private(path, json.dumps(login, indent=2) + "\n")
    return login


def admin_token(state_dir: str) -> str:
    path = os.path.join(state_dir, "admin-token")
    token = os.environ.get("TALVO_DEVSERVER_ADMIN_TOKEN")
    if not token:
        try:
            with open(path, encoding="ascii") as f:
                token = f.read().strip()
        except OSError:
            token = ""
    token = token or secrets.token_urlsafe(32)
    write_private(path, token + "\n")
    return token


# --- serve ---------------------------------------------------------------

def check_loopback(host: str) -> str:
    if host == "localhost":
        return "127.0.0.1"
    try:
        if ipaddress.ip_address(host).is_loopback:
            return host
    except ValueError:
        pass
    raise SystemExit(f"error: --host must be a loopback address, got {host!r}")


def serve(args) -> int:
    host = check_loopback(args.host)
    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    os.chmod(state_dir, 0o700)
    db_path = os.path.join(state_dir, "devserver.db")
    if args.fresh and os.path.exists(db_path):
        os.remove(db_path)

    ssl_context = None
    scheme = "http"
    paths: dict = {}
    if not args.plain:
        paths = certs.generate(state_dir)
        ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_context.load_cert_chain(paths["cert_file"], paths["key_file"])
        scheme = "https"
        if args.ca_out:
            with open(paths["ca_file"], "rb") as src, open(args.ca_out, "wb") as dst:
                dst.write(src.read())
            os.chmod(args.ca_out, 0o644)

    store = storelib.Store(db_path)
    agent = agent_identity(args, state_dir)
    store.put_agent(agent["agent_id"], agent["token"], agent["tenant_id"], agent["msp_id"],
                    agent["signing_key"], agent["hmac_key"], "configured")

    def log(line: str) -> None:
        if not args.quiet:
            print(f"devserver: {line}", file=sys.stderr, flush=True)

    # SNS is played only over HTTPS, as the agent reaches it.
    fake_sns = snslib.FakeSns(state_dir) if ssl_context else None
    app = serverlib.App(store, agent, login_identity(args, state_dir), admin_token(state_dir), log, fake_sns)
    base = args.port
    ports = {
        "ingestion": args.ingestion_port if args.ingestion_port is not None else (base if base else 0),
        "control": args.control_port if args.control_port is not None else (base + 1 if base else 0),
        "admin": args.admin_port if args.admin_port is not None else (base + 2 if base else 0),
    }
    for service, port in ports.items():
        listener = serverlib.Listener(app, service, host, port, ssl_context)
        try:
            listener.start()
        except OSError as err:
            for other in app.listeners.values():
                other.stop()
            print(f"error: listen on {host}:{port} for {service}: {err}", file=sys.stderr)
            return 1
        app.listeners[service] = listener

    url_host = f"[{host}]" if ":" in host else host
    urls = {s: f"{scheme}://{url_host}:{l.port}" for s, l in app.listeners.items()}
    info = {
        "scheme": scheme,
        "host": host,
        "ingestion_port": app.listeners["ingestion"].port,
        "control_port": app.listeners["control"].port,
        "admin_port": app.listeners["admin"].port,
        "ingestion_url": urls["ingestion"],
        "control_plane_url": urls["control"],
        "admin_url": urls["admin"],
        "ca_file": paths.get("ca_file", ""),
        # For TALVO_SNS_CONNECT_TO: SNS's host is answered by the ingestion listener.
        "sns_connect_to": (f"{snslib.HOST}:443:{host}:{app.listeners['ingestion'].port}" if fake_sns else ""),
        "state_dir": state_dir,
        "pid": os.getpid(),
    }
    ports_file = args.ports_file or os.path.join(state_dir, "ports.json")
    text = json.dumps(info, indent=2) + "\n"
    tmp = f"{ports_file}.tmp.{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, ports_file)

    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    print(f"devserver listening on {urls['ingestion']} (ingestion), {urls['control']} (control plane),"
          f" {urls['admin']} (admin)", flush=True)
    stop.wait()
    for listener in app.listeners.values():
        listener.stop()
    app.wake.set()
    store.close()
    return 0


# --- admin client --------------------------------------------------------

class AdminClient:
    def __init__(self, state_dir: str, ports_file: str | None = None, timeout: float = 30.0):
        info = read_json(ports_file or os.path.join(state_dir, "ports.json"))
        if info is None:
            raise SystemExit(f"error: no running devserver found under {state_dir} (ports.json missing)")
        self.url = info["admin_url"]
        with open(os.path.join(info.get("state_dir", state_dir), "admin-token"), encoding="ascii") as f:
            self.token = f.read().strip()
        self.context = None
        if info.get("scheme") == "https":
            self.context = ssl.create_default_context(cafile=info["ca_file"])
        self.timeout = timeout

    def call(self, method: str, path: str, body: dict | None = None) -> bytes:
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request(self.url + path, data=data, method=method)
        request.add_header("Authorization", f"Bearer {self.token}")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=self.timeout, context=self.context) as resp:
                return resp.read()
        except urllib.error.HTTPError as err:
            detail = err.read().decode("utf-8", "replace")
            raise SystemExit(f"error: {method} {path}: HTTP {err.code}: {detail}") from None
        except urllib.error.URLError as err:
            raise SystemExit(f"error: {method} {path}: {err.reason}") from None


def parse_params(pairs: list[str], params_json: str | None) -> dict | None:
    """--param k=v pairs (v read as JSON when it parses, else as text) merged
    over --params-json; None when neither is given."""
    if params_json is None and not pairs:
        return None
    params = {}
    if params_json is not None:
        params = json.loads(params_json)
        if params is not None and not isinstance(params, dict):
            raise SystemExit("error: --params-json must be a JSON object or null")
        if params is None:
            if pairs:
                raise SystemExit("error: --params-json null cannot be combined with --param")
            return None
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep:
            raise SystemExit(f"error: --param wants key=value, got {pair!r}")
        try:
            params[key] = json.loads(value)
        except ValueError:
            params[key] = value
    return params


def action_request(args, kind: str) -> dict:
    request: dict = {}
    if kind == "action":
        request["type"] = args.type
    elif args.type:
        request["type"] = args.type
    params = parse_params(args.param, args.params_json)
    if params is not None or args.params_json is not None:
        request["parameters"] = params
    elif kind == "config_update":
        request["parameters"] = {}
    for name in ("id", "agent_id", "tenant_id", "msp_id", "expires_at", "signature"):
        value = getattr(args, name)
        if value is not None:
            request[name] = value
    if args.expires_in is not None:
        request["expires_in"] = args.expires_in
    if args.signing_key_file:
        with open(args.signing_key_file, encoding="ascii") as f:
            request["signing_key"] = f.read().strip()
    return request


def print_json(data: bytes) -> None:
    sys.stdout.write(json.dumps(json.loads(data), separators=(",", ":")) + "\n")


def admin(args) -> int:
    client = AdminClient(args.state_dir, args.ports_file)
    verb = args.verb
    if verb in ("queue-action", "queue-config"):
        kind = "action" if verb == "queue-action" else "config_update"
        path = "/admin/actions" if kind == "action" else "/admin/config-updates"
        print_json(client.call("POST", path, action_request(args, kind)))
    elif verb in ("events", "ingests", "heartbeats", "acks", "results", "requests", "actions", "agents"):
        query = ""
        if verb == "events":
            parts = []
            if args.agent_id:
                parts.append("agent_id=" + urllib.request.quote(args.agent_id))
            if args.after:
                parts.append(f"after={args.after}")
            if args.meta:
                parts.append("meta=1")
            query = "?" + "&".join(parts) if parts else ""
        sys.stdout.write(client.call("GET", f"/admin/{verb}{query}").decode("utf-8"))
    elif verb == "stats":
        print_json(client.call("GET", "/admin/stats"))
    elif verb == "sns":
        print_json(client.call("GET", "/admin/sns"))
    elif verb == "faults":
        print_json(client.call("GET", "/admin/faults"))
    elif verb == "clear-faults":
        print_json(client.call("DELETE", "/admin/faults"))
    elif verb in ("fail", "fail-ingest"):
        target = "ingest" if verb == "fail-ingest" else args.target
        rule = {"target": target, "kind": "status", "count": args.count, "status": args.status}
        if args.retry_after is not None:
            rule["retry_after"] = args.retry_after
        if args.retry_after_date is not None:
            rule["retry_after_date"] = args.retry_after_date
        if args.body is not None:
            rule["body"] = args.body
        if args.delay:
            rule["delay"] = args.delay
        print_json(client.call("POST", "/admin/faults", rule))
    elif verb == "close":
        print_json(client.call("POST", "/admin/faults",
                               {"target": args.target, "kind": "close", "count": args.count}))
    elif verb == "ingest-error":
        print_json(client.call("POST", "/admin/faults", {"target": "ingest", "kind": "ingest_error",
                                                         "count": args.count, "message": args.message}))
    elif verb == "delay":
        print_json(client.call("POST", "/admin/delay", {"target": args.target, "seconds": args.seconds}))
    elif verb in ("down", "up"):
        print_json(client.call("POST", f"/admin/{verb}", {"service": args.service}))
    elif verb == "poll-form":
        print_json(client.call("POST", "/admin/poll-form", {"form": args.form}))
    elif verb == "reset":
        print_json(client.call("POST", "/admin/reset", {"agents": args.agents}))
    return 0


# --- command line --------------------------------------------------------

def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command")

    s = commands.add_parser("serve", help="run the services")
    s.add_argument("--state-dir", default=default_state_dir(),
                   help="directory for the database, certificates and identity files (mode 0700)")
    s.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    s.add_argument("--port", type=int, default=0,
                   help="ingestion port; control plane and admin use the next two (0: free ports)")
    s.add_argument("--ingestion-port", type=int)
    s.add_argument("--control-port", type=int)
    s.add_argument("--admin-port", type=int)
    s.add_argument("--ports-file", help="where to write the chosen ports (default STATE_DIR/ports.json)")
    s.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    s.add_argument("--ca-out", help="also copy the CA certificate to this path (mode 0644)")
    s.add_argument("--agent-id", default="agent-dev")
    s.add_argument("--tenant-id", default="tenant-dev")
    s.add_argument("--msp-id", default="msp-dev")
    s.add_argument("--login-email", default="admin@example.test")
    s.add_argument("--fresh", action="store_true", help="start with an empty database")
    s.add_argument("--quiet", action="store_true", help="do not log requests to standard error")

    a = commands.add_parser("admin", help="drive a running server")
    a.add_argument("--state-dir", default=default_state_dir())
    a.add_argument("--ports-file")
    verbs = a.add_subparsers(dest="verb", required=True)

    for name, help_text in (("queue-action", "queue a signed action"),
                            ("queue-config", "queue a signed configuration update")):
        v = verbs.add_parser(name, help=help_text)
        if name == "queue-action":
            v.add_argument("type", help="action type, such as rate_limit_sender")
        else:
            v.add_argument("--type", help='type text (default "config_update")')
        v.add_argument("--param", action="append", default=[], metavar="KEY=VALUE",
                       help="a parameter; VALUE is read as JSON when it parses, else as text")
        v.add_argument("--params-json", help="all parameters as one JSON object (or null)")
        v.add_argument("--id")
        v.add_argument("--agent-id")
        v.add_argument("--tenant-id")
        v.add_argument("--msp-id")
        v.add_argument("--expires-at", help="expiry text, sent and signed as given")
        v.add_argument("--expires-in", type=float, help="seconds from now (default 300; negative: expired)")
        v.add_argument("--signature", help="send this signature instead of signing")
        v.add_argument("--signing-key-file", help="sign with the key in this file instead of the agent's")

    ev = verbs.add_parser("events", help="received events as JSON lines")
    ev.add_argument("--agent-id")
    ev.add_argument("--after", type=int, default=0, help="only events stored after this sequence number")
    ev.add_argument("--meta", action="store_true", help="wrap each event with seq, time and agent")
    for name in ("ingests", "heartbeats", "acks", "results", "requests", "actions", "agents"):
        verbs.add_parser(name, help=f"stored {name} as JSON lines")
    verbs.add_parser("stats", help="counts, duplicates and state")
    verbs.add_parser("sns", help="SNS subscription confirmations received and certificate fetches")
    verbs.add_parser("faults", help="pending fault rules and standing delays")
    verbs.add_parser("clear-faults", help="remove every fault rule and delay")

    for name in ("fail", "fail-ingest"):
        v = verbs.add_parser(name, help="answer the next COUNT requests with an error status")
        if name == "fail":
            v.add_argument("target", help="route, service or *")
        v.add_argument("count", type=int, help="how many requests (0: until cleared)")
        v.add_argument("--status", type=int, default=503)
        v.add_argument("--retry-after", help="Retry-After header value, as given")
        v.add_argument("--retry-after-date", type=float, metavar="SECONDS",
                       help="Retry-After as an HTTP date this many seconds from now")
        v.add_argument("--body", help="response body (default a JSON error object)")
        v.add_argument("--delay", type=float, default=0.0, help="seconds to wait before answering")
    v = verbs.add_parser("close", help="close the next COUNT connections without answering")
    v.add_argument("target")
    v.add_argument("count", type=int)
    v = verbs.add_parser("ingest-error", help='answer the next COUNT ingests 200 with "error" set')
    v.add_argument("count", type=int)
    v.add_argument("--message", default="injected ingest error")
    v = verbs.add_parser("delay", help="delay every request of a target (0 clears)")
    v.add_argument("target")
    v.add_argument("seconds", type=float)
    for name in ("down", "up"):
        v = verbs.add_parser(name, help=f"{'stop' if name == 'down' else 'restart'} a service's listener")
        v.add_argument("service", choices=("ingestion", "control"))
    v = verbs.add_parser("poll-form", help="shape of poll responses")
    v.add_argument("form", choices=serverlib.POLL_FORMS)
    v = verbs.add_parser("reset", help="forget stored data, faults and delays")
    v.add_argument("--agents", action="store_true", help="also forget registered agents")

    sn = commands.add_parser("sns", help="post signed SNS envelopes to a webhook endpoint, as Amazon SNS does")
    sn.add_argument("--state-dir", default=default_state_dir())
    sn.add_argument("verb", choices=("subscribe", "publish", "unsubscribe"))
    sn.add_argument("--endpoint", required=True, help="the subscribed URL, such as http://127.0.0.1:8090/webhook/ses")
    sn.add_argument("--topic", default=f"arn:aws:sns:{snslib.REGION}:123456789012:ses-events")
    sn.add_argument("--message", help="the message text (publish)")
    sn.add_argument("--message-file", help="read the message text from this file (publish)")
    sn.add_argument("--message-id", help="the MessageId (default a new one; repeat one to play a retry)")
    sn.add_argument("--signature-version", choices=("1", "2"), default="1")
    return parser


def sns_command(args) -> int:
    state_dir = os.path.abspath(args.state_dir)
    kind = {"subscribe": "SubscriptionConfirmation", "publish": "Notification",
            "unsubscribe": "UnsubscribeConfirmation"}[args.verb]
    message = args.message or ""
    if args.message_file:
        with open(args.message_file, encoding="utf-8") as f:
            message = f.read()
    elif args.verb != "publish":
        message = f"You have chosen to {'subscribe to' if args.verb == 'subscribe' else 'deactivate'} {args.topic}."
    env = snslib.envelope(state_dir, kind, message, args.topic, args.message_id, args.signature_version)
    status, body = snslib.post(args.endpoint, env)
    print(json.dumps({"status": status, "message_id": env["MessageId"], "answer": body.decode("utf-8", "replace")}))
    return 0 if 200 <= status < 300 else 1


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0].startswith("-") and argv[0] not in ("-h", "--help"):
        argv = ["serve", *argv]
    args = build_parser().parse_args(argv)
    if args.command == "admin":
        return admin(args)
    if args.command == "sns":
        return sns_command(args)
    return serve(args)


if __name__ == "__main__":
    sys.exit(main())
