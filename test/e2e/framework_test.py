"""The e2e framework's own waits against a zarnockd that ends at once (an
option it does not know): each wait reports the exit with the node's
standard error instead of running out its time."""

import unittest

from framework.testcase import NodeTestCase


class DeadNodeWaits(NodeTestCase):
    def dead_node(self):
        node = self.new_node(["-nosuch"])
        node.start()
        return node

    def test_waits_end_with_the_exit_and_its_stderr(self):
        waits = {
            "cookie": lambda node: node.rpc(),
            "log": lambda node: node.wait_for_log("init message: Done loading"),
        }
        for what, wait in waits.items():
            with self.subTest(wait=what):
                node = self.dead_node()
                with self.assertRaises(AssertionError) as ctx:
                    wait(node)
                text = str(ctx.exception)
                self.assertIn("zarnockd exited with 1 before", text)
                self.assertIn("Invalid parameter -nosuch\n", text)
                self.assertIn("last log lines:", text)


if __name__ == "__main__":
    unittest.main()
