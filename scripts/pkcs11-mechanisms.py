#!/usr/bin/python3
"""Every mechanism the module performs on the host, used through PyKCS11.

    pkcs11-mechanisms.py MODULE PIN [WRAP_KEY_ID_HEX]

Reads the module's mechanism list and, for every mechanism without CKF_HW,
generates session keys of each key type, enciphers and deciphers with every
cipher and compares the results with OpenSSL's, and digests with every
digest against Python's hashlib (also OpenSSL). Then a key pair whose
attributes forbid signing and deciphering must refuse both, and a sensitive
key's value must stay hidden. With WRAP_KEY_ID_HEX, a
secret key is wrapped under the token's RSA public key of that id and
unwrapped again with its private key. A software mechanism that this script
does not know how to use is a failure: every one the module lists must be
exercised. Prints "ok - ..." or "FAIL - ..." for each check.
"""
import hashlib
import os
import struct
import subprocess
import sys

import PyKCS11
from PyKCS11 import LowLevel as LL

CKF_HW = 0x1
RESULTS = {"passed": 0, "failed": 0}


def report(ok, what, detail=""):
    if ok:
        RESULTS["passed"] += 1
        print("ok - " + what)
    else:
        RESULTS["failed"] += 1
        print("FAIL - " + what + (": " + detail if detail else ""))
    sys.stdout.flush()


def ulong(value):
    return struct.pack("<Q", value)


def openssl_enc(cipher, key, iv, data, decrypt=False):
    """OpenSSL's answer, without padding; the legacy provider has RC2, RC4
    and single DES."""
    args = ["openssl", "enc", "-" + cipher, "-nopad", "-K", key.hex(),
            "-provider", "legacy", "-provider", "default"]
    if iv is not None:
        args += ["-iv", iv.hex()]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


# key generation mechanism -> (key type, value length asked for, expected length)
KEY_GENERATIONS = {
    LL.CKM_RC2_KEY_GEN: (LL.CKK_RC2, 16, 16),
    LL.CKM_RC4_KEY_GEN: (LL.CKK_RC4, 16, 16),
    LL.CKM_DES_KEY_GEN: (LL.CKK_DES, None, 8),
    LL.CKM_DES3_KEY_GEN: (LL.CKK_DES3, None, 24),
    LL.CKM_AES_KEY_GEN: (LL.CKK_AES, 16, 16),
    LL.CKM_GENERIC_SECRET_KEY_GEN: (LL.CKK_GENERIC_SECRET, 32, 32),
}

# cipher -> (key generation, OpenSSL cipher, IV length, mechanism parameter builder)
CIPHERS = {
    LL.CKM_RC2_ECB: (LL.CKM_RC2_KEY_GEN, "rc2-ecb", 0, lambda iv: ulong(128)),
    LL.CKM_RC2_CBC: (LL.CKM_RC2_KEY_GEN, "rc2-cbc", 8, lambda iv: ulong(128) + iv),
    LL.CKM_RC4: (LL.CKM_RC4_KEY_GEN, "rc4", 0, lambda iv: None),
    LL.CKM_DES_ECB: (LL.CKM_DES_KEY_GEN, "des-ecb", 0, lambda iv: None),
    LL.CKM_DES_CBC: (LL.CKM_DES_KEY_GEN, "des-cbc", 8, lambda iv: iv),
    LL.CKM_DES3_ECB: (LL.CKM_DES3_KEY_GEN, "des-ede3-ecb", 0, lambda iv: None),
    LL.CKM_DES3_CBC: (LL.CKM_DES3_KEY_GEN, "des-ede3-cbc", 8, lambda iv: iv),
    LL.CKM_AES_ECB: (LL.CKM_AES_KEY_GEN, "aes-128-ecb", 0, lambda iv: None),
    LL.CKM_AES_CBC: (LL.CKM_AES_KEY_GEN, "aes-128-cbc", 16, lambda iv: iv),
}

