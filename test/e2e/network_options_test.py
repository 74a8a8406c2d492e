"""The network options of start-up, checked before any connection is made:
each refusal ends the process with exit code 1 and its exact message after
the shutdown sequence; accepted settings start the node with its address
and ban files."""

import os
import unittest

from framework.node import TestNode


class NetworkOptionsTest(unittest.TestCase):
    def setUp(self):
        self.nodes = []

    def tearDown(self):
        for node in self.nodes:
            node.cleanup()

    def run_refused(self, args):
        node = TestNode(args + ["-printtoconsole=0"])
        self.nodes.append(node)
        node.start()
        code = node.wait_for_exit()
        return node, code

    def test_refusals(self):
        long_comment = "c" * 250
        cases = [
            (["-onlynet=foo"], "Unknown network specified in -onlynet: 'foo'"),
            (["-onlynet=cjdns"],
             "Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided"),
            (["-onlynet=onion", "-onion=0"],
             "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network "
             "is explicitly forbidden: -onion=0"),
            (["-onlynet=onion"],
             "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network "
             "is not provided: none of -proxy, -onion or -listenonion is given"),
            (["-proxy=127.0.0.1:9050=i2p"], "Unrecognized network in -proxy='127.0.0.1:9050=i2p': 'i2p'"),
            (["-proxy=127.0.0.1="], "Invalid -proxy address or hostname, ends with '=': '127.0.0.1='"),
            (["-dns=0", "-proxy=proxy.invalid"], "Invalid -proxy address or hostname: 'proxy.invalid'"),
            (["-dns=0", "-onion=proxy.invalid"], "Invalid -onion address or hostname: 'proxy.invalid'"),
            (["-uacomment=a<b"], "User Agent comment (a<b) contains unsafe characters."),
            (["-uacomment=" + long_comment],
             "Total length of network version string (%d) exceeds maximum length (256). Reduce the number or "
             "size of uacomments." % (len("/Vornalith:32.1.0()/") + len(long_comment))),
            (["-dnsseed=1", "-onlynet=onion", "-onion=127.0.0.1:9050"],
             "Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids connections to "
             "IPv4/IPv6"),
            (["-dns=0", "-externalip=host.invalid"], "Cannot resolve -externalip address: 'host.invalid'"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                node, code = self.run_refused(args)
                self.assertEqual(code, 1)
                self.assertEqual(node.stderr(), "Error: %s\n" % text)
                self.assertTrue(node.log_lines()[-1].endswith("Shutdown done"))
                self.assertFalse(os.path.exists(node.pid_file))

    def test_asmap_file_paths(self):
        node, code = self.run_refused(["-asmap=missing.map"])
        self.assertEqual(code, 1)
        self.assertEqual(node.stderr(), 'Error: Could not find asmap file "%s"\n'
                         % os.path.join(node.netdir, "missing.map"))

        damaged = os.path.join(node.netdir, "damaged.map")
        with open(damaged, "wb") as f:
            f.write(b"\xff" * 7)
        node, code = self.run_refused(["-asmap=" + damaged])
        self.assertEqual(code, 1)
        self.assertEqual(node.stderr(), 'Error: Could not parse asmap file "%s"\n' % damaged)

    def test_accepted_network_settings_start_the_node(self):
        node = TestNode(["-asmap", "-onlynet=ipv4", "-proxy=0", "-proxy=127.0.0.1:9050=onion",
                         "-uacomment=e2e test", "-externalip=203.0.113.5"])
        self.nodes.append(node)
        node.start()
        node.wait_until_ready()
        lines = node.log_lines()
        self.assertTrue(any("Opened asmap data (" in line and "bytes) from embedded byte array" in line
                            for line in lines))
        self.assertTrue(any("Using asmap version " in line for line in lines))
        self.assertTrue(any("init message: Loading P2P addresses" in line for line in lines))
        self.assertTrue(os.path.exists(os.path.join(node.netdir, "peers.dat")))
        self.assertTrue(os.path.exists(os.path.join(node.netdir, "banlist.json")))
        self.assertEqual(node.stop(), 0)
        self.assertEqual(node.stderr(), "")
        self.assertTrue(node.log_lines()[-1].endswith("Shutdown done"))

        # Without -asmap the addresses are grouped by prefix.
        plain = TestNode(datadir=node.datadir)
        self.nodes.append(plain)
        plain.start()
        plain.wait_until_ready()
        self.assertTrue(any("Using /16 prefix for IP bucketing" in line for line in plain.log_lines()))
        self.assertEqual(plain.stop(), 0)


if __name__ == "__main__":
    unittest.main()
