"""The wallet's options in zarnockd's help and its start-up interaction:
the wallet sections of -help with and without -help-debug, -disablewallet
ignoring every -wallet value, and -blocksonly turning wallet broadcasting
off unless the user set it."""

import os
import re
import subprocess
import tempfile
import shutil
import unittest

from framework.node import TestNode, daemon_path

WALLET_OPTIONS = [
    "-addresstype", "-avoidpartialspends", "-changetype", "-consolidatefeerate=<amt>", "-disablewallet",
    "-discardfee=<amt>", "-fallbackfee=<amt>", "-keypool=<n>", "-maxapsfee=<n>", "-mintxfee=<amt>",
    "-signer=<cmd>", "-spendzeroconfchange", "-txconfirmtarget=<n>", "-wallet=<path>", "-walletbroadcast",
    "-walletdir=<dir>", "-walletnotify=<cmd>", "-walletrbf",
]
# The help lists each section in name order.
DEBUG_WALLET_OPTIONS = ["-unsafesqlitesync", "-walletcrosschain", "-walletrejectlongchains"]


def sections(help_text):
    """The help's sections by title, each the list of option names in it."""
    result = {}
    current = None
    for line in help_text.splitlines():
        if line and not line.startswith(" "):
            current = line
            result.setdefault(current, [])
        elif current and re.match(r"^  -\S", line):
            result[current].append(line.strip())
    return result


class WalletHelpTest(unittest.TestCase):
    def setUp(self):
        self.datadir = tempfile.mkdtemp(prefix="zarnock_e2e_")

    def tearDown(self):
        shutil.rmtree(self.datadir, ignore_errors=True)

    def help(self, *extra):
        result = subprocess.run([daemon_path(), "-datadir=" + self.datadir, "-help"] + list(extra),
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode()

    def test_wallet_sections(self):
        text = self.help()
        found = sections(text)
        self.assertEqual(found["Wallet options:"], WALLET_OPTIONS)
        self.assertNotIn("Wallet debugging/testing options:", found)
        for name in DEBUG_WALLET_OPTIONS:
            self.assertFalse(name in text, name)
        self.assertIn("-maxtxfee=<amt>", found["Debugging/Testing options:"])
        self.assertIn('  -addresstype\n       What type of addresses to use ("legacy", "p2sh-segwit", "bech32",\n'
                      '       "bech32m", default: "bech32")\n', text)
        # Unwrapped, the line reads as the option's help text.
        block = text.split("  -addresstype\n", 1)[1].split("\n\n", 1)[0]
        self.assertEqual(" ".join(part.strip() for part in block.splitlines()),
                         'What type of addresses to use ("legacy", "p2sh-segwit", "bech32", "bech32m", '
                         'default: "bech32")')

    def test_debug_sections(self):
        found = sections(self.help("-help-debug"))
        self.assertEqual(found["Wallet debugging/testing options:"], DEBUG_WALLET_OPTIONS)
        self.assertIn("-maxtxfee=<amt>", found["Debugging/Testing options:"])
        self.assertEqual(found["Wallet options:"], WALLET_OPTIONS)


class WalletInteractionTest(unittest.TestCase):
    def run_until_ready(self, *args):
        node = TestNode(list(args))
        self.addCleanup(node.cleanup)
        node.start()
        node.wait_until_ready()
        lines = node.log_lines()
        self.assertEqual(node.stop(), 0)
        return lines

    def test_disablewallet_ignores_every_wallet(self):
        lines = self.run_until_ready("-disablewallet", "-wallet=first", "-wallet=second", "-blocksonly=1")
        ignored = [line.split(" ", 1)[1] for line in lines if "ignoring -wallet=" in line]
        self.assertEqual(ignored, ["Parameter interaction: -disablewallet -> ignoring -wallet=first",
                                   "Parameter interaction: -disablewallet -> ignoring -wallet=second"])
        self.assertTrue(any(line.endswith(" Wallet disabled!") for line in lines))
        self.assertFalse(any("-walletbroadcast" in line for line in lines))

    def test_blocksonly_soft_sets_walletbroadcast(self):
        lines = self.run_until_ready("-blocksonly=1")
        soft = [line for line in lines if "-> setting -walletbroadcast=0" in line]
        self.assertEqual(len(soft), 1)
        self.assertTrue(soft[0].endswith(" Parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0"))
        self.assertFalse(any("Wallet disabled!" in line for line in lines))

    def test_user_walletbroadcast_is_kept(self):
        lines = self.run_until_ready("-blocksonly=1", "-walletbroadcast=1")
        self.assertFalse(any("-walletbroadcast" in line for line in lines))
        # The run reached the end of start-up, so the interaction step has
        # passed without the line.
        self.assertTrue(any("init message: Done loading" in line for line in lines))


if __name__ == "__main__":
    unittest.main()
