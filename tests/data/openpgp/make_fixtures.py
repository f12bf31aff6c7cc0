#!/usr/bin/env python3
"""Writes the hand-made packet fixtures of tests/data/openpgp/list/.

Each fixture is built byte by byte from RFC 4880's layouts; the MPIs are
made-up numbers (nothing here is verified, only listed). Run it from any
directory; it overwrites the .pgp files. The golden listings (.list) are
written by the parser test when OVK_UPDATE_GOLDEN=1 is set, and checked by
hand against the layouts before they are committed.
"""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "list")
T0 = 1700000000  # 2023-11-14


def new_len(n):
    if n < 192:
        return bytes([n])
    if n < 8384:
        n -= 192
        return bytes([(n >> 8) + 192, n & 0xFF])
    return b"\xff" + struct.pack(">I", n)


def new_pkt(tag, body):
    return bytes([0xC0 | tag]) + new_len(len(body)) + body


def old_pkt(tag, body, lentype=None):
    if lentype is None:
        lentype = 0 if len(body) < 256 else 1 if len(body) < 65536 else 2
    hdr = bytes([0x80 | (tag << 2) | lentype])
    if lentype == 3:
        return hdr + body
    return hdr + struct.pack((">B", ">H", ">I")[lentype], len(body)) + body


