"""The digest of a file's bytes, to tell that a file the node must leave alone
kept every byte."""

import hashlib


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
