"""Paying, encrypting and signing over JSON-RPC between two real nodes on
regtest: coins mined to the first node's wallet are sent to the second's
addresses with sendtoaddress and sendmany, relayed, mined and found in the
second node's UTXO set with the amounts computed here; the wallet is
encrypted, unlocked for a bounded time, locked, its passphrase changed, and
a message it signs is checked by a verifier written here. A marker
passphrase never reaches the debug log or an error reply, and after
encryption the wallet file, read by Debian's sqlite3, holds a master key
and no plain private key."""

import base64
import hashlib
import re
import time
import unittest
from decimal import Decimal

import wallet_rpc_test as wr
from framework import addresses as addr
from framework import mining
from framework import p2wpkh as ec
from framework.rpc import RpcError, call_named
from framework.testcase import NodeTestCase, wait_until

MARKER = "Mk7SecretPass"
LOCKED = (-13, "Error: Please enter the wallet passphrase with walletpassphrase first.")
WRONG = (-14, "Error: The wallet passphrase entered was incorrect.")
ENCRYPTED = ("wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make "
             "a new backup with the backupwallet RPC.")
SIGNING_MAGIC = b"Zarnock Signed Message:\n"
PEL = Decimal("0.00000001")


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + n.to_bytes(2, "little")
    return b"\xfe" + n.to_bytes(4, "little")


