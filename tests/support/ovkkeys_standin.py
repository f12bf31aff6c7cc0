#!/usr/bin/env python3
"""A keyserver helper for the tests, never a network.

Copied (not linked) into a scratch directory as "ovkkeys_<name>" or run as
any external program. Call N (0, 1, ...) leaves beside the copy
"call-N.argv" (its path and arguments, each ended by a NUL byte),
"call-N.fds" (its open descriptors, blank separated) and "call-N.request"
(the bytes of the file named last, when there is one). It answers from
"standin.json" beside it: an object keyed by the request's COMMAND word
("*" for any other call) whose entry may hold
  "reply":  text written to the reply file (after "-o"),
  "reply_hex": bytes in hex appended to the reply,
  "reply_files": paths whose bytes are appended to the reply,
  "status": the exit status (default 0),
  "signal": a signal number to end itself with,
  "copy": true to write the request's bytes to the reply unchanged.
Without "reply", "reply_hex", "reply_files" and "copy" no reply file is
written.
"""
import json
import os
import signal
import sys

here = os.path.dirname(os.path.abspath(sys.argv[0]))
args = sys.argv[1:]
reply_path = None
if "-o" in args and args.index("-o") + 1 < len(args):
    reply_path = args[args.index("-o") + 1]
request_path = args[-1] if args else None
request = b""
if request_path and os.path.isfile(request_path):
    with open(request_path, "rb") as f:
        request = f.read()

# The descriptor listing itself is open while the directory is read.
fds = sorted(int(n) for n in os.listdir("/proc/self/fd"))
n = 0
while os.path.exists(os.path.join(here, "call-%d.argv" % n)):
    n += 1
call = os.path.join(here, "call-%d" % n)
with open(call + ".request", "wb") as f:
    f.write(request)
with open(call + ".fds", "w") as f:
    f.write(" ".join(str(fd) for fd in fds))
with open(call + ".argv", "wb") as f:
    for a in sys.argv:
        f.write(os.fsencode(a) + b"\0")

command = "*"
for line in request.split(b"\n"):
    if line.startswith(b"COMMAND "):
        command = line[8:].decode("latin-1")
        break
table = {}
try:
    with open(os.path.join(here, "standin.json")) as f:
        table = json.load(f)
except FileNotFoundError:
    pass
entry = table.get(command, table.get("*", {}))

if reply_path and any(k in entry for k in ("reply", "reply_hex", "reply_files", "copy")):
    with open(reply_path, "wb") as out:
        if entry.get("copy"):
            out.write(request)
        out.write(entry.get("reply", "").encode("latin-1"))
        out.write(bytes.fromhex(entry.get("reply_hex", "")))
        for name in entry.get("reply_files", []):
            with open(name, "rb") as f:
                out.write(f.read())
if "signal" in entry:
    os.kill(os.getpid(), entry["signal"])
sys.exit(entry.get("status", 0))
