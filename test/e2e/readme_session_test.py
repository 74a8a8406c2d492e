"""The README's first session, typed as a user types it: every `$ ` line of
the marked block runs through one bash process (so that shell variables
carry addresses, transaction ids and PSBTs from line to line) with the real
zarnock-cli on PATH, against a regtest node started with the options of the
main job's script. Every line must exit with 0, and each answer the README
shows must have the shape of the node's: the same keys at every level, the
same kinds of values, and for words the same words; values that depend on
keys, times and hashes may differ.

The node gets its own data directory (`.regtest-node` in a temporary
working directory, as in the clone) and its own ports: its zarnock.conf
names the RPC port, which the client reads from the same file, and the
`curl` lines have the README's port replaced by the test node's."""

import json
import os
import re
import select
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

from framework.deadline import deadline_after, scaled
from framework.node import cli_path
from framework.testcase import NodeTestCase

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
RUN_MAIN = os.path.join(ROOT, "contrib", "run-main.sh")
MARKER = "<!-- first-session: run line by line by test/e2e/readme_session_test.py -->"
DATADIR_NAME = ".regtest-node"
README_RPC_PORT = 18443
# An array of an answer whose last element is this line has at least the
# elements shown, every further one of the shape of the last one shown.
ELISION = "..."
_MORE = object()


# ---- the README and the main job ------------------------------------------


def session_steps(text):
    """(command, answer lines) of each `$ ` line in the fenced block after
    the marker."""
    start = text.index(MARKER)
    lines = text[start:].splitlines()[1:]
    if not lines or not lines[0].startswith("```"):
        raise AssertionError("the first-session marker is not followed by a fenced block")
    steps = []
    for line in lines[1:]:
        if line.startswith("```"):
            return steps
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            raise AssertionError("answer before the first command: %r" % line)
    raise AssertionError("the first-session block is not closed")


def main_job_options(script):
    """The options the main job's script gives zarnockd, without the data
    directory and the network (the test node sets those itself) and the
    script's own arguments."""
    lines = [line for line in script.splitlines() if re.match(r'\s*exec\s+\S*/src/zarnockd\s', line)]
    if len(lines) != 1:
        raise AssertionError("run-main.sh has %d exec lines of zarnockd" % len(lines))
    words = shlex.split(lines[0])[2:]
    options = [w for w in words if w != "$@" and w != "-regtest" and not w.startswith("-datadir=")]
    for word in options:
        if "$" in word or not word.startswith("-"):
            raise AssertionError("cannot read the option %r of run-main.sh" % word)
    return options


# ---- shapes ---------------------------------------------------------------


def parse_answer(lines):
    """The README's answer as a value: JSON (arrays may end in an elision
    line) or a plain text line; None when nothing is shown."""
    text = "\n".join(lines).strip()
    if not text:
        return None
    if text[0] in "{[":
        kept = []
        for line in text.splitlines():
            kept.append('"%s"' % ELISION if line.strip() == ELISION else line)
        value = json.loads("\n".join(kept))
        return mark_elisions(value)
    return text


def mark_elisions(value):
    if isinstance(value, dict):
        return {k: mark_elisions(v) for k, v in value.items()}
    if isinstance(value, list):
        items = [mark_elisions(v) for v in value]
        if items and items[-1] == ELISION:
            items[-1] = _MORE
        return items
    return value


HEX = re.compile(r"[0-9a-f]+")
BASE64 = re.compile(r"[A-Za-z0-9+/]+={0,2}")
WORDS = re.compile(r"[A-Za-z][A-Za-z _.,;:'()-]*")


def string_kind(text):
    """What a string is made of, for values that depend on keys and hashes:
    words must match exactly, everything else by kind."""
    if text == "":
        return ("empty",)
    if HEX.fullmatch(text) and len(text) % 2 == 0:
        return ("hex", len(text)) if len(text) <= 64 else ("hex",)
    bech32 = re.fullmatch(r"([a-z]+)1([02-9ac-hj-np-z]{8,})", text)
    if bech32:
        # The network's prefix and the witness version stay; the program
        # depends on the key.
        return ("address", bech32.group(1), bech32.group(2)[0])
    if re.fullmatch(r"[a-z]+\(.*\)#[02-9ac-hj-np-z]{8}", text):
        return ("descriptor", text.split("(", 1)[0])
    if WORDS.fullmatch(text):
        return ("words", text)
    if BASE64.fullmatch(text) and len(text) >= 16:
        return ("base64", text[:4])
    if text.startswith("/"):
        return ("path",)
    return ("text", text)


