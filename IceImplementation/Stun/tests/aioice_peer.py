"""Independent STUN codec for the differential tests.

usage: aioice_peer.py encode KEY     prints a signed ICE check, hex
       aioice_peer.py verify KEY HEX exits 0 when integrity and fingerprint hold
"""
import sys
from collections import OrderedDict

from aioice import stun


def encode(key):
    message = stun.Message(
        message_method=stun.Method.BINDING,
        message_class=stun.Class.REQUEST,
        transaction_id=bytes(range(1, 13)),
        attributes=OrderedDict(),
    )
    message.attributes["USERNAME"] = "peer:local"
    message.attributes["PRIORITY"] = 1853824767
    message.attributes["ICE-CONTROLLING"] = 0x1122334455667788
    message.attributes["USE-CANDIDATE"] = None
    message.add_message_integrity(key)
    print(bytes(message).hex())


def verify(key, hex_text):
    message = stun.parse_message(bytes.fromhex(hex_text), integrity_key=key)
    if "MESSAGE-INTEGRITY" not in message.attributes or "FINGERPRINT" not in message.attributes:
        sys.exit(2)
    print(message.attributes.get("USERNAME", ""), message.attributes.get("PRIORITY", ""))


if __name__ == "__main__":
    if sys.argv[1] == "encode":
        encode(sys.argv[2].encode())
    else:
        verify(sys.argv[2].encode(), sys.argv[3])
