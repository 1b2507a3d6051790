"""Realistic Postfix log lines, with the delivery events each one should yield.

Used by the end-to-end tests (which check the agent's payloads against the
events listed here) and by scripts/demo (which only needs the lines). Every
address, host name and IP address comes from the documentation ranges
(example.com/.net/.org, *.example, 192.0.2.0/24, 198.51.100.0/24,
203.0.113.0/24).

A message is a run of lines sharing one queue ID: the client line with the
authentication method, the cleanup line with the message ID, the queue
manager's line with sender and size, one delivery line per recipient and the
final "removed" line. The parser joins them by queue ID; its entry lives until
the "removed" line, so every recipient's event carries the sender, size and
authentication method.
"""

from __future__ import annotations

import random
import time
from dataclasses import dataclass, field

SENDERS = [
    "alice@example.com",
    "Bob.Smith@Example.COM",
    "  carol@example.org",
    "newsletter@mail.example.net",
    # A decomposed u-umlaut (u + U+0308) in the domain: hashes equal the
    # composed form after normalisation.
    "ärger@Bu\u0308cher.example",
    "",  # the null sender of a bounce
]
RECIPIENT_DOMAINS = ["example.net", "example.org", "Example.COM", "xn--mnchen-3ya.example", "sub.example.net"]
RELAYS = [
    ("mx1.example.net", "198.51.100.7", 25),
    ("mx2.example.org", "198.51.100.23", 25),
    ("smtp.example.com", "203.0.113.5", 587),
]
STATUSES = [
    ("sent", "2.0.0", "250 2.0.0 Ok: queued as {tag}"),
    ("sent", "2.0.0", "250 2.0.0 <{tag}@example.net> Queued mail for delivery"),
    ("deferred", "4.7.1", "host mx.example.net[198.51.100.7] said: 421 4.7.1 Try again later, ref {tag} (in reply to RCPT TO command)"),
    ("bounced", "5.1.1", "host mx.example.org[198.51.100.23] said: 550 5.1.1 <nobody{tag}@example.org>: User unknown"),
]
AUTH_METHODS = ["PLAIN", "LOGIN", "CRAM-MD5"]


@dataclass
class Expected:
    """The fields of one delivery event as the parser builds it."""

    queue_id: str
    line_time: float  # seconds since the epoch, UTC wall clock of the line
    sender: str = ""
    recipient_domain: str = ""
    sending_ip: str = ""
    message_size: int = 0
    smtp_response: str = ""
    delay: str = "0"
    auth_method: str = ""
    status: str = ""


@dataclass
class Message:
    lines: list[str] = field(default_factory=list)
    events: list[Expected] = field(default_factory=list)


class Generator:
    """Makes messages with unique queue IDs. `seed` fixes the mix."""

    def __init__(self, seed: int | None = None, host: str = "mail"):
        self.rng = random.Random(seed)
        self.host = host
        self.counter = 0

    def _queue_id(self) -> str:
        self.counter += 1
        return f"{self.rng.randrange(16**5):05X}{self.counter:07X}"

    @staticmethod
    def _stamp(t: float) -> str:
        # "Jun  3 14:05:09": month, space-padded day, time of day (UTC).
        tm = time.gmtime(t)
        return time.strftime("%b ", tm) + f"{tm.tm_mday:2d}" + time.strftime(" %H:%M:%S", tm)

    def _line(self, t: float, process: str, rest: str) -> str:
        pid = 1000 + self.rng.randrange(9000)
        return f"{self._stamp(t)} {self.host} postfix/{process}[{pid}]: {rest}"

    def message(self, recipients: int = 1, t: float | None = None, sender: str | None = None,
                single_line: bool = False) -> Message:
        """One message. `single_line` gives only a delivery line for a queue ID
        never seen before (an event with recipient domain, relay, reply, delay
        and status only)."""
        t = int(time.time()) if t is None else int(t)
        qid = self._queue_id()
        msg = Message()
        if sender is None:
            sender = self.rng.choice(SENDERS)
        size = self.rng.randrange(600, 250000)
        auth = self.rng.choice(AUTH_METHODS)
        if not single_line:
            msg.lines.append(self._line(t, "smtpd", f"{qid}: client=client.example.com[192.0.2.{self.rng.randrange(1, 255)}], "
                                                    f"sasl_method={auth}, sasl_username=user{self.counter}@example.com"))
            msg.lines.append(self._line(t, "cleanup", f"{qid}: message-id=<{qid.lower()}.{self.counter}@example.com>"))
            msg.lines.append(self._line(t, "qmgr", f"{qid}: from=<{sender}>, size={size}, nrcpt={recipients} (queue active)"))
        for i in range(recipients):
            relay, ip, port = self.rng.choice(RELAYS)
            status, dsn, reply = self.rng.choice(STATUSES)
            reply = reply.format(tag=f"{qid[:4]}{i}")
            delay = self.rng.choice(["0.33", "1.25", "0", "12", "0.29", "3.7"])
            domain = self.rng.choice(RECIPIENT_DOMAINS)
            msg.lines.append(self._line(
                t, "smtp", f"{qid}: to=<rcpt{i}@{domain}>, relay={relay}[{ip}]:{port}, delay={delay}, "
                           f"delays=0.01/0/0.1/0.2, dsn={dsn}, status={status} ({reply})"))
            event = Expected(queue_id=qid, line_time=t, recipient_domain=domain, sending_ip=ip,
                             smtp_response=reply, delay=delay, status=status)
            if not single_line:
                event.sender = sender
                event.message_size = size
                event.auth_method = auth
            msg.events.append(event)
        if not single_line:
            msg.lines.append(self._line(t, "qmgr", f"{qid}: removed"))
        return msg

    def messages(self, count: int, t: float | None = None) -> list[Message]:
        """`count` messages, most with one recipient, some with two."""
        return [self.message(recipients=2 if self.rng.random() < 0.2 else 1, t=t) for _ in range(count)]

    def noise(self, t: float | None = None) -> list[str]:
        """Lines that yield no event: connection chatter and a local delivery."""
        t = int(time.time()) if t is None else int(t)
        qid = self._queue_id()
        return [
            self._line(t, "smtpd", "connect from client.example.org[192.0.2.77]"),
            self._line(t, "smtpd", "disconnect from client.example.org[192.0.2.77] ehlo=1 mail=1 rcpt=1 quit=1 commands=4"),
            self._line(t, "local", f"{qid}: to=<postmaster@example.com>, relay=local, delay=0.01, status=sent (delivered to mailbox)"),
        ]


def main() -> int:
    """Appends a growing log: `postfix_gen.py PATH [RATE_PER_SECOND]` (used by the demo)."""
    import sys

    path = sys.argv[1]
    rate = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    gen = Generator()
    while True:
        lines = []
        for msg in gen.messages(max(1, int(rate))):
            lines.extend(msg.lines)
        if gen.rng.random() < 0.3:
            lines.extend(gen.noise())
        with open(path, "a", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        time.sleep(1.0)


if __name__ == "__main__":
    raise SystemExit(main())