DIGESTS = {
    LL.CKM_MD5: "md5",
    LL.CKM_SHA_1: "sha1",
    LL.CKM_SHA256: "sha256",
    LL.CKM_SHA384: "sha384",
    LL.CKM_SHA512: "sha512",
}
# OpenSSL no longer has MD2: the digests of RFC 1319's test suite.
MD2_VECTORS = {
    b"abc": "da853b0d3f88d99b30283a69e6ded6bb",
    b"abcdefghijklmnopqrstuvwxyz": "4e8ddff3650292ab5a4108c3aa47940b",
    b"message digest": "ab4f496bfb2a530b219ff33031fe06b0",
}


def name(mechanism):
    return PyKCS11.CKM.get(mechanism, str(mechanism))


def new_key(session, generation):
    key_type, asked, _ = KEY_GENERATIONS[generation]
    template = [
        (LL.CKA_CLASS, LL.CKO_SECRET_KEY),
        (LL.CKA_KEY_TYPE, key_type),
        (LL.CKA_TOKEN, False),
        (LL.CKA_PRIVATE, False),
        (LL.CKA_SENSITIVE, False),
        (LL.CKA_EXTRACTABLE, True),
    ]
    if asked is not None:
        template.append((LL.CKA_VALUE_LEN, asked))
    key = session.generateKey(template, PyKCS11.Mechanism(generation, None))
    value = bytes(session.getAttributeValue(key, [LL.CKA_VALUE])[0])
    return key, value


def check_key_generation(session, generation):
    key, value = new_key(session, generation)
    key_type = session.getAttributeValue(key, [LL.CKA_KEY_TYPE])[0]
    expected_type, _, expected_length = KEY_GENERATIONS[generation]
    report(len(value) == expected_length and key_type == expected_type,
           "%s makes keys of %d bytes on the host" % (name(generation), expected_length),
           "length %d, type %s" % (len(value), key_type))
    session.destroyObject(key)


def check_cipher(session, cipher):
    generation, openssl_name, iv_length, parameter = CIPHERS[cipher]
    key, value = new_key(session, generation)
    iv = os.urandom(iv_length) if iv_length else None
    mechanism = PyKCS11.Mechanism(cipher, parameter(iv))
    data = os.urandom(64)
    encrypted = bytes(session.encrypt(key, data, mechanism))
    expected = openssl_enc(openssl_name, value, iv, data)
    decrypted = bytes(session.decrypt(key, expected, mechanism))
    report(encrypted == expected and decrypted == data,
           "%s enciphers and deciphers as OpenSSL does" % name(cipher))
    session.destroyObject(key)


def check_digest(session, mechanism):
    if mechanism == LL.CKM_MD2:
        ok = all(bytes(session.digest(data, PyKCS11.Mechanism(mechanism, None))).hex() == want
                 for data, want in MD2_VECTORS.items())
        report(ok, "MD2 gives the digests of its test suite")
        return
    data = os.urandom(1000)
    got = bytes(session.digest(data, PyKCS11.Mechanism(mechanism, None)))
    report(got == hashlib.new(DIGESTS[mechanism], data).digest(),
           "%s digests as OpenSSL does" % name(mechanism))


def check_wrap(session, key_id):
    find = lambda cls: session.findObjects([(LL.CKA_CLASS, cls), (LL.CKA_ID, key_id)])
    public, private = find(LL.CKO_PUBLIC_KEY), find(LL.CKO_PRIVATE_KEY)
    if not public or not private:
        report(False, "wrap and unwrap with the token's key pair", "no key pair with that id")
        return
    key, value = new_key(session, LL.CKM_AES_KEY_GEN)
    mechanism = PyKCS11.Mechanism(LL.CKM_RSA_PKCS, None)
    wrapped = session.wrapKey(public[0], key, mechanism)
    template = [
        (LL.CKA_CLASS, LL.CKO_SECRET_KEY),
        (LL.CKA_KEY_TYPE, LL.CKK_AES),
        (LL.CKA_TOKEN, False),
        (LL.CKA_PRIVATE, False),
        (LL.CKA_SENSITIVE, False),
        (LL.CKA_EXTRACTABLE, True),
    ]
    unwrapped = session.unwrapKey(private[0], wrapped, template, mechanism)
    again = bytes(session.getAttributeValue(unwrapped, [LL.CKA_VALUE])[0])
    report(len(bytes(wrapped)) == 256 and again == value,
           "a session key wrapped under the token's public key unwraps with its private key")
    session.destroyObject(key)
    session.destroyObject(unwrapped)


