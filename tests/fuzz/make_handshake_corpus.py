#!/usr/bin/env python3
"""Writes the seed inputs of handshake_fuzzer into corpus/handshake: one server side of each
handshake road (every version, each login, each failure). Each input starts with the
fuzzer's 2-byte prefix (the record byte, the piece size)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "handshake")

MAC, HOSTED, CU, MM = 1, 2, 4, 8
Q4 = 4 << 4

PF32 = struct.pack(">BBBBHHHBBBxxx", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0)
PF16 = struct.pack(">BBBBHHHBBBxxx", 16, 16, 0, 1, 31, 63, 31, 11, 5, 0)
PF8 = struct.pack(">BBBBHHHBBBxxx", 8, 8, 0, 0, 0, 0, 0, 0, 0, 0)

MODP_1024 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF",
    16,
)


def version(v):
    return ("RFB %s\n" % v).encode()


def server_init(w=64, h=48, pf=PF32, name=b"seed"):
    return struct.pack(">HH", w, h) + pf + struct.pack(">I", len(name)) + name


def reason(text):
    return struct.pack(">I", len(text)) + text


def apple(key_len=128, generator=2):
    prime = MODP_1024 if key_len == 128 else (1 << (8 * key_len - 1)) | 0x17
    pub = pow(generator, 0x1234567, prime)
    return struct.pack(">HH", generator, key_len) + prime.to_bytes(key_len, "big") + pub.to_bytes(key_len, "big")


AFTER = b"\x02" + struct.pack(">BxH", 0, 0)  # a Bell and an empty update for the updater
CHALLENGE = bytes(range(16))
HOSTED_CHALLENGE = struct.pack(">II", 0, 1) + struct.pack(">I", 3) + b"STDV" + b"NOAUTH__"

SEEDS = {
    "none_33": (Q4, version("003.003") + struct.pack(">I", 1) + server_init() + AFTER),
    "vnc_33": (Q4, version("003.003") + struct.pack(">I", 2) + CHALLENGE + struct.pack(">I", 0) + server_init() + AFTER),
    "fail_33": (Q4, version("003.003") + struct.pack(">I", 0) + reason(b"Too many security failures")),
    "none_37": (Q4, version("003.007") + b"\x01\x01" + server_init(pf=PF16) + AFTER),
    "none_38": (Q4, version("003.008") + b"\x02\x01\x02" + struct.pack(">I", 0) + server_init(pf=PF8) + AFTER),
    "vnc_38": (Q4, version("003.008") + b"\x01\x02" + CHALLENGE + struct.pack(">I", 0) + server_init(name=b"") + AFTER),
    "vnc_38_wrong": (Q4, version("003.008") + b"\x01\x02" + CHALLENGE + struct.pack(">I", 1) + reason(b"Authentication failure")),
    "vnc_38_other": (Q4, version("003.008") + b"\x01\x02" + CHALLENGE + struct.pack(">I", 1) + reason(b"Too many attempts")),
    "vnc_37_wrong": (Q4, version("003.007") + b"\x01\x02" + CHALLENGE + struct.pack(">I", 1)),
    "no_types": (Q4, version("003.008") + b"\x00" + reason(b"No security types are enabled")),
    "unusable_types": (Q4, version("003.008") + b"\x02\x12\x13"),
    "apple_only_vnc_wanted": (Q4, version("003.008") + b"\x01\x1e"),
    "mac_wanted_vnc_offered": (Q4 | MAC, version("003.008") + b"\x01\x02"),
    "apple": (Q4 | MAC, version("003.889") + b"\x01\x1e" + apple() + struct.pack(">I", 0) + server_init(name=b"Mac") + AFTER),
    "apple_refused": (Q4 | MAC, version("003.889") + b"\x01\x1e" + apple() + struct.pack(">I", 1)),
    "apple_small_key": (Q4 | MAC | CU, version("003.889") + b"\x01\x1e" + apple(16, 5) + struct.pack(">I", 0) + server_init() + AFTER),
    "apple_none_cu": (Q4 | CU | MM, version("003.889") + b"\x01\x01" + struct.pack(">I", 0) + server_init() + AFTER),
    "apple_none_mm": (0x10 | MM, version("003.889") + b"\x01\x01" + struct.pack(">I", 0) + server_init() + AFTER),
    "apple_009": (Q4, version("003.009") + b"\x01\x01" + struct.pack(">I", 1)),
    "hosted": (Q4 | HOSTED | 0x80, version("003.008") + b"\x01\x10" + HOSTED_CHALLENGE + struct.pack(">I", 0) + server_init() + AFTER),
    "hosted_bad_challenge": (Q4 | HOSTED, version("003.008") + b"\x01\x10" + bytes(24)),
    "version_41": (0x50, version("004.001") + b"\x01\x01" + struct.pack(">I", 0) + server_init() + AFTER),
    "not_rfb": (Q4, b"SSH-2.0-OpenSSH_9.2p1\r\n"),
    "http": (Q4, b"HTTP/1.1 400 Bad Request\r\n\r\n"),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, (record, stream) in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([record, 4]) + stream)


if __name__ == "__main__":
    main()
