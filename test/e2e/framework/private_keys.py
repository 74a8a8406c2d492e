"""Private keys in each text form a user may paste into the wrong field, and
the check that a reply or a log holds no piece of one.

The forms: WIF, compressed and not, of regtest (the test networks' prefixes)
and of the main network, the extended private keys of both (tprv, xprv), and
the secret as 64 hex digits. Errors show at most MAX_QUOTED characters of a
caller's text as written (framework.rpc.shown_text)."""

from . import addresses as a
from .rpc import MAX_QUOTED


def secret_without_runs(label, extra=lambda secret: True):
    """A secret from `label` whose hex has no run of one digit longer than
    three, so that no chance text of a reply or a log holds a long piece of
    it, and for which `extra` holds."""
    counter = 0
    while True:
        secret = a.sha256(b"%s %d" % (label, counter))
        text = secret.hex()
        if (int.from_bytes(secret, "big") < a.N and extra(secret)
                and not any(c * 4 in text for c in "0123456789abcdef")):
            return secret
        counter += 1


def extended_key(version, chain_code, secret):
    return a.b58check_encode(bytes.fromhex(version) + b"\0" * 9 + chain_code + b"\0" + secret)


def key_texts(secret, chain_code=b"\x0d" * 32, hex_secret=True):
    """The texts of `secret`, by name; the hex form unless `hex_secret` is
    false."""
    texts = {
        "regtest wif": a.b58check_encode(bytes([239]) + secret + b"\x01"),
        "regtest wif uncompressed": a.b58check_encode(bytes([239]) + secret),
        "regtest tprv": extended_key("04358394", chain_code, secret),
        "main wif": a.b58check_encode(bytes([128]) + secret + b"\x01"),
        "main wif uncompressed": a.b58check_encode(bytes([128]) + secret),
        "main xprv": extended_key("0488ade4", chain_code, secret),
    }
    if hex_secret:
        texts["hex secret"] = secret.hex()
    return texts


def pieces(text, key, size=MAX_QUOTED + 1):
    """The pieces of `key` of `size` characters that `text` holds."""
    return [key[i:i + size] for i in range(len(key) - size + 1) if key[i:i + size] in text]