def mpi(v):
    b = v.to_bytes((v.bit_length() + 7) // 8 or 1, "big") if v else b""
    return struct.pack(">H", v.bit_length()) + b


def subpkt(typ, data, critical=False):
    return new_len(len(data) + 1) + bytes([typ | (0x80 if critical else 0)]) + data


def be32(v):
    return struct.pack(">I", v)


# Made-up numbers of fixed sizes.
N1024 = (1 << 1023) | 0x1234567890ABCDEF
N768 = (1 << 767) | 0xFEDCBA987654321
P1024 = (1 << 1023) | 0x1111
Q160 = (1 << 159) | 0x2222
SIG1024 = (1 << 1021) | 0x3333
R160 = (1 << 159) | 0x4444
S159 = (1 << 158) | 0x5555
KEYID = bytes.fromhex("0123456789ABCDEF")
KEYID2 = bytes.fromhex("FEDCBA9876543210")


def v4_key_body(algo, mpis, created=T0):
    return b"\x04" + be32(created) + bytes([algo]) + b"".join(mpi(m) for m in mpis)


def v4_sig(sigclass, algo, hashed, unhashed, mpis, digest=2):
    h = b"".join(hashed)
    u = b"".join(unhashed)
    return (bytes([4, sigclass, algo, digest]) + struct.pack(">H", len(h)) + h +
            struct.pack(">H", len(u)) + u + b"\xab\xcd" + b"".join(mpi(m) for m in mpis))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def pubkey_v4():
    # An RSA primary key (old header, 2-byte length), its user ID and
    # self-signature, an RSA subkey and its binding with an embedded
    # back-signature.
    out = old_pkt(6, v4_key_body(1, [N1024, 65537]), 1)
    out += new_pkt(13, b"Alice <alice@example.org>")
    hashed = [subpkt(2, be32(T0)), subpkt(27, b"\x03"), subpkt(11, bytes([9, 8, 7, 3, 2])),
              subpkt(21, bytes([8, 2])), subpkt(22, bytes([2, 1])), subpkt(30, b"\x01"),
              subpkt(23, b"\x80"), subpkt(25, b"\x01"), subpkt(9, be32(86400 * 400))]
    out += new_pkt(2, v4_sig(0x13, 1, hashed, [subpkt(16, KEYID)], [SIG1024]))
    out += new_pkt(14, v4_key_body(1, [N768, 17]))
    back = v4_sig(0x19, 1, [subpkt(2, be32(T0))], [subpkt(16, KEYID2)], [SIG1024])
    hashed = [subpkt(2, be32(T0)), subpkt(27, b"\x0c"), subpkt(9, be32(0))]
    out += new_pkt(2, v4_sig(0x18, 1, hashed, [subpkt(16, KEYID), subpkt(32, back)], [SIG1024]))
    write("pubkey-v4.pgp", out)


def seckey_v4():
    # RSA secret keys: iterated+salted S2K with CAST5 (8-byte IV), AES-256
    # (16-byte IV), a stub without secret part (S2K 101 "ZEV" 1) and one on
    # a card (S2K 101 "ZEV" 2, serial number of 16 bytes).
    salt = bytes(range(1, 9))
    pub = v4_key_body(1, [N1024, 65537])
    body = pub + b"\xff\x03\x03\x02" + salt + b"\x60" + bytes(range(0x10, 0x18)) + b"\x99" * 40
    out = new_pkt(5, body)
    out += new_pkt(13, b"Bob <bob@example.org>")
    sub = v4_key_body(1, [N768, 65537])
    body = sub + b"\xfe\x09\x03\x08" + salt + b"\xee" + bytes(range(0x20, 0x30)) + b"\x77" * 30
    out += new_pkt(7, body)
    out += new_pkt(7, sub + b"\xff\x00\x65\x02ZEV\x01")
    out += new_pkt(7, sub + b"\xff\x00\x65\x02ZEV\x02\x10" + bytes(range(0xD0, 0xE0)))
    # Unprotected, with the 16-bit checksum.
    out += new_pkt(7, sub + b"\x00" + mpi(N768 >> 2) + mpi(P1024 >> 640) + mpi(Q160 << 200) +
                   mpi(R160 << 220) + b"\x12\x34")
    write("seckey-v4.pgp", out)


def keys_v3():
    # A version 3 RSA public key valid for 10 days, and version 3 secret
    # keys: protected the legacy way (cipher byte 1) with each secret MPI
    # encrypted behind its bit count, and unprotected.
    v3 = b"\x03" + be32(T0) + struct.pack(">H", 10) + b"\x01" + mpi(N1024) + mpi(17)
    out = old_pkt(6, v3)
    out += old_pkt(13, b"Carol (v3) <carol@example.org>")
    v3sig = (b"\x03\x05\x10" + be32(T0) + KEYID + b"\x01\x01" + b"\x12\x34" + mpi(SIG1024))
    out += old_pkt(2, v3sig)
    v3s = b"\x03" + be32(T0) + struct.pack(">H", 0) + b"\x01" + mpi(N768) + mpi(17)
    enc = b""
    for bits in (760, 384, 384, 380):
        enc += struct.pack(">H", bits) + b"\x5a" * ((bits + 7) // 8)
    out += old_pkt(5, v3s + b"\x01" + bytes(range(8)) + enc + b"\xbe\xef")
    out += old_pkt(5, v3s + b"\x00" + mpi(N768 >> 3) + mpi(P1024 >> 640) + mpi(Q160 << 200) +
                   mpi(R160 << 220) + b"\x00\x42")
    write("keys-v3.pgp", out)


def message():
    # The packets of a message, each with a header form of its own.
    out = new_pkt(1, b"\x03" + KEYID + b"\x01" + mpi(SIG1024))
    out += new_pkt(1, b"\x03" + b"\x00" * 8 + b"\x10" + mpi(P1024) + mpi(P1024 >> 3))
    out += old_pkt(3, b"\x04\x09\x03\x02" + bytes(range(8)) + b"\x60" + b"\x44" * 33)
    out += new_pkt(3, b"\x04\x03\x00\x02")
    out += new_pkt(4, b"\x03\x00\x02\x11" + KEYID + b"\x01")
    out += old_pkt(10, b"PGP")
    out += new_pkt(11, b"b\x09hello.txt" + be32(T0) + b"Hello, world!\n")
    out += old_pkt(11, b"t\x00" + be32(0) + b"text\r\n", 1)
    out += new_pkt(2, v4_sig(0x00, 17, [subpkt(2, be32(T0))], [subpkt(16, KEYID)],
                             [R160, S159]))
    out += new_pkt(19, bytes(range(20)))
    out += old_pkt(9, b"\x33" * 40, 1)
    out += new_pkt(18, b"\x01" + b"\x55" * 40)
    # Compressed data of unknown length: the last packet of its stream.
    out += old_pkt(8, b"\x01" + b"\x66" * 20, 3)
    write("message.pgp", out)


def partial():
    # A literal packet with partial body lengths (512, 256, then 7 bytes)
    # and a user ID after it.
    data = b"b\x04name" + be32(T0) + b"d" * (512 + 256 + 7 - 10)
    out = b"\xcb" + b"\xe9" + data[:512] + b"\xe8" + data[512:768] + b"\x07" + data[768:]
    out += new_pkt(13, b"after the partial body")
    write("partial.pgp", out)


def misc():
    # Trust, comments, attributes, an unknown packet, a type-14 old
    # comment, and a DSA signature over most subpacket types.
    out = new_pkt(12, b"")
    out += new_pkt(12, b"\x00\x05")
    out += new_pkt(12, b"\x07\x85")
    out += new_pkt(61, b"an Orvik comment")
    out += old_pkt(14, b"#an rfc1991 comment\x01")
    out += new_pkt(16, b"draft comment")
    jpeg = struct.pack("<H", 16) + b"\x01\x01" + b"\x00" * 12 + b"\xff\xd8\xff\xe0" + b"J" * 96
    out += new_pkt(17, subpkt(1, jpeg))
    out += new_pkt(17, subpkt(7, b"xyz"))
    out += new_pkt(17, subpkt(1, jpeg) + subpkt(1, jpeg))
    out += new_pkt(17, subpkt(1, b"\x10\x00\x01"))
    out += new_pkt(13, b"Odd \"name\" with \x01 control~\xc3\xa9")
    out += new_pkt(40, bytes(range(30)))
    notation_hr = b"\x80\x00\x00\x00" + struct.pack(">HH", 13, 5) + b"who@orvik.org" + b"hello"
    notation_bin = b"\x00\x00\x00\x00" + struct.pack(">HH", 8, 3) + b"bin@x.or" + b"\x00\x01\x02"
    pka = b"\x80\x00\x00\x00" + struct.pack(">HH", 21, 13) + b"pka-address@orvik.org" + b"a@example.org"
    rk = b"\x80\x11" + bytes(range(20))
    hashed = [subpkt(2, be32(T0)), subpkt(3, be32(3600 * 25)), subpkt(4, b"\x00"),
              subpkt(5, b"\x01\x78"), subpkt(6, b"<[^>]+[@.]example\\.org>$\x00"),
              subpkt(7, b"\x00"), subpkt(12, rk), subpkt(20, notation_hr),
              subpkt(20, notation_bin), subpkt(20, pka, True), subpkt(24, b"hkp://keys.example.org"),
              subpkt(26, b"https://example.org/policy"), subpkt(28, b"alice@example.org"),
              subpkt(29, b"\x02key (compromised)"), subpkt(101, b"\x01\x02", True),
              subpkt(64, b"?")]
    unhashed = [subpkt(16, KEYID2), subpkt(10, rk), subpkt(5, b"\x01")]
    out += new_pkt(2, v4_sig(0x1F, 17, hashed, unhashed, [R160, S159]))
    # A signature of an algorithm this system does not know.
    out += new_pkt(2, v4_sig(0x10, 99, [subpkt(2, be32(T0))], [], []) + b"\x01\x02\x03")
    # A key of an unknown algorithm.
    out += new_pkt(6, b"\x04" + be32(T0) + b"\x63" + b"opaque key material")
    write("misc.pgp", out)


if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    pubkey_v4()
    seckey_v4()
    keys_v3()
    message()
    partial()
    misc()
