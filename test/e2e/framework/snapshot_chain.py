"""The recipe of the regtest chain behind the node's known UTXO snapshots
(heights 110, 200 and 299): blocks the test peer builds with fixed times,
coinbases paying the anyone-can-spend witness script, and from height 201
to 234 one spend each of the coinbase 200 blocks below, so that the chain
counts 111, 201 and 334 transactions at the three heights."""

from framework import messages as m
from framework import mining

CHAIN_LENGTH = 299
FIRST_SPEND_HEIGHT = 201
SPENDS = 34
SPEND_FEE = 1000

# (height, base block hash, transactions up to the block, hash_serialized_3)
# as the node's regtest parameters list them.
SNAPSHOT_ENTRIES = [
    (110, "02ba0f1f777544669e5a589479def66bd0391792ecd2f8fa05908fb53b9922a5", 111,
     "fe88bdc78557b431e333455b17dde29562bd863c91b967b31131944bdba52435"),
    (200, "7c21b77add4ea8e153292f2f644a6eeb2ad4a2f197ee5c468477936321ba9cbb", 201,
     "c64448f38cc40c9007d76ed4b07a4b61d175b683c1b13e08f9f6c7aa240bf89e"),
    (299, "3af2bfc33e70818d0b20cbdb663b9323bb448ed8aa311006e3874c28b9a7945d", 334,
     "15aff16b558c4cf12fb9b1103001cc25b8b5847f9121b314e900d9f917eb7ec6"),
]


def snapshot_chain():
    """Blocks 1 to 299 on the regtest genesis block."""
    blocks = []
    prev = m.genesis_block().hash()
    for height in range(1, CHAIN_LENGTH + 1):
        txs = []
        if FIRST_SPEND_HEIGHT <= height < FIRST_SPEND_HEIGHT + SPENDS:
            funding = blocks[height - FIRST_SPEND_HEIGHT].txs[0]
            txs.append(mining.spend(funding.txid(), funding.vout[0].value, SPEND_FEE))
        block = mining.block_on(prev, height, m.REGTEST_GENESIS_TIME + height, txs, commit=bool(txs))
        if txs:
            # The all-zero reserved value the commitment was made with; the
            # coinbase witness changes neither its txid nor the header.
            block.txs[0].vin[0].witness = [b"\x00" * 32]
        blocks.append(block)
        prev = block.hash()
    return blocks
