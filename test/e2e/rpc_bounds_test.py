"""The bound on the positions one call derives, over all its descriptors
and their multipath alternatives, against real regtest nodes: each command
that expands descriptors (deriveaddresses, scantxoutset, scanblocks,
getdescriptoractivity, importdescriptors, utxoupdatepsbt,
descriptorprocesspsbt) and keypoolrefill refuses one position more than
two million at once with -8 (the node's peak resident memory does not
move); deriveaddresses answers for one descriptor with a two-way multipath
step over more than a million positions, the others at a full range of a
million positions; keypoolrefill counts only the positions its managers
lack; and the node's peak resident memory stays under 1 GB."""

import os
import unittest

from framework import addresses as a
from framework.mining import with_descriptor_checksum
from framework.rpc import call_named, outcome
from framework.testcase import NodeTestCase, wait_until

# On a build with the address sanitizer, freed blocks are held back in its
# quarantine (256 MB by default) and would count as the node's own memory;
# the nodes of these tests run without it. Other builds ignore the option.
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))

LIMIT = 2000000
RANGE = 1000000
PEAK_LIMIT_KB = 1024 * 1024
REFUSAL_GROWTH_KB = 64 * 1024
XPUB = a.ExtPub(0, b"\0" * 4, 0, b"\x0d" * 32, a.pubkey_of(51)).encode()
SINGLE = with_descriptor_checksum("wpkh(%s)" % a.pubkey_of(52).hex())


def multipath(alternatives, ranged=True):
    """wpkh() over XPUB with a multipath step of `alternatives` branches."""
    step = "<%s>" % ";".join(str(i) for i in range(alternatives)) if alternatives > 1 else "0"
    return with_descriptor_checksum("wpkh(%s/%s%s)" % (XPUB, step, "/*" if ranged else ""))


RANGED = with_descriptor_checksum("wpkh(%s/*)" % XPUB)
WIDEST = {"desc": RANGED, "range": [0, RANGE - 1]}


def refusal(total):
    return ("error", -8, "Descriptors cover %d positions in total, more than the limit of %d" % (total, LIMIT))


