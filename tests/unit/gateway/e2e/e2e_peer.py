#!/usr/bin/python3
"""An independent peer of the gateway's encrypted channel for the unit tests, on the socket at fd 3.

Usage: e2e_peer.py server VARIANT CONTEXT SEED_HEX        (plays the host)
       e2e_peer.py client VARIANT CONTEXT HOST_PUBLIC_HEX (plays the viewer)

After a handshake of variant "ok" it reads records until the end record, then sends one record
"sizes=N,N,... sha256=HEX\n" about what it received, 40000 pattern bytes, its end record, and half-closes.
Other variants misbehave on purpose and stop after the handshake messages.
"""
import hashlib
import hmac
import socket
import struct
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"QVE1"
MAX_PLAIN = 32768
PATTERN = bytes((i * 7 + 3) % 256 for i in range(40000))


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("stream ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def transcript(context, client_pub, client_nonce, server_pub, server_nonce, host_pub):
    return (b"Orvane E2E v1\0" + context.encode() + b"\0" + client_pub + client_nonce + server_pub
            + server_nonce + host_pub)


def direction_keys(trans, shared):
    # HKDF-SHA256 with one output block, written out with HMAC.
    salt = hashlib.sha256(trans).digest()
    prk = hmac.new(salt, shared, hashlib.sha256).digest()
    return {label: hmac.new(prk, label + b"\x01", hashlib.sha256).digest() for label in (b"v2h", b"h2v")}


class Records:
    def __init__(self, sock, seal_key, open_key):
        self.sock, self.sealer, self.opener = sock, AESGCM(seal_key), AESGCM(open_key)
        self.send_seq = self.recv_seq = 0

    def send(self, plain):
        sealed = self.sealer.encrypt(b"\0\0\0\0" + struct.pack(">Q", self.send_seq), plain, None)
        self.send_seq += 1
        self.sock.sendall(struct.pack(">I", len(sealed)) + sealed)

    def recv(self):
        (length,) = struct.unpack(">I", recv_exact(self.sock, 4))
        if length < 16 or length > MAX_PLAIN + 16:
            raise ValueError("record length %d" % length)
        sealed = recv_exact(self.sock, length)
        plain = self.opener.decrypt(b"\0\0\0\0" + struct.pack(">Q", self.recv_seq), sealed, None)
        self.recv_seq += 1
        return plain


def exchange(records, sock):
    sizes, digest = [], hashlib.sha256()
    while True:
        plain = records.recv()
        if not plain:
            break
        sizes.append(str(len(plain)))
        digest.update(plain)
    records.send(("sizes=%s sha256=%s\n" % (",".join(sizes), digest.hexdigest())).encode())
    for at in range(0, len(PATTERN), MAX_PLAIN):
        records.send(PATTERN[at:at + MAX_PLAIN])
    records.send(b"")
    sock.shutdown(socket.SHUT_WR)
    while sock.recv(4096):
        pass


def serve(sock, variant, context, seed):
    identity = Ed25519PrivateKey.from_private_bytes(seed)
    host_pub = raw_public(identity)
    hello = recv_exact(sock, 52)
    if variant == "close":
        return 0
    assert hello[:4] == MAGIC, "bad magic from the viewer"
    client_pub, client_nonce = hello[4:36], hello[36:52]
    ephemeral = X25519PrivateKey.generate()
    server_pub = bytes(32) if variant == "zero-key" else raw_public(ephemeral)
    server_nonce = bytes(range(16))
    signature = identity.sign(transcript(context, client_pub, client_nonce, server_pub, server_nonce, host_pub))
    reply = (b"QVE0" if variant == "bad-magic" else MAGIC) + server_pub + server_nonce + host_pub + signature
    if variant == "short":
        sock.sendall(reply[:100])
        return 0
    sock.sendall(reply)
    if variant != "ok":
        sock.recv(1)
        return 0
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(client_pub))
    keys = direction_keys(transcript(context, client_pub, client_nonce, server_pub, server_nonce, host_pub),
                          shared)
    exchange(Records(sock, keys[b"h2v"], keys[b"v2h"]), sock)
    return 0


def connect(sock, variant, context, expected_host):
    ephemeral = X25519PrivateKey.generate()
    client_pub = bytes(32) if variant == "zero-key" else raw_public(ephemeral)
    client_nonce = bytes(range(100, 116))
    hello = (b"QVE0" if variant == "bad-magic" else MAGIC) + client_pub + client_nonce
    if variant == "short":
        sock.sendall(hello[:30])
        return 0
    sock.sendall(hello)
    if variant != "ok":
        sock.recv(1)
        return 0
    reply = recv_exact(sock, 148)
    assert reply[:4] == MAGIC, "bad magic from the host"
    server_pub, server_nonce, host_pub, signature = reply[4:36], reply[36:52], reply[52:84], reply[84:148]
    if host_pub != expected_host:
        print("e2e_peer: host key %s, expected %s" % (host_pub.hex(), expected_host.hex()), file=sys.stderr)
        return 2
    trans = transcript(context, client_pub, client_nonce, server_pub, server_nonce, host_pub)
    try:
        Ed25519PublicKey.from_public_bytes(host_pub).verify(signature, trans)
    except InvalidSignature:
        print("e2e_peer: the host's signature does not verify", file=sys.stderr)
        return 2
    keys = direction_keys(trans, ephemeral.exchange(X25519PublicKey.from_public_bytes(server_pub)))
    exchange(Records(sock, keys[b"v2h"], keys[b"h2v"]), sock)
    return 0


def main():
    role, variant, context, key = sys.argv[1:5]
    sock = socket.socket(fileno=3)
    sock.settimeout(20)
    try:
        if role == "server":
            return serve(sock, variant, context, bytes.fromhex(key))
        return connect(sock, variant, context, bytes.fromhex(key))
    except (OSError, EOFError, ValueError, AssertionError, InvalidTag) as e:
        print("e2e_peer: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 3
    finally:
        sock.close()


if __name__ == "__main__":
    sys.exit(main())
