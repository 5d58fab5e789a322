#!/usr/bin/env python3
"""A companion-server stand-in for the encrypted stream, built on an independent
AES-128-CTR (python3-cryptography): one counter per direction, both from zero.

Usage: aes_ctr_echo.py KEY LOGFILE
Listens on 127.0.0.1 (free port, printed on stdout), serves one connection: every
decrypted byte is appended to LOGFILE and sent back encrypted. Stops when the client
closes, or after 60 s."""
import socket
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def main():
    key = sys.argv[1].encode("ascii")
    log = open(sys.argv[2], "wb")
    zero = bytes(16)
    dec = Cipher(algorithms.AES(key), modes.CTR(zero)).decryptor()
    enc = Cipher(algorithms.AES(key), modes.CTR(zero)).encryptor()
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(60)
    print(srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    conn.settimeout(60)
    while True:
        data = conn.recv(7000)
        if not data:
            break
        plain = dec.update(data)
        log.write(plain)
        log.flush()
        conn.sendall(enc.update(plain))
    conn.close()
    log.close()


if __name__ == "__main__":
    main()
