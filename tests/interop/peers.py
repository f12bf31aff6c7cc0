"""Where the interop peers are and how to run them.

The peers are Sequoia's `sq` (Debian package "sq") and OpenPGP.js (npm
package "openpgp", installed by the build under build/interop/). Tests call
`require()` first: it skips with a message naming the package, so a machine
without a peer says what to install (under CI it fails instead).
"""
import os
import pty
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
OPENPGPJS_VERSION = "6.3.3"


def openpgpjs_dir():
    """The folder of the openpgp package, or None."""
    candidates = [os.environ.get("OPENPGPJS", ""),
                  os.path.join(SOURCE, "build", "interop", "node_modules", "openpgp")]
    for c in candidates:
        if c and os.path.isfile(os.path.join(c, "package.json")):
            return c
    return None


def missing_peer(*names):
    """A skip message naming the package of the first missing peer, or None."""
    for name in names:
        if name == "sq" and not shutil.which("sq"):
            return "sq is not installed (Debian package 'sq')"
        if name == "openpgpjs":
            if not shutil.which("node"):
                return "node is not installed (Debian package 'nodejs')"
            if not openpgpjs_dir():
                return ("OpenPGP.js is not installed (npm package 'openpgp@%s' under "
                        "build/interop/, which `make` installs)" % OPENPGPJS_VERSION)
    return None


def require(test, *names):
    """Skips `test` when a peer is missing, naming its package.

    CI installs every peer, so there a missing one fails the test instead:
    a skipped interop test must never pass unseen.
    """
    reason = missing_peer(*names)
    if not reason:
        return
    if os.environ.get("CI") == "true":
        test.fail(reason)
    test.skipTest(reason)


def sq(*args, stdin=None, check=True):
    """Runs sq with the given arguments; returns the completed process."""
    return subprocess.run(["sq", *args], input=stdin, capture_output=True, check=check)


def answer_on_pty(argv, prompt, answer, env=None):
    """Runs argv under a terminal, answering each `prompt` it shows.

    Every new occurrence of the bytes `prompt` in the output gets `answer`
    and a line feed. Returns the output and the exit code.
    """
    pid, fd = pty.fork()
    if pid == 0:
        if env:
            os.environ.update(env)
        os.execvp(argv[0], argv)
    out = b""
    answered = 0
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        if out.count(prompt) > answered:
            answered = out.count(prompt)
            os.write(fd, answer.encode() + b"\n")
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return out, os.waitstatus_to_exitcode(status)


def sq_with_password(args, password, times=1):
    """Runs sq under a terminal and answers its password prompts.

    sq reads passwords only from a terminal, so it gets a pty whose every
    prompt containing "assword" is answered with `password`.
    """
    out, code = answer_on_pty(["sq", *args], b"assword", password)
    if code != 0:
        raise RuntimeError("sq %s failed: %s" % (" ".join(args), out.decode(errors="replace")))
    return out


def openpgpjs(*args, check=True):
    """Runs the OpenPGP.js front end (openpgpjs-peer.cjs) with the given arguments."""
    env = dict(os.environ)
    env["OPENPGPJS"] = openpgpjs_dir() or ""
    return subprocess.run(["node", os.path.join(HERE, "openpgpjs-peer.cjs"), *args],
                          capture_output=True, check=check, env=env)
