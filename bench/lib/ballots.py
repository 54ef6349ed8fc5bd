#!/usr/bin/python3
"""Valid votes as a member's client ends up with them, for the vote benchmarks.

ballots.py <key.pem> <issue> <first option> <options> <first ballot> <count> <files> <pattern>

Ballot j of [first ballot, first ballot + count) votes for option
first option + j % options with a nonce that starts with j, signed by the
issue's key as raw RSA over the vote's digest (no padding), and goes as one
JSON body a line into file f = (j - first ballot) % files, named pattern % f:
one file per wrk thread.
"""
import base64
import ctypes
import hashlib
import json
import multiprocessing
import os
import struct
import sys

key_file, pattern = sys.argv[1], sys.argv[8]
issue, first_option, options, first, count, files = (int(a) for a in sys.argv[2:8])


def write(file):
    lib = ctypes.CDLL("libcrypto.so.3")
    lib.BIO_new_mem_buf.restype = ctypes.c_void_p
    lib.BIO_new_mem_buf.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.PEM_read_bio_RSAPrivateKey.restype = ctypes.c_void_p
    lib.PEM_read_bio_RSAPrivateKey.argtypes = [ctypes.c_void_p] * 4
    lib.RSA_private_encrypt.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                        ctypes.c_void_p, ctypes.c_int]
    pem = open(key_file, "rb").read()
    rsa = lib.PEM_read_bio_RSAPrivateKey(lib.BIO_new_mem_buf(pem, len(pem)), None, None, None)
    sig = ctypes.create_string_buffer(256)
    with open(pattern % file, "w") as f:
        for j in range(first + file, first + count, files):
            option = first_option + j % options
            nonce = struct.pack(">Q", j) + os.urandom(8)
            digest = hashlib.sha256(struct.pack(">qq", issue, option) + nonce).digest()
            if lib.RSA_private_encrypt(256, digest.rjust(256, b"\0"), sig, rsa, 3) != 256:
                sys.exit("signing failed")
            f.write(json.dumps({"issue_id": issue, "option_id": option,
                                "nonce": base64.b64encode(nonce).decode(),
                                "signature": base64.b64encode(sig.raw.lstrip(b"\0")).decode()}) + "\n")


with multiprocessing.Pool(min(files, os.cpu_count())) as pool:
    pool.map(write, range(files))
