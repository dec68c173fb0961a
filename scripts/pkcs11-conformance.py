#!/usr/bin/python3
"""The module against the rules of PKCS#11 v2.20, driven from outside.

    pkcs11-conformance.py MODULE SIMTOKEN

Starts a simulated token of its own (SIMTOKEN, `--fresh initialised`, user
PIN 12345678, SO PIN 88888888) on the bus directory $VO_SIMBUS_DIR at the
location $VO_CHECK_LOCATION, loads MODULE and calls its functions as a
conformance test would: with bad and stale session and object handles, NULL
pointers with lengths, every session state and user type, the attribute
rules of C_GetAttributeValue, templates that lack or contradict attributes,
the fields of the information records, the operation state rules and the
two-call length convention, C_Initialize and C_Finalize arguments, and the
token pulled out and plugged in again.

The calls go through ctypes, so that a NULL pointer, a wrong length or a
handle that never was can be passed as they stand; PyKCS11 gives the names
of the constants. Prints one line per check: "ok - ..." for what the
standard asks, "ok - ... (accepted: ...)" for a documented difference of
this module (ACCEPTED below), "FAIL - ..." for anything else. Exits 1 when
any check failed.
"""
import ctypes
import hashlib
import os
import subprocess
import sys
import tempfile
import time

import PyKCS11
from PyKCS11 import LowLevel as LL

USER_PIN = b"12345678"
SO_PIN = b"88888888"
WRONG_PIN = b"87654321"
UNAVAILABLE = ctypes.c_ulong(-1).value
NO_HANDLE = 0x7FFF1234

# Where this module answers otherwise than the standard on purpose: check id
# -> (the code the module answers, why it is kept). A check listed here
# passes only with that code; the standard's code is a failure too, so that
# the list stays true.
ACCEPTED = {
    "open-without-serial": (
        LL.CKR_ARGUMENTS_BAD,
        "a session without CKF_SERIAL_SESSION is refused as bad arguments; every client sets it"),
    "login-bad-user-type": (
        LL.CKR_ARGUMENTS_BAD,
        "an unknown user type is refused as bad arguments; nothing is logged in either way"),
    "create-without-class": (
        LL.CKR_TEMPLATE_INCONSISTENT,
        "a template without CKA_CLASS is refused as inconsistent, not incomplete"),
    "find-init-twice": (
        LL.CKR_OK,
        "a second C_FindObjectsInit starts a new search in place of the one running"),
    "find-final-idle": (
        LL.CKR_OK,
        "C_FindObjectsFinal without a search running has nothing to end and succeeds"),
    "random-length-zero": (
        LL.CKR_ARGUMENTS_BAD,
        "every zero length is refused (also listed for pkcs11-tool --test in README)"),
    "initialize-twice-counted": (
        LL.CKR_OK,
        "every C_Initialize of a process is counted, also the one answered "
        "CKR_CRYPTOKI_ALREADY_INITIALIZED: each user of the module in a process ends only its own"),
    "session-after-finalize": (
        LL.CKR_OK,
        "C_Finalize closes no session: a session opened before still answers C_GetSessionInfo"),
    "cancel-function": (
        LL.CKR_FUNCTION_NOT_SUPPORTED,
        "the legacy parallel functions answer CKR_FUNCTION_NOT_SUPPORTED"),
    "function-status": (
        LL.CKR_FUNCTION_NOT_SUPPORTED,
        "the legacy parallel functions answer CKR_FUNCTION_NOT_SUPPORTED"),
    "so-login": (
        LL.CKR_FUNCTION_NOT_SUPPORTED,
        "the token has no command that verifies the SO PIN alone; the SO's work goes through "
        "C_InitToken and the manager application"),
    "key-type-mechanism": (
        LL.CKR_MECHANISM_INVALID,
        "a key refuses a mechanism of another key type as a mechanism it does not take"),
    "decrypt-length": (
        LL.CKR_DATA_LEN_RANGE,
        "a cryptogram that is no whole number of blocks is refused as data of a wrong length"),
    "pair-without-bits": (
        LL.CKR_TEMPLATE_INCONSISTENT,
        "a key pair template without the modulus length is refused as inconsistent"),
    "unknown-attribute": (
        LL.CKR_TEMPLATE_INCONSISTENT,
        "an attribute the object's class does not have makes the template inconsistent"),
    "iv-length": (
        LL.CKR_MECHANISM_INVALID,
        "a CBC mechanism without a parameter of its IV's length is refused as a mechanism"),
    "key-handle": (
        LL.CKR_OBJECT_HANDLE_INVALID,
        "an operation's key handle that names no key is refused as an object handle"),
    "find-null-value": (
        LL.CKR_OK,
        "a search value given as NULL with a length is never read; it matches as an empty value"),
    "decrypt-needs-user": (
        LL.CKR_USER_NOT_LOGGED_IN,
        "deciphering and signing need the user's login, also with a session key"),
}

RESULTS = {"passed": 0, "failed": 0, "accepted": 0}


def name(rv):
    return PyKCS11.CKR.get(rv, "0x%X" % rv)


def report(ok, what, detail=""):
    if ok:
        RESULTS["passed"] += 1
        print("ok - " + what + (" (" + detail + ")" if detail else ""))
    else:
        RESULTS["failed"] += 1
        print("FAIL - " + what + (": " + detail if detail else ""))
    sys.stdout.flush()


def expect(what, got, *wanted, accept=None):
    """The call answered one of the wanted codes, or, for a listed
    difference, exactly the module's documented code."""
    if accept is not None:
        code, reason = ACCEPTED[accept]
        if got == code:
            RESULTS["accepted"] += 1
            print("ok - %s: %s (accepted: the standard says %s; %s)" %
                  (what, name(got), " or ".join(name(w) for w in wanted), reason))
            sys.stdout.flush()
            return True
        report(False, what, "%s, the accepted difference says %s%s" %
               (name(got), name(code),
                "; the standard's answer now: drop the difference" if got in wanted else ""))
        return False
    ok = got in wanted
    report(ok, what, "" if ok else "%s, expected %s" % (name(got), " or ".join(name(w) for w in wanted)))
    return ok


def check(what, condition, detail=""):
    report(bool(condition), what, "" if condition else detail)
    return bool(condition)


# --- the Cryptoki types ------------------------------------------------------

CK_ULONG = ctypes.c_ulong
CK_ULONG_P = ctypes.POINTER(CK_ULONG)
CK_BYTE_P = ctypes.POINTER(ctypes.c_ubyte)


class Version(ctypes.Structure):
    _fields_ = [("major", ctypes.c_ubyte), ("minor", ctypes.c_ubyte)]


class Info(ctypes.Structure):
    _fields_ = [("cryptokiVersion", Version), ("manufacturerID", ctypes.c_ubyte * 32),
                ("flags", CK_ULONG), ("libraryDescription", ctypes.c_ubyte * 32),
                ("libraryVersion", Version)]


class SlotInfo(ctypes.Structure):
    _fields_ = [("slotDescription", ctypes.c_ubyte * 64), ("manufacturerID", ctypes.c_ubyte * 32),
                ("flags", CK_ULONG), ("hardwareVersion", Version), ("firmwareVersion", Version)]


class TokenInfo(ctypes.Structure):
    _fields_ = [("label", ctypes.c_ubyte * 32), ("manufacturerID", ctypes.c_ubyte * 32),
                ("model", ctypes.c_ubyte * 16), ("serialNumber", ctypes.c_ubyte * 16),
                ("flags", CK_ULONG), ("ulMaxSessionCount", CK_ULONG),
                ("ulSessionCount", CK_ULONG), ("ulMaxRwSessionCount", CK_ULONG),
                ("ulRwSessionCount", CK_ULONG), ("ulMaxPinLen", CK_ULONG),
                ("ulMinPinLen", CK_ULONG), ("ulTotalPublicMemory", CK_ULONG),
                ("ulFreePublicMemory", CK_ULONG), ("ulTotalPrivateMemory", CK_ULONG),
                ("ulFreePrivateMemory", CK_ULONG), ("hardwareVersion", Version),
                ("firmwareVersion", Version), ("utcTime", ctypes.c_ubyte * 16)]


class SessionInfo(ctypes.Structure):
    _fields_ = [("slotID", CK_ULONG), ("state", CK_ULONG), ("flags", CK_ULONG),
                ("ulDeviceError", CK_ULONG)]


class MechanismInfo(ctypes.Structure):
    _fields_ = [("ulMinKeySize", CK_ULONG), ("ulMaxKeySize", CK_ULONG), ("flags", CK_ULONG)]


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", CK_ULONG), ("pParameter", ctypes.c_void_p),
                ("ulParameterLen", CK_ULONG)]


class Attribute(ctypes.Structure):
    _fields_ = [("type", CK_ULONG), ("pValue", ctypes.c_void_p), ("ulValueLen", CK_ULONG)]


class InitArgs(ctypes.Structure):
    _fields_ = [("CreateMutex", ctypes.c_void_p), ("DestroyMutex", ctypes.c_void_p),
                ("LockMutex", ctypes.c_void_p), ("UnlockMutex", ctypes.c_void_p),
                ("flags", CK_ULONG), ("pReserved", ctypes.c_void_p)]


class Template:
    """A CK_ATTRIBUTE array whose values stay alive with it."""

    def __init__(self, entries):
        self.keep = []
        self.array = (Attribute * max(len(entries), 1))()
        self.count = len(entries)
        for i, (kind, value) in enumerate(entries):
            self.array[i].type = kind
            if value is None:
                self.array[i].pValue = None
                self.array[i].ulValueLen = 0
                continue
            if isinstance(value, bool):
                data = bytes([1 if value else 0])
            elif isinstance(value, int):
                data = CK_ULONG(value)
                self.keep.append(data)
                self.array[i].pValue = ctypes.cast(ctypes.byref(data), ctypes.c_void_p)
                self.array[i].ulValueLen = ctypes.sizeof(CK_ULONG)
                continue
            else:
                data = bytes(value)
            buffer = ctypes.create_string_buffer(data, len(data))
            self.keep.append(buffer)
            self.array[i].pValue = ctypes.cast(buffer, ctypes.c_void_p)
            self.array[i].ulValueLen = len(data)


def text_field(field):
    return bytes(field)


def blank_padded(field):
    """A fixed-length text field: printable, no terminator, blanks after the text."""
    raw = text_field(field)
    return all(0x20 <= b < 0x7F for b in raw) and raw.rstrip(b" ") != b""


class Module:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        for function in ("C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList",
                         "C_GetSlotList", "C_GetSlotInfo", "C_GetTokenInfo",
                         "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN",
                         "C_SetPIN", "C_OpenSession", "C_CloseSession", "C_CloseAllSessions",
                         "C_GetSessionInfo", "C_Login", "C_Logout", "C_CreateObject",
                         "C_DestroyObject", "C_GetAttributeValue", "C_SetAttributeValue",
                         "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal",
                         "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal",
                         "C_DecryptInit", "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal",
                         "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestFinal",
                         "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal",
                         "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal",
                         "C_GenerateKey", "C_GenerateKeyPair", "C_GenerateRandom",
                         "C_WaitForSlotEvent", "C_GetFunctionStatus", "C_CancelFunction",
                         "C_CopyObject", "C_GetObjectSize"):
            getattr(self.lib, function).restype = CK_ULONG

    def __getattr__(self, attribute):
        return getattr(self.lib, attribute)


def buffer(size):
    return (ctypes.c_ubyte * max(size, 1))()


def ulong(value=0):
    return CK_ULONG(value)


# --- the token --------------------------------------------------------------

