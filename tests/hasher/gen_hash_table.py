#!/usr/bin/env python3
"""Writes tests/fixtures/hasher/hash_table.jsonl: expected canonical forms and
HMAC-SHA256 hashes of addresses and domains, computed with Python's own
hmac, unicodedata and punycode codec rather than with the agent's code.

Each output line is one JSON object:
  {"kind": "email"|"domain", "note": ..., "input_hex": ..., "canonical_hex": ..., "hash": ...}
Inputs are given in hex so that invalid UTF-8 can be part of the table.

Run: python3 tests/hasher/gen_hash_table.py > tests/fixtures/hasher/hash_table.jsonl
"""
import codecs
import hashlib
import hmac
import json
import sys
import unicodedata

KEY_HEX = "00112233445566778899aabbccddeeff0123456789abcdef0123456789ABCDEF"
KEY = bytes.fromhex(KEY_HEX)

# Characters with the Unicode White_Space property (PropList.txt).
WHITE_SPACE = set(
    [chr(c) for c in range(0x09, 0x0E)]
    + ["\u0020", "\u0085", "\u00a0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)

# str.lower() applies the full mapping (and Final_Sigma in context); the simple
# mapping is the one-to-one lower case of a single character. U+0130 is the
# only character whose unconditional full lower case has two code points; its
# simple lower case is U+0069.
SIMPLE_LOWER_EXCEPTIONS = {"\u0130": "i"}


def one_byte_replace(err):
    # Each byte that is not part of valid UTF-8 becomes its own U+FFFD.
    return ("\ufffd", err.start + 1)


codecs.register_error("one_byte_replace", one_byte_replace)


def simple_lower(ch):
    if ch in SIMPLE_LOWER_EXCEPTIONS:
        return SIMPLE_LOWER_EXCEPTIONS[ch]
    low = ch.lower()
    return low if len(low) == 1 else ch


def canonicalize(raw: bytes) -> str:
    s = raw.decode("utf-8", errors="one_byte_replace")
    start, end = 0, len(s)
    while start < end and s[start] in WHITE_SPACE:
        start += 1
    while end > start and s[end - 1] in WHITE_SPACE:
        end -= 1
    s = "".join(simple_lower(ch) for ch in s[start:end])
    return unicodedata.normalize("NFC", s)


def ace_label(label: str):
    """ASCII form of a label starting with "xn--", or None when invalid."""
    encoded = label[4:]
    if not encoded.isascii():
        return None
    try:
        decoded = encoded.encode("ascii").decode("punycode")
    except (UnicodeError, ValueError, IndexError, OverflowError):
        return None
    if any(0xD800 <= ord(c) <= 0xDFFF for c in decoded):
        return None
    # Only the canonical encoding of a text counts as valid Punycode.
    if decoded.encode("punycode").decode("ascii") != encoded:
        return None
    return decoded if decoded.isascii() else label


def canonicalize_domain(raw: bytes) -> str:
    c = canonicalize(raw)
    out = []
    for label in c.split("."):
        if label.startswith("xn--"):
            converted = ace_label(label)
            if converted is None:
                return c
            out.append(converted)
        elif not label.isascii():
            out.append("xn--" + label.encode("punycode").decode("ascii"))
        else:
            out.append(label)
    return ".".join(out)


def u(s: str) -> bytes:
    return s.encode("utf-8")


EMAILS = [
    ("mixed case", u("User.Name@Example.COM")),
    ("lower case", u("user.name@example.com")),
    ("ascii white space around", u(" \t user.name@example.com\r\n\x0b\x0c")),
    ("unicode white space around", u("\u00a0\u3000user.name@example.com\u2003\u0085")),
    ("inner white space stays", u("user name@example.com")),
    ("white space only", u(" \t ")),
    ("precomposed upper umlaut", u("J\u00d6RG@B\u00dcCHER.DE")),
    ("decomposed umlaut", u("jo\u0308rg@bu\u0308cher.de")),
    ("unicode domain in address", u("user@b\u00fccher.de")),
    ("ace domain in address", u("user@xn--bcher-kva.de")),
    ("dotted capital I", u("\u0130STANBUL@example.tr")),
    ("greek capitals with final sigma", u("\u03a3\u0399\u03a3\u03a5\u03a6\u039f\u03a3@example.gr")),
    ("titlecase digraph", u("\u01c5ob@example.com")),
    ("kelvin and angstrom signs", u("\u212a\u212b@example.com")),
    ("ligature kept", u("\ufb01le@example.com")),
    ("hangul jamo compose", u("\u1100\u1161@example.kr")),
    ("invalid byte", b"\xffuser@example.com"),
    ("truncated sequence", b"\xe2\x82user@example.com"),
    ("surrogate encoded in utf-8", b"\xed\xa0\x80x@example.com"),
    ("overlong slash", b"\xc0\xafx@example.com"),
    ("two at signs", u("a@b@Example.org")),
]

DOMAINS = [
    ("ascii", u("example.com")),
    ("ascii upper", u("EXAMPLE.COM")),
    ("trailing dot", u("example.com.")),
    ("unicode label", u("b\u00fccher.de")),
    ("unicode label upper", u("B\u00dcCHER.DE")),
    ("unicode label decomposed", u("bu\u0308cher.de")),
    ("ace label", u("xn--bcher-kva.de")),
    ("ace label upper", u("XN--BCHER-KVA.DE")),
    ("unicode with spaces around", u("  M\u00dcNCHEN.de\u2003")),
    ("unicode trailing dot", u("m\u00fcnchen.de.")),
    ("empty labels", u("\u00fc..de")),
    ("japanese", u("\u4f8b\u3048.\u30c6\u30b9\u30c8")),
    ("emoji ace", u("xn--ls8h.la")),
    ("ace decoding to ascii", u("xn--abc-.example")),
    ("bare ace prefix", u("xn--.com")),
    ("invalid punycode characters", u("xn--zz!!.com")),
    ("invalid punycode digits", u("xn--bcher-k\u00e4a.de")),
    ("ace with basic and extended parts", u("xn--a-ecp.example")),
    ("invalid ace keeps unicode", u("xn--99999999999.B\u00dcCHER.de")),
    ("ace and unicode mixed", u("xn--bcher-kva.b\u00fccher.de")),
    ("dotted capital I", u("\u0130.com")),
    ("invalid byte", b"\xffexample.com"),
    ("lone dot", u(".")),
    ("white space only", u("   ")),
]


def main():
    out = sys.stdout
    for kind, cases, canon in (("email", EMAILS, canonicalize), ("domain", DOMAINS, canonicalize_domain)):
        for note, raw in cases:
            c = canon(raw).encode("utf-8")
            digest = hmac.new(KEY, c, hashlib.sha256).hexdigest()
            out.write(json.dumps({"kind": kind, "note": note, "input_hex": raw.hex(),
                                  "canonical_hex": c.hex(), "hash": digest}) + "\n")


if __name__ == "__main__":
    main()
