"""Entries whose names are not UTF-8 text (a Latin-1 name, as an old program
or an archive copied in leaves) in the node's own folders: the network
folder, the blocks folder and its index, the chain state, the wallets folder
and a wallet's folder, and the folder of the cookie file. Every name the
node makes is ASCII, so such an entry is none of its files: each walk of a
folder passes over it as over any other foreign entry, the node starts and
its wallets are listed and loaded as they are without the entry."""

import os
import unittest

from framework.rpc import RpcClient
from framework.testcase import NodeTestCase

# Bytes, so that the name reaches the file system as it is.
LATIN1_NAME = b"caf\xe9.txt"
LATIN1_FOLDER = b"caf\xe9"


def plant(folder):
    """A file and a folder with a name that is not text in `folder`."""
    base = os.fsencode(folder)
    os.makedirs(base, exist_ok=True)
    with open(os.path.join(base, LATIN1_NAME), "wb") as f:
        f.write(b"x")
    os.makedirs(os.path.join(base, LATIN1_FOLDER), exist_ok=True)
    with open(os.path.join(base, LATIN1_FOLDER, LATIN1_NAME), "wb") as f:
        f.write(b"x")


def cookie_client(node, cookie):
    with open(cookie) as f:
        user, password = f.read().strip().split(":", 1)
    return RpcClient("127.0.0.1", node.rpc_port, user, password)


class StartupForeignNamesTest(NodeTestCase):
    def test_node_with_such_entries_in_each_of_its_folders_starts(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w1")
        node.stop()

        cookie_folder = os.path.join(node.datadir, "cookies")
        for folder in (
            node.netdir,
            os.path.join(node.netdir, "blocks"),
            os.path.join(node.netdir, "blocks", "index"),
            os.path.join(node.netdir, "chainstate"),
            os.path.join(node.netdir, "wallets"),
            os.path.join(node.netdir, "wallets", "w1"),
            cookie_folder,
        ):
            plant(folder)

        cookie = os.path.join(cookie_folder, "node.cookie")
        node.start(["-wallet=w1", "-rpccookiefile=" + cookie])
        node.wait_until_ready()
        rpc = cookie_client(node, cookie)
        self.assertEqual([w["name"] for w in rpc.call("listwalletdir")["wallets"]], ["w1"])
        self.assertEqual(rpc.call("listwallets"), ["w1"])
        self.assertEqual(rpc.call("getblockcount"), 0)
        rpc.call("stop")
        self.assertEqual(node.wait_for_exit(), 0)

    def test_first_start_with_such_entries_is_as_with_other_foreign_entries(self):
        # The network folder and the wallets folder given before the first
        # start, as a user who copied in an archive has them.
        node = self.new_node()
        plant(node.netdir)
        plant(os.path.join(node.netdir, "wallets"))
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertEqual(rpc.call("listwalletdir")["wallets"], [])
        rpc.call("createwallet", "w2")
        self.assertEqual([w["name"] for w in rpc.call("listwalletdir")["wallets"]], ["w2"])
        self.assertEqual(node.stop(), 0)

    def test_folders_given_by_options_and_index_folders(self):
        # The blocks and wallets folders outside the data directory, each
        # holding such entries from before the first start, and the
        # indexes' stores.
        node = self.new_node()
        blocks_dir = os.path.join(node.datadir, "elsewhere-blocks")
        wallet_dir = os.path.join(node.datadir, "elsewhere-wallets")
        plant(os.path.join(blocks_dir, "regtest", "blocks"))
        plant(wallet_dir)
        options = ["-blocksdir=" + blocks_dir, "-walletdir=" + wallet_dir, "-txindex", "-blockfilterindex"]
        node.start(options)
        node.wait_until_ready()
        node.rpc().call("createwallet", "w3")
        self.assertEqual(node.stop(), 0)

        for folder in (
            os.path.join(blocks_dir, "regtest", "blocks"),
            os.path.join(node.netdir, "blocks", "index"),
            os.path.join(node.netdir, "indexes", "txindex"),
            os.path.join(node.netdir, "indexes", "blockfilter", "basic"),
            os.path.join(node.netdir, "indexes", "blockfilter", "basic", "db"),
            os.path.join(wallet_dir, "w3"),
        ):
            plant(folder)
        node.start(options + ["-wallet=w3"])
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertEqual([w["name"] for w in rpc.call("listwalletdir")["wallets"]], ["w3"])
        self.assertEqual(rpc.call("listwallets"), ["w3"])
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
