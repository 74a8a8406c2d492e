"""The output-script commands over JSON-RPC against a real regtest node:
validateaddress for every destination kind and for invalid texts (with the
positions of the tests' own Bech32 locator), createmultisig for the three
address types and its limits, getdescriptorinfo over the published checksum
vectors and every property it reports, and deriveaddresses over the
published extended-key vector, ranges, multipath and combo descriptors, and
a stop while a million positions are being derived (in one range, and over
many multipath alternatives) and while two million are (a two-way
multipath step over the whole range). Every command that parses a
caller's descriptor is asked with private keys after other bytes, and every
one that reads a public key in hex with a private key in its place: no error
or log line holds a piece of one. Every address, script and checksum is
computed by the tests' own code; each error is asked by position and by
name."""

import threading
import time
import unittest

from framework.deadline import busy_scaled, deadline_after
from framework import addresses as a
from framework import private_keys
from framework.mining import with_descriptor_checksum
from framework.node import TestNode
from framework.rpc import call_named, outcome, outcome_both_ways
from framework.testcase import NodeTestCase

# Published extended-key vector 1 (seed 000102...0f): the key at m/0H/1/2H/2
# and its child 1000000000, written with the main network's version.
VECTOR1_M_0H_1_2H_2 = ("xpub6FHa3pjLCk84BayeJxFW2SP4XRrFd1JYnxeLeU8EqN3vDfZmbqBqaGJAyiLjTAwm6ZLRQUMv1ZACTj37sR62cfN7"
                       "fe5JnJ7dh8zL4fiyLHV")
VECTOR1_CHILD = ("xpub6H1LXWLaKsWFhvm6RVpEL9P4KfRZSW7abD2ttkWP3SSQvnyA8FSVqNTEcYFgJS2UaFcxupHiYkro49S8yGasTvXEYB"
                 "VPamhGW6cFJodrTHy")
VECTOR1_CHILD_PUBKEY = "022a471424da5e657499d1ff51cb43c47481a03b1e77f951fe64cec9f5a48f7011"

MULTISIG_WARNING = "Unable to make chosen address type, please ensure no uncompressed public keys are present."
EXAMPLE_DESCRIPTOR = "wpkh([d34db33f/84h/0h/0h]0279be667ef9dcbbac55a06295Ce870b07029Bfcdb2dce28d959f2815b16f81798)"


def keys(count, compressed=True, first=1):
    return [a.pubkey_of(first + i, compressed) for i in range(count)]


def multisig_script(required, pubkeys):
    def number(n):
        return bytes([0x50 + n]) if n <= 16 else bytes([1, n])
    return number(required) + b"".join(bytes([len(k)]) + k for k in pubkeys) + number(len(pubkeys)) + b"\xae"