def scalar_kind(value):
    if value is None:
        return ("null",)
    if isinstance(value, bool):
        return ("bool",)
    if isinstance(value, (int, float)):
        return ("number",)
    return ("string",) + string_kind(value)


def shape_mismatches(shown, real, path="answer"):
    """Where the node's answer differs in shape from the README's."""
    if isinstance(shown, dict):
        if not isinstance(real, dict):
            return ["%s: an object in the README, %r from the node" % (path, real)]
        if set(shown) != set(real):
            return ["%s: keys %s in the README, %s from the node" % (path, sorted(shown), sorted(real))]
        return [m for key in shown for m in shape_mismatches(shown[key], real[key], "%s.%s" % (path, key))]
    if isinstance(shown, list):
        if not isinstance(real, list):
            return ["%s: an array in the README, %r from the node" % (path, real)]
        more = bool(shown) and shown[-1] is _MORE
        items = shown[:-1] if more else shown
        if (len(real) < len(items)) if more else (len(real) != len(items)):
            return ["%s: %d elements%s in the README, %d from the node"
                    % (path, len(items), " or more" if more else "", len(real))]
        out = []
        for i, value in enumerate(real):
            if items:
                out += shape_mismatches(items[min(i, len(items) - 1)], value, "%s[%d]" % (path, i))
        return out
    if isinstance(real, (dict, list)):
        return ["%s: %r in the README, %s from the node" % (path, shown, json.dumps(real)[:200])]
    if scalar_kind(shown) != scalar_kind(real):
        return ["%s: %r in the README (%s), %r from the node (%s)"
                % (path, shown, scalar_kind(shown), real, scalar_kind(real))]
    return []


def answer_mismatches(shown_lines, stdout):
    shown = parse_answer(shown_lines)
    text = stdout.strip()
    if shown is None:
        return [] if not text else ["no answer in the README, %r from the node" % text[:200]]
    if not text:
        return ["an answer in the README, none from the node"]
    if isinstance(shown, (dict, list)):
        try:
            real = json.loads(text)
        except ValueError:
            return ["JSON in the README, %r from the node" % text[:200]]
        return shape_mismatches(shown, real)
    if "\n" in text:
        return ["one line in the README, %r from the node" % text[:200]]
    try:
        shown_value, real_value = json.loads(shown), json.loads(text)
    except ValueError:
        shown_value, real_value = shown, text
    return shape_mismatches(shown_value, real_value)


# ---- the shell -------------------------------------------------------------


class Shell:
    """One bash process in `cwd`. Each command runs in the shell itself (its
    variables stay), its standard input from /dev/null and its output into
    files; the shell then reports the exit status on its own output."""

    def __init__(self, cwd, env):
        self.cwd = cwd
        self.process = subprocess.Popen(["bash", "--norc", "--noprofile"], cwd=cwd, env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.count = 0
        self.send("set -o pipefail")

    def send(self, text):
        self.process.stdin.write((text + "\n").encode())
        self.process.stdin.flush()

    def run(self, command, timeout=240):
        """(exit status, stdout, stderr) of one command line."""
        self.count += 1
        out = os.path.join(self.cwd, ".step%d.out" % self.count)
        err = os.path.join(self.cwd, ".step%d.err" % self.count)
        marker = "step %d done:" % self.count
        self.send("{ %s\n} </dev/null >%s 2>%s; echo \"%s $?\"" % (command, shlex.quote(out), shlex.quote(err),
                                                                     marker))
        line = self.read_line(deadline_after(timeout), command, timeout)
        if not line.startswith(marker):
            raise AssertionError("unexpected shell output %r after %r" % (line, command))
        with open(out) as f_out, open(err) as f_err:
            return int(line[len(marker):]), f_out.read(), f_err.read()

    def read_line(self, deadline, command, timeout):
        data = b""
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%r did not finish within %.0fs" % (command, scaled(timeout)))
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 1)
                if not chunk:
                    raise AssertionError("the shell ended during %r: %s"
                                         % (command, self.process.stderr.read().decode()))
                data += chunk
        return data.decode().rstrip("\n")

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=scaled(30))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


# ---- the tests -------------------------------------------------------------