def refused(call, code):
    """True when the call fails with that result code."""
    try:
        call()
    except PyKCS11.PyKCS11Error as error:
        return error.value == code
    return False


def check_key_rules(session):
    """A key serves only the uses its attributes allow, and a sensitive
    value stays hidden."""
    public, private = session.generateKeyPair(
        [(LL.CKA_TOKEN, False), (LL.CKA_MODULUS_BITS, 1024)],
        [(LL.CKA_TOKEN, False), (LL.CKA_SIGN, False), (LL.CKA_DECRYPT, False)])
    mechanism = PyKCS11.Mechanism(LL.CKM_SHA256_RSA_PKCS, None)
    report(refused(lambda: session.sign(private, b"data", mechanism),
                   LL.CKR_KEY_FUNCTION_NOT_PERMITTED),
           "a key with CKA_SIGN false does not sign")
    cryptogram = bytes(session.encrypt(public, b"data", PyKCS11.Mechanism(LL.CKM_RSA_PKCS, None)))
    report(refused(lambda: session.decrypt(private, cryptogram,
                                           PyKCS11.Mechanism(LL.CKM_RSA_PKCS, None)),
                   LL.CKR_KEY_FUNCTION_NOT_PERMITTED),
           "a key with CKA_DECRYPT false does not decipher")
    key = session.generateKey([
        (LL.CKA_CLASS, LL.CKO_SECRET_KEY), (LL.CKA_KEY_TYPE, LL.CKK_AES), (LL.CKA_TOKEN, False),
        (LL.CKA_PRIVATE, False), (LL.CKA_SENSITIVE, True), (LL.CKA_VALUE_LEN, 16),
    ], PyKCS11.Mechanism(LL.CKM_AES_KEY_GEN, None))
    shown = session.getAttributeValue(key, [LL.CKA_VALUE, LL.CKA_ALWAYS_SENSITIVE])
    report(shown[0] is None and shown[1] is True,
           "a sensitive key's value is not shown and it was always sensitive", str(shown))
    report(refused(lambda: session.setAttributeValue(key, [(LL.CKA_SENSITIVE, False)]),
                   LL.CKR_ATTRIBUTE_READ_ONLY),
           "a sensitive key does not become readable again")
    for handle in (key, private, public):
        session.destroyObject(handle)


def main():
    module, pin = sys.argv[1], sys.argv[2]
    key_id = bytes.fromhex(sys.argv[3]) if len(sys.argv) > 3 else None
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    session = lib.openSession(slot, LL.CKF_SERIAL_SESSION | LL.CKF_RW_SESSION)
    session.login(pin)
    # PyKCS11 names the mechanisms; the module's own have no name there.
    for listed in lib.getMechanismList(slot):
        if lib.getMechanismInfo(slot, listed).flags & CKF_HW:
            continue
        mechanism = PyKCS11.CKM.get(listed, listed)
        try:
            if mechanism in KEY_GENERATIONS:
                check_key_generation(session, mechanism)
            elif mechanism in CIPHERS:
                check_cipher(session, mechanism)
            elif mechanism in DIGESTS or mechanism == LL.CKM_MD2:
                check_digest(session, mechanism)
            else:
                report(False, name(mechanism), "a software mechanism nothing here uses")
        except (PyKCS11.PyKCS11Error, subprocess.CalledProcessError) as error:
            report(False, name(mechanism), str(error))
    try:
        check_key_rules(session)
    except PyKCS11.PyKCS11Error as error:
        report(False, "key usage and sensitive values", str(error))
    if key_id is not None:
        try:
            check_wrap(session, key_id)
        except PyKCS11.PyKCS11Error as error:
            report(False, "wrap and unwrap with the token's key pair", str(error))
    session.logout()
    session.closeSession()
    return 0 if RESULTS["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
