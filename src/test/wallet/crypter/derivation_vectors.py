#!/usr/bin/env python3
"""Prints the key and IV that the wallet's passphrase derivation must give:
SHA-512 over passphrase and salt, then count - 1 further SHA-512 passes over
the 64-byte digest; key = bytes 0..31, IV = bytes 32..47. The crypter tests
hold this script's output."""
import hashlib

SALT = bytes.fromhex("0102030405060708")
CASES = [
    (b"correct horse", 1),
    (b"correct horse", 2),
    (b"correct horse", 25000),
    (b"", 1),
    (b"", 25000),
    (b"ab\x00cd", 3),
]

for passphrase, count in CASES:
    digest = hashlib.sha512(passphrase + SALT).digest()
    for _ in range(count - 1):
        digest = hashlib.sha512(digest).digest()
    print(f'{{"{passphrase.hex()}", {count}, "{digest[:32].hex()}", "{digest[32:48].hex()}"}},')
