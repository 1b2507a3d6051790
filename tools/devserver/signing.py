"""Signing of actions and configuration updates for the reference control plane.

An action is signed with HMAC-SHA256 over its canonical payload, a compact JSON
object of six members in sorted key order:

    {"action_id":..,"action_type":..,"expires_at":..,"msp_id":..,
     "parameters":..,"tenant_id":..}

The canonical encoding is the contract with the agent, byte for byte:
- object members sorted by the raw UTF-8 bytes of their keys, at every depth;
- strings escape only '"', '\\', the control bytes (\\n \\r \\t \\b \\f and
  \\u00XX for the rest), '<' '>' '&' (\\u003c \\u003e \\u0026), U+2028 and
  U+2029; every byte that is not part of valid UTF-8 becomes \\ufffd;
- every number is the double the agent decodes from JSON, written as the
  shortest decimal that reads back to it: plain notation for 0 and for
  magnitudes in [1e-6, 1e21) (integral values without a point), exponent
  notation outside (1e-7, 1e+21, 1.5e+300); negative zero is -0.

Python ints are JSON numbers here: the agent reads every number as a double, so
an int is encoded as the double it becomes on the wire (2**64-1 is written
18446744073709552000).
"""

from __future__ import annotations

import decimal
import hashlib
import hmac
import json
import math
from typing import Any

# The seven fields of a signed action as they appear on the wire, in order.
ACTION_FIELDS = ("id", "type", "tenant_id", "msp_id", "parameters", "expires_at", "signature")

_SHORT_ESCAPES = {
    0x22: b'\\"',
    0x5C: b"\\\\",
    0x0A: b"\\n",
    0x0D: b"\\r",
    0x09: b"\\t",
    0x08: b"\\b",
    0x0C: b"\\f",
    0x3C: b"\\u003c",
    0x3E: b"\\u003e",
    0x26: b"\\u0026",
}


class SigningError(ValueError):
    """An action or key that cannot be signed."""


def _utf8_sequence_length(data: bytes, i: int) -> int:
    """Length of the well-formed UTF-8 sequence starting at data[i], or 0."""
    b0 = data[i]
    n = len(data)

    def cont(j: int, lo: int = 0x80, hi: int = 0xBF) -> bool:
        return j < n and lo <= data[j] <= hi

    if b0 < 0x80:
        return 1
    if 0xC2 <= b0 <= 0xDF:
        return 2 if cont(i + 1) else 0
    if b0 == 0xE0:
        return 3 if cont(i + 1, 0xA0) and cont(i + 2) else 0
    if 0xE1 <= b0 <= 0xEC or 0xEE <= b0 <= 0xEF:
        return 3 if cont(i + 1) and cont(i + 2) else 0
    if b0 == 0xED:  # excludes the UTF-16 surrogates
        return 3 if cont(i + 1, 0x80, 0x9F) and cont(i + 2) else 0
    if b0 == 0xF0:
        return 4 if cont(i + 1, 0x90) and cont(i + 2) and cont(i + 3) else 0
    if 0xF1 <= b0 <= 0xF3:
        return 4 if cont(i + 1) and cont(i + 2) and cont(i + 3) else 0
    if b0 == 0xF4:
        return 4 if cont(i + 1, 0x80, 0x8F) and cont(i + 2) and cont(i + 3) else 0
    return 0


def _to_bytes(text: str | bytes) -> bytes:
    if isinstance(text, bytes):
        return text
    # Lone surrogates (from "\ud800" escapes) become their three raw bytes,
    # which are invalid UTF-8 and so are written as \ufffd per byte.
    return text.encode("utf-8", "surrogatepass")


def encode_string(text: str | bytes) -> bytes:
    """Encodes a string (or raw bytes) as a canonical JSON string literal."""
    data = _to_bytes(text)
    out = bytearray(b'"')
    i = 0
    n = len(data)
    while i < n:
        b = data[i]
        if b in _SHORT_ESCAPES:
            out += _SHORT_ESCAPES[b]
            i += 1
        elif b < 0x20:
            out += b"\\u00%02x" % b
            i += 1
        elif b < 0x80:
            out.append(b)
            i += 1
        else:
            length = _utf8_sequence_length(data, i)
            if length == 0:
                out += b"\\ufffd"
                i += 1
                continue
            seq = data[i:i + length]
            if seq == b"\xe2\x80\xa8":
                out += b"\\u2028"
            elif seq == b"\xe2\x80\xa9":
                out += b"\\u2029"
            else:
                out += seq
            i += length
    out += b'"'
    return bytes(out)