def peak_kb(node):
    """The node process's peak resident set size, in kB."""
    with open("/proc/%d/status" % node.process.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM line")


class CallBoundTest(NodeTestCase):
    def bounded_node(self, extra_args=()):
        node = self.started_node(["-server"] + list(extra_args))
        rpc = node.rpc()
        rpc.timeout = 1800
        return node, rpc

    def assert_peak_below_limit(self, node, what):
        peak = peak_kb(node)
        print("%s: peak resident memory %d kB" % (what, peak), flush=True)
        self.assertLess(peak, PEAK_LIMIT_KB, what)

    def assert_refused_at_once(self, node, rpc, cases):
        """Each call fails with its -8 before it derives anything: the
        node's peak memory does not move (a million positions would take
        hundreds of megabytes)."""
        before = peak_kb(node)
        for (method, *params), expected in cases:
            with self.subTest(method=method, total=expected):
                self.assertEqual(outcome(lambda: rpc.call(method, *params)), expected)
        self.assertLess(peak_kb(node) - before, REFUSAL_GROWTH_KB)

    def test_deriveaddresses(self):
        node, rpc = self.bounded_node()
        self.assert_refused_at_once(node, rpc, [
            # The case that exhausted memory: 256 alternatives of 20000 positions.
            (("deriveaddresses", multipath(256), [0, 19999]), refusal(256 * 20000)),
            (("deriveaddresses", multipath(3), [0, 666666]), refusal(LIMIT + 1)),
            (("deriveaddresses", multipath(3), [0, RANGE - 1]), refusal(3 * RANGE)),
            # One range alone keeps its own bound and message.
            (("deriveaddresses", RANGED, [0, RANGE]), ("error", -8, "Range is too large")),
        ])
        # An unranged multipath text counts one position per alternative.
        root = a.ExtPub.parse(XPUB)
        kind, fixed = outcome(lambda: rpc.call("deriveaddresses", multipath(256, ranged=False)))
        self.assertEqual((kind, len(fixed)), ("ok", 256))
        self.assertEqual(fixed[255], [a.segwit_address(0, a.hash160(root.derive(255).key))])
        # A receiving and a change branch over half the widest range: more
        # than a million positions. (Both branches over the whole range, the
        # bound itself, take over ten minutes to derive on a busy machine
        # with the sanitizers; the output-script test starts that call and
        # stops the node during it, which shows that it is accepted.)
        end = RANGE // 2
        reply = outcome(lambda: rpc.call("deriveaddresses", multipath(2), [0, end]))
        self.assertEqual(reply[0], "ok", reply)
        result = reply[1]
        self.assertEqual([len(addresses) for addresses in result], [end + 1] * 2)
        self.assertEqual(result[1][end], a.segwit_address(0, a.hash160(root.derive(1).derive(end).key)))
        self.assertEqual(result[0][0], a.segwit_address(0, a.hash160(root.derive(0).derive(0).key)))
        del result
        self.assert_peak_below_limit(node, "deriveaddresses of %d positions" % (2 * (end + 1)))


    def test_scantxoutset(self):
        node, rpc = self.bounded_node()
        rpc.call("generatetodescriptor", 3, SINGLE)
        self.assert_refused_at_once(node, rpc, [
            # The case that exhausted memory: twenty copies of the widest range.
            (("scantxoutset", "start", [WIDEST] * 20), refusal(20 * RANGE)),
            (("scantxoutset", "start", [WIDEST, WIDEST, SINGLE]), refusal(LIMIT + 1)),
            # A text alone covers the default range of 1001 positions.
            (("scantxoutset", "start", [WIDEST, {"desc": RANGED, "range": [0, RANGE - 1002]}, RANGED, SINGLE]),
             refusal(LIMIT + 1)),
        ])
        # The refusals left the slot free.
        self.assertIsNone(rpc.call("scantxoutset", "status"))
        # Over a full range the scan answers: the three coinbases paid to SINGLE.
        found = rpc.call("scantxoutset", "start", [{"desc": RANGED, "range": [0, RANGE - 2]}, SINGLE])
        self.assertEqual((found["success"], len(found["unspents"])), (True, 3))
        self.assert_peak_below_limit(node, "scantxoutset of 1000000 positions")

    def test_scanblocks(self):
        node, rpc = self.bounded_node(["-blockfilterindex"])
        mined = rpc.call("generatetodescriptor", 3, SINGLE)
        wait_until(lambda: rpc.call("getindexinfo")["basic block filter index"]["synced"], 120,
                   "the block filter index to catch up")
        self.assert_refused_at_once(node, rpc, [
            (("scanblocks", "start", [WIDEST] * 20), refusal(20 * RANGE)),
            (("scanblocks", "start", [WIDEST, WIDEST, SINGLE]), refusal(LIMIT + 1)),
            (("scanblocks", "start", [{"desc": multipath(256), "range": [0, 7812]}]), refusal(256 * 7813)),
        ])
        self.assertIsNone(rpc.call("scanblocks", "status"))
        # Over a full range the scan answers: the three blocks paying SINGLE (a
        # million scripts match other blocks' filters by chance, so the
        # blocks themselves are checked).
        found = rpc.call("scanblocks", "start", [{"desc": RANGED, "range": [0, RANGE - 2]}, SINGLE], None, None,
                         "basic", {"filter_false_positives": True})
        self.assertEqual((found["completed"], sorted(found["relevant_blocks"])), (True, sorted(mined)))
        self.assert_peak_below_limit(node, "scanblocks of 1000000 positions")

    def test_getdescriptoractivity(self):
        node, rpc = self.bounded_node()
        tip = rpc.call("generatetodescriptor", 1, SINGLE)[0]
        self.assert_refused_at_once(node, rpc, [
            (("getdescriptoractivity", [tip], [WIDEST] * 20), refusal(20 * RANGE)),
            (("getdescriptoractivity", [tip], [WIDEST, WIDEST, SINGLE]), refusal(LIMIT + 1)),
        ])
        activity = rpc.call("getdescriptoractivity", [tip], [WIDEST], False)["activity"]
        self.assertEqual(activity, [])
        self.assert_peak_below_limit(node, "getdescriptoractivity of 1000000 positions")

    def test_psbt_descriptors(self):
        """The two PSBT commands that expand the caller's descriptors."""
        node, rpc = self.bounded_node()
        psbt = rpc.call("createpsbt", [{"txid": "11" * 32, "vout": 0}], [{a.segwit_address(0, b"\x22" * 20): 1}])
        commands = [("utxoupdatepsbt", ()), ("descriptorprocesspsbt", ("ALL", True, False))]
        self.assert_refused_at_once(node, rpc, [
            case
            for method, tail in commands
            for case in [
                ((method, psbt, [WIDEST] * 20) + tail, refusal(20 * RANGE)),
                ((method, psbt, [WIDEST, WIDEST, SINGLE]) + tail, refusal(LIMIT + 1)),
                ((method, psbt, [{"desc": multipath(256), "range": [0, 7812]}]) + tail, refusal(256 * 7813)),
                # A text alone covers the default range of 1001 positions.
                ((method, psbt, [WIDEST, {"desc": RANGED, "range": [0, RANGE - 1001]}, RANGED]) + tail,
                 refusal(LIMIT + 1)),
            ]
        ])
        # Over a full range both answer: nothing they derived concerns the
        # PSBT, which comes back as it went in.
        self.assertEqual(rpc.call("utxoupdatepsbt", psbt, [{"desc": RANGED, "range": [0, RANGE - 2]}, SINGLE]), psbt)
        processed = rpc.call("descriptorprocesspsbt", psbt, [WIDEST], "ALL", True, False)
        self.assertEqual((processed["psbt"], processed["complete"]), (psbt, False))
        self.assert_peak_below_limit(node, "utxoupdatepsbt and descriptorprocesspsbt of 1000000 positions")

    def test_importdescriptors(self):
        node, rpc = self.bounded_node()
        call_named(rpc, "createwallet", wallet_name="watch", disable_private_keys=True, blank=True)

        def request(desc, **members):
            return dict({"desc": desc, "timestamp": "now"}, **members)
        before = rpc.call("listdescriptors")["descriptors"]
        self.assert_refused_at_once(node, rpc, [
            (("importdescriptors", [request(RANGED, range=[0, RANGE - 1])] * 20), refusal(20 * RANGE)),
            (("importdescriptors", [request(multipath(2), range=[0, RANGE - 1]), request(SINGLE)]),
             refusal(LIMIT + 1)),
            # Without a range, a ranged descriptor takes the keypool's 1000.
            (("importdescriptors", [request(multipath(2), range=[0, RANGE - 1000]), request(multipath(2))]),
             refusal(2 * (RANGE - 999) + 2000)),
            (("importdescriptors", [request(multipath(256), range=[0, 7812])]), refusal(256 * 7813)),
            # A range far from 0 counts its width, not its end.
            (("importdescriptors", [request(multipath(2), range=[RANGE, 2 * RANGE - 1]), request(SINGLE)]),
             refusal(LIMIT + 1)),
        ])
        # Nothing of a refused call was imported.
        self.assertEqual(rpc.call("listdescriptors")["descriptors"], before)
        # A request refused on its own counts nothing.
        results = rpc.call("importdescriptors", [request(RANGED, range=[0, RANGE - 1]),
                                                 request(multipath(2)[:-9], range=[0, RANGE - 1])])
        self.assertEqual([r["success"] for r in results], [True, False], results)
        imported = rpc.call("listdescriptors")["descriptors"]
        self.assertEqual([(d["desc"], d["range"]) for d in imported], [(RANGED, [0, RANGE - 1])])
        self.assert_peak_below_limit(node, "importdescriptors of 1000000 positions")

    def test_keypoolrefill(self):
        node, rpc = self.bounded_node()
        rpc.call("createwallet", "w")
        active = [d for d in rpc.call("listdescriptors")["descriptors"] if d["active"]]
        self.assertEqual(len(active), 8)
        # A refill counts the positions its managers lack: a fresh wallet
        # holds 1000 in each.
        share = LIMIT // len(active) + 1000
        self.assert_refused_at_once(node, rpc, [
            (("keypoolrefill", share + 1), refusal(len(active) * (share + 1 - 1000))),
            (("keypoolrefill", 2 ** 31 - 1), refusal(len(active) * (2 ** 31 - 1 - 1000))),
        ])
        # Every active ranged descriptor is filled to the size asked for,
        # above an eighth of the bound.
        held = 130000
        self.assertEqual(outcome(lambda: rpc.call("keypoolrefill", held)), ("ok", None))
        pool = rpc.call("getwalletinfo")["keypoolsize"]
        self.assertGreaterEqual(pool, held)
        self.assert_peak_below_limit(node, "keypoolrefill of %d positions" % ((held - 1000) * len(active)))
        # Asked again, the pool already holds it: nothing is derived, the
        # peak memory does not move, and the bound counts what is missing.
        before = peak_kb(node)
        self.assertEqual(outcome(lambda: rpc.call("keypoolrefill", held)), ("ok", None))
        self.assertLess(peak_kb(node) - before, REFUSAL_GROWTH_KB)
        self.assertEqual(rpc.call("getwalletinfo")["keypoolsize"], pool)
        self.assert_refused_at_once(node, rpc, [
            (("keypoolrefill", held + LIMIT // len(active) + 1), refusal(LIMIT + len(active))),
        ])


if __name__ == "__main__":
    unittest.main()
