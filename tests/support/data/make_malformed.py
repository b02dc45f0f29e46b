#!/usr/bin/env python3
"""Writes malformed.txt: small hand-made DER seals and signatures.

Each is written out element by element here, independently of the codec under
test, so that the tests can check the codec against DER made by other hands.
Run it again only to add cases; the output is committed."""

def length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([0x80 | len(b)]) + b

def tlv(tag, content):
    return bytes([tag]) + length(len(content)) + content

def seq(*items): return tlv(0x30, b''.join(items))
def integer(v):
    b = v.to_bytes(max(1, (v.bit_length() + 8) // 8), 'big', signed=True)
    return tlv(0x02, b)
def ia5(s): return tlv(0x16, s.encode())
def utf8(s): return tlv(0x0C, s.encode('utf-8'))
def octets(b): return tlv(0x04, b)
def utc(s): return tlv(0x17, s.encode())
def gentime(s): return tlv(0x18, s.encode())
def bits(b, unused=0): return tlv(0x03, bytes([unused]) + b)
def oid_sm2sm3(): return tlv(0x06, bytes([0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75]))

def seal(extra=b'', times=utc, signdata=None, certs=(b'\x30\x03\x02\x01\x01',), head_extra=b''):
    header = seq(ia5('ES'), integer(4), ia5('VID1'), head_extra)
    prop = seq(integer(1), utf8('测试章'), seq(*[octets(c) for c in certs]),
               times('250101000000Z' if times is utc else '20250101000000Z'),
               times('250101000000Z' if times is utc else '20250101000000Z'),
               times('301231235959Z' if times is utc else '20301231235959Z'))
    pic = seq(ia5('png'), octets(b'\x89PNG'), integer(40), integer(40))
    info = seq(header, ia5('ID1'), prop, pic, extra)
    sign = seq(octets(b'\x30\x03\x02\x01\x02'), oid_sm2sm3(),
               signdata if signdata is not None else bits(bytes(range(1, 9)) + b'\x00\x00'))
    return seq(info, sign)

def signature(embedded=None, sigbits=None, extra=b''):
    tbs = seq(integer(2), embedded if embedded is not None else seal(), bits(b'250601120000Z'),
              bits(bytes(32)), ia5('prop'), octets(b'\x30\x03\x02\x01\x03'), oid_sm2sm3(), extra)
    return seq(tbs, sigbits if sigbits is not None else bits(bytes(range(64))))

ok = seal()
cases = [
    ('seal_valid', ok, 'yes', 'a complete seal; its BIT STRING ends in two zero octets'),
    ('seal_empty_certlist', seal(certs=()), 'yes', 'certList with no element'),
    ('seal_count3', seal(signdata=bits(b'\x01\x02\xF8', 3)), 'yes', 'signData with 3 unused bits'),
    ('seal_trailing', ok + b'\x00\x01\x02\xFF', 'yes', 'four octets after the seal'),
    ('seal_fifth_element', seal(extra=seq(integer(7))), 'no', 'seal information with extension data'),
    ('seal_generalizedtime', seal(times=gentime), 'no', 'GeneralizedTime in place of UTCTime'),
    ('seal_count8', seal(signdata=bits(b'\x01\x02', 8)), 'no', 'BIT STRING count octet 8'),
    ('seal_bitstring_empty', seal(signdata=tlv(0x03, b'')), 'no', 'BIT STRING without its count octet'),
    ('seal_head_extra', seal(head_extra=ia5('x')), 'no', 'a fourth element in the header'),
    ('seal_cut_short', ok[:-1], 'no', 'the last octet missing'),
    ('seal_cut_half', ok[:len(ok) // 2], 'no', 'half of a seal'),
    ('seal_wrong_tag', b'\x31' + ok[1:], 'no', 'SET in place of the outer SEQUENCE'),
    ('signature_valid', signature(), 'yes', 'a complete signature'),
    ('signature_trailing', signature() + b'\xAA', 'yes', 'one octet after the signature'),
    ('signature_fifth_in_seal', signature(embedded=seal(extra=ia5('ext'))), 'no',
     'embedded seal with a fifth element in its seal information'),
    ('signature_count8', signature(sigbits=bits(bytes(64), 8)), 'no', 'signature BIT STRING count octet 8'),
    ('signature_extra_element', signature(extra=integer(0)), 'no', 'an eighth element in the content to be signed'),
    ('signature_cut_short', signature()[:-3], 'no', 'three octets missing'),
]

with open(__file__.replace('make_malformed.py', 'malformed.txt'), 'w') as f:
    f.write('# Hand-made DER seals and signatures (written by make_malformed.py).\n')
    f.write('# Decodes: whether the codec must accept it.\n\n')
    for name, der, decodes, what in cases:
        f.write('# %s\nName = %s\nDecodes = %s\nDer = %s\n\n' % (what, name, decodes, der.hex()))