class OutputScriptTest(NodeTestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = TestNode(["-server"])
        cls.node.start()
        cls.node.wait_until_ready()
        cls.rpc = cls.node.rpc()
        cls.rpc.timeout = 120

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def both(self, method, names, args):
        return outcome_both_ways(self.rpc, method, names, args)

    def one_wallet(self):
        """The node's one wallet, created by the first test that needs it:
        the calls go to "/", which names no wallet."""
        if not self.rpc.call("listwallets"):
            call_named(self.rpc, "createwallet", wallet_name="keys_in_errors")

    # ---- table ---------------------------------------------------------------

    def test_commands_are_listed_under_util(self):
        listing = self.rpc.call("help")
        section = listing.split("== Util ==\n", 1)[1].split("\n\n", 1)[0]
        names = [line.split(" ", 1)[0] for line in section.splitlines()]
        for name in ["validateaddress", "createmultisig", "deriveaddresses", "getdescriptorinfo"]:
            self.assertIn(name, names)
        self.assertIn("Returns a list of external signers", self.rpc.call("help", "enumeratesigners"))

    # ---- validateaddress -----------------------------------------------------

    def test_validateaddress_reports_every_destination_kind(self):
        key = a.pubkey_of(7)
        key_hash = a.hash160(key)
        script_hash = a.hash160(b"\x51")
        program32 = a.sha256(b"\x51")
        xonly = key[1:]
        cases = [
            (a.pkh_address(key), b"\x76\xa9\x14" + key_hash + b"\x88\xac",
             {"isscript": False, "iswitness": False}),
            (a.sh_address(b"\x51"), b"\xa9\x14" + script_hash + b"\x87", {"isscript": True, "iswitness": False}),
            (a.segwit_address(0, key_hash), a.witness_script(0, key_hash),
             {"isscript": False, "iswitness": True, "witness_version": 0, "witness_program": key_hash.hex()}),
            (a.segwit_address(0, program32), a.witness_script(0, program32),
             {"isscript": True, "iswitness": True, "witness_version": 0, "witness_program": program32.hex()}),
            (a.segwit_address(1, xonly), a.witness_script(1, xonly),
             {"isscript": True, "iswitness": True, "witness_version": 1, "witness_program": xonly.hex()}),
            (a.segwit_address(1, bytes.fromhex("4e73")), a.witness_script(1, bytes.fromhex("4e73")),
             {"isscript": True, "iswitness": True}),
            (a.segwit_address(2, bytes(range(16))), a.witness_script(2, bytes(range(16))),
             {"iswitness": True, "witness_version": 2, "witness_program": bytes(range(16)).hex()}),
        ]
        for address, script, described in cases:
            expected = dict({"isvalid": True, "address": address, "scriptPubKey": script.hex()}, **described)
            kind, result = self.both("validateaddress", ["address"], [address])
            self.assertEqual(kind, "ok")
            self.assertEqual(list(result.items()), list(expected.items()), address)
        # The address is encoded again, not copied: upper case comes back lower.
        upper = a.segwit_address(0, key_hash).upper()
        self.assertEqual(self.rpc.call("validateaddress", upper)["address"], upper.lower())

    def test_validateaddress_reports_errors_and_their_positions(self):
        good = a.segwit_address(0, a.hash160(a.pubkey_of(9)))
        at = len(good) - 10
        one_off = good[:at] + ("q" if good[at] != "q" else "p") + good[at + 1:]
        two_off = one_off[:12] + ("z" if one_off[12] != "z" else "x") + one_off[13:]
        mixed = good[:20] + good[20:25].upper() + good[25:]
        first_upper = [i for i, c in enumerate(mixed) if c.isupper()]
        main_pkh = a.pkh_address(a.pubkey_of(9), a.MAIN)
        main_bech32 = a.segwit_address(0, a.hash160(a.pubkey_of(9)), a.MAIN)
        cases = [
            (one_off, "Invalid Bech32 checksum", a.locate_bech32_errors(one_off)),
            (two_off, "Invalid Bech32 checksum", a.locate_bech32_errors(two_off)),
            (mixed, "Invalid character or mixed case", first_upper),
            (main_pkh, "Invalid or unsupported Base58-encoded address.", []),
            (main_bech32, "Invalid or unsupported Segwit (Bech32) or Base58 encoding.", []),
            (a.segwit_address(0, a.hash160(b"x"), const=a.BECH32M_CONST),
             "Version 0 witness address must use Bech32 checksum", []),
            (a.segwit_address(1, a.sha256(b"x"), const=a.BECH32_CONST),
             "Version 1+ witness address must use Bech32m checksum", []),
            (a.segwit_address(0, bytes(21)), "Invalid Bech32 v0 address program size (21 bytes), per VIP141", []),
            (a.pkh_address(a.pubkey_of(9))[:-1] + "z", "Invalid checksum or length of Base58 address (P2PKH or P2SH)",
             []),
            # The empty text is a valid Base58 text without a checksum.
            ("", "Invalid checksum or length of Base58 address (P2PKH or P2SH)", []),
        ]
        # The locator's answers are exact: one position, then two.
        self.assertEqual(len(cases[0][2]), 1)
        self.assertEqual(len(cases[1][2]), 2)
        self.assertEqual(cases[0][2], [at])
        for text, message, positions in cases:
            kind, result = self.both("validateaddress", ["address"], [text])
            self.assertEqual(kind, "ok")
            self.assertEqual(list(result.items()),
                             [("isvalid", False), ("error_locations", positions), ("error", message)], text)

    def test_validateaddress_argument_errors(self):
        self.assertEqual(outcome(lambda: self.rpc.call("validateaddress", 5))[:2], ("error", -3))
        self.assertEqual(outcome(lambda: self.rpc.call("validateaddress"))[:2], ("error", -1))

    # ---- createmultisig ------------------------------------------------------

    def multisig(self, *args):
        return self.both("createmultisig", ["nrequired", "keys", "address_type"], list(args))

    def test_createmultisig_for_each_address_type(self):
        pubkeys = keys(2)
        hexkeys = [k.hex() for k in pubkeys]
        redeem = multisig_script(2, pubkeys)
        self.assertEqual(len(redeem), 71)
        inner = "multi(2,%s,%s)" % tuple(hexkeys)
        witness = a.witness_script(0, a.sha256(redeem))
        cases = [
            ([], a.sh_address(redeem), "sh(%s)" % inner),
            (["legacy"], a.sh_address(redeem), "sh(%s)" % inner),
            (["bech32"], a.segwit_address(0, a.sha256(redeem)), "wsh(%s)" % inner),
            (["p2sh-segwit"], a.sh_address(witness), "sh(wsh(%s))" % inner),
        ]
        for extra, address, descriptor in cases:
            kind, result = self.multisig(2, hexkeys, *extra)
            self.assertEqual(kind, "ok")
            self.assertEqual(result, {"address": address, "redeemScript": redeem.hex(),
                                      "descriptor": with_descriptor_checksum(descriptor)}, extra)
            self.assertEqual(list(result), ["address", "redeemScript", "descriptor"])

    def test_createmultisig_with_an_uncompressed_key_falls_back_to_legacy(self):
        pubkeys = [a.pubkey_of(3, compressed=False), a.pubkey_of(4)]
        redeem = multisig_script(1, pubkeys)
        descriptor = with_descriptor_checksum("sh(multi(1,%s,%s))" % (pubkeys[0].hex(), pubkeys[1].hex()))
        hexkeys = [k.hex() for k in pubkeys]
        for address_type, warnings in [("bech32", [MULTISIG_WARNING]), ("p2sh-segwit", [MULTISIG_WARNING]),
                                       ("legacy", None)]:
            kind, result = self.multisig(1, hexkeys, address_type)
            expected = {"address": a.sh_address(redeem), "redeemScript": redeem.hex(), "descriptor": descriptor}
            if warnings:
                expected["warnings"] = warnings
            self.assertEqual((kind, result), ("ok", expected), address_type)

    def test_createmultisig_limits_and_errors(self):
        twenty = [k.hex() for k in keys(20)]
        redeem20 = multisig_script(20, keys(20))
        self.assertEqual(len(redeem20), 685)
        kind, result = self.multisig(20, twenty, "bech32")
        self.assertEqual((kind, result["address"]), ("ok", a.segwit_address(0, a.sha256(redeem20))))
        one = [keys(1)[0].hex()]
        cases = [
            ([0, one], -8, "a multisignature address must require at least one key to redeem"),
            ([-1, []], -8, "a multisignature address must require at least one key to redeem"),
            ([1, []], -8, "not enough keys supplied (got 0 keys, but need at least 1 to redeem)"),
            ([3, twenty[:2]], -8, "not enough keys supplied (got 2 keys, but need at least 3 to redeem)"),
            ([1, [k.hex() for k in keys(21)]], -8,
             "Number of keys involved in the multisignature address creation > 20\nReduce the number"),
            ([20, twenty, "legacy"], -8, "redeemScript exceeds size limit: 685 > 520"),
            ([1, one, "Bech32"], -5, "Unknown address type 'Bech32'"),
            ([1, one, "bech32m"], -5, "createmultisig cannot create bech32m multisig addresses"),
            ([1, ["zz"], "nonsense"], -5, "Pubkey 'zz' must be a hex string"),
            ([1, ["abc"]], -5, "Pubkey 'abc' must be a hex string"),
            # A text too long to quote is named by its length.
            ([1, ["00" * 32]], -5, "Pubkey <64 characters> must have a length of either 33 or 65 bytes"),
            ([1, ["02" + "00" * 32]], -5, "Pubkey <66 characters> must be cryptographically valid."),
            ([1, [5, "zz"]], -3, "JSON value of type number is not of expected type string"),
            ([1.5, one], -1, "JSON integer out of range"),
        ]
        for args, code, message in cases:
            self.assertEqual(self.multisig(*args), ("error", code, message), args)

    # ---- getdescriptorinfo ---------------------------------------------------

    def info(self, text):
        return self.both("getdescriptorinfo", ["descriptor"], [text])

    def test_getdescriptorinfo_published_checksum_vectors(self):
        # The checksum vectors of the descriptor checksum document.
        self.assertEqual(with_descriptor_checksum("raw(deadbeef)"), "raw(deadbeef)#89f8spxm")
        for text in ["raw(deadbeef)#89f8spxm", "raw(deadbeef)"]:
            kind, result = self.info(text)
            self.assertEqual((kind, result["checksum"], result["descriptor"]),
                             ("ok", "89f8spxm", "raw(deadbeef)#89f8spxm"))
        cases = [
            ("raw(deadbeef)#", "Expected 8 character checksum, not 0 characters"),
            ("raw(deadbeef)#89f8spxmx", "Expected 8 character checksum, not 9 characters"),
            ("raw(deadbeef)#89f8spx", "Expected 8 character checksum, not 7 characters"),
            ("raw(deedbeef)#89f8spxm", "Provided checksum '89f8spxm' does not match computed checksum '%s'"
             % with_descriptor_checksum("raw(deedbeef)")[-8:]),
            ("raw(deadbeef)##9f8spxm", "Multiple '#' symbols"),
            ("raw(Ü)#00000000", "Invalid characters in payload"),
        ]
        for text, message in cases:
            self.assertEqual(self.info(text), ("error", -5, message), text)

    def test_getdescriptorinfo_properties(self):
        xpub = a.ExtPub(0, b"\0" * 4, 0, b"\x07" * 32, a.pubkey_of(11)).encode()
        wif = a.b58check_encode(bytes([239]) + (12).to_bytes(32, "big") + b"\x01")
        key12 = a.pubkey_of(12).hex()
        key11 = a.pubkey_of(11).hex()
        lower = EXAMPLE_DESCRIPTOR.lower()
        addr = a.segwit_address(0, a.hash160(a.pubkey_of(12)))
        cases = [
            (EXAMPLE_DESCRIPTOR, with_descriptor_checksum(lower), None, with_descriptor_checksum(EXAMPLE_DESCRIPTOR),
             False, True, False),
            ("wpkh(%s)" % wif, with_descriptor_checksum("wpkh(%s)" % key12), None,
             with_descriptor_checksum("wpkh(%s)" % wif), False, True, True),
            ("wpkh(%s/0/*)" % xpub, with_descriptor_checksum("wpkh(%s/0/*)" % xpub), None,
             with_descriptor_checksum("wpkh(%s/0/*)" % xpub), True, True, False),
            ("addr(%s)" % addr, with_descriptor_checksum("addr(%s)" % addr), None,
             with_descriptor_checksum("addr(%s)" % addr), False, False, False),
            ("raw(51)", with_descriptor_checksum("raw(51)"), None, with_descriptor_checksum("raw(51)"), False,
             False, False),
            ("pkh(%s)" % key12, with_descriptor_checksum("pkh(%s)" % key12), None,
             with_descriptor_checksum("pkh(%s)" % key12), False, True, False),
            ("sh(multi(1,%s,%s))" % (key11, key12), with_descriptor_checksum("sh(multi(1,%s,%s))" % (key11, key12)),
             None, with_descriptor_checksum("sh(multi(1,%s,%s))" % (key11, key12)), False, True, False),
            ("tr(%s)" % key12, with_descriptor_checksum("tr(%s)" % key12), None,
             with_descriptor_checksum("tr(%s)" % key12), False, True, False),
            ("wpkh(%s/<0;1>/*)" % xpub, with_descriptor_checksum("wpkh(%s/0/*)" % xpub),
             [with_descriptor_checksum("wpkh(%s/0/*)" % xpub), with_descriptor_checksum("wpkh(%s/1/*)" % xpub)],
             with_descriptor_checksum("wpkh(%s/<0;1>/*)" % xpub), True, True, False),
        ]
        for text, descriptor, expansion, checksummed, isrange, issolvable, hasprivatekeys in cases:
            expected = [("descriptor", descriptor)]
            if expansion:
                expected.append(("multipath_expansion", expansion))
            expected += [("checksum", checksummed[-8:]), ("isrange", isrange), ("issolvable", issolvable),
                         ("hasprivatekeys", hasprivatekeys)]
            kind, result = self.info(text)
            self.assertEqual((kind, list(result.items())), ("ok", expected), text)
        # The example's two checksums differ: one covers the text as sent.
        self.assertNotEqual(with_descriptor_checksum(lower)[-8:], with_descriptor_checksum(EXAMPLE_DESCRIPTOR)[-8:])
        # A text carrying its right checksum gets the same one back.
        kind, result = self.info(with_descriptor_checksum(EXAMPLE_DESCRIPTOR))
        self.assertEqual(result["checksum"], with_descriptor_checksum(EXAMPLE_DESCRIPTOR)[-8:])
        self.assertEqual(outcome(lambda: self.rpc.call("getdescriptorinfo", "wpkh(nokey)")), ("error", -5,
                         "wpkh(): key 'nokey' is not valid"))

    # ---- deriveaddresses -----------------------------------------------------

    def derive(self, *args):
        return self.both("deriveaddresses", ["descriptor", "range"], list(args))

    def test_deriveaddresses_published_extended_key_vector(self):
        parent = a.ExtPub.parse(VECTOR1_M_0H_1_2H_2)
        child = a.ExtPub.parse(VECTOR1_CHILD)
        # The tests' own derivation agrees with the published child.
        derived = parent.derive(1000000000)
        self.assertEqual((derived.key, derived.chain_code), (child.key, child.chain_code))
        self.assertEqual(child.key.hex(), VECTOR1_CHILD_PUBKEY)
        regtest_parent = parent.encode(a.REGTEST)
        kind, result = self.derive(with_descriptor_checksum("pkh(%s/1000000000)" % regtest_parent))
        self.assertEqual((kind, result), ("ok", [a.pkh_address(child.key)]))

        ranged = with_descriptor_checksum("pkh(%s/0/*)" % regtest_parent)
        own = [a.pkh_address(parent.derive_path([0, i]).key) for i in range(10)]
        self.assertEqual(self.derive(ranged, [0, 9]), ("ok", own))
        self.assertEqual(self.derive(ranged, 9), ("ok", own))
        self.assertEqual(self.derive(ranged, [5, 5]), ("ok", own[5:6]))

    def test_deriveaddresses_ranges(self):
        xpub = a.ExtPub(0, b"\0" * 4, 0, b"\x05" * 32, a.pubkey_of(21)).encode()
        ranged = with_descriptor_checksum("wpkh(%s/0/*)" % xpub)
        fixed = with_descriptor_checksum("wpkh(%s)" % a.pubkey_of(22).hex())
        bad = "wpkh(nonsense)"
        cases = [
            ([ranged, [0, 1000000]], -8, "Range is too large"),
            ([ranged, 2147483647], -8, "Range is too large"),
            ([ranged, 2147483648], -8, "End of range is too high"),
            ([ranged, [2147483547, 2147483648]], -8, "End of range is too high"),
            ([ranged, -1], -8, "End of range is too high"),
            ([ranged, [-1, 5]], -8, "Range should be greater or equal than 0"),
            ([ranged, [3, 1]], -8, "Range specified as [begin,end] must not have begin after end"),
            ([bad, [1, 2, 3]], -8, "Range must be specified as end or as [begin,end]"),
            ([bad, 1.5], -1, "JSON integer out of range"),
            ([ranged], -8, "Range must be specified for a ranged descriptor"),
            ([fixed, 0], -8, "Range should not be specified for an un-ranged descriptor"),
            ([ranged[:-9]], -5, "Missing checksum"),
            ([ranged[:-1] + ("q" if ranged[-1] != "q" else "p"), 1], -5,
             "Provided checksum '%s' does not match computed checksum '%s'"
             % (ranged[-8:-1] + ("q" if ranged[-1] != "q" else "p"), ranged[-8:])),
        ]
        for args, code, message in cases:
            self.assertEqual(self.derive(*args), ("error", code, message), args)
        # A string range fails as well, before the descriptor is read.
        self.assertEqual(self.derive(bad, "5"), ("error", -8, "Range must be specified as end or as [begin,end]"))
        self.assertEqual(self.derive(fixed), ("ok", [a.segwit_address(0, a.hash160(a.pubkey_of(22)))]))
        # The highest allowed end.
        end = 2147483647
        last = a.ExtPub.parse(xpub).derive_path([0, end]).key
        self.assertEqual(self.derive(ranged, [end, end]), ("ok", [a.segwit_address(0, a.hash160(last))]))

    def test_deriveaddresses_multipath_combo_and_failures(self):
        root = a.ExtPub(0, b"\0" * 4, 0, b"\x09" * 32, a.pubkey_of(31))
        xpub = root.encode()
        multipath = with_descriptor_checksum("wpkh(%s/<0;1>/*)" % xpub)
        expected = [[a.segwit_address(0, a.hash160(root.derive_path([branch, i]).key)) for i in range(2)]
                    for branch in (0, 1)]
        self.assertEqual(self.derive(multipath, [0, 1]), ("ok", expected))

        def combo_addresses(key):
            key_hash = a.hash160(key)
            return [a.pkh_address(key), a.segwit_address(0, key_hash), a.sh_address(a.witness_script(0, key_hash))]
        combo = with_descriptor_checksum("combo(%s/*)" % xpub)
        self.assertEqual(self.derive(combo, [0, 1]),
                         ("ok", combo_addresses(root.derive(0).key) + combo_addresses(root.derive(1).key)))
        uncompressed = a.pubkey_of(32, compressed=False)
        self.assertEqual(self.derive(with_descriptor_checksum("combo(%s)" % uncompressed.hex())),
                         ("ok", [a.pkh_address(uncompressed)]))
        self.assertEqual(self.derive(with_descriptor_checksum("pk(%s)" % a.pubkey_of(33).hex())),
                         ("error", -5, "Descriptor does not have a corresponding address"))
        self.assertEqual(self.derive(with_descriptor_checksum("wpkh(%s/0h/*)" % xpub), [0, 1]),
                         ("error", -5, "Cannot derive script without private keys"))

    def test_malformed_descriptors_never_echo_their_private_keys(self):
        # A regtest extended private key and WIF key, built here.
        tprv = private_keys.key_texts((1234567).to_bytes(32, "big"), b"\x0b" * 32)["regtest tprv"]
        wif = private_keys.key_texts((7654321).to_bytes(32, "big"))["regtest wif"]
        # Both are private keys on this node: a sound descriptor takes them.
        for key in (tprv + "/0/*", wif):
            status, info = self.info("wpkh(%s)" % key)
            self.assertEqual(status, "ok")
            self.assertTrue(info["hasprivatekeys"], key)
        patterns = ["foo(K/0/*)", "sh(wpkh(K))x", "combo(KX)", "wsh(pk(K,K))", "pk(K/K)", "multi(K,K)",
                    "wpkh([K]K)", "tr(K,pk(K)x)", "wsh(or_d(pk(K),pkh(Kx)))", "pkh(K K)", "KK"]

        def leaked(text, key):
            return private_keys.pieces(text, key, 20)
        for key in (tprv, wif):
            for pattern in patterns:
                text = pattern.replace("K", key)
                with self.subTest(pattern=pattern, key=key[:4]):
                    for result in (self.info(text), self.derive(with_descriptor_checksum(text))):
                        self.assertEqual(result[:2], ("error", -5))
                        self.assertTrue(result[2])
                        self.assertEqual(leaked(result[2], key), [], result[2])
        log = "\n".join(self.node.log_lines())
        for key in (tprv, wif):
            self.assertEqual(leaked(log, key), [])

    def test_keys_after_any_byte_never_reach_an_error(self):
        """Every command that parses a caller's descriptor, with a private key
        of each kind and network right after another byte, or cut short:
        no error text and no log line holds a 12-character piece of it."""
        secret = (424242).to_bytes(32, "big")
        keys = private_keys.key_texts(secret, b"\x0c" * 32, hex_secret=False)
        prefixes = ["", "=", ".", "deadbeef", "\u00a0", "\u200b"]
        xpub = a.ExtPub(0, b"\0" * 4, 0, b"\x0c" * 32, a.pubkey_of(61)).encode()
        # The places of the errors that quoted their text: the unknown
        # function (at top level and unclosed), the key, a key path step and
        # the multisig threshold.
        places = ["wpkh(%s)", "foo(%s", "wpkh(%s/0/*)x", "wpkh(" + xpub + "/0/%s)",
                  "multi(%s," + a.pubkey_of(62).hex() + ")"]
        self.one_wallet()
        address = a.segwit_address(0, b"\x33" * 20)
        raw = self.rpc.call("createrawtransaction", [], [{address: 1}])

        def checked(text):
            # Texts outside the checksum's alphabet keep none.
            return with_descriptor_checksum(text) if text.isascii() else text

        def solving(text):
            return {"solving_data": {"descriptors": [checked(text)]}}

        def import_error(text):
            result = self.rpc.call("importdescriptors", [{"desc": checked(text), "timestamp": "now"}])[0]
            if result["success"]:
                return None
            return result["error"]["message"]
        commands = {
            "getdescriptorinfo": lambda text: self.rpc.call("getdescriptorinfo", text),
            "deriveaddresses": lambda text: self.rpc.call("deriveaddresses", checked(text)),
            "scantxoutset": lambda text: self.rpc.call("scantxoutset", "start", [text]),
            "importdescriptors": import_error,
            "walletcreatefundedpsbt": lambda text: self.rpc.call("walletcreatefundedpsbt", [], [{address: 1}], 0,
                                                                 solving(text)),
            "send": lambda text: call_named(self.rpc, "send", outputs=[{address: 1}], options=solving(text)),
            "fundrawtransaction": lambda text: self.rpc.call("fundrawtransaction", raw, solving(text)),
        }

        def pieces(text, key):
            return private_keys.pieces(text, key, 12)
        for name, key in keys.items():
            for command, call in commands.items():
                for prefix in prefixes:
                    refused = 0
                    for variant in (key, key[1:]):
                        for place in places:
                            text = place % (prefix + variant)
                            with self.subTest(key=name, command=command, prefix=prefix, text=text[:12]):
                                result = outcome(lambda: call(text))
                                if result[0] == "ok":
                                    message = result[1] if command == "importdescriptors" else None
                                    if message is None:
                                        continue
                                else:
                                    message = result[2]
                                refused += 1
                                self.assertEqual(pieces(message, key), [], message)
                    # Most of these texts are refused; the checks looked at errors.
                    self.assertGreaterEqual(refused, len(places), (name, command, prefix))
        log = "\n".join(self.node.log_lines())
        for key in keys.values():
            self.assertEqual(pieces(log, key), [])

    def test_private_keys_given_as_public_keys_never_reach_an_error(self):
        """Every command that reads a public key in hex from the caller, given
        a private key of each kind in its place (alone or after other bytes):
        the error names the public key and the reason, and holds no piece of
        the private key."""
        # A secret whose hex has no long runs that a log line could hold by
        # chance, and that is no x coordinate of the curve, so that "02" and
        # its hex make no public key.
        def no_x_coordinate(secret):
            x = int.from_bytes(secret, "big")
            return pow((x ** 3 + 7) % a.P, (a.P - 1) // 2, a.P) != 1
        secret = private_keys.secret_without_runs(b"a private key in the wrong place", no_x_coordinate)
        # The hex of the secret is hex of the wrong length.
        keys = private_keys.key_texts(secret)
        # Hex of the secret after a key's first byte: the length of a
        # compressed key, and no point on the curve (x = the secret).
        keys["hex secret as x"] = "02" + secret.hex()
        prefixes = ["", "=", " ", "0x"]
        self.one_wallet()
        address = a.segwit_address(0, b"\x34" * 20)
        raw = self.rpc.call("createrawtransaction", [], [{address: 1}])

        def solving(text):
            return {"solving_data": {"pubkeys": [text]}}
        commands = {
            "createmultisig": lambda text: self.rpc.call("createmultisig", 1, [text]),
            "createmultisig second": lambda text: self.rpc.call("createmultisig", 1,
                                                                [a.pubkey_of(63).hex(), text]),
            "walletcreatefundedpsbt": lambda text: self.rpc.call("walletcreatefundedpsbt", [], [{address: 1}], 0,
                                                                 solving(text)),
            "send": lambda text: call_named(self.rpc, "send", outputs=[{address: 1}], options=solving(text)),
            "fundrawtransaction": lambda text: self.rpc.call("fundrawtransaction", raw, solving(text)),
        }
        reasons = ("must be a hex string", "must have a length of either 33 or 65 bytes",
                   "must be cryptographically valid.")

        def pieces(text, key):
            return private_keys.pieces(text, key, 12)
        secret_forms = list(keys.values())
        for name, key in keys.items():
            for command, call in commands.items():
                for prefix in prefixes:
                    text = prefix + key
                    with self.subTest(key=name, command=command, prefix=prefix):
                        result = outcome(lambda: call(text))
                        self.assertEqual(result[:2], ("error", -5), result)
                        message = result[2]
                        # Which argument, and what is wrong with it.
                        self.assertTrue(message.startswith("Pubkey <%d characters> " % len(text)), message)
                        self.assertTrue(message.endswith(reasons), message)
                        for form in secret_forms:
                            self.assertEqual(pieces(message, form), [], message)
        log = "\n".join(self.node.log_lines())
        for form in secret_forms:
            self.assertEqual(pieces(log, form), [])

    def test_stop_during_a_million_position_derivation(self):
        xpub = a.ExtPub(0, b"\0" * 4, 0, b"\x0b" * 32, a.pubkey_of(41)).encode()
        # The widest calls allowed: one range of a million positions, 200
        # multipath alternatives of 5000 positions each, and a receiving and
        # a change branch over the whole range (two million positions, the
        # bound on one call). Each is accepted: it runs until the stop.
        widest = [(with_descriptor_checksum("wpkh(%s/0/*)" % xpub), [0, 999999]),
                  (with_descriptor_checksum("wpkh(%s/<%s>/*)" % (xpub, ";".join(map(str, range(200))))), [0, 4999]),
                  (with_descriptor_checksum("wpkh(%s/<0;1>/*)" % xpub), [0, 999999])]
        for descriptor, derived in widest:
            with self.subTest(descriptor=descriptor[:40]):
                self.stop_during_derivation(descriptor, derived)

    def stop_during_derivation(self, descriptor, derived):
        # Its own node, so that the other tests keep theirs.
        node = self.new_node(["-server"])
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        replies = []

        def run():
            slow = node.rpc()
            slow.timeout = 600
            try:
                replies.append(outcome(lambda: slow.call("deriveaddresses", descriptor, derived)))
            except OSError:
                # The server may close the connection instead of answering.
                replies.append(("closed",))
        thread = threading.Thread(target=run)
        thread.start()
        # The range was accepted: the call is running.
        deadline = deadline_after(120)
        while not any(c["method"] == "deriveaddresses" for c in rpc.call("getrpcinfo")["active_commands"]):
            self.assertLess(time.monotonic(), deadline, "deriveaddresses never started")
            time.sleep(0.02)
        started = time.monotonic()
        rpc.call("stop")
        self.assertEqual(node.wait_for_exit(timeout=10), 0)
        self.assertLess(time.monotonic() - started, busy_scaled(10))
        thread.join(timeout=30)
        self.assertFalse(thread.is_alive())
        self.assertIn(replies, [[("error", -9, "Shutting down")], [("closed",)]])

if __name__ == "__main__":
    unittest.main()