class Token:
    def __init__(self, program, work):
        bus = os.environ["VO_SIMBUS_DIR"]
        location = os.environ.get("VO_CHECK_LOCATION", "14200000")
        os.makedirs(bus, mode=0o700, exist_ok=True)
        self.process = subprocess.Popen(
            [program, "--bus", bus, "--location", location, "--state",
             os.path.join(work, "token.state"), "--fresh", "initialised"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.process.stdout.readline()
        if not line.startswith("ready"):
            raise RuntimeError("the simulated token did not start: " + line)

    def control(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        while True:
            reply = self.process.stdout.readline()
            if not reply:
                return "err gone"
            if not reply.startswith("event "):
                return reply.strip()

    def stop(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def wait_for(condition, seconds=60.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


# --- the checks --------------------------------------------------------------

class Probe:
    def __init__(self, module):
        self.p11 = module
        self.slot = None

    # Small wrappers that keep the checks short.
    def open(self, flags=LL.CKF_SERIAL_SESSION):
        handle = ulong()
        rv = self.p11.C_OpenSession(CK_ULONG(self.slot), CK_ULONG(flags), None, None,
                                    ctypes.byref(handle))
        return rv, handle.value

    def session_info(self, session):
        info = SessionInfo()
        rv = self.p11.C_GetSessionInfo(CK_ULONG(session), ctypes.byref(info))
        return rv, info

    def token_info(self):
        info = TokenInfo()
        rv = self.p11.C_GetTokenInfo(CK_ULONG(self.slot), ctypes.byref(info))
        return rv, info

    def slot_info(self):
        info = SlotInfo()
        rv = self.p11.C_GetSlotInfo(CK_ULONG(self.slot), ctypes.byref(info))
        return rv, info

    def login(self, session, user, pin):
        return self.p11.C_Login(CK_ULONG(session), CK_ULONG(user), pin, CK_ULONG(len(pin)))

    def logout(self, session):
        return self.p11.C_Logout(CK_ULONG(session))

    def close(self, session):
        return self.p11.C_CloseSession(CK_ULONG(session))

    def create(self, session, entries):
        template = Template(entries)
        handle = ulong()
        rv = self.p11.C_CreateObject(CK_ULONG(session), template.array, CK_ULONG(template.count),
                                     ctypes.byref(handle))
        return rv, handle.value

    def get_attributes(self, session, handle, template):
        return self.p11.C_GetAttributeValue(CK_ULONG(session), CK_ULONG(handle), template.array,
                                            CK_ULONG(template.count))

    def find(self, session, entries):
        template = Template(entries)
        rv = self.p11.C_FindObjectsInit(CK_ULONG(session), template.array,
                                        CK_ULONG(template.count))
        if rv != LL.CKR_OK:
            return rv, []
        handles = (CK_ULONG * 64)()
        count = ulong()
        rv = self.p11.C_FindObjects(CK_ULONG(session), handles, CK_ULONG(64), ctypes.byref(count))
        self.p11.C_FindObjectsFinal(CK_ULONG(session))
        return rv, list(handles[:count.value])

    def generate_key(self, session, mechanism, entries):
        template = Template(entries)
        mech = Mechanism(mechanism, None, 0)
        handle = ulong()
        rv = self.p11.C_GenerateKey(CK_ULONG(session), ctypes.byref(mech), template.array,
                                    CK_ULONG(template.count), ctypes.byref(handle))
        return rv, handle.value

    def two_call(self, function, session, data, short_room=None):
        """A single-part call with the length convention: NULL output, a
        buffer too short (one byte short of the length told, or short_room
        bytes where the length told is a bound), then the length told.
        Returns the three results, the lengths told and the output."""
        source = bytes(data)
        length = ulong()
        first = function(CK_ULONG(session), source, CK_ULONG(len(source)), None,
                         ctypes.byref(length))
        needed = length.value
        short = ulong(short_room if short_room is not None else max(needed - 1, 0))
        out = buffer(needed)
        second = function(CK_ULONG(session), source, CK_ULONG(len(source)), out,
                          ctypes.byref(short))
        length = ulong(needed)
        third = function(CK_ULONG(session), source, CK_ULONG(len(source)), out,
                         ctypes.byref(length))
        return first, needed, second, short.value, third, bytes(out[:length.value])

    # --- before C_Initialize ---------------------------------------------
    def before_initialize(self):
        p11 = self.p11
        expect("C_GetFunctionList(NULL)", p11.C_GetFunctionList(None), LL.CKR_ARGUMENTS_BAD)
        info = Info()
        expect("C_GetInfo before C_Initialize", p11.C_GetInfo(ctypes.byref(info)),
               LL.CKR_CRYPTOKI_NOT_INITIALIZED)
        count = ulong()
        expect("C_GetSlotList before C_Initialize",
               p11.C_GetSlotList(CK_ULONG(0), None, ctypes.byref(count)),
               LL.CKR_CRYPTOKI_NOT_INITIALIZED)
        expect("C_Finalize before C_Initialize", p11.C_Finalize(None),
               LL.CKR_CRYPTOKI_NOT_INITIALIZED)
        handle = ulong()
        expect("C_OpenSession before C_Initialize",
               p11.C_OpenSession(CK_ULONG(1), CK_ULONG(LL.CKF_SERIAL_SESSION), None, None,
                                 ctypes.byref(handle)),
               LL.CKR_CRYPTOKI_NOT_INITIALIZED)

    def initialize(self):
        p11 = self.p11
        args = InitArgs()
        args.pReserved = ctypes.cast(ctypes.byref(ulong(1)), ctypes.c_void_p)
        expect("C_Initialize with pReserved set", p11.C_Initialize(ctypes.byref(args)),
               LL.CKR_ARGUMENTS_BAD)
        args = InitArgs()
        args.CreateMutex = ctypes.cast(p11.C_GetInfo, ctypes.c_void_p)
        expect("C_Initialize with one of the four mutex functions",
               p11.C_Initialize(ctypes.byref(args)), LL.CKR_ARGUMENTS_BAD)
        args = InitArgs()
        args.flags = LL.CKF_OS_LOCKING_OK
        expect("C_Initialize with CKF_OS_LOCKING_OK", p11.C_Initialize(ctypes.byref(args)),
               LL.CKR_OK)
        expect("C_Initialize again", p11.C_Initialize(None),
               LL.CKR_CRYPTOKI_ALREADY_INITIALIZED)
        # The standard: one C_Finalize ends the library, whatever happened.
        expect("C_Finalize after a second C_Initialize", p11.C_Finalize(None), LL.CKR_OK)
        info = Info()
        expect("C_GetInfo after that C_Finalize", p11.C_GetInfo(ctypes.byref(info)),
               LL.CKR_CRYPTOKI_NOT_INITIALIZED, accept="initialize-twice-counted")
        if p11.C_GetInfo(ctypes.byref(info)) == LL.CKR_OK:
            p11.C_Finalize(None)
        expect("C_Initialize(NULL)", p11.C_Initialize(None), LL.CKR_OK)

    # --- information -----------------------------------------------------
    def information(self):
        p11 = self.p11
        expect("C_GetInfo(NULL)", p11.C_GetInfo(None), LL.CKR_ARGUMENTS_BAD)
        info = Info()
        expect("C_GetInfo", p11.C_GetInfo(ctypes.byref(info)), LL.CKR_OK)
        check("CK_INFO: Cryptoki version 2.20",
              (info.cryptokiVersion.major, info.cryptokiVersion.minor) == (2, 20),
              "%d.%d" % (info.cryptokiVersion.major, info.cryptokiVersion.minor))
        check("CK_INFO: manufacturerID blank padded", blank_padded(info.manufacturerID),
              repr(text_field(info.manufacturerID)))
        check("CK_INFO: libraryDescription blank padded",
              blank_padded(info.libraryDescription), repr(text_field(info.libraryDescription)))
        check("CK_INFO: flags 0", info.flags == 0, hex(info.flags))

        count = ulong()
        expect("C_GetSlotList(pulCount NULL)", p11.C_GetSlotList(CK_ULONG(0), None, None),
               LL.CKR_ARGUMENTS_BAD)
        expect("C_GetSlotList count", p11.C_GetSlotList(CK_ULONG(1), None, ctypes.byref(count)),
               LL.CKR_OK)
        slots = (CK_ULONG * 16)()
        short = ulong(0)
        expect("C_GetSlotList into no room",
               p11.C_GetSlotList(CK_ULONG(1), slots, ctypes.byref(short)),
               LL.CKR_BUFFER_TOO_SMALL)
        check("C_GetSlotList into no room tells the count needed", short.value == count.value,
              "%d, then %d" % (count.value, short.value))
        room = ulong(16)
        expect("C_GetSlotList(TRUE)", p11.C_GetSlotList(CK_ULONG(1), slots, ctypes.byref(room)),
               LL.CKR_OK)
        check("one slot with a token", room.value == 1, str(room.value))
        self.slot = slots[0]
        all_room = ulong(16)
        p11.C_GetSlotList(CK_ULONG(0), slots, ctypes.byref(all_room))
        check("the token's slot is among all slots", self.slot in list(slots[:all_room.value]))

        info = SlotInfo()
        expect("C_GetSlotInfo(NULL)", p11.C_GetSlotInfo(CK_ULONG(self.slot), None),
               LL.CKR_ARGUMENTS_BAD)
        expect("C_GetSlotInfo of a slot that does not exist",
               p11.C_GetSlotInfo(CK_ULONG(NO_HANDLE), ctypes.byref(info)), LL.CKR_SLOT_ID_INVALID)
        rv, info = self.slot_info()
        expect("C_GetSlotInfo", rv, LL.CKR_OK)
        check("CK_SLOT_INFO: description and manufacturer blank padded",
              blank_padded(info.slotDescription) and blank_padded(info.manufacturerID))
        check("CK_SLOT_INFO: token present, removable, hardware slot",
              info.flags == LL.CKF_TOKEN_PRESENT | LL.CKF_REMOVABLE_DEVICE | LL.CKF_HW_SLOT,
              hex(info.flags))

        token = TokenInfo()
        expect("C_GetTokenInfo(NULL)", p11.C_GetTokenInfo(CK_ULONG(self.slot), None),
               LL.CKR_ARGUMENTS_BAD)
        expect("C_GetTokenInfo of a slot that does not exist",
               p11.C_GetTokenInfo(CK_ULONG(NO_HANDLE), ctypes.byref(token)),
               LL.CKR_SLOT_ID_INVALID)
        rv, token = self.token_info()
        expect("C_GetTokenInfo", rv, LL.CKR_OK)
        check("CK_TOKEN_INFO: label, manufacturer, model and serial blank padded",
              all(blank_padded(f) for f in (token.label, token.manufacturerID, token.model,
                                            token.serialNumber)),
              repr([text_field(f) for f in (token.label, token.manufacturerID, token.model,
                                            token.serialNumber)]))
        wanted = LL.CKF_TOKEN_INITIALIZED | LL.CKF_USER_PIN_INITIALIZED | LL.CKF_LOGIN_REQUIRED
        check("CK_TOKEN_INFO: initialised, user PIN set, login required",
              token.flags & wanted == wanted, hex(token.flags))
        check("CK_TOKEN_INFO: PIN lengths 8 to 20",
              (token.ulMinPinLen, token.ulMaxPinLen) == (8, 20),
              "%d to %d" % (token.ulMinPinLen, token.ulMaxPinLen))
        check("CK_TOKEN_INFO: free memory within the total (or unavailable)",
              all(free == UNAVAILABLE or total == UNAVAILABLE or free <= total
                  for free, total in ((token.ulFreePublicMemory, token.ulTotalPublicMemory),
                                      (token.ulFreePrivateMemory, token.ulTotalPrivateMemory))))
        check("CK_TOKEN_INFO: no sessions open, none counted",
              (token.ulSessionCount, token.ulRwSessionCount) in ((0, 0),
                                                                 (UNAVAILABLE, UNAVAILABLE)),
              "%d, %d" % (token.ulSessionCount, token.ulRwSessionCount))
        self.token_flags = token.flags

        mechanisms = (CK_ULONG * 128)()
        count = ulong()
        expect("C_GetMechanismList(pulCount NULL)",
               p11.C_GetMechanismList(CK_ULONG(self.slot), None, None), LL.CKR_ARGUMENTS_BAD)
        expect("C_GetMechanismList of a slot that does not exist",
               p11.C_GetMechanismList(CK_ULONG(NO_HANDLE), None, ctypes.byref(count)),
               LL.CKR_SLOT_ID_INVALID)
        expect("C_GetMechanismList count",
               p11.C_GetMechanismList(CK_ULONG(self.slot), None, ctypes.byref(count)), LL.CKR_OK)
        short = ulong(count.value - 1)
        expect("C_GetMechanismList one entry short",
               p11.C_GetMechanismList(CK_ULONG(self.slot), mechanisms, ctypes.byref(short)),
               LL.CKR_BUFFER_TOO_SMALL)
        check("C_GetMechanismList one entry short tells the count", short.value == count.value)
        room = ulong(128)
        p11.C_GetMechanismList(CK_ULONG(self.slot), mechanisms, ctypes.byref(room))
        self.mechanisms = list(mechanisms[:room.value])
        mechanism_info = MechanismInfo()
        expect("C_GetMechanismInfo(NULL)",
               p11.C_GetMechanismInfo(CK_ULONG(self.slot), CK_ULONG(LL.CKM_SHA256), None),
               LL.CKR_ARGUMENTS_BAD)
        expect("C_GetMechanismInfo of a mechanism not offered",
               p11.C_GetMechanismInfo(CK_ULONG(self.slot), CK_ULONG(LL.CKM_ECDSA),
                                      ctypes.byref(mechanism_info)),
               LL.CKR_MECHANISM_INVALID)
        bad = []
        for mechanism in self.mechanisms:
            rv = p11.C_GetMechanismInfo(CK_ULONG(self.slot), CK_ULONG(mechanism),
                                        ctypes.byref(mechanism_info))
            if rv != LL.CKR_OK or mechanism_info.ulMinKeySize > mechanism_info.ulMaxKeySize:
                bad.append(hex(mechanism))
        check("C_GetMechanismInfo of every listed mechanism: minimum within maximum", not bad,
              " ".join(bad))

        expect("C_GetFunctionStatus", p11.C_GetFunctionStatus(CK_ULONG(1)),
               LL.CKR_FUNCTION_NOT_PARALLEL, accept="function-status")
        expect("C_CancelFunction", p11.C_CancelFunction(CK_ULONG(1)),
               LL.CKR_FUNCTION_NOT_PARALLEL, accept="cancel-function")
        event = ulong()
        expect("C_WaitForSlotEvent with pReserved set",
               p11.C_WaitForSlotEvent(CK_ULONG(LL.CKF_DONT_BLOCK), ctypes.byref(event),
                                      ctypes.byref(event)),
               LL.CKR_ARGUMENTS_BAD)

    # --- sessions -----------------------------------------------------------
    def sessions(self):
        p11 = self.p11
        handle = ulong()
        expect("C_OpenSession without CKF_SERIAL_SESSION",
               p11.C_OpenSession(CK_ULONG(self.slot), CK_ULONG(0), None, None,
                                 ctypes.byref(handle)),
               LL.CKR_SESSION_PARALLEL_NOT_SUPPORTED, accept="open-without-serial")
        expect("C_OpenSession(phSession NULL)",
               p11.C_OpenSession(CK_ULONG(self.slot), CK_ULONG(LL.CKF_SERIAL_SESSION), None,
                                 None, None),
               LL.CKR_ARGUMENTS_BAD)
        expect("C_OpenSession on a slot that does not exist",
               p11.C_OpenSession(CK_ULONG(NO_HANDLE), CK_ULONG(LL.CKF_SERIAL_SESSION), None,
                                 None, ctypes.byref(handle)),
               LL.CKR_SLOT_ID_INVALID)
        rv, ro = self.open()
        expect("C_OpenSession read-only", rv, LL.CKR_OK)
        rv, rw = self.open(LL.CKF_SERIAL_SESSION | LL.CKF_RW_SESSION)
        expect("C_OpenSession read/write", rv, LL.CKR_OK)
        check("session handles are not 0 and differ", ro != 0 and rw != 0 and ro != rw)

        rv, info = self.session_info(ro)
        check("C_GetSessionInfo read-only: public state, serial flag only",
              rv == LL.CKR_OK and info.state == LL.CKS_RO_PUBLIC_SESSION and
              info.flags == LL.CKF_SERIAL_SESSION and info.slotID == self.slot,
              "%s state %d flags %x" % (name(rv), info.state, info.flags))
        rv, info = self.session_info(rw)
        check("C_GetSessionInfo read/write: public state, serial and read/write flags",
              rv == LL.CKR_OK and info.state == LL.CKS_RW_PUBLIC_SESSION and
              info.flags == LL.CKF_SERIAL_SESSION | LL.CKF_RW_SESSION,
              "%s state %d flags %x" % (name(rv), info.state, info.flags))
        expect("C_GetSessionInfo(NULL)", p11.C_GetSessionInfo(CK_ULONG(ro), None),
               LL.CKR_ARGUMENTS_BAD)
        expect("C_GetSessionInfo of handle 0", self.session_info(0)[0],
               LL.CKR_SESSION_HANDLE_INVALID)
        expect("C_GetSessionInfo of a handle never given", self.session_info(NO_HANDLE)[0],
               LL.CKR_SESSION_HANDLE_INVALID)

        rv, token = self.token_info()
        check("CK_TOKEN_INFO counts this application's sessions (2, 1 read/write)",
              rv == LL.CKR_OK and (token.ulSessionCount, token.ulRwSessionCount) in
              ((2, 1), (UNAVAILABLE, UNAVAILABLE)),
              "%s: %d, %d" % (name(rv), token.ulSessionCount, token.ulRwSessionCount))

        rv, extra = self.open()
        expect("C_CloseSession", self.close(extra), LL.CKR_OK)
        expect("C_CloseSession again", self.close(extra), LL.CKR_SESSION_HANDLE_INVALID)
        stale = Template([(LL.CKA_CLASS, LL.CKO_DATA)])
        expect("C_FindObjectsInit on a closed session",
               p11.C_FindObjectsInit(CK_ULONG(extra), stale.array, CK_ULONG(1)),
               LL.CKR_SESSION_HANDLE_INVALID)
        mech = Mechanism(LL.CKM_SHA256, None, 0)
        expect("C_DigestInit on a closed session",
               p11.C_DigestInit(CK_ULONG(extra), ctypes.byref(mech)),
               LL.CKR_SESSION_HANDLE_INVALID)
        expect("C_Login on a closed session", self.login(extra, LL.CKU_USER, USER_PIN),
               LL.CKR_SESSION_HANDLE_INVALID)
        expect("C_CloseAllSessions on a slot that does not exist",
               p11.C_CloseAllSessions(CK_ULONG(NO_HANDLE)), LL.CKR_SLOT_ID_INVALID)
        return ro, rw

    # --- login ---------------------------------------------------------------
    def logins(self, ro, rw):
        p11 = self.p11
        expect("C_Logout while nobody is logged in", self.logout(ro), LL.CKR_USER_NOT_LOGGED_IN)
        expect("C_Login for a context without an operation",
               self.login(ro, LL.CKU_CONTEXT_SPECIFIC, USER_PIN), LL.CKR_OPERATION_NOT_INITIALIZED,
               LL.CKR_USER_NOT_LOGGED_IN)
        expect("C_Login with user type 3", self.login(ro, 3, USER_PIN),
               LL.CKR_USER_TYPE_INVALID, accept="login-bad-user-type")
        expect("C_Login as SO while a read-only session is open",
               self.login(rw, LL.CKU_SO, SO_PIN), LL.CKR_SESSION_READ_ONLY_EXISTS)
        expect("C_Login with a PIN shorter than the minimum", self.login(ro, LL.CKU_USER, b"1234567"),
               LL.CKR_PIN_LEN_RANGE, LL.CKR_PIN_INCORRECT)
        expect("C_Login with a wrong PIN", self.login(ro, LL.CKU_USER, WRONG_PIN),
               LL.CKR_PIN_INCORRECT)
        expect("C_Login as user", self.login(ro, LL.CKU_USER, USER_PIN), LL.CKR_OK)
        rv, info = self.session_info(ro)
        check("the read-only session shows the user", info.state == LL.CKS_RO_USER_FUNCTIONS,
              str(info.state))
        rv, info = self.session_info(rw)
        check("the read/write session shows the user", info.state == LL.CKS_RW_USER_FUNCTIONS,
              str(info.state))
        rv, token = self.token_info()
        check("the right PIN leaves no PIN warning flag",
              token.flags & (LL.CKF_USER_PIN_COUNT_LOW | LL.CKF_USER_PIN_FINAL_TRY |
                             LL.CKF_USER_PIN_LOCKED) == 0, hex(token.flags))
        expect("C_Login as user again", self.login(rw, LL.CKU_USER, USER_PIN),
               LL.CKR_USER_ALREADY_LOGGED_IN)
        expect("C_Login as SO while the user is", self.login(rw, LL.CKU_SO, SO_PIN),
               LL.CKR_USER_ANOTHER_ALREADY_LOGGED_IN, LL.CKR_SESSION_READ_ONLY_EXISTS)
        expect("C_InitPIN as the user", p11.C_InitPIN(CK_ULONG(rw), USER_PIN, CK_ULONG(8)),
               LL.CKR_USER_NOT_LOGGED_IN)
        expect("C_SetPIN in a read-only session",
               p11.C_SetPIN(CK_ULONG(ro), USER_PIN, CK_ULONG(8), USER_PIN, CK_ULONG(8)),
               LL.CKR_SESSION_READ_ONLY)
        expect("C_InitToken while sessions are open",
               p11.C_InitToken(CK_ULONG(self.slot), SO_PIN, CK_ULONG(8), b"x" * 32),
               LL.CKR_SESSION_EXISTS)
        expect("C_Logout", self.logout(ro), LL.CKR_OK)
        rv, info = self.session_info(rw)
        check("after C_Logout every session is public", info.state == LL.CKS_RW_PUBLIC_SESSION,
              str(info.state))

        # The security officer: read/write sessions only.
        self.close(ro)
        rv = self.login(rw, LL.CKU_SO, SO_PIN)
        expect("C_Login as SO", rv, LL.CKR_OK, accept="so-login")
        if rv != LL.CKR_OK:
            rv, ro = self.open()
            return ro, rw
        rv, info = self.session_info(rw)
        check("the session shows the SO", info.state == LL.CKS_RW_SO_FUNCTIONS, str(info.state))
        rv, handle = self.open()
        expect("C_OpenSession read-only while the SO is logged in", rv,
               LL.CKR_SESSION_READ_WRITE_SO_EXISTS)
        expect("C_Login as user while the SO is", self.login(rw, LL.CKU_USER, USER_PIN),
               LL.CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
        expect("C_Logout of the SO", self.logout(rw), LL.CKR_OK)
        rv, ro = self.open()
        expect("C_OpenSession read-only once the SO left", rv, LL.CKR_OK)
        return ro, rw

    # --- PINs ----------------------------------------------------------------
    def pins(self, ro, rw):
        p11 = self.p11
        expect("C_InitPIN in a public session", p11.C_InitPIN(CK_ULONG(rw), USER_PIN, CK_ULONG(8)),
               LL.CKR_USER_NOT_LOGGED_IN)
        expect("C_SetPIN with a new PIN of 7 bytes",
               p11.C_SetPIN(CK_ULONG(rw), USER_PIN, CK_ULONG(8), b"1234567", CK_ULONG(7)),
               LL.CKR_PIN_LEN_RANGE)
        expect("C_SetPIN(pOldPin NULL, length 8)",
               p11.C_SetPIN(CK_ULONG(rw), None, CK_ULONG(8), USER_PIN, CK_ULONG(8)),
               LL.CKR_ARGUMENTS_BAD)
        expect("C_SetPIN with a wrong old PIN",
               p11.C_SetPIN(CK_ULONG(rw), WRONG_PIN, CK_ULONG(8), USER_PIN, CK_ULONG(8)),
               LL.CKR_PIN_INCORRECT)
        rv, token = self.token_info()
        check("a wrong PIN shows in the token's flags",
              token.flags & LL.CKF_USER_PIN_COUNT_LOW, hex(token.flags))
        expect("C_SetPIN to the same PIN", p11.C_SetPIN(CK_ULONG(rw), USER_PIN, CK_ULONG(8),
                                                        USER_PIN, CK_ULONG(8)), LL.CKR_OK)
        rv, token = self.token_info()
        check("the right PIN clears the PIN warning flags",
              token.flags & (LL.CKF_USER_PIN_COUNT_LOW | LL.CKF_USER_PIN_FINAL_TRY) == 0,
              hex(token.flags))

    # --- objects ------------------------------------------------------------
    def objects(self, ro, rw):
        p11 = self.p11
        data = [(LL.CKA_CLASS, LL.CKO_DATA), (LL.CKA_LABEL, b"conformance"),
                (LL.CKA_VALUE, b"some data")]
        rv, session_object = self.create(ro, data + [(LL.CKA_TOKEN, False)])
        expect("C_CreateObject: a session object in a read-only session", rv, LL.CKR_OK)
        rv, _ = self.create(ro, data + [(LL.CKA_TOKEN, True)])
        expect("C_CreateObject: a token object in a read-only session", rv,
               LL.CKR_SESSION_READ_ONLY)
        rv, _ = self.create(rw, data + [(LL.CKA_TOKEN, False), (LL.CKA_PRIVATE, True)])
        expect("C_CreateObject: a private object without login", rv, LL.CKR_USER_NOT_LOGGED_IN)
        rv, _ = self.create(rw, [(LL.CKA_LABEL, b"no class")])
        expect("C_CreateObject without CKA_CLASS", rv, LL.CKR_TEMPLATE_INCOMPLETE,
               accept="create-without-class")
        template = Template([(LL.CKA_CLASS, b"\x00\x00\x00\x00")])
        handle = ulong()
        expect("C_CreateObject with a CKA_CLASS of 4 bytes",
               p11.C_CreateObject(CK_ULONG(rw), template.array, CK_ULONG(1), ctypes.byref(handle)),
               LL.CKR_ATTRIBUTE_VALUE_INVALID)
        expect("C_CreateObject(pTemplate NULL, count 1)",
               p11.C_CreateObject(CK_ULONG(rw), None, CK_ULONG(1), ctypes.byref(handle)),
               LL.CKR_ARGUMENTS_BAD)
        rv, _ = self.create(rw, [(LL.CKA_CLASS, LL.CKO_SECRET_KEY), (LL.CKA_TOKEN, False),
                                 (LL.CKA_PRIVATE, False), (LL.CKA_VALUE, b"k" * 16)])
        expect("C_CreateObject: a secret key without CKA_KEY_TYPE", rv, LL.CKR_TEMPLATE_INCOMPLETE,
               LL.CKR_TEMPLATE_INCONSISTENT)
        rv, _ = self.create(rw, [(LL.CKA_CLASS, LL.CKO_CERTIFICATE), (LL.CKA_TOKEN, False),
                                 (LL.CKA_CERTIFICATE_TYPE, LL.CKC_X_509_ATTR_CERT),
                                 (LL.CKA_VALUE, b"\x30\x00")])
        expect("C_CreateObject: an attribute certificate", rv, LL.CKR_ATTRIBUTE_VALUE_INVALID,
               LL.CKR_TEMPLATE_INCONSISTENT)

        rv, public_token = self.create(rw, data + [(LL.CKA_TOKEN, True)])
        expect("C_CreateObject: a public token object in a read/write public session", rv,
               LL.CKR_OK)

        # C_GetAttributeValue's per-attribute rules.
        probe = buffer(64)
        template = Template([(LL.CKA_LABEL, None), (LL.CKA_VALUE, None)])
        expect("C_GetAttributeValue lengths", self.get_attributes(ro, session_object, template),
               LL.CKR_OK)
        check("C_GetAttributeValue lengths are the values' lengths",
              (template.array[0].ulValueLen, template.array[1].ulValueLen) == (11, 9),
              "%d, %d" % (template.array[0].ulValueLen, template.array[1].ulValueLen))
        template.array[0].pValue = ctypes.cast(probe, ctypes.c_void_p)
        template.array[0].ulValueLen = 64
        room = buffer(4)
        template.array[1].pValue = ctypes.cast(room, ctypes.c_void_p)
        template.array[1].ulValueLen = 4
        expect("C_GetAttributeValue with one buffer too small",
               self.get_attributes(ro, session_object, template), LL.CKR_BUFFER_TOO_SMALL)
        check("the value that did not fit is marked unavailable, the other one read",
              template.array[1].ulValueLen == UNAVAILABLE and template.array[0].ulValueLen == 11
              and bytes(probe[:11]) == b"conformance",
              "%x, %x" % (template.array[1].ulValueLen, template.array[0].ulValueLen))
        template = Template([(0x7FFF0001, None), (LL.CKA_LABEL, None)])
        expect("C_GetAttributeValue of a type the object lacks",
               self.get_attributes(ro, session_object, template), LL.CKR_ATTRIBUTE_TYPE_INVALID)
        check("the type it lacks is unavailable, the other one is told",
              template.array[0].ulValueLen == UNAVAILABLE and template.array[1].ulValueLen == 11,
              "%x, %d" % (template.array[0].ulValueLen, template.array[1].ulValueLen))
        expect("C_GetAttributeValue(pTemplate NULL, count 1)",
               p11.C_GetAttributeValue(CK_ULONG(ro), CK_ULONG(session_object), None, CK_ULONG(1)),
               LL.CKR_ARGUMENTS_BAD)
        expect("C_GetAttributeValue of a handle never given",
               self.get_attributes(ro, NO_HANDLE, Template([(LL.CKA_LABEL, None)])),
               LL.CKR_OBJECT_HANDLE_INVALID)

        rv, key = self.generate_key(rw, LL.CKM_AES_KEY_GEN,
                                    [(LL.CKA_VALUE_LEN, 16), (LL.CKA_TOKEN, False),
                                     (LL.CKA_PRIVATE, False), (LL.CKA_SENSITIVE, True),
                                     (LL.CKA_ENCRYPT, True), (LL.CKA_DECRYPT, True)])
        expect("C_GenerateKey: a sensitive AES session key", rv, LL.CKR_OK)
        template = Template([(LL.CKA_VALUE, None), (LL.CKA_VALUE_LEN, None)])
        expect("C_GetAttributeValue of a sensitive key's value",
               self.get_attributes(ro, key, template), LL.CKR_ATTRIBUTE_SENSITIVE)
        check("the sensitive value is unavailable, its length is told",
              template.array[0].ulValueLen == UNAVAILABLE and
              template.array[1].ulValueLen == ctypes.sizeof(CK_ULONG),
              "%x, %d" % (template.array[0].ulValueLen, template.array[1].ulValueLen))
        template = Template([(LL.CKA_LOCAL, None), (LL.CKA_ALWAYS_SENSITIVE, None),
                             (LL.CKA_NEVER_EXTRACTABLE, None), (LL.CKA_KEY_TYPE, None)])
        flags = [buffer(8) for _ in range(4)]
        for i in range(4):
            template.array[i].pValue = ctypes.cast(flags[i], ctypes.c_void_p)
            template.array[i].ulValueLen = 8
        rv = self.get_attributes(ro, key, template)
        check("a generated key is local and always sensitive",
              rv == LL.CKR_OK and flags[0][0] == 1 and flags[1][0] == 1 and
              ctypes.cast(flags[3], CK_ULONG_P)[0] == LL.CKK_AES,
              "%s local %d always sensitive %d" % (name(rv), flags[0][0], flags[1][0]))
        rv, unextractable = self.generate_key(rw, LL.CKM_AES_KEY_GEN,
                                              [(LL.CKA_VALUE_LEN, 16), (LL.CKA_TOKEN, False),
                                               (LL.CKA_PRIVATE, False), (LL.CKA_SENSITIVE, False),
                                               (LL.CKA_EXTRACTABLE, False)])
        template = Template([(LL.CKA_VALUE, None)])
        expect("C_GetAttributeValue of an unextractable key's value",
               self.get_attributes(ro, unextractable, template), LL.CKR_ATTRIBUTE_SENSITIVE)
        check("the unextractable value is unavailable", template.array[0].ulValueLen == UNAVAILABLE,
              "%x" % template.array[0].ulValueLen)
        template = Template([(LL.CKA_SENSITIVE, False)])
        expect("C_SetAttributeValue: CKA_SENSITIVE back to false",
               p11.C_SetAttributeValue(CK_ULONG(rw), CK_ULONG(key), template.array, CK_ULONG(1)),
               LL.CKR_ATTRIBUTE_READ_ONLY)
        template = Template([(LL.CKA_CLASS, LL.CKO_DATA)])
        expect("C_SetAttributeValue: CKA_CLASS",
               p11.C_SetAttributeValue(CK_ULONG(rw), CK_ULONG(session_object), template.array,
                                       CK_ULONG(1)),
               LL.CKR_ATTRIBUTE_READ_ONLY)
        template = Template([(LL.CKA_LABEL, b"renamed")])
        expect("C_SetAttributeValue: a token object's label in a read-only session",
               p11.C_SetAttributeValue(CK_ULONG(ro), CK_ULONG(public_token), template.array,
                                       CK_ULONG(1)),
               LL.CKR_SESSION_READ_ONLY)

        # Searching.
        count = ulong()
        handles = (CK_ULONG * 4)()
        expect("C_FindObjects without C_FindObjectsInit",
               p11.C_FindObjects(CK_ULONG(ro), handles, CK_ULONG(4), ctypes.byref(count)),
               LL.CKR_OPERATION_NOT_INITIALIZED)
        expect("C_FindObjectsFinal without C_FindObjectsInit",
               p11.C_FindObjectsFinal(CK_ULONG(ro)), LL.CKR_OPERATION_NOT_INITIALIZED,
               accept="find-final-idle")
        expect("C_FindObjectsInit(pTemplate NULL, count 1)",
               p11.C_FindObjectsInit(CK_ULONG(ro), None, CK_ULONG(1)), LL.CKR_ARGUMENTS_BAD)
        template = Template([(LL.CKA_LABEL, b"conformance")])
        p11.C_FindObjectsInit(CK_ULONG(ro), template.array, CK_ULONG(1))
        expect("C_FindObjectsInit while a search runs",
               p11.C_FindObjectsInit(CK_ULONG(ro), template.array, CK_ULONG(1)),
               LL.CKR_OPERATION_ACTIVE, accept="find-init-twice")
        p11.C_FindObjectsFinal(CK_ULONG(ro))
        rv, found = self.find(ro, [(LL.CKA_LABEL, b"conformance")])
        check("a search finds the session and the token object",
              rv == LL.CKR_OK and sorted(found) == sorted([session_object, public_token]),
              "%s %s" % (name(rv), found))

        expect("C_DestroyObject: a token object in a read-only session",
               p11.C_DestroyObject(CK_ULONG(ro), CK_ULONG(public_token)), LL.CKR_SESSION_READ_ONLY)
        expect("C_DestroyObject: the token object", p11.C_DestroyObject(CK_ULONG(rw),
                                                                        CK_ULONG(public_token)),
               LL.CKR_OK)
        expect("C_DestroyObject: the same handle again",
               p11.C_DestroyObject(CK_ULONG(rw), CK_ULONG(public_token)),
               LL.CKR_OBJECT_HANDLE_INVALID)
        expect("C_GetAttributeValue of a destroyed object",
               self.get_attributes(rw, public_token, Template([(LL.CKA_LABEL, None)])),
               LL.CKR_OBJECT_HANDLE_INVALID)

        # A session object goes with the session that made it.
        rv, other = self.open()
        rv, own = self.create(other, data + [(LL.CKA_TOKEN, False)])
        self.close(other)
        expect("a session object after its session closed",
               self.get_attributes(ro, own, Template([(LL.CKA_LABEL, None)])),
               LL.CKR_OBJECT_HANDLE_INVALID)
        return key

    # --- templates and private objects -------------------------------------------
    def templates(self, ro, rw):
        p11 = self.p11
        data = [(LL.CKA_CLASS, LL.CKO_DATA), (LL.CKA_TOKEN, False)]
        rv, _ = self.create(rw, data + [(0x7FFF0001, b"x")])
        expect("C_CreateObject with an attribute type no object has", rv,
               LL.CKR_ATTRIBUTE_TYPE_INVALID, accept="unknown-attribute")
        rv, _ = self.create(rw, [(LL.CKA_CLASS, LL.CKO_DATA), (LL.CKA_TOKEN, b"\x01" * 8)])
        expect("C_CreateObject with a CKA_TOKEN of 8 bytes", rv, LL.CKR_ATTRIBUTE_VALUE_INVALID)
        rv, _ = self.create(rw, [(LL.CKA_CLASS, LL.CKO_PUBLIC_KEY), (LL.CKA_KEY_TYPE, LL.CKK_EC),
                                 (LL.CKA_TOKEN, False), (LL.CKA_EC_POINT, b"\x04\x41" + b"\x01" * 65)])
        expect("C_CreateObject: a public key of a type the module has none of", rv,
               LL.CKR_TEMPLATE_INCONSISTENT, LL.CKR_ATTRIBUTE_VALUE_INVALID,
               LL.CKR_ATTRIBUTE_TYPE_INVALID, LL.CKR_KEY_TYPE_INCONSISTENT)
        rv, _ = self.create(rw, [(LL.CKA_CLASS, LL.CKO_PUBLIC_KEY), (LL.CKA_KEY_TYPE, LL.CKK_DSA),
                                 (LL.CKA_TOKEN, False), (LL.CKA_MODULUS, b"\xC1" * 128),
                                 (LL.CKA_PUBLIC_EXPONENT, b"\x01\x00\x01")])
        expect("C_CreateObject: RSA numbers in a key that says it is DSA", rv,
               LL.CKR_TEMPLATE_INCONSISTENT, LL.CKR_ATTRIBUTE_VALUE_INVALID,
               LL.CKR_KEY_TYPE_INCONSISTENT)
        rv, _ = self.generate_key(rw, LL.CKM_AES_KEY_GEN,
                                  [(LL.CKA_CLASS, LL.CKO_DATA), (LL.CKA_TOKEN, False),
                                   (LL.CKA_PRIVATE, False), (LL.CKA_VALUE_LEN, 16)])
        expect("C_GenerateKey of AES with CKA_CLASS CKO_DATA", rv, LL.CKR_TEMPLATE_INCONSISTENT,
               LL.CKR_ATTRIBUTE_VALUE_INVALID)
        rv, _ = self.generate_key(rw, LL.CKM_AES_KEY_GEN,
                                  [(LL.CKA_KEY_TYPE, LL.CKK_DES), (LL.CKA_TOKEN, False),
                                   (LL.CKA_PRIVATE, False), (LL.CKA_VALUE_LEN, 16)])
        expect("C_GenerateKey of AES with CKA_KEY_TYPE CKK_DES", rv, LL.CKR_TEMPLATE_INCONSISTENT,
               LL.CKR_ATTRIBUTE_VALUE_INVALID)
        rv, _ = self.generate_key(rw, LL.CKM_AES_KEY_GEN,
                                  [(LL.CKA_TOKEN, False), (LL.CKA_PRIVATE, False),
                                   (LL.CKA_VALUE_LEN, 7)])
        expect("C_GenerateKey of AES with CKA_VALUE_LEN 7", rv, LL.CKR_KEY_SIZE_RANGE,
               LL.CKR_ATTRIBUTE_VALUE_INVALID, LL.CKR_TEMPLATE_INCONSISTENT)
        mech = Mechanism(LL.CKM_AES_KEY_GEN, None, 0)
        handle = ulong()
        expect("C_GenerateKey(phKey NULL)",
               p11.C_GenerateKey(CK_ULONG(rw), ctypes.byref(mech), None, CK_ULONG(0), None),
               LL.CKR_ARGUMENTS_BAD)
        expect("C_GenerateKey(pTemplate NULL, count 1)",
               p11.C_GenerateKey(CK_ULONG(rw), ctypes.byref(mech), None, CK_ULONG(1),
                                 ctypes.byref(handle)),
               LL.CKR_ARGUMENTS_BAD)

        # A private object is seen only by the user.
        expect("C_Login as user for a private object", self.login(rw, LL.CKU_USER, USER_PIN),
               LL.CKR_OK)
        pair = Mechanism(LL.CKM_RSA_PKCS_KEY_PAIR_GEN, None, 0)
        for what, public, private, wanted in (
                ("without CKA_MODULUS_BITS", [], [], (LL.CKR_TEMPLATE_INCOMPLETE,)),
                ("of 512 bits", [(LL.CKA_MODULUS_BITS, 512)], [],
                 (LL.CKR_KEY_SIZE_RANGE, LL.CKR_ATTRIBUTE_VALUE_INVALID)),
                ("whose public half says CKO_PRIVATE_KEY",
                 [(LL.CKA_MODULUS_BITS, 1024), (LL.CKA_CLASS, LL.CKO_PRIVATE_KEY)], [],
                 (LL.CKR_TEMPLATE_INCONSISTENT, LL.CKR_ATTRIBUTE_VALUE_INVALID)),
                ("whose private half says CKK_DES",
                 [(LL.CKA_MODULUS_BITS, 1024)], [(LL.CKA_KEY_TYPE, LL.CKK_DES)],
                 (LL.CKR_TEMPLATE_INCONSISTENT, LL.CKR_ATTRIBUTE_VALUE_INVALID))):
            public_template = Template(public + [(LL.CKA_TOKEN, False)])
            private_template = Template(private + [(LL.CKA_TOKEN, False), (LL.CKA_PRIVATE, False)])
            public_key, private_key = ulong(), ulong()
            rv = p11.C_GenerateKeyPair(CK_ULONG(rw), ctypes.byref(pair), public_template.array,
                                       CK_ULONG(public_template.count), private_template.array,
                                       CK_ULONG(private_template.count), ctypes.byref(public_key),
                                       ctypes.byref(private_key))
            accepted = "pair-without-bits" if not public else None
            expect("C_GenerateKeyPair " + what, rv, *wanted, accept=accepted)
        rv, private = self.create(rw, [(LL.CKA_CLASS, LL.CKO_DATA), (LL.CKA_TOKEN, False),
                                       (LL.CKA_PRIVATE, True), (LL.CKA_LABEL, b"private one")])
        expect("C_CreateObject: a private session object as the user", rv, LL.CKR_OK)
        rv, found = self.find(ro, [(LL.CKA_LABEL, b"private one")])
        check("the user finds the private object", found == [private], str(found))
        expect("C_Logout after the private object", self.logout(rw), LL.CKR_OK)
        rv, found = self.find(ro, [(LL.CKA_LABEL, b"private one")])
        check("a public session finds no private object", rv == LL.CKR_OK and found == [],
              "%s %s" % (name(rv), found))
        expect("C_GetAttributeValue of a private object in a public session",
               self.get_attributes(ro, private, Template([(LL.CKA_LABEL, None)])),
               LL.CKR_OBJECT_HANDLE_INVALID, LL.CKR_USER_NOT_LOGGED_IN)
        expect("C_DestroyObject of a private object in a public session",
               p11.C_DestroyObject(CK_ULONG(rw), CK_ULONG(private)),
               LL.CKR_OBJECT_HANDLE_INVALID, LL.CKR_USER_NOT_LOGGED_IN)

        count = ulong(7)
        handles = (CK_ULONG * 4)()
        template = Template([(LL.CKA_CLASS, LL.CKO_DATA)])
        p11.C_FindObjectsInit(CK_ULONG(ro), template.array, CK_ULONG(1))
        expect("C_FindObjects(phObject NULL, max 4)",
               p11.C_FindObjects(CK_ULONG(ro), None, CK_ULONG(4), ctypes.byref(count)),
               LL.CKR_ARGUMENTS_BAD)
        expect("C_FindObjects(pulObjectCount NULL)",
               p11.C_FindObjects(CK_ULONG(ro), handles, CK_ULONG(4), None), LL.CKR_ARGUMENTS_BAD)
        p11.C_FindObjectsFinal(CK_ULONG(ro))

    # --- NULL pointers with lengths ----------------------------------------------
    def pointers(self, ro, key):
        p11 = self.p11
        # Attribute values that are NULL pointers with a length.
        def null_valued(entries, at):
            template = Template(entries)
            template.array[at].pValue = None
            template.array[at].ulValueLen = 10
            return template
        handle = ulong()
        template = null_valued([(LL.CKA_CLASS, LL.CKO_DATA), (LL.CKA_TOKEN, False),
                                (LL.CKA_LABEL, None)], 2)
        expect("C_CreateObject with a CKA_LABEL of NULL and length 10",
               p11.C_CreateObject(CK_ULONG(ro), template.array, CK_ULONG(3), ctypes.byref(handle)),
               LL.CKR_ARGUMENTS_BAD, LL.CKR_ATTRIBUTE_VALUE_INVALID, LL.CKR_TEMPLATE_INCONSISTENT)
        template = null_valued([(LL.CKA_CLASS, None), (LL.CKA_TOKEN, False)], 0)
        expect("C_CreateObject with a CKA_CLASS of NULL and length 10",
               p11.C_CreateObject(CK_ULONG(ro), template.array, CK_ULONG(2), ctypes.byref(handle)),
               LL.CKR_ARGUMENTS_BAD, LL.CKR_ATTRIBUTE_VALUE_INVALID, LL.CKR_TEMPLATE_INCONSISTENT)
        template = null_valued([(LL.CKA_LABEL, None)], 0)
        expect("C_FindObjectsInit with a CKA_LABEL of NULL and length 10",
               p11.C_FindObjectsInit(CK_ULONG(ro), template.array, CK_ULONG(1)),
               LL.CKR_ARGUMENTS_BAD, LL.CKR_ATTRIBUTE_VALUE_INVALID, accept="find-null-value")
        count = ulong()
        handles = (CK_ULONG * 4)()
        expect("C_FindObjects with that template",
               p11.C_FindObjects(CK_ULONG(ro), handles, CK_ULONG(4), ctypes.byref(count)),
               LL.CKR_OK, LL.CKR_OPERATION_NOT_INITIALIZED)
        p11.C_FindObjectsFinal(CK_ULONG(ro))
        template = Template([(LL.CKA_CLASS, LL.CKO_DATA), (LL.CKA_CLASS, LL.CKO_DATA)])
        rv = p11.C_FindObjectsInit(CK_ULONG(ro), template.array, CK_ULONG(2))
        expect("C_FindObjectsInit with CKA_CLASS twice", rv, LL.CKR_OK,
               LL.CKR_TEMPLATE_INCONSISTENT, LL.CKR_ARGUMENTS_BAD)
        p11.C_FindObjectsFinal(CK_ULONG(ro))
        rv, data_object = self.create(ro, [(LL.CKA_CLASS, LL.CKO_DATA), (LL.CKA_TOKEN, False)])
        template = null_valued([(LL.CKA_LABEL, None)], 0)
        expect("C_SetAttributeValue with a CKA_LABEL of NULL and length 10",
               p11.C_SetAttributeValue(CK_ULONG(ro), CK_ULONG(data_object), template.array,
                                       CK_ULONG(1)),
               LL.CKR_ARGUMENTS_BAD, LL.CKR_ATTRIBUTE_VALUE_INVALID)
        mech = Mechanism(LL.CKM_AES_KEY_GEN, None, 0)
        template = null_valued([(LL.CKA_TOKEN, False), (LL.CKA_PRIVATE, False),
                                (LL.CKA_VALUE_LEN, None)], 2)
        expect("C_GenerateKey with a CKA_VALUE_LEN of NULL and length 10",
               p11.C_GenerateKey(CK_ULONG(ro), ctypes.byref(mech), template.array, CK_ULONG(3),
                                 ctypes.byref(handle)),
               LL.CKR_ARGUMENTS_BAD, LL.CKR_ATTRIBUTE_VALUE_INVALID, LL.CKR_TEMPLATE_INCONSISTENT)
        p11.C_DestroyObject(CK_ULONG(ro), CK_ULONG(data_object))
        ecb = Mechanism(LL.CKM_AES_ECB, None, 0)
        out = buffer(64)
        length = ulong(64)
        p11.C_EncryptInit(CK_ULONG(ro), ctypes.byref(ecb), CK_ULONG(key))
        expect("C_Encrypt(pData NULL, length 16)",
               p11.C_Encrypt(CK_ULONG(ro), None, CK_ULONG(16), out, ctypes.byref(length)),
               LL.CKR_ARGUMENTS_BAD)
        p11.C_EncryptInit(CK_ULONG(ro), ctypes.byref(ecb), CK_ULONG(key))
        expect("C_Encrypt(pulEncryptedDataLen NULL)",
               p11.C_Encrypt(CK_ULONG(ro), b"y" * 16, CK_ULONG(16), out, None),
               LL.CKR_ARGUMENTS_BAD)
        p11.C_EncryptInit(CK_ULONG(ro), ctypes.byref(ecb), CK_ULONG(key))
        length = ulong(64)
        expect("C_EncryptUpdate(pPart NULL, length 16)",
               p11.C_EncryptUpdate(CK_ULONG(ro), None, CK_ULONG(16), out, ctypes.byref(length)),
               LL.CKR_ARGUMENTS_BAD)
        p11.C_EncryptInit(CK_ULONG(ro), ctypes.byref(ecb), CK_ULONG(key))
        expect("C_EncryptFinal(pulLastEncryptedPartLen NULL)",
               p11.C_EncryptFinal(CK_ULONG(ro), out, None), LL.CKR_ARGUMENTS_BAD)
        mech = Mechanism(LL.CKM_SHA256, None, 0)
        p11.C_DigestInit(CK_ULONG(ro), ctypes.byref(mech))
        expect("C_DigestUpdate(pPart NULL, length 5)",
               p11.C_DigestUpdate(CK_ULONG(ro), None, CK_ULONG(5)), LL.CKR_ARGUMENTS_BAD)
        p11.C_DigestInit(CK_ULONG(ro), ctypes.byref(mech))
        expect("C_DigestFinal(pulDigestLen NULL)", p11.C_DigestFinal(CK_ULONG(ro), out, None),
               LL.CKR_ARGUMENTS_BAD)
        p11.C_DigestInit(CK_ULONG(ro), ctypes.byref(mech))
        p11.C_DigestFinal(CK_ULONG(ro), None, ctypes.byref(length))
        length = ulong(64)
        p11.C_DigestFinal(CK_ULONG(ro), out, ctypes.byref(length))
        with_parameter = Mechanism(LL.CKM_AES_CBC, None, 16)
        expect("C_EncryptInit with AES-CBC and a NULL IV of 16 bytes",
               p11.C_EncryptInit(CK_ULONG(ro), ctypes.byref(with_parameter), CK_ULONG(key)),
               LL.CKR_MECHANISM_PARAM_INVALID, LL.CKR_ARGUMENTS_BAD, accept="iv-length")
        short_iv = ctypes.create_string_buffer(8)
        with_parameter = Mechanism(LL.CKM_AES_CBC, ctypes.cast(short_iv, ctypes.c_void_p), 8)
        expect("C_EncryptInit with AES-CBC and an IV of 8 bytes",
               p11.C_EncryptInit(CK_ULONG(ro), ctypes.byref(with_parameter), CK_ULONG(key)),
               LL.CKR_MECHANISM_PARAM_INVALID, accept="iv-length")

    # --- operations --------------------------------------------------------------
    def operations(self, ro, rw, key):
        p11 = self.p11
        mech = Mechanism(LL.CKM_SHA256, None, 0)
        out = buffer(64)
        length = ulong(64)
        expect("C_Digest without C_DigestInit",
               p11.C_Digest(CK_ULONG(ro), b"abc", CK_ULONG(3), out, ctypes.byref(length)),
               LL.CKR_OPERATION_NOT_INITIALIZED)
        expect("C_DigestInit(NULL)", p11.C_DigestInit(CK_ULONG(ro), None), LL.CKR_ARGUMENTS_BAD)
        bad = Mechanism(0x7FFF0000, None, 0)
        expect("C_DigestInit with an unknown mechanism",
               p11.C_DigestInit(CK_ULONG(ro), ctypes.byref(bad)), LL.CKR_MECHANISM_INVALID)
        expect("C_DigestInit", p11.C_DigestInit(CK_ULONG(ro), ctypes.byref(mech)), LL.CKR_OK)
        expect("C_DigestInit again", p11.C_DigestInit(CK_ULONG(ro), ctypes.byref(mech)),
               LL.CKR_OPERATION_ACTIVE)
        length = ulong(64)
        expect("C_Digest(pData NULL, length 16)",
               p11.C_Digest(CK_ULONG(ro), None, CK_ULONG(16), out, ctypes.byref(length)),
               LL.CKR_ARGUMENTS_BAD)
        p11.C_DigestInit(CK_ULONG(ro), ctypes.byref(mech))
        first, needed, second, told, third, value = self.two_call(p11.C_Digest, ro, b"abc")
        check("C_Digest: NULL output tells 32, a short buffer CKR_BUFFER_TOO_SMALL and 32, "
              "then the digest",
              (first, needed, second, told, third) == (LL.CKR_OK, 32, LL.CKR_BUFFER_TOO_SMALL,
                                                       32, LL.CKR_OK) and
              value == hashlib.sha256(b"abc").digest(),
              "%s %d %s %d %s" % (name(first), needed, name(second), told, name(third)))
        length = ulong(64)
        expect("C_Digest after the digest was given",
               p11.C_Digest(CK_ULONG(ro), b"abc", CK_ULONG(3), out, ctypes.byref(length)),
               LL.CKR_OPERATION_NOT_INITIALIZED)
        p11.C_DigestInit(CK_ULONG(ro), ctypes.byref(mech))
        p11.C_DigestUpdate(CK_ULONG(ro), b"ab", CK_ULONG(2))
        p11.C_DigestUpdate(CK_ULONG(ro), b"c", CK_ULONG(1))
        length = ulong(64)
        rv = p11.C_DigestFinal(CK_ULONG(ro), out, ctypes.byref(length))
        check("C_DigestUpdate twice and C_DigestFinal",
              rv == LL.CKR_OK and bytes(out[:length.value]) == hashlib.sha256(b"abc").digest(),
              name(rv))

        # Ciphers with the session key.
        ecb = Mechanism(LL.CKM_AES_ECB, None, 0)
        expect("C_EncryptInit with a key handle never given",
               p11.C_EncryptInit(CK_ULONG(ro), ctypes.byref(ecb), CK_ULONG(NO_HANDLE)),
               LL.CKR_KEY_HANDLE_INVALID, accept="key-handle")
        rsa = Mechanism(LL.CKM_RSA_PKCS, None, 0)
        expect("C_EncryptInit with an AES key for RSA",
               p11.C_EncryptInit(CK_ULONG(ro), ctypes.byref(rsa), CK_ULONG(key)),
               LL.CKR_KEY_TYPE_INCONSISTENT, accept="key-type-mechanism")
        expect("C_EncryptInit", p11.C_EncryptInit(CK_ULONG(ro), ctypes.byref(ecb), CK_ULONG(key)),
               LL.CKR_OK)
        length = ulong(64)
        expect("C_Encrypt of 15 bytes with AES-ECB",
               p11.C_Encrypt(CK_ULONG(ro), b"x" * 15, CK_ULONG(15), out, ctypes.byref(length)),
               LL.CKR_DATA_LEN_RANGE)
        p11.C_EncryptInit(CK_ULONG(ro), ctypes.byref(ecb), CK_ULONG(key))
        first, needed, second, told, third, cipher = self.two_call(p11.C_Encrypt, ro, b"y" * 32)
        check("C_Encrypt: the two-call convention",
              (first, needed, second, told, third) == (LL.CKR_OK, 32, LL.CKR_BUFFER_TOO_SMALL,
                                                       32, LL.CKR_OK),
              "%s %d %s %d %s" % (name(first), needed, name(second), told, name(third)))
        expect("C_DecryptInit", p11.C_DecryptInit(CK_ULONG(ro), ctypes.byref(ecb), CK_ULONG(key)),
               LL.CKR_OK)
        length = ulong(64)
        expect("C_Decrypt with a public session key and nobody logged in",
               p11.C_Decrypt(CK_ULONG(ro), cipher, CK_ULONG(len(cipher)), out,
                             ctypes.byref(length)),
               LL.CKR_OK, accept="decrypt-needs-user")
        expect("C_Login as user for the decryption", self.login(ro, LL.CKU_USER, USER_PIN),
               LL.CKR_OK)
        expect("C_DecryptInit after the refused C_Decrypt: that one ended",
               p11.C_DecryptInit(CK_ULONG(ro), ctypes.byref(ecb), CK_ULONG(key)), LL.CKR_OK)
        length = ulong(64)
        expect("C_Decrypt of 17 bytes with AES-ECB",
               p11.C_Decrypt(CK_ULONG(ro), b"z" * 17, CK_ULONG(17), out, ctypes.byref(length)),
               LL.CKR_ENCRYPTED_DATA_LEN_RANGE, accept="decrypt-length")
        p11.C_DecryptInit(CK_ULONG(ro), ctypes.byref(ecb), CK_ULONG(key))
        length = ulong(64)
        rv = p11.C_Decrypt(CK_ULONG(ro), cipher, CK_ULONG(len(cipher)), out, ctypes.byref(length))
        check("C_Decrypt gives back what C_Encrypt made",
              rv == LL.CKR_OK and bytes(out[:length.value]) == b"y" * 32, name(rv))
        self.multipart(ro, key)
        expect("C_Logout after the decryption", self.logout(ro), LL.CKR_OK)
        length = ulong(64)
        expect("C_EncryptUpdate without C_EncryptInit",
               p11.C_EncryptUpdate(CK_ULONG(ro), b"y" * 16, CK_ULONG(16), out,
                                   ctypes.byref(length)),
               LL.CKR_OPERATION_NOT_INITIALIZED)

        # Random numbers.
        random = buffer(32)
        expect("C_GenerateRandom of 32 bytes",
               p11.C_GenerateRandom(CK_ULONG(ro), random, CK_ULONG(32)), LL.CKR_OK)
        check("CK_TOKEN_INFO: CKF_RNG, as C_GenerateRandom works",
              self.token_flags & LL.CKF_RNG, hex(self.token_flags))
        expect("C_GenerateRandom of 0 bytes",
               p11.C_GenerateRandom(CK_ULONG(ro), random, CK_ULONG(0)), LL.CKR_OK,
               accept="random-length-zero")
        expect("C_GenerateRandom(NULL, 16)",
               p11.C_GenerateRandom(CK_ULONG(ro), None, CK_ULONG(16)), LL.CKR_ARGUMENTS_BAD)

    def multipart(self, ro, key):
        """AES-CBC-PAD in parts with the length convention; the user is
        logged in."""
        p11 = self.p11
        iv = ctypes.create_string_buffer(bytes(range(16)), 16)
        mech = Mechanism(LL.CKM_AES_CBC_PAD, ctypes.cast(iv, ctypes.c_void_p), 16)
        plain = bytes(range(40))
        expect("C_EncryptInit with AES-CBC-PAD",
               p11.C_EncryptInit(CK_ULONG(ro), ctypes.byref(mech), CK_ULONG(key)), LL.CKR_OK)
        out = buffer(128)
        cipher = b""
        for part in (plain[:7], plain[7:30], plain[30:]):
            length = ulong()
            rv = p11.C_EncryptUpdate(CK_ULONG(ro), part, CK_ULONG(len(part)), None,
                                     ctypes.byref(length))
            if rv != LL.CKR_OK:
                break
            room = ulong(length.value)
            rv = p11.C_EncryptUpdate(CK_ULONG(ro), part, CK_ULONG(len(part)), out,
                                     ctypes.byref(room))
            if rv != LL.CKR_OK:
                break
            cipher += bytes(out[:room.value])
        check("C_EncryptUpdate in three parts, each length asked first", rv == LL.CKR_OK,
              name(rv))
        length = ulong()
        first = p11.C_EncryptFinal(CK_ULONG(ro), None, ctypes.byref(length))
        short = ulong(0)
        second = p11.C_EncryptFinal(CK_ULONG(ro), out, ctypes.byref(short))
        room = ulong(length.value)
        third = p11.C_EncryptFinal(CK_ULONG(ro), out, ctypes.byref(room))
        cipher += bytes(out[:room.value])
        check("C_EncryptFinal: the length, no room, the last block",
              (first, second, third) == (LL.CKR_OK, LL.CKR_BUFFER_TOO_SMALL, LL.CKR_OK) and
              len(cipher) == 48,
              "%s %s %s %d" % (name(first), name(second), name(third), len(cipher)))
        expect("C_EncryptFinal once more", p11.C_EncryptFinal(CK_ULONG(ro), out,
                                                              ctypes.byref(ulong(128))),
               LL.CKR_OPERATION_NOT_INITIALIZED)
        p11.C_DecryptInit(CK_ULONG(ro), ctypes.byref(mech), CK_ULONG(key))
        length = ulong(128)
        rv = p11.C_Decrypt(CK_ULONG(ro), cipher, CK_ULONG(len(cipher)), out, ctypes.byref(length))
        check("C_Decrypt of the parts' cryptogram gives the message",
              rv == LL.CKR_OK and bytes(out[:length.value]) == plain, name(rv))
        p11.C_DecryptInit(CK_ULONG(ro), ctypes.byref(mech), CK_ULONG(key))
        # The last padding byte (8) made 0 through the block before it.
        tampered = bytearray(cipher)
        tampered[-17] ^= 0x08
        tampered = bytes(tampered)
        length = ulong(128)
        expect("C_Decrypt of a cryptogram with bad padding",
               p11.C_Decrypt(CK_ULONG(ro), tampered, CK_ULONG(len(tampered)), out,
                             ctypes.byref(length)),
               LL.CKR_ENCRYPTED_DATA_INVALID, LL.CKR_ENCRYPTED_DATA_LEN_RANGE)
        expect("C_DecryptUpdate after the failed C_Decrypt ended the operation",
               p11.C_DecryptUpdate(CK_ULONG(ro), cipher, CK_ULONG(16), out,
                                   ctypes.byref(ulong(128))),
               LL.CKR_OPERATION_NOT_INITIALIZED)

    # --- the token's own key ------------------------------------------------
    def token_key(self, ro, rw):
        """An RSA key pair on the token: signing and deciphering there, the
        length convention on answers the token gives."""
        p11 = self.p11
        expect("C_Login as user for the token key", self.login(rw, LL.CKU_USER, USER_PIN),
               LL.CKR_OK)
        mech = Mechanism(LL.CKM_RSA_PKCS_KEY_PAIR_GEN, None, 0)
        public = Template([(LL.CKA_TOKEN, True), (LL.CKA_MODULUS_BITS, 1024),
                           (LL.CKA_ENCRYPT, True), (LL.CKA_VERIFY, True),
                           (LL.CKA_LABEL, b"conformance key")])
        private = Template([(LL.CKA_TOKEN, True), (LL.CKA_PRIVATE, True), (LL.CKA_SIGN, True),
                            (LL.CKA_DECRYPT, True), (LL.CKA_LABEL, b"conformance key")])
        public_key, private_key = ulong(), ulong()
        rv = p11.C_GenerateKeyPair(CK_ULONG(rw), ctypes.byref(mech), public.array,
                                   CK_ULONG(public.count), private.array, CK_ULONG(private.count),
                                   ctypes.byref(public_key), ctypes.byref(private_key))
        if not expect("C_GenerateKeyPair on the token", rv, LL.CKR_OK):
            return
        sign = Mechanism(LL.CKM_SHA256_RSA_PKCS, None, 0)
        expect("C_Sign without C_SignInit",
               p11.C_Sign(CK_ULONG(ro), b"m", CK_ULONG(1), None, ctypes.byref(ulong())),
               LL.CKR_OPERATION_NOT_INITIALIZED)
        expect("C_SignInit with the public key",
               p11.C_SignInit(CK_ULONG(ro), ctypes.byref(sign), public_key),
               LL.CKR_KEY_TYPE_INCONSISTENT, LL.CKR_KEY_FUNCTION_NOT_PERMITTED,
               LL.CKR_KEY_HANDLE_INVALID)
        expect("C_SignInit", p11.C_SignInit(CK_ULONG(ro), ctypes.byref(sign), private_key),
               LL.CKR_OK)
        expect("C_SignInit again", p11.C_SignInit(CK_ULONG(ro), ctypes.byref(sign), private_key),
               LL.CKR_OPERATION_ACTIVE)
        first, needed, second, told, third, signature = self.two_call(p11.C_Sign, ro, b"message")
        check("C_Sign: NULL output tells 128, a short buffer CKR_BUFFER_TOO_SMALL, then the "
              "signature",
              (first, needed, second, told, third) == (LL.CKR_OK, 128, LL.CKR_BUFFER_TOO_SMALL,
                                                       128, LL.CKR_OK) and len(signature) == 128,
              "%s %d %s %d %s" % (name(first), needed, name(second), told, name(third)))
        expect("C_VerifyInit", p11.C_VerifyInit(CK_ULONG(ro), ctypes.byref(sign), public_key),
               LL.CKR_OK)
        expect("C_Verify of the signature",
               p11.C_Verify(CK_ULONG(ro), b"message", CK_ULONG(7), signature, CK_ULONG(128)),
               LL.CKR_OK)
        p11.C_VerifyInit(CK_ULONG(ro), ctypes.byref(sign), public_key)
        expect("C_Verify of another message",
               p11.C_Verify(CK_ULONG(ro), b"massage", CK_ULONG(7), signature, CK_ULONG(128)),
               LL.CKR_SIGNATURE_INVALID)
        p11.C_VerifyInit(CK_ULONG(ro), ctypes.byref(sign), public_key)
        expect("C_Verify of a signature one byte short",
               p11.C_Verify(CK_ULONG(ro), b"message", CK_ULONG(7), signature, CK_ULONG(127)),
               LL.CKR_SIGNATURE_LEN_RANGE, LL.CKR_SIGNATURE_INVALID)

        pkcs = Mechanism(LL.CKM_RSA_PKCS, None, 0)
        p11.C_EncryptInit(CK_ULONG(ro), ctypes.byref(pkcs), public_key)
        length = ulong(128)
        cipher = buffer(128)
        rv = p11.C_Encrypt(CK_ULONG(ro), b"secret", CK_ULONG(6), cipher, ctypes.byref(length))
        expect("C_Encrypt with the token's public key", rv, LL.CKR_OK)
        expect("C_DecryptInit with the token's private key",
               p11.C_DecryptInit(CK_ULONG(ro), ctypes.byref(pkcs), private_key), LL.CKR_OK)
        first, needed, second, told, third, plain = self.two_call(
            p11.C_Decrypt, ro, bytes(cipher[:length.value]), short_room=2)
        check("C_Decrypt on the token: a bound of the length, a short buffer, the message",
              first == LL.CKR_OK and needed >= 6 and second == LL.CKR_BUFFER_TOO_SMALL and
              6 <= told <= needed and third == LL.CKR_OK and plain == b"secret",
              "%s %d %s %d %s %r" % (name(first), needed, name(second), told, name(third), plain))
        p11.C_DecryptInit(CK_ULONG(ro), ctypes.byref(pkcs), private_key)
        garbage = bytes([0x5A] * 128)
        length = ulong(128)
        expect("C_Decrypt of a cryptogram that is no PKCS#1 block",
               p11.C_Decrypt(CK_ULONG(ro), garbage, CK_ULONG(128), cipher, ctypes.byref(length)),
               LL.CKR_ENCRYPTED_DATA_INVALID)
        self.wrapping(ro, rw, public_key.value, private_key.value)
        template = Template([(LL.CKA_PRIVATE_EXPONENT, None), (LL.CKA_MODULUS, None)])
        rv = self.get_attributes(ro, private_key.value, template)
        expect("C_GetAttributeValue of the token's private exponent", rv,
               LL.CKR_ATTRIBUTE_SENSITIVE, LL.CKR_ATTRIBUTE_TYPE_INVALID)
        check("the private exponent is unavailable, the modulus is told",
              template.array[0].ulValueLen == UNAVAILABLE and template.array[1].ulValueLen == 128,
              "%x, %d" % (template.array[0].ulValueLen, template.array[1].ulValueLen))
        template = Template([(LL.CKA_VALUE, None)])
        expect("C_GetAttributeValue of a public key's CKA_VALUE",
               self.get_attributes(ro, public_key.value, template), LL.CKR_ATTRIBUTE_TYPE_INVALID)
        length = ulong(128)
        expect("C_SignFinal without C_SignInit",
               p11.C_SignFinal(CK_ULONG(ro), cipher, ctypes.byref(length)),
               LL.CKR_OPERATION_NOT_INITIALIZED)
        expect("C_VerifyFinal without C_VerifyInit",
               p11.C_VerifyFinal(CK_ULONG(ro), signature, CK_ULONG(128)),
               LL.CKR_OPERATION_NOT_INITIALIZED)
        p11.C_VerifyInit(CK_ULONG(ro), ctypes.byref(sign), public_key)
        expect("C_Verify(pSignature NULL, length 128)",
               p11.C_Verify(CK_ULONG(ro), b"message", CK_ULONG(7), None, CK_ULONG(128)),
               LL.CKR_ARGUMENTS_BAD)
        p11.C_VerifyInit(CK_ULONG(ro), ctypes.byref(sign), public_key)
        p11.C_Verify(CK_ULONG(ro), b"message", CK_ULONG(7), signature, CK_ULONG(128))
        no_sign = Template([(LL.CKA_CLASS, LL.CKO_DATA), (LL.CKA_TOKEN, False)])
        data_object = ulong()
        p11.C_CreateObject(CK_ULONG(ro), no_sign.array, CK_ULONG(no_sign.count),
                           ctypes.byref(data_object))
        expect("C_SignInit with a data object's handle",
               p11.C_SignInit(CK_ULONG(ro), ctypes.byref(sign), data_object),
               LL.CKR_KEY_HANDLE_INVALID, LL.CKR_KEY_TYPE_INCONSISTENT, accept="key-handle")
        p11.C_DestroyObject(CK_ULONG(rw), public_key)
        p11.C_DestroyObject(CK_ULONG(rw), private_key)
        expect("C_SignInit with a destroyed key",
               p11.C_SignInit(CK_ULONG(ro), ctypes.byref(sign), private_key),
               LL.CKR_KEY_HANDLE_INVALID, accept="key-handle")
        expect("C_Logout after the token key", self.logout(rw), LL.CKR_OK)

    def wrapping(self, ro, rw, public_key, private_key):
        p11 = self.p11
        value = bytes(range(100, 116))
        rv, secret = self.create(rw, [(LL.CKA_CLASS, LL.CKO_SECRET_KEY),
                                      (LL.CKA_KEY_TYPE, LL.CKK_AES), (LL.CKA_TOKEN, False),
                                      (LL.CKA_PRIVATE, False), (LL.CKA_SENSITIVE, False),
                                      (LL.CKA_EXTRACTABLE, True), (LL.CKA_VALUE, value)])
        expect("C_CreateObject: an extractable AES key", rv, LL.CKR_OK)
        mech = Mechanism(LL.CKM_RSA_PKCS, None, 0)
        expect("C_WrapKey(pulWrappedKeyLen NULL)",
               p11.C_WrapKey(CK_ULONG(rw), ctypes.byref(mech), CK_ULONG(public_key),
                             CK_ULONG(secret), None, None),
               LL.CKR_ARGUMENTS_BAD)
        length = ulong()
        expect("C_WrapKey with a wrapping key handle never given",
               p11.C_WrapKey(CK_ULONG(rw), ctypes.byref(mech), CK_ULONG(NO_HANDLE),
                             CK_ULONG(secret), None, ctypes.byref(length)),
               LL.CKR_WRAPPING_KEY_HANDLE_INVALID, accept="key-handle")
        length = ulong()
        first = p11.C_WrapKey(CK_ULONG(rw), ctypes.byref(mech), CK_ULONG(public_key),
                              CK_ULONG(secret), None, ctypes.byref(length))
        needed = length.value
        wrapped = buffer(max(needed, 1))
        short = ulong(needed - 1)
        second = p11.C_WrapKey(CK_ULONG(rw), ctypes.byref(mech), CK_ULONG(public_key),
                               CK_ULONG(secret), wrapped, ctypes.byref(short))
        room = ulong(needed)
        third = p11.C_WrapKey(CK_ULONG(rw), ctypes.byref(mech), CK_ULONG(public_key),
                              CK_ULONG(secret), wrapped, ctypes.byref(room))
        check("C_WrapKey: the length, a short buffer, the wrapped key",
              (first, needed, second, short.value, third) ==
              (LL.CKR_OK, 128, LL.CKR_BUFFER_TOO_SMALL, 128, LL.CKR_OK),
              "%s %d %s %d %s" % (name(first), needed, name(second), short.value, name(third)))
        template = Template([(LL.CKA_CLASS, LL.CKO_SECRET_KEY), (LL.CKA_KEY_TYPE, LL.CKK_AES),
                             (LL.CKA_TOKEN, False), (LL.CKA_PRIVATE, False),
                             (LL.CKA_SENSITIVE, False), (LL.CKA_EXTRACTABLE, True)])
        unwrapped = ulong()
        rv = p11.C_UnwrapKey(CK_ULONG(rw), ctypes.byref(mech), CK_ULONG(private_key), wrapped,
                             CK_ULONG(room.value), template.array, CK_ULONG(template.count),
                             ctypes.byref(unwrapped))
        expect("C_UnwrapKey with the token's private key", rv, LL.CKR_OK)
        read = Template([(LL.CKA_VALUE, None)])
        got = buffer(16)
        read.array[0].pValue = ctypes.cast(got, ctypes.c_void_p)
        read.array[0].ulValueLen = 16
        rv = self.get_attributes(ro, unwrapped.value, read)
        check("the unwrapped key has the wrapped value", rv == LL.CKR_OK and bytes(got) == value,
              name(rv))
        expect("C_UnwrapKey(phKey NULL)",
               p11.C_UnwrapKey(CK_ULONG(rw), ctypes.byref(mech), CK_ULONG(private_key), wrapped,
                               CK_ULONG(room.value), template.array, CK_ULONG(template.count),
                               None),
               LL.CKR_ARGUMENTS_BAD)
        p11.C_DestroyObject(CK_ULONG(rw), CK_ULONG(unwrapped.value))
        p11.C_DestroyObject(CK_ULONG(rw), CK_ULONG(secret))

    # --- removal --------------------------------------------------------------
    def slot_event(self):
        """The token's slot from C_WaitForSlotEvent without blocking, once
        the event has reached the module (the slot's state may change a
        moment before)."""
        event = ulong()

        def reported():
            rv = self.p11.C_WaitForSlotEvent(CK_ULONG(LL.CKF_DONT_BLOCK), ctypes.byref(event),
                                             None)
            return rv == LL.CKR_OK and event.value == self.slot
        return wait_for(reported)

    def removal(self, token, ro, rw):
        p11 = self.p11
        expect("C_Login before the token is pulled", self.login(rw, LL.CKU_USER, USER_PIN),
               LL.CKR_OK)
        mech = Mechanism(LL.CKM_SHA256, None, 0)
        p11.C_DigestInit(CK_ULONG(ro), ctypes.byref(mech))
        check("the token is pulled out", token.control("unplug") == "ok")

        def gone():
            rv, info = self.slot_info()
            return rv == LL.CKR_OK and not info.flags & LL.CKF_TOKEN_PRESENT
        check("C_GetSlotInfo: no token present", wait_for(gone))
        ended = (LL.CKR_SESSION_HANDLE_INVALID, LL.CKR_SESSION_CLOSED, LL.CKR_DEVICE_REMOVED)
        expect("C_GetSessionInfo of a session of the pulled token", self.session_info(rw)[0],
               *ended)
        length = ulong(64)
        out = buffer(64)
        expect("C_Digest in a session of the pulled token",
               p11.C_Digest(CK_ULONG(ro), b"abc", CK_ULONG(3), out, ctypes.byref(length)), *ended)
        rv, _ = self.open()
        expect("C_OpenSession on the empty slot", rv, LL.CKR_TOKEN_NOT_PRESENT)
        count = ulong()
        expect("C_GetMechanismList of the empty slot",
               p11.C_GetMechanismList(CK_ULONG(self.slot), None, ctypes.byref(count)),
               LL.CKR_TOKEN_NOT_PRESENT)
        check("C_WaitForSlotEvent reports the slot the token left", self.slot_event())
        expect("C_GetTokenInfo of the empty slot", self.token_info()[0], LL.CKR_TOKEN_NOT_PRESENT)
        slots = (CK_ULONG * 16)()
        count = ulong(16)
        p11.C_GetSlotList(CK_ULONG(1), slots, ctypes.byref(count))
        check("C_GetSlotList(TRUE) leaves out the empty slot",
              self.slot not in list(slots[:count.value]))

        check("the token is plugged in again", token.control("plug") == "ok")
        check("C_GetTokenInfo of the token plugged in again",
              wait_for(lambda: self.token_info()[0] == LL.CKR_OK))
        for what, session in (("read-only", ro), ("read/write", rw)):
            expect("C_GetSessionInfo of the %s session opened before the pull" % what,
                   self.session_info(session)[0], *ended)
        template = Template([(LL.CKA_CLASS, LL.CKO_DATA)])
        expect("C_FindObjectsInit in a session opened before the pull",
               p11.C_FindObjectsInit(CK_ULONG(ro), template.array, CK_ULONG(1)), *ended)
        rv, token_info = self.token_info()
        check("CK_TOKEN_INFO: the sessions of the pulled token are not counted",
              (token_info.ulSessionCount, token_info.ulRwSessionCount) in ((0, 0),
                                                                           (UNAVAILABLE,
                                                                            UNAVAILABLE)),
              "%d, %d" % (token_info.ulSessionCount, token_info.ulRwSessionCount))
        check("C_WaitForSlotEvent reports the slot the token came back to", self.slot_event())
        event = ulong()
        expect("C_WaitForSlotEvent with nothing new",
               p11.C_WaitForSlotEvent(CK_ULONG(LL.CKF_DONT_BLOCK), ctypes.byref(event), None),
               LL.CKR_NO_EVENT)
        rv, fresh = self.open(LL.CKF_SERIAL_SESSION | LL.CKF_RW_SESSION)
        expect("C_OpenSession on the token plugged in again", rv, LL.CKR_OK)
        rv, info = self.session_info(fresh)
        check("the new session starts logged out", info.state == LL.CKS_RW_PUBLIC_SESSION,
              "%s state %d" % (name(rv), info.state))
        expect("C_CloseSession of a session of the pulled token", self.close(rw), *ended)
        return fresh

    def finalize(self, session):
        p11 = self.p11
        expect("C_Finalize(pReserved set)",
               p11.C_Finalize(ctypes.cast(ctypes.byref(ulong(1)), ctypes.c_void_p)),
               LL.CKR_ARGUMENTS_BAD)
        expect("C_Finalize", p11.C_Finalize(None), LL.CKR_OK)
        info = Info()
        expect("C_GetInfo after C_Finalize", p11.C_GetInfo(ctypes.byref(info)),
               LL.CKR_CRYPTOKI_NOT_INITIALIZED)
        expect("C_GetSessionInfo after C_Finalize", self.session_info(session)[0],
               LL.CKR_CRYPTOKI_NOT_INITIALIZED, LL.CKR_SESSION_HANDLE_INVALID,
               accept="session-after-finalize")
        expect("C_Finalize again", p11.C_Finalize(None), LL.CKR_CRYPTOKI_NOT_INITIALIZED)


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="vo-conformance-", dir=os.environ.get("TMPDIR"))
    token = Token(sys.argv[2], work)
    try:
        probe = Probe(Module(sys.argv[1]))
        probe.before_initialize()
        probe.initialize()
        probe.information()
        ro, rw = probe.sessions()
        ro, rw = probe.logins(ro, rw)
        probe.pins(ro, rw)
        key = probe.objects(ro, rw)
        probe.templates(ro, rw)
        probe.pointers(ro, key)
        probe.operations(ro, rw, key)
        probe.token_key(ro, rw)
        fresh = probe.removal(token, ro, rw)
        probe.finalize(fresh)
    finally:
        token.stop()
        for entry in os.listdir(work):
            os.unlink(os.path.join(work, entry))
        os.rmdir(work)
    print("%d passed, %d failed, %d accepted differences" %
          (RESULTS["passed"] + RESULTS["accepted"], RESULTS["failed"], RESULTS["accepted"]))
    return 1 if RESULTS["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