def format_number(value: float | int) -> bytes:
    """Writes a JSON number as the shortest decimal of its double value."""
    try:
        v = float(value)
    except OverflowError as err:
        raise SigningError(f"number out of range: {value}") from err
    if math.isnan(v) or math.isinf(v):
        raise SigningError(f"unsupported number: {v}")
    if v == 0:
        return b"-0" if math.copysign(1.0, v) < 0 else b"0"
    sign = "-" if v < 0 else ""
    a = abs(v)
    # repr() gives the shortest digits that read back to the same double.
    digits_tuple = decimal.Decimal(repr(a)).as_tuple()
    digits = "".join(str(d) for d in digits_tuple.digits)
    exponent = digits_tuple.exponent
    stripped = digits.rstrip("0")
    exponent += len(digits) - len(stripped)
    digits = stripped.lstrip("0") or "0"
    # value = 0.<digits> * 10**point
    point = len(digits) + exponent
    if 1e-6 <= a < 1e21:
        if exponent >= 0:
            text = digits + "0" * exponent
        elif point > 0:
            text = digits[:point] + "." + digits[point:]
        else:
            text = "0." + "0" * (-point) + digits
    else:
        mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        e = point - 1
        text = f"{mantissa}e{'+' if e >= 0 else '-'}{abs(e)}"
    return (sign + text).encode("ascii")


def encode_canonical_json(value: Any) -> bytes:
    """Encodes any decoded JSON value canonically (see the module text)."""
    if value is None:
        return b"null"
    if value is True:
        return b"true"
    if value is False:
        return b"false"
    if isinstance(value, (int, float)):
        return format_number(value)
    if isinstance(value, (str, bytes)):
        return encode_string(value)
    if isinstance(value, dict):
        return encode_canonical_map(value)
    if isinstance(value, (list, tuple)):
        return encode_canonical_array(value)
    raise SigningError(f"cannot encode value of type {type(value).__name__}")


def encode_canonical_map(value: dict) -> bytes:
    for key in value:
        if not isinstance(key, (str, bytes)):
            raise SigningError(f"object key is not a string: {key!r}")
    members = sorted(value.items(), key=lambda kv: _to_bytes(kv[0]))
    inner = b",".join(encode_string(k) + b":" + encode_canonical_json(v) for k, v in members)
    return b"{" + inner + b"}"


def encode_canonical_array(value: list | tuple) -> bytes:
    return b"[" + b",".join(encode_canonical_json(v) for v in value) + b"]"


def _text_field(action: dict, name: str) -> str:
    value = action.get(name)
    if value is None:
        return ""
    if not isinstance(value, str):
        raise SigningError(f'field "{name}" must be a string')
    return value


def canonical_payload(action: dict) -> bytes:
    """The bytes over which an action's signature is computed.

    `action` uses the wire names ("id", "type", "tenant_id", "msp_id",
    "parameters", "expires_at"); missing texts count as empty, missing
    parameters as null. "signature" is ignored.
    """
    params = action.get("parameters")
    if params is not None and not isinstance(params, dict):
        raise SigningError('field "parameters" must be an object or null')
    payload = {
        "action_id": _text_field(action, "id"),
        "action_type": _text_field(action, "type"),
        "expires_at": _text_field(action, "expires_at"),
        "msp_id": _text_field(action, "msp_id"),
        "parameters": params,
        "tenant_id": _text_field(action, "tenant_id"),
    }
    return encode_canonical_map(payload)


def decode_key(key_hex: str) -> bytes:
    """Decodes a hexadecimal signing key, which must hold exactly 32 bytes."""
    try:
        key = bytes.fromhex(key_hex)
    except (ValueError, TypeError) as err:
        raise SigningError(f"invalid signing key: {err}") from err
    if len(key) != 32:
        raise SigningError(f"signing key must be 32 bytes, got {len(key)}")
    return key


def sign(action: dict, key_hex: str) -> str:
    """The signature of `action`: lower-case hex HMAC-SHA256 of its payload."""
    key = decode_key(key_hex)
    return hmac.new(key, canonical_payload(action), hashlib.sha256).hexdigest()


def signed_action(action: dict, key_hex: str) -> dict:
    """A copy of `action` with its fields in wire order and "signature" set."""
    out = {name: action.get(name, None if name == "parameters" else "") for name in ACTION_FIELDS}
    for name, value in action.items():
        if name not in out:
            out[name] = value
    out["signature"] = sign(action, key_hex)
    return out


def _reject_constant(name: str) -> Any:
    raise SigningError(f"invalid JSON number: {name}")


def loads(text: str | bytes) -> Any:
    """json.loads that refuses NaN and Infinity, which no JSON peer accepts."""
    return json.loads(text, parse_constant=_reject_constant)
