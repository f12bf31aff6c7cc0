#!/usr/bin/env python3
"""Writes canonical-text.vec: inputs and the digests of their canonical
forms, computed with Python's hashlib, independently of ovk.

Modes:
  text       lines end in CR LF (a line's trailing CRs and LFs become one
             CR LF); a last line without LF keeps no line end
  rfc2440    the same, and trailing spaces and tabs are removed
  clearsign  the signed text of a clear signature: trailing spaces, tabs,
             CRs and LFs of every line removed, lines joined by CR LF, no
             line end after the last line (RFC 4880, 7.1)
"""
import hashlib
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))


def lines_of(data):
    """(line without LF, ended with LF) pairs."""
    out = []
    for m in re.finditer(rb"[^\n]*\n|[^\n]+$", data):
        s = m.group(0)
        out.append((s[:-1], True) if s.endswith(b"\n") else (s, False))
    return out


def canonical(data, mode):
    out = b""
    ls = lines_of(data)
    for i, (line, lf) in enumerate(ls):
        if mode == "clearsign":
            if i:
                out += b"\r\n"
            out += line.rstrip(b" \t\r\n")
        else:
            line = line.rstrip(b"\r\n")
            if mode == "rfc2440":
                line = line.rstrip(b" \t\r\n")
            out += line + (b"\r\n" if lf else b"")
    return out


INPUTS = [
    b"",
    b"a  \t\r\n",
    b"one\ntwo\r\nthree",
    b"trailing blanks   \n\ttab first\t\n\n\nlast without newline  ",
    b"- dash\n-----BEGIN PGP SIGNATURE-----\nFrom me\nFrom\n",
    b"x" * 4095 + b" \n" + b"y" * 4096 + b"\n" + b"z" * 4097 + b"\t\n",
    b"long " * 7000 + b"   \t  \n" + b"second line\n",
    b"blanks straddle" + b" " * 5000 + b"then text\n" + b" " * 9000 + b"\n",
    b"cr\r\rinside\rline\r\n\r\n",
]

with open(os.path.join(HERE, "canonical-text.vec"), "w") as f:
    f.write("# Made by make-digests.py: digests of canonical text by hashlib.\n")
    for mode in ("text", "rfc2440", "clearsign"):
        f.write("\n[%s]\n" % mode.upper())
        for data in INPUTS:
            c = canonical(data, mode)
            f.write("In = %s\n" % data.hex())
            f.write("SHA1 = %s\n" % hashlib.sha1(c).hexdigest().upper())
            f.write("SHA256 = %s\n\n" % hashlib.sha256(c).hexdigest().upper())