def message_hash(message):
    data = compact_size(len(SIGNING_MAGIC)) + SIGNING_MAGIC + compact_size(len(message)) + message
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def recover_pubkey(signature, digest):
    """The public key (serialised as the header says) that made a 65-byte
    recoverable signature over `digest`, or None."""
    header = signature[0]
    if not 27 <= header <= 34:
        return None
    recid = (header - 27) & 3
    compressed = header >= 31
    r = int.from_bytes(signature[1:33], "big")
    s = int.from_bytes(signature[33:65], "big")
    if not (0 < r < ec.N and 0 < s < ec.N):
        return None
    x = r + (recid >> 1) * ec.N
    if x >= ec.P:
        return None
    y = pow((x * x * x + 7) % ec.P, (ec.P + 1) // 4, ec.P)
    if (y * y - x * x * x - 7) % ec.P:
        return None
    if (y & 1) != (recid & 1):
        y = ec.P - y
    e = int.from_bytes(digest, "big")
    r_inv = pow(r, -1, ec.N)
    point = ec._add(ec.point_mul(s * r_inv % ec.N, (x, y)), ec.point_mul((-e * r_inv) % ec.N))
    if point is None:
        return None
    px, py = point
    if compressed:
        return bytes([2 + (py & 1)]) + px.to_bytes(32, "big")
    return b"\x04" + px.to_bytes(32, "big") + py.to_bytes(32, "big")


def verify_message(address, signature_b64, message):
    """Whether the signature recovers the key behind the key-hash address."""
    signature = base64.b64decode(signature_b64, validate=True)
    if len(signature) != 65:
        return False
    pubkey = recover_pubkey(signature, message_hash(message.encode()))
    if pubkey is None:
        return False
    return addr.b58check_decode(address)[1:] == ec.hash160(pubkey)


class WalletSendTest(NodeTestCase):
    def two_nodes(self):
        first = self.started_node(["-listen=1", "-fallbackfee=0.0001", "-debug=rpc", "-debug=walletdb"])
        second = self.started_node(["-listen=1", "-connect=127.0.0.1:%d" % first.p2p_port])
        return first, first.rpc(timeout=120), second, second.rpc(timeout=120)

    def receive_descriptors(self, node, rpc, name):
        """The wallet's receiving descriptors by function name, rewritten over
        the private master key so that the node's deriveaddresses can walk
        their hardened steps. Read from the file while the wallet is unloaded
        (the file is locked while loaded) and not yet encrypted."""
        rpc.call("unloadwallet", name)
        path = node.netdir + "/wallets/" + name + "/wallet.dat"

        def values(record):
            prefix = (bytes([len(record)]) + record.encode()).hex().upper()
            rows = wr.sqlite3(path, "SELECT hex(value) FROM main WHERE hex(key) LIKE '%s%%';" % prefix)
            return [bytes.fromhex(line) for line in rows.split()]

        secrets = values("walletdescriptorkey")
        descriptors = values("walletdescriptor")
        rpc.call("loadwallet", name)
        found = {}
        for value in descriptors:
            match = re.search(r"((?:wpkh|pkh)\((tpub[1-9A-HJ-NP-Za-km-z]+)(/[0-9h/]*/0/\*)\))#",
                              value.decode("latin-1"))
            if not match:
                continue
            xpub = addr.b58check_decode(match.group(2))
            chain_code, pubkey = xpub[13:45], xpub[45:78]
            secret = self.secret_for(pubkey, secrets)
            xprv = addr.b58check_encode(bytes([0x04, 0x35, 0x83, 0x94]) + xpub[4:13] + chain_code + b"\0" +
                                        secret.to_bytes(32, "big"))
            text = match.group(1).replace(match.group(2), xprv)
            found[text.split("(")[0]] = mining.with_descriptor_checksum(text)
        self.assertEqual(sorted(found), ["pkh", "wpkh"])
        return found

    def secret_for(self, pubkey, records):
        """The secret exponent in one of the key records whose public key is
        `pubkey`: the 32 bytes after a DER octet-string header."""
        for record in records:
            for at in [m.end() for m in re.finditer(re.escape(b"\x04\x20"), record)]:
                secret = int.from_bytes(record[at:at + 32], "big")
                if 0 < secret < ec.N and ec.pubkey(secret) == pubkey:
                    return secret
        self.fail("no private key record for " + pubkey.hex())

    def wait_in_mempool(self, rpc, txid):
        wait_until(lambda: txid in rpc.call("getrawmempool"), timeout=60, what="relay of " + txid)

    def error_of(self, rpc, method, *params):
        try:
            rpc.call(method, *params)
        except RpcError as e:
            return (e.code, e.message)
        self.fail("%s succeeded" % method)

    def amounts_to(self, rpc, addresses):
        """The second node's unspent amounts by address, from its UTXO set."""
        result = rpc.call("scantxoutset", "start", ["addr(%s)" % a for a in addresses])
        totals = {a: Decimal(0) for a in addresses}
        for unspent in result["unspents"]:
            match = re.match(r"addr\(([^)]*)\)", unspent["desc"])
            key = match.group(1) if match else None
            if key in totals:
                totals[key] += Decimal(str(unspent["amount"]))
        return totals

    def test_pay_encrypt_sign_and_change_passphrase(self):
        first, ra, second, rb = self.two_nodes()
        ra.call("createwallet", "payer")
        rb.call("createwallet", "payee")
        payer = self.receive_descriptors(first, ra, "payer")
        payee = self.receive_descriptors(second, rb, "payee")
        mine_to = ra.call("deriveaddresses", payer["wpkh"], [0, 0])[0]
        signer = ra.call("deriveaddresses", payer["pkh"], [0, 0])[0]
        to = rb.call("deriveaddresses", payee["wpkh"], [0, 9])

        ra.call("generatetoaddress", 110, mine_to)
        wait_until(lambda: rb.call("getblockcount") == 110, timeout=120, what="sync")

        # Encrypted and locked at once.
        self.assertEqual(ra.call("encryptwallet", MARKER), ENCRYPTED)
        self.assertEqual(ra.call("getwalletinfo")["unlocked_until"], 0)
        self.assertEqual(self.error_of(ra, "sendtoaddress", to[0], 1), LOCKED)
        self.assertEqual(self.error_of(ra, "encryptwallet", MARKER),
                         (-15, "Error: running with an encrypted wallet, but encryptwallet was called."))

        before = int(time.time())
        self.assertIsNone(ra.call("walletpassphrase", MARKER, 60))
        until = ra.call("getwalletinfo")["unlocked_until"]
        self.assertTrue(before + 60 <= until <= int(time.time()) + 60, until)
        ra.call("walletpassphrase", MARKER, 9223372036854775807)
        until = ra.call("getwalletinfo")["unlocked_until"]
        self.assertTrue(before + 100000000 <= until <= int(time.time()) + 100000000, until)

        # One payment with its comments, then three in one transaction,
        # the fee taken from the first by address and the third by position.
        paid_one = ra.call("sendtoaddress", to[0], 1.5, "for the rent", "the landlord")
        self.assertRegex(paid_one, "^[0-9a-f]{64}$")
        paid_three = ra.call("sendmany", "", {to[1]: 1, to[2]: 2, to[3]: 3}, 1, "three", [to[1], 2])
        fee = Decimal(str(ra.call("getmempoolentry", paid_three)["fees"]["base"]))
        self.assertGreater(fee, 0)

        # Two payments come out in either order over repeated calls.
        orders = set()
        for _ in range(40):
            txid = ra.call("sendmany", "", {to[4]: 0.01, to[5]: 0.02})
            outputs = ra.call("getrawtransaction", txid, 1)["vout"]
            paid = [o["scriptPubKey"].get("address") for o in outputs
                    if o["scriptPubKey"].get("address") in (to[4], to[5])]
            orders.add(tuple(paid))
            if len(orders) == 2:
                break
        self.assertEqual(orders, {(to[4], to[5]), (to[5], to[4])})

        for txid in (paid_one, paid_three):
            self.wait_in_mempool(rb, txid)
        ra.call("generatetoaddress", 1, mine_to)
        wait_until(lambda: rb.call("getblockcount") == 111, timeout=120, what="sync")
        self.assertEqual(rb.call("getrawmempool"), [])

        got = self.amounts_to(rb, to[:4])
        self.assertEqual(got[to[0]], Decimal("1.5"))
        self.assertEqual(got[to[2]], Decimal("2"))
        first_cut, third_cut = Decimal(1) - got[to[1]], Decimal(3) - got[to[3]]
        self.assertEqual(first_cut + third_cut, fee)
        # The fee is shared equally, up to one pellion of remainder.
        self.assertLessEqual(abs(first_cut - third_cut), PEL)

        # Both wallets' histories tell the same story as the UTXO set.
        sent = ra.call("gettransaction", paid_one)
        self.assertEqual((Decimal(str(sent["amount"])), sent["confirmations"]), (Decimal("-1.5"), 1))
        self.assertLess(Decimal(str(sent["fee"])), 0)
        self.assertEqual((sent["comment"], sent["to"]), ("for the rent", "the landlord"))
        self.assertEqual([(d["address"], d["category"], Decimal(str(d["amount"]))) for d in sent["details"]],
                         [(to[0], "send", Decimal("-1.5"))])
        listed = [e for e in ra.call("listtransactions", "*", 1000) if e["txid"] == paid_three]
        self.assertEqual(sorted((e["address"], e["category"]) for e in listed),
                         sorted((a, "send") for a in to[1:4]))
        self.assertTrue(all(Decimal(str(e["fee"])) == -fee for e in listed), listed)
        self.assertEqual(sum(Decimal(str(e["amount"])) for e in listed), -(6 - fee))
        received = rb.call("gettransaction", paid_one)
        self.assertEqual([(d["address"], d["category"], Decimal(str(d["amount"]))) for d in received["details"]],
                         [(to[0], "receive", Decimal("1.5"))])
        self.assertNotIn("fee", received)
        for address in to[:4]:
            self.assertEqual(Decimal(str(rb.call("getreceivedbyaddress", address))), got[address])

        # Locked again: no signing; unlocked: a signature the verifier here
        # accepts, for this text only.
        self.assertIsNone(ra.call("walletlock"))
        self.assertEqual(ra.call("getwalletinfo")["unlocked_until"], 0)
        self.assertEqual(self.error_of(ra, "signmessage", signer, "hello"), LOCKED)
        ra.call("walletpassphrase", MARKER, 30)
        signature = ra.call("signmessage", signer, "hello from the payer")
        self.assertTrue(verify_message(signer, signature, "hello from the payer"))
        self.assertFalse(verify_message(signer, signature, "hello from the payee"))
        # The node's own verifier agrees.
        self.assertIs(ra.call("verifymessage", signer, signature, "hello from the payer"), True)
        self.assertIs(ra.call("verifymessage", signer, signature, "hello from the payee"), False)
        self.assertEqual(self.error_of(ra, "signmessage", "not-an-address", "x"), (-5, "Invalid address"))
        self.assertEqual(self.error_of(ra, "signmessage", mine_to, "x"), (-3, "Address does not refer to key"))

        # The passphrase changes; the old one fails afterwards.
        self.assertIsNone(ra.call("walletpassphrasechange", MARKER, MARKER + "-new"))
        self.assertEqual(self.error_of(ra, "walletpassphrase", MARKER, 10), WRONG)
        self.assertIsNone(ra.call("walletpassphrase", MARKER + "-new", 10))

    def test_abandoning_a_send_the_mempool_lost(self):
        node = self.started_node(["-fallbackfee=0.0001"])
        rpc = node.rpc(timeout=120)
        call_named(rpc, "createwallet", wallet_name="w", load_on_startup=True)
        rpc.call("generatetoaddress", 101, rpc.call("getnewaddress"))
        before = Decimal(str(rpc.call("getbalance")))
        txid = rpc.call("sendtoaddress", rpc.call("getnewaddress"), 1)
        spent = [(i["txid"], i["vout"]) for i in rpc.call("getrawtransaction", txid, 1)["vin"]]
        self.assertLess(Decimal(str(rpc.call("getbalance"))), before)
        self.assertEqual(self.error_of(rpc, "abandontransaction", txid),
                         (-5, "Transaction not eligible for abandonment"))
        # Restarted without the saved mempool and without the wallet's own
        # resubmission, the payment is in no mempool and can be abandoned.
        node.stop()
        node.start(["-persistmempool=0", "-walletbroadcast=0"])
        node.wait_until_ready()
        rpc = node.rpc(timeout=120)
        self.assertEqual(rpc.call("getrawmempool"), [])
        self.assertIsNone(rpc.call("abandontransaction", txid))
        sends = [d for d in rpc.call("gettransaction", txid)["details"] if d["category"] == "send"]
        self.assertTrue(sends and all(d["abandoned"] is True for d in sends), sends)
        self.assertTrue(all(e["abandoned"] for e in rpc.call("listtransactions", "*", 100)
                            if e["txid"] == txid and e["category"] == "send"))
        # Its inputs are spendable again and the balance is as before it.
        unspent = {(u["txid"], u["vout"]) for u in rpc.call("listunspent")}
        self.assertTrue(set(spent) <= unspent, (spent, unspent))
        self.assertEqual(Decimal(str(rpc.call("getbalance"))), before)
        # Again: accepted, with no further effect.
        self.assertIsNone(rpc.call("abandontransaction", txid))
        self.assertEqual(Decimal(str(rpc.call("getbalance"))), before)

    def test_relock_on_the_scheduler(self):
        node = self.started_node()
        rpc = node.rpc(timeout=120)
        for name in ("w", "probe"):
            rpc.call("createwallet", name)
            wr.call_on(rpc, "/wallet/" + name, "encryptwallet", MARKER)

        def unlocked(name):
            return wr.call_on(rpc, "/wallet/" + name, "getwalletinfo")["unlocked_until"] != 0

        def unlock(name, seconds):
            wr.call_on(rpc, "/wallet/" + name, "walletpassphrase", MARKER, seconds)

        def scheduler_passed(seconds):
            """Moves the scheduler `seconds` (even) ahead, then waits until a
            probe wallet's zero-second relock has run: every task due before
            it ran first. The node forwards its scheduler once itself and once
            more through the wallet loader, which shares it, so the command
            is given half the distance."""
            rpc.call("mockscheduler", seconds // 2)
            unlock("probe", 0)
            wait_until(lambda: not unlocked("probe"), timeout=60, what="the probe's relock")

        # 60 s, then 30 s: locked after 30 s; the 60 s task later finds a
        # newer deadline and leaves the wallet alone. (Each unlock takes real
        # time for its key derivation, hence the margins.)
        unlock("w", 60)
        unlock("w", 30)
        scheduler_passed(20)
        self.assertTrue(unlocked("w"))
        scheduler_passed(10)
        self.assertFalse(unlocked("w"))
        unlock("w", 3000)
        scheduler_passed(30)
        self.assertTrue(unlocked("w"))

        # 30 s, then 90 s: unlocked until the 90 s task.
        wr.call_on(rpc, "/wallet/w", "walletlock")
        unlock("w", 30)
        unlock("w", 90)
        scheduler_passed(40)
        self.assertTrue(unlocked("w"))
        scheduler_passed(50)
        self.assertFalse(unlocked("w"))

        # walletlock supersedes the queued task.
        unlock("w", 60)
        wr.call_on(rpc, "/wallet/w", "walletlock")
        self.assertFalse(unlocked("w"))
        unlock("w", 3000)
        scheduler_passed(60)
        self.assertTrue(unlocked("w"))

        # Unloaded before its deadline: the task finds no wallet.
        unlock("w", 30)
        rpc.call("unloadwallet", "w")
        scheduler_passed(30)
        self.assertIsNone(node.process.poll())

        # Real seconds.
        unlock("probe", 1)
        wait_until(lambda: not unlocked("probe"), timeout=120, what="a one-second relock")

    def test_passphrases_stay_out_of_logs_and_errors(self):
        node = self.started_node(["-debug=rpc", "-debug=walletdb"])
        rpc = node.rpc(timeout=120)
        rpc.call("createwallet", "w")
        replies = []

        def attempt(method, *params):
            try:
                rpc.call(method, *params)
                replies.append("ok")
            except RpcError as e:
                replies.append(e.message)

        wrong = "Mk7WrongPass"
        attempt("walletpassphrase", MARKER, 10)
        attempt("walletpassphrasechange", MARKER, wrong)
        attempt("encryptwallet", MARKER)
        attempt("encryptwallet", wrong)
        attempt("walletpassphrase", wrong, 10)
        attempt("walletpassphrase", wrong + "\u0000", 10)
        attempt("walletpassphrase", MARKER, 10)
        attempt("walletlock")
        attempt("walletpassphrasechange", wrong, MARKER + "2")
        attempt("walletpassphrasechange", wrong + "\u0000", MARKER + "2")
        attempt("walletpassphrasechange", MARKER, MARKER + "2")
        attempt("walletpassphrase", MARKER + "2", 10)
        self.assertEqual(replies[2], "ok")
        self.assertEqual(replies[4], WRONG[1])
        self.assertEqual(replies[10:], ["ok", "ok"])
        for reply in replies:
            self.assertNotIn("Mk7", reply)
        rpc.call("unloadwallet", "w")
        with open(node.debug_log, encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertIn("ThreadRPCServer method=walletpassphrase", log)
        self.assertNotIn("Mk7", log)

        # The file holds a master key and only encrypted private keys.
        path = node.netdir + "/wallets/w/wallet.dat"

        def count(name):
            prefix = (bytes([len(name)]) + name.encode()).hex().upper()
            return int(wr.sqlite3(path, "SELECT count(*) FROM main WHERE hex(key) LIKE '%s%%';" % prefix))

        self.assertGreaterEqual(count("mkey"), 1)
        self.assertGreater(count("walletdescriptorckey"), 0)
        self.assertEqual(count("walletdescriptorkey"), 0)


if __name__ == "__main__":
    unittest.main()