class ShapeTest(unittest.TestCase):
    """The comparison itself, so that a session that passes says something."""

    def test_shapes(self):
        cases = [
            # (README answer lines, node output, matches)
            (['{', '  "name": "alice"', '}'], '{"name": "bob"}', False),
            (['{', '  "name": "alice"', '}'], '{"name": "alice"}', True),
            (['{', '  "name": "alice"', '}'], '{"name": "alice", "warnings": []}', False),
            (['{', '  "txid": "%s"' % ("ab" * 32), '}'], '{"txid": "%s"}' % ("01" * 32), True),
            (['{', '  "txid": "%s"' % ("ab" * 32), '}'], '{"txid": 5}', False),
            (['[', '  "%s",' % ("ab" * 32), '  ...', ']'], json.dumps(["cd" * 32] * 101), True),
            (['[', '  "%s",' % ("ab" * 32), '  ...', ']'], "[]", False),
            (['[', '  "%s"' % ("ab" * 32), ']'], json.dumps(["cd" * 32] * 2), False),
            (['[', ']'], "[]", True),
            (["zqnt1qnccyqay2fz05l5vv56ps8lgexd0ewxjnrv9jvx"], "zqnt1q0j8ppzhgxg2qyscv5jf6aheln3lztvzfyypudm", True),
            (["zqnt1qnccyqay2fz05l5vv56ps8lgexd0ewxjnrv9jvx"], "zqnt1p0j8ppzhgxg2qyscv5jf6aheln3lztvzfyypudm", False),
            (["zqnt1qnccyqay2fz05l5vv56ps8lgexd0ewxjnrv9jvx"], "tb1q0j8ppzhgxg2qyscv5jf6aheln3lztvzfyypudm", False),
            (["101"], "7", True),
            (["101"], "seven", False),
            (["50.00000000"], "12.5", True),
            ([], "", True),
            ([], "null", False),
            (["true"], "false", True),
            (["wallet encrypted"], "wallet decrypted", False),
            (['{', '  "mine": {', '    "trusted": 1.0', '  }', '}'], '{"mine": {"trusted": 2.5}}', True),
            (['{', '  "mine": {', '    "trusted": 1.0', '  }', '}'], '{"mine": {"trusted": "2.5"}}', False),
            (['{', '  "mine": {', '    "trusted": 1.0', '  }', '}'], '{"mine": {}}', False),
        ]
        for shown, real, matches in cases:
            with self.subTest(shown=shown, real=real):
                self.assertEqual(answer_mismatches(shown, real) == [], matches, answer_mismatches(shown, real))

    def test_main_job_options_are_read_from_the_script(self):
        script = 'x\nexec "$BUILD"/src/zarnockd -regtest -datadir="$DATADIR" -server -fallbackfee=0.0002 "$@"\n'
        self.assertEqual(main_job_options(script), ["-server", "-fallbackfee=0.0002"])
        with self.assertRaises(AssertionError):
            main_job_options("exec zarnockd -server\n")
        with self.assertRaises(AssertionError):
            main_job_options('exec "$BUILD"/src/zarnockd -server -rpcport="$PORT"\n')


class ReadmeSessionTest(NodeTestCase):
    def setUp(self):
        super().setUp()
        self.cwd = tempfile.mkdtemp(prefix="zarnock_e2e_readme_")
        self.shell = None

    def tearDown(self):
        if self.shell is not None:
            self.shell.close()
        super().tearDown()
        if not os.environ.get("ZARNOCK_E2E_KEEP"):
            shutil.rmtree(self.cwd, ignore_errors=True)

    def start_main_job_node(self):
        with open(RUN_MAIN) as f:
            options = main_job_options(f.read())
        datadir = os.path.join(self.cwd, DATADIR_NAME)
        os.makedirs(datadir)
        node = self.new_node(options, datadir=datadir)
        # The client finds the node's port where a user would put it.
        with open(os.path.join(datadir, "zarnock.conf"), "w") as f:
            f.write("[regtest]\nrpcport=%d\n" % node.rpc_port)
        node.start()
        node.wait_until_ready()
        return node

    def test_first_session_runs_as_written(self):
        with open(README) as f:
            steps = session_steps(f.read())
        self.assertTrue(any("zarnock-cli" in command for command, _ in steps))
        node = self.start_main_job_node()
        env = dict(os.environ)
        env["PATH"] = os.path.dirname(os.path.abspath(cli_path())) + os.pathsep + env.get("PATH", "")
        self.shell = Shell(self.cwd, env)
        for number, (command, answer) in enumerate(steps, 1):
            line = command.replace("127.0.0.1:%d" % README_RPC_PORT, "127.0.0.1:%d" % node.rpc_port)
            code, stdout, stderr = self.shell.run(line)
            where = "README first-session line %d: $ %s" % (number, command)
            self.assertEqual(code, 0, "%s\nexit %d; stdout: %s\nstderr: %s" % (where, code, stdout, stderr))
            mismatches = answer_mismatches(answer, stdout)
            self.assertEqual(mismatches, [], "%s\nnode answered:\n%s" % (where, stdout))
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
