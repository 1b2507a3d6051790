#!/usr/bin/env python3
"""Signs one action read as JSON on standard input.

    sign.py --key-file KEYFILE < action.json      prints the signed action
    sign.py --key-file KEYFILE --payload < a.json  prints the canonical payload
    TALVO_SIGNING_KEY=<hex> sign.py < action.json  key from the environment

The key (64 hexadecimal digits) is read from --key-file or from the
environment variable TALVO_SIGNING_KEY, never from the command line, so that it
does not show in process listings. The signed action is printed as one line of
JSON with its fields in wire order; numbers are written back as they were read,
so the agent decodes the same values that were signed.
"""

from __future__ import annotations

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import signing  # noqa: E402


def read_key(path: str | None) -> str:
    if path:
        with open(path, encoding="ascii") as f:
            return f.read().strip()
    key = os.environ.get("TALVO_SIGNING_KEY", "")
    if not key:
        raise signing.SigningError("no signing key: use --key-file or TALVO_SIGNING_KEY")
    return key.strip()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Sign an action read from standard input.")
    parser.add_argument("--key-file", help="file holding the signing key as hexadecimal text")
    parser.add_argument("--payload", action="store_true",
                        help="print the canonical payload instead of the signed action")
    args = parser.parse_args(argv)
    try:
        action = signing.loads(sys.stdin.buffer.read())
        if not isinstance(action, dict):
            raise signing.SigningError("the action must be a JSON object")
        if args.payload:
            sys.stdout.buffer.write(signing.canonical_payload(action))
            sys.stdout.buffer.write(b"\n")
            return 0
        signed = signing.signed_action(action, read_key(args.key_file))
    except (ValueError, OSError) as err:
        print(f"error: {err}", file=sys.stderr)
        return 1
    print(json.dumps(signed, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
