/*
 * Exercises a PKCS#11 module from several threads while tokens may come and go, and compares its
 * answers with what the process itself did and with OpenSSL. The set-up makes a signing key on
 * each token and prints its public half; workers and the final check read those keys back from a
 * file. A worker starts the module, reports "ready", then obeys "run" and "stop" on standard
 * input, while its threads repeat short rounds of session, operations and close. The C_ calls made
 * here, except the blocking C_WaitForSlotEvent, go through CCaller::Run. Object writes are
 * announced on the output before and after the call, so the state of an object can be followed
 * from outside even if the process dies.
 */
#include "stress_worker.h"

#include <dlfcn.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "bench_module.h"
#include "hex_text.h"
#include "openssl_rsa.h"
#include "stress_calls.h"
#include "stress_objects.h"
#include "vo_aux.h"

namespace {

// The set-up puts this CKA_ID on both halves of the key pair, and FindKey searches for the private
// half by it, so the two uses must stay the same.
const CK_BYTE kKeyId[] = {'s', 't', 'r', 'e', 's', 's'};
constexpr CK_ULONG kKeyBits = 1024;
constexpr CK_ULONG kFindBatch = 64;
// StressObjectLabel cuts its text at 63 characters, so a label made by this run fits.
constexpr size_t kLabelRoom = 64;

CK_UTF8CHAR_PTR Pin() {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kStressUserPin));
}
// C_Login takes the length without the terminating zero that sizeof counts.
constexpr CK_ULONG kPinLength = sizeof kStressUserPin - 1;

std::string RoleText(TokenRole role) { return std::string(1, static_cast<char>(role)); }

std::string TrimmedLabel(const CK_TOKEN_INFO& info) {
  std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
  // The label field is padded with blanks and has no terminating zero. If it is all blanks,
  // find_last_not_of gives npos, npos + 1 wraps to 0 and the whole text is erased.
  label.erase(label.find_last_not_of(' ') + 1);
  return label;
}

// The module as the stress processes use it: loaded, started with the
// operating system's locks, the two tokens' slots known.
class CStressModule {
 public:
  // The slots are those the set-up found: a slot keeps its id while its
  // token is out.
  // present: the roles of the tokens that are in while it starts.
  CK_RV Start(const std::string& path, const TokenKeys& keys, const std::string& present,
              CCaller& caller) {
    // A load failure arrives as an exception. It is recorded and turned into a return code here,
    // so that callers have a single result to test.
    try {
      module_.Load(path);
    } catch (const BenchFailure& failure) {
      caller.Fail(failure.what());
      return CKR_GENERAL_ERROR;
    }
    CK_C_INITIALIZE_ARGS args;
    memset(&args, 0, sizeof args);
    args.flags = CKF_OS_LOCKING_OK;
    // Timed from inside the call: a call may wait before it begins while
    // token A is away.
    uint64_t eraBefore = 0;
    std::chrono::steady_clock::time_point started;
    CK_RV rv = caller.Run("C_Initialize", TokenRole::kNone, {}, [&] {
      // Taken before C_Initialize so that the SteadyMayBeOut test after the listing is asked about
      // the whole span, from before the start to the comparison.
      eraBefore = SteadyEra();
      started = std::chrono::steady_clock::now();
      return module_->C_Initialize(&args);
    });
    initMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    if (rv != CKR_OK) return rv;
    for (const auto& key : keys) slots_[key.first] = key.second.slot;
    // A process that starts lists every token that is in.
    if (present.empty()) return CKR_OK;
    // With more than 16 slots holding a token, C_GetSlotList answers CKR_BUFFER_TOO_SMALL and the
    // start ends with that code.
    CK_SLOT_ID listed[16];
    CK_ULONG count = 16;
    rv = caller.Run("C_GetSlotList", TokenRole::kNone, {},
                    [&] { return module_->C_GetSlotList(CK_TRUE, listed, &count); });
    if (rv != CKR_OK) return rv;
    // A token is missed only if its role is in present and its slot is not listed. With present
    // "A", an absent B is accepted; an absent A is accepted only when SteadyMayBeOut allows for
    // it.
    for (const auto& key : keys)
      if (present.find(key.first) != std::string::npos &&
          std::find(listed, listed + count, key.second.slot) == listed + count &&
          !(key.first == static_cast<char>(TokenRole::kSteady) && SteadyMayBeOut(eraBefore))) {
        caller.Fail("C_Initialize returned without token " + std::string(1, key.first) +
                    "'s slot " + std::to_string(key.second.slot) + " among the " +
                    std::to_string(count) + " slots with a token");
        return CKR_GENERAL_ERROR;
      }
    return CKR_OK;
  }

  CK_FUNCTION_LIST* operator->() const { return module_.operator->(); }
  // How long C_Initialize took.
  long long InitMs() const { return initMs_; }
  // at() throws for a role without a slot. Start fills the map from the keys; when it is given
  // none, FindSlots has to run before the first call of this method.
  CK_SLOT_ID Slot(TokenRole role) const { return slots_.at(static_cast<char>(role)); }
  // Before the set-up has reported the slots.
  void FindSlots(CCaller& caller) {
    // Each role is tried on its own, so one missing token does not hide the other. Nothing is
    // returned: the set-up looks at the failure count afterwards.
    for (TokenRole role : {TokenRole::kSteady, TokenRole::kPulled}) {
      try {
        slots_[static_cast<char>(role)] =
            module_.SlotWithLabel(role == TokenRole::kSteady ? kSteadyLabel : kPulledLabel);
      } catch (const BenchFailure& failure) {
        caller.Fail(failure.what());
      }
    }
  }
  AuxWaitForSlotEventFn VendorWait() const {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so this works after Start
    // and returns null before it. The dlclose below gives back just this extra reference; the
    // function pointer stays usable as long as module_ keeps the library loaded.
    void* library = dlopen(module_.Path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    using GetAux = CK_RV (*)(unsigned char**);
    auto getAux = reinterpret_cast<GetAux>(dlsym(library, "E_GetAuxFunctionList"));
    unsigned char* table = nullptr;
    AuxWaitForSlotEventFn wait = nullptr;
    if (getAux != nullptr && getAux(&table) == CKR_OK && table != nullptr)
      memcpy(&wait, table + AuxSlotOffset(kAuxWaitForSlotEvent), sizeof wait);
    dlclose(library);
    return wait;
  }

 private:
  CBenchModule module_;
  std::map<char, CK_SLOT_ID> slots_;
  long long initMs_ = 0;
};

// Calls on one session that the work threads, the set-up and the check
// share.
class CSessionCalls {
 public:
  // strict: every answer but CKR_OK is a failure, on either token.
  CSessionCalls(CStressModule& module, CCaller& caller, bool strict = false)
      : module_(module), caller_(caller), strict_(strict) {}

  // True means that the session is open and, for the pulled token outside strict mode, that the
  // slot's token carries B's label. On false the caller has no session to close.
  bool Open(TokenRole role, CK_SESSION_HANDLE* session) {
    const CK_RV opened = caller_.Run("C_OpenSession", Judged(role), {}, [&] {
      return module_->C_OpenSession(module_.Slot(role), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                    nullptr, nullptr, session);
    });
    if (role == TokenRole::kSteady) caller_.NoteSteadySession();
    if (opened != CKR_OK) return false;
    if (role != TokenRole::kPulled || strict_) return true;
    // Token D may be in B's place: it counts as B being out. A session
    // opened on B before D came ends with B, so D is never written as B.
    CK_TOKEN_INFO info;
    const CK_RV rv = caller_.Run("C_GetTokenInfo", Judged(role), {}, [&] {
      return module_->C_GetTokenInfo(module_.Slot(role), &info);
    });
    if (rv == CKR_OK && TrimmedLabel(info) == kPulledLabel) return true;
    // Reached when the label is another token's and also when it could not be read. The session is
    // open at this point, so it is closed before false is returned.
    Close(role, *session);
    return false;
  }

  void Close(TokenRole role, CK_SESSION_HANDLE session) {
    // The answer is not handed on, because callers go on the same way whether the session was
    // closed here or had already ended with its token.
    caller_.Run("C_CloseSession", Judged(role), {},
                [&] { return module_->C_CloseSession(session); });
  }

  // Logged in as the user, by this call or an earlier one of the process.
  bool Login(TokenRole role, CK_SESSION_HANDLE session) {
    // Login state belongs to the process and the token, not to one session. When another thread
    // has logged in first, CKR_USER_ALREADY_LOGGED_IN is an ordinary answer and as good as CKR_OK.
    CK_RV rv = caller_.Run("C_Login", Judged(role), {CKR_USER_ALREADY_LOGGED_IN}, [&] {
      return module_->C_Login(session, CKU_USER, Pin(), kPinLength);
    });
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
  }

  // Every object the template finds; false when a call failed.
  bool Find(TokenRole role, CK_SESSION_HANDLE session, CK_ATTRIBUTE* match, CK_ULONG count,
            std::vector<CK_OBJECT_HANDLE>* found) {
    found->clear();
    if (caller_.Run("C_FindObjectsInit", Judged(role), {}, [&] {
          return module_->C_FindObjectsInit(session, match, count);
        }) != CKR_OK)
      return false;
    CK_RV rv = CKR_OK;
    // Only an empty batch ends the search, not a short one: 70 matches may come as 64, then 6,
    // then 0. On an error the handles gathered so far stay in found, so callers must look at the
    // result first.
    for (;;) {
      CK_OBJECT_HANDLE batch[kFindBatch];
      CK_ULONG got = 0;
      rv = caller_.Run("C_FindObjects", Judged(role), {}, [&] {
        return module_->C_FindObjects(session, batch, kFindBatch, &got);
      });
      if (rv != CKR_OK || got == 0) break;
      found->insert(found->end(), batch, batch + got);
    }
    // Done after a failed C_FindObjects too. A session holds one search at a time, and one left
    // open would make the next C_FindObjectsInit answer CKR_OPERATION_ACTIVE.
    CK_RV end = caller_.Run("C_FindObjectsFinal", Judged(role), {},
                            [&] { return module_->C_FindObjectsFinal(session); });
    return rv == CKR_OK && end == CKR_OK;
  }

  bool FindKey(TokenRole role, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* key) {
    // The set-up makes the key with CKA_PRIVATE, so it shows only while the user is logged in.
    // Login has to come first, and a login lost in between gives an empty result rather than an
    // error code.
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                            {CKA_ID, const_cast<CK_BYTE*>(kKeyId), sizeof kKeyId}};
    std::vector<CK_OBJECT_HANDLE> found;
    if (!Find(role, session, match, 2, &found)) return false;
    if (found.size() == 1) {
      *key = found[0];
      return true;
    }
    // No key for a session whose login a pull has just ended.
    if (found.empty() && (Judged(role) == TokenRole::kPulled ||
                          (Judged(role) == TokenRole::kSteady && caller_.SteadyMayFail()))) {
      // The tolerated miss is counted under a name of its own and so stays visible in the totals.
      // In strict mode Judged gives kNone, this branch is not taken, and a missing key is a
      // failure.
      ++caller_.Counts().answers["pull:C_FindObjects:no-key"];
      return false;
    }
    caller_.Fail("the signing key of token " + RoleText(role) + " was found " +
                 std::to_string(found.size()) + " times");
    return false;
  }

  // Signs a message and has OpenSSL verify it; false when a call failed.
  bool SignAndVerify(TokenRole role, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                     const TokenKey& publicKey, const Bytes& message) {
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    if (caller_.Run("C_SignInit", Judged(role), {}, [&] {
          return module_->C_SignInit(session, &mechanism, key);
        }) != CKR_OK)
      return false;
    // 512 bytes hold the signature of an RSA key of up to 4096 bits; the 1024-bit keys of the
    // set-up need 128. C_Sign reports the real length, and the buffer is cut to it before OpenSSL
    // sees it.
    Bytes signature(512);
    CK_ULONG length = signature.size();
    if (caller_.Run("C_Sign", Judged(role), {}, [&] {
          return module_->C_Sign(session, const_cast<CK_BYTE*>(message.data()), message.size(),
                                 signature.data(), &length);
        }) != CKR_OK)
      return false;
    signature.resize(length);
    ++caller_.Counts().signatures;
    if (OpenSslVerifyPkcs1(publicKey.modulus, publicKey.exponent, "SHA256", message, signature)) {
      ++caller_.Counts().verified;
      return true;
    }
    caller_.Fail("a signature of token " + RoleText(role) + " (" + std::to_string(length) +
                 " bytes) does not verify with OpenSSL: " + Hex(signature));
    // A wrong signature is recorded as a failure but returns true, since no call failed and the
    // session can go on. Whoever needs the verdict must look at the counts, as the final check
    // does.
    return true;
  }

  // Label and value of an object in one call.
  CK_RV ReadObject(TokenRole role, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   std::initializer_list<CK_RV> byDesign, std::string* label, Bytes* value) {
    char labelBytes[kLabelRoom];
    // 132 + 64 = 196 bytes. With the spare room a value somewhat longer than any this run writes
    // is still read, and is then caught by the comparison or the check.
    Bytes valueBytes(kStressValueMax + 64);
    CK_ATTRIBUTE read[] = {{CKA_LABEL, labelBytes, sizeof labelBytes},
                           {CKA_VALUE, valueBytes.data(), valueBytes.size()}};
    CK_RV rv = caller_.Run("C_GetAttributeValue", Judged(role), byDesign, [&] {
      return module_->C_GetAttributeValue(session, object, read, 2);
    });
    // On an error the lengths may be CK_UNAVAILABLE_INFORMATION, the largest CK_ULONG. They must
    // not be used as sizes, so label and value are left untouched.
    if (rv != CKR_OK) return rv;
    label->assign(labelBytes, read[0].ulValueLen);
    valueBytes.resize(read[1].ulValueLen);
    *value = valueBytes;
    return rv;
  }

  CStressModule& Module() { return module_; }
  CCaller& Caller() { return caller_; }
  // The role that CCaller is told. In strict mode it is kNone, so that the call is not judged as
  // one on a token that may be away; slots and messages still use the real role.
  TokenRole Judged(TokenRole role) const { return strict_ ? TokenRole::kNone : role; }

 private:
  CStressModule& module_;
  CCaller& caller_;
  bool strict_;
};

// An object a work thread made, or may have made, and has not destroyed.
struct KeptObject {
  CK_OBJECT_HANDLE handle;  // CK_INVALID_HANDLE: to be looked up by label
  // Unlike the handle it stays good for the object's whole life: process, thread and number make
  // it unique in the run, so a search for it can recover a lost handle.
  std::string label;
  // Created for certain and no destroy tried: it must be there.
  bool certain;
};

class CStressWorker;

// Owns all that one thread changes: counts, random numbers and kept objects need no lock, and the
// counts are read from outside only after the thread has been joined. The order of the members
// matters: name_ and counts_ are built before caller_, which is given both, and caller_ before
// calls_.
class CWorkThread {
 public:
  CWorkThread(CStressWorker& worker, int index);
  void Run();
  const CallCounts& Counts() const { return counts_; }

 private:
  void Round();
  bool Sign(TokenRole role, CK_SESSION_HANDLE session);
  bool Digest(TokenRole role, CK_SESSION_HANDLE session);
  bool Create(TokenRole role, CK_SESSION_HANDLE session);
  bool Destroy(TokenRole role, CK_SESSION_HANDLE session);
  bool Scan(TokenRole role, CK_SESSION_HANDLE session);
  Bytes RandomBytes(size_t length);
  // Reports a write of the process to be killed.
  void MarkWrite(const char* sign, const char* call, const std::string& label);

  CStressWorker& worker_;
  int index_;
  std::string name_;
  CallCounts counts_;
  CCaller caller_;
  CSessionCalls calls_;
  std::mt19937_64 random_;
  // Raised before each use, so the first object is number 1. A failed create uses up its number as
  // well, and no label is tried twice.
  uint64_t nextObject_ = 0;
  // By role. Create empties a role's queue before it adds to it, so a queue holds at most one
  // object.
  std::map<char, std::deque<KeptObject>> kept_;
};

// Holds what the threads of one process share. Options, keys and slots are set before the first
// thread starts and only read afterwards; stopping_ is atomic; totals_ takes the waiters' counts
// under countsLock_.
class CStressWorker {
 public:
  explicit CStressWorker(const WorkerOptions& options)
      : options_(options), watch_(options.callTimeoutMs) {}

  int Run();

  const WorkerOptions& Options() const { return options_; }
  CStressModule& Module() { return module_; }
  CCallWatch& Watch() { return watch_; }
  const TokenKey& Key(TokenRole role) const { return keys_.at(static_cast<char>(role)); }
  bool Stopping() const { return stopping_.load(); }

 private:
  void WaitForSlotEvents();
  void WaitForVendorEvents(AuxWaitForSlotEventFn wait);
  void ReportSlot(CCaller& caller, CK_SLOT_ID slot);

  WorkerOptions options_;
  CCallWatch watch_;
  CStressModule module_;
  TokenKeys keys_;
  std::atomic<bool> stopping_{false};
  std::mutex countsLock_;
  CallCounts totals_;
};

// The seed makes a thread's random sequence repeatable from the options. With seed 1, process 2
// and thread 3 it is 1000003 + 202 + 3 = 1000208. Processes are 101 apart, so with the same seed
// and up to 101 threads each, no two threads start from the same value.
CWorkThread::CWorkThread(CStressWorker& worker, int index)
    : worker_(worker),
      index_(index),
      name_("p" + std::to_string(worker.Options().index) + "t" + std::to_string(index)),
      caller_(worker.Watch(), name_, counts_),
      calls_(worker.Module(), caller_),
      random_(worker.Options().seed * 1000003u + worker.Options().index * 101u + index) {}

Bytes CWorkThread::RandomBytes(size_t length) {
  Bytes bytes(length);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random_());
  return bytes;
}

// The driver kills the victim inside a write, and stops others there.
void CWorkThread::MarkWrite(const char* sign, const char* call, const std::string& label) {
  // Sent by every worker, victim or not, right before ("w+") and right after ("w=") the call. A
  // "w+" without its "w=" means that the process stopped somewhere between the two.
  EmitLine(std::string(sign) + " " + call + " " + label);
}

void CWorkThread::Run() {
  while (!worker_.Stopping()) Round();
  // What is kept stays on the tokens for the check at the end.
}

void CWorkThread::Round() {
  const bool victim = worker_.Options().victim;
  // The victim stays on the steady token. Other workers go there in 7 rounds out of 10 and to the
  // pulled one in 3.
  const TokenRole role =
      victim || random_() % 10 < 7 ? TokenRole::kSteady : TokenRole::kPulled;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (!calls_.Open(role, &session)) {
    // The pulled token is out: look again a little later.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random_() % 20));
    return;
  }
  const int operations = 1 + static_cast<int>(random_() % 4);
  for (int i = 0; i < operations && !worker_.Stopping(); ++i) {
    // Out of 100 picks the victim spends 60 on creating and 40 on destroying, so its calls centre
    // on writes. The others divide into 35 sign, 20 digest, 20 create, 10 destroy and 15 scan.
    const unsigned pick = static_cast<unsigned>(random_() % 100);
    bool ok;
    if (victim) {
      ok = pick < 60 ? Create(role, session) : Destroy(role, session);
    } else if (pick < 35) {
      ok = Sign(role, session);
    } else if (pick < 55) {
      ok = Digest(role, session);
    } else if (pick < 75) {
      ok = Create(role, session);
    } else if (pick < 85) {
      ok = Destroy(role, session);
    } else {
      ok = Scan(role, session);
    }
    // False means that a step could not be completed, often because the token has gone. The
    // remaining operations would use the same session, so the round ends, and the next one opens a
    // new session.
    if (!ok) break;
  }
  calls_.Close(role, session);
}

bool CWorkThread::Sign(TokenRole role, CK_SESSION_HANDLE session) {
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  // The login comes before the search because the private key is invisible without it.
  if (!calls_.Login(role, session) || !calls_.FindKey(role, session, &key)) return false;
  return calls_.SignAndVerify(role, session, key, worker_.Key(role),
                              RandomBytes(1 + random_() % 256));
}

bool CWorkThread::Digest(TokenRole role, CK_SESSION_HANDLE session) {
  const Bytes data = RandomBytes(1 + random_() % 4096);
  CK_MECHANISM mechanism = {CKM_SHA256, nullptr, 0};
  CStressModule& module = worker_.Module();
  if (caller_.Run("C_DigestInit", role, {}, [&] {
        return module->C_DigestInit(session, &mechanism);
      }) != CKR_OK)
    return false;
  Bytes digest(32);
  CK_ULONG length = digest.size();
  CK_BYTE_PTR bytes = const_cast<CK_BYTE_PTR>(data.data());
  CK_RV rv;
  // Half of the digests go through the one-call form and half through update and final, so both
  // paths are tested against the same reference.
  if (random_() % 2 == 0) {
    rv = caller_.Run("C_Digest", role, {}, [&] {
      return module->C_Digest(session, bytes, data.size(), digest.data(), &length);
    });
  } else {
    // One byte of data gives half = 0: the first update is then empty and the second carries the
    // byte. For 5 bytes the parts are 2 and 3.
    const CK_ULONG half = data.size() / 2;
    rv = caller_.Run("C_DigestUpdate", role, {},
                     [&] { return module->C_DigestUpdate(session, bytes, half); });
    if (rv == CKR_OK)
      rv = caller_.Run("C_DigestUpdate", role, {}, [&] {
        return module->C_DigestUpdate(session, bytes + half, data.size() - half);
      });
    if (rv == CKR_OK)
      rv = caller_.Run("C_DigestFinal", role, {}, [&] {
        return module->C_DigestFinal(session, digest.data(), &length);
      });
  }
  if (rv != CKR_OK) return false;
  digest.resize(length);
  ++counts_.digests;
  // A wrong digest is recorded but does not end the round, because the calls themselves succeeded.
  if (digest != Sha256(data))
    caller_.Fail("a SHA-256 digest differs from OpenSSL's: " + Hex(digest));
  return true;
}

bool CWorkThread::Create(TokenRole role, CK_SESSION_HANDLE session) {
  // An object without a handle needs two calls of Destroy, one to find it and one to destroy it.
  // If it is still kept after two, false ends the round, and a later Create or Destroy takes up
  // from the state reached.
  std::deque<KeptObject>& kept = kept_[static_cast<char>(role)];
  // The one kept goes first, so that the tokens' room is never the limit.
  for (int attempt = 0; !kept.empty(); ++attempt)
    if (attempt == 2 || !Destroy(role, session)) return false;
  CK_BBOOL isPrivate = random_() % 2 == 0 ? CK_TRUE : CK_FALSE;
  // A private object can be created only while logged in. A public one needs no login here, so
  // creates without one occur as well.
  if (isPrivate == CK_TRUE && !calls_.Login(role, session)) return false;
  const std::string label =
      StressObjectLabel(static_cast<char>(role), worker_.Options().index, index_, ++nextObject_);
  const Bytes value = StressObjectValue(label, random_);
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL onToken = CK_TRUE;
  // CKA_APPLICATION is stored without its terminating zero. Scan and the final check search with
  // the same length, and a search template matches only identical bytes.
  CK_ATTRIBUTE objectTemplate[] = {
      {CKA_CLASS, &dataClass, sizeof dataClass},
      {CKA_TOKEN, &onToken, sizeof onToken},
      {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
      {CKA_APPLICATION, const_cast<char*>(kStressApplication), sizeof kStressApplication - 1},
      {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()},
  };
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  // "obj ?" goes out before the call: from here on the object may or may not exist. Only the "obj
  // +" after success settles it, so a process killed in between leaves the object marked as
  // undecided.
  EmitLine("obj ? " + RoleText(role) + " " + label);
  MarkWrite("w+", "C_CreateObject", label);
  CK_RV rv = caller_.Run("C_CreateObject", role, {}, [&] {
    return worker_.Module()->C_CreateObject(session, objectTemplate, 6, &object);
  });
  MarkWrite("w=", "C_CreateObject", label);
  if (rv != CKR_OK) {
    // A create cut short by a pull may have reached the token: it is
    // looked for later and destroyed if there.
    kept.push_back(KeptObject{CK_INVALID_HANDLE, label, false});
    return false;
  }
  EmitLine("obj + " + RoleText(role) + " " + label);
  ++counts_.created;
  // Kept before the read-back, so that a read cut short by a pull does not lose track of an object
  // that is on the token.
  kept.push_back(KeptObject{object, label, true});

  std::string readLabel;
  Bytes readValue;
  // No other code is expected here, because an object is destroyed only by the thread that made
  // it.
  if (calls_.ReadObject(role, session, object, {}, &readLabel, &readValue) != CKR_OK) return false;
  if (readLabel != label || readValue != value)
    caller_.Fail("object " + label + " reads back as " + readLabel + " with " +
                 std::to_string(readValue.size()) + " bytes instead of " +
                 std::to_string(value.size()));
  return true;
}

// Takes one step for the oldest kept object: either looks up its handle or tries to destroy it.
// True means that the session can go on, not that the object is gone; Create therefore tests the
// queue itself.
bool CWorkThread::Destroy(TokenRole role, CK_SESSION_HANDLE session) {
  std::deque<KeptObject>& kept = kept_[static_cast<char>(role)];
  if (kept.empty()) return true;
  // A private object goes only with the login, which ends whenever the
  // process's last session on the token closes.
  if (!calls_.Login(role, session)) return false;
  // A reference into the queue, which pop_front ends. What is printed about the object has to be
  // printed before that.
  KeptObject& object = kept.front();
  if (object.handle == CK_INVALID_HANDLE) {
    // One created for certain and never destroyed must be there.
    CK_ATTRIBUTE match[] = {
        {CKA_LABEL, const_cast<char*>(object.label.data()), object.label.size()}};
    std::vector<CK_OBJECT_HANDLE> found;
    if (!calls_.Find(role, session, match, 1, &found)) return false;
    if (!found.empty()) {
      // Labels are unique, so the first match is the object. It stays in the queue, and the next
      // call destroys it by this handle.
      object.handle = found[0];
      return true;
    }
    if (object.certain)
      caller_.Fail("object " + object.label + " created and never destroyed is gone");
    // Not found and not certain is a normal end: the create never reached the token, or an earlier
    // destroy did its work although it reported an error.
    kept.pop_front();
    return true;
  }
  EmitLine("obj ? " + RoleText(role) + " " + object.label);
  MarkWrite("w+", "C_DestroyObject", object.label);
  CK_RV rv = caller_.Run("C_DestroyObject", role, {},
                         [&] { return worker_.Module()->C_DestroyObject(session, object.handle); });
  MarkWrite("w=", "C_DestroyObject", object.label);
  if (rv == CKR_OK) {
    EmitLine("obj - " + RoleText(role) + " " + object.label);
    ++counts_.destroyed;
    kept.pop_front();
    return true;
  }
  if (rv == CKR_OBJECT_HANDLE_INVALID) {
    // Nothing was destroyed: the object is looked up by its label next.
    object.handle = CK_INVALID_HANDLE;
    // Takes back the "obj ?" printed above, as the object is still held to exist. If it was
    // already uncertain, it stays so.
    if (object.certain) EmitLine("obj + " + RoleText(role) + " " + object.label);
    return true;
  }
  // The object may be gone, and its handle then given to the next object
  // made: it is looked up by its label next.
  object.certain = false;
  object.handle = CK_INVALID_HANDLE;
  return false;
}

bool CWorkThread::Scan(TokenRole role, CK_SESSION_HANDLE session) {
  if (!calls_.Login(role, session)) return false;
  // Finds the objects of every thread and process of the run, not just this thread's own, so a
  // value left incomplete by a killed process can show up while the others still work.
  CK_ATTRIBUTE match[] = {{CKA_APPLICATION, const_cast<char*>(kStressApplication),
                           sizeof kStressApplication - 1}};
  std::vector<CK_OBJECT_HANDLE> found;
  if (!calls_.Find(role, session, match, 1, &found)) return false;
  for (CK_OBJECT_HANDLE object : found) {
    std::string label;
    Bytes value;
    // Another thread or process may destroy it meanwhile.
    CK_RV rv =
        calls_.ReadObject(role, session, object, {CKR_OBJECT_HANDLE_INVALID}, &label, &value);
    if (rv == CKR_OBJECT_HANDLE_INVALID) continue;
    if (rv != CKR_OK) return false;
    ++counts_.checkedObjects;
    if (!IsStressObjectWhole(label, value))
      caller_.Fail("object " + label + " on token " + RoleText(role) + " is not whole (" +
                   std::to_string(value.size()) + " bytes)");
  }
  return true;
}

void CStressWorker::ReportSlot(CCaller& caller, CK_SLOT_ID slot) {
  CK_SLOT_INFO info;
  // During shutdown C_GetSlotInfo may find the library already finalised. The call then gives Run
  // CKR_OK, so that it is not held against the module, and this flag keeps the unfilled info from
  // being printed.
  bool finished = false;
  if (caller.Run("C_GetSlotInfo", TokenRole::kNone, {},
                 [&] {
                   const CK_RV rv = module_->C_GetSlotInfo(slot, &info);
                   // The run ends: the library was finalised after the wait returned.
                   finished = rv == CKR_CRYPTOKI_NOT_INITIALIZED && stopping_;
                   return finished ? CKR_OK : rv;
                 }) != CKR_OK ||
      finished)
    return;
  // The state is read after the wait has returned, so the line tells what holds now, not what the
  // event was. A token pulled and put back quickly may give "ev 3 1" twice for slot 3.
  EmitLine("ev " + std::to_string(slot) + " " +
           ((info.flags & CKF_TOKEN_PRESENT) != 0 ? "1" : "0"));
}

// The waits block until an event comes: they are not watched for time,
// the driver finds a lost event by its own bound.
void CStressWorker::WaitForSlotEvents() {
  // Counts of this thread's own, added to the totals under the lock once the loop has ended, so
  // the loop itself needs no locking.
  CallCounts counts;
  CCaller caller(watch_, "p" + std::to_string(options_.index) + "-wait", counts);
  caller.Ungate();
  for (;;) {
    CK_SLOT_ID slot = 0;
    CK_RV rv = module_->C_WaitForSlotEvent(0, &slot, nullptr);
    // C_Finalize in Run is what ends the blocked wait. The same code without stopping_ set is a
    // failure, because then nobody here has finalised the library.
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED && stopping_) break;
    if (rv != CKR_OK) {
      caller.Fail("C_WaitForSlotEvent answered " + CodeName(rv));
      break;
    }
    ReportSlot(caller, slot);
  }
  std::lock_guard<std::mutex> hold(countsLock_);
  totals_.Add(counts);
}

void CStressWorker::WaitForVendorEvents(AuxWaitForSlotEventFn wait) {
  CallCounts counts;
  CCaller caller(watch_, "p" + std::to_string(options_.index) + "-vendor-wait", counts);
  for (;;) {
    CK_SLOT_ID slot = 0;
    CK_ULONG event = 0, parameter = 0;
    CK_RV rv = wait(0, &slot, &event, &parameter, nullptr);
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED && stopping_) break;
    if (rv != CKR_OK) {
      caller.Fail("the vendor slot-event wait answered " + CodeName(rv));
      break;
    }
    // Gives the event number just as the module reported it; unlike the other wait, the slot is
    // not asked for its state.
    EmitLine("vev " + std::to_string(slot) + " " + std::to_string(event));
  }
  std::lock_guard<std::mutex> hold(countsLock_);
  totals_.Add(counts);
}

int CStressWorker::Run() {
  // The driver takes the stacks of a hung worker with a debugger.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  CallCounts startCounts;
  CCaller caller(watch_, "p" + std::to_string(options_.index) + "-main", startCounts);
  if (!JoinRunWords(options_.index)) {
    caller.Fail("cannot map the run's shared words");
    return 1;
  }
  if (!ReadTokenKeys(options_.keysPath, &keys_)) {
    caller.Fail("cannot read the keys from " + options_.keysPath);
    return 1;
  }
  // The process to be killed may start while token B is out.
  if (module_.Start(options_.modulePath, keys_, options_.victim || options_.late ? "A" : "AB", caller) != CKR_OK)
    return 1;

  std::vector<std::thread> waiters;
  if (options_.events) {
    // Possible only now: VendorWait finds the library only once Start has loaded it.
    AuxWaitForSlotEventFn vendorWait = module_.VendorWait();
    if (vendorWait == nullptr) {
      caller.Fail("the module has no vendor slot-event wait");
      return 1;
    }
    // Opens the vendor wait's queue before the driver changes anything.
    CK_SLOT_ID slot = 0;
    CK_ULONG event = 0, parameter = 0;
    // Throws away what is already queued and stops at the first answer other than CKR_OK, such as
    // CKR_NO_EVENT. The waiting threads start only after this, so they do not report these events.
    while (vendorWait(CKF_DONT_BLOCK, &slot, &event, &parameter, nullptr) == CKR_OK) {
    }
    waiters.emplace_back([this] { WaitForSlotEvents(); });
    waiters.emplace_back([this, vendorWait] { WaitForVendorEvents(vendorWait); });
  }
  // The driver holds each start to the monitor's pause and a bound.
  EmitLine("init " + std::to_string(module_.InitMs()));
  // How the process sees token B's slot now: its events change that view
  // from here on, and changes it hears of together may leave it as it is.
  std::string ready = "ready";
  CK_SLOT_INFO info;
  if (options_.events &&
      caller.Run("C_GetSlotInfo", TokenRole::kNone, {}, [&] {
        return module_->C_GetSlotInfo(module_.Slot(TokenRole::kPulled), &info);
      }) == CKR_OK)
    ready += (info.flags & CKF_TOKEN_PRESENT) != 0 ? " 1" : " 0";
  // "ready 1" or "ready 0" tells whether B's slot holds a token. A bare "ready" is sent when the
  // worker takes no events or the query failed.
  EmitLine(ready);

  std::vector<std::unique_ptr<CWorkThread>> workers;
  std::vector<std::thread> threads;
  std::string command;
  // The end of standard input counts as "stop" too, so a worker does not outlive a driver that has
  // closed the pipe. Unknown words are skipped.
  while (std::getline(std::cin, command) && command != "stop") {
    if (command != "run" || !threads.empty()) continue;
    for (int i = 0; i < options_.threads; ++i) workers.emplace_back(new CWorkThread(*this, i));
    // The lambdas refer to elements of workers, so all of them are made before the first thread
    // starts and the vector must not grow afterwards. A second "run" is ignored for as long as
    // there are threads.
    for (auto& worker : workers) threads.emplace_back([&worker] { worker->Run(); });
  }
  // The order matters. The flag ends the rounds, and it must be set before C_Finalize, or the
  // waiters would take their ending for a failure. The work threads are joined first, so none is
  // inside the module when it is finalised. The waiters are joined last, because only C_Finalize
  // releases them; joining them earlier would hang.
  stopping_ = true;
  for (std::thread& thread : threads) thread.join();
  caller.Run("C_Finalize", TokenRole::kNone, {}, [&] { return module_->C_Finalize(nullptr); });
  for (std::thread& thread : waiters) thread.join();

  CallCounts all = startCounts;
  // Read without a lock, which is sound because the work threads have been joined.
  for (auto& worker : workers) all.Add(worker->Counts());
  {
    std::lock_guard<std::mutex> hold(countsLock_);
    all.Add(totals_);
  }
  EmitLine("done " + all.Words());
  return 0;
}

}  // namespace

bool ReadTokenKeys(const std::string& path, TokenKeys* keys) {
  std::ifstream in(path);
  std::string line;
  // A line holds role, slot, modulus and exponent, the fields that the set-up prints after the
  // word "key". An empty or short line makes the whole read fail.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    char role = 0;
    TokenKey key;
    std::string modulus, exponent;
    if (!(fields >> role >> key.slot >> modulus >> exponent)) return false;
    key.modulus = FromHex(modulus);
    key.exponent = FromHex(exponent);
    (*keys)[role] = key;
  }
  // Both tokens are needed. A role given twice overwrites itself and counts once, and a file that
  // cannot be opened leaves the map empty, so both cases give false.
  return keys->size() == 2;
}

int RunStressWorker(const WorkerOptions& options) {
  CStressWorker worker(options);
  return worker.Run();
}

int RunStressProbe(const std::string& modulePath, CK_SLOT_ID slot, int callTimeoutMs) {
  CCallWatch watch(callTimeoutMs);
  CallCounts counts;
  CCaller caller(watch, "probe", counts);
  CStressModule module;
  // Without keys and with no token named as present, Start loads and initialises the module but
  // makes no demand on the slots.
  if (module.Start(modulePath, {}, "", caller) != CKR_OK) return 1;
  CK_TOKEN_INFO info;
  const CK_RV rv = caller.Run("C_GetTokenInfo", TokenRole::kNone, {CKR_TOKEN_NOT_PRESENT},
                              [&] { return module->C_GetTokenInfo(slot, &info); });
  // "-" stands for an empty slot and for any other answer but CKR_OK.
  EmitLine("token " + (rv == CKR_OK ? TrimmedLabel(info) : std::string("-")));
  // And where each token is.
  CK_SLOT_ID listed[16];
  CK_ULONG count = 16;
  if (caller.Run("C_GetSlotList", TokenRole::kNone, {},
                 [&] { return module->C_GetSlotList(CK_TRUE, listed, &count); }) != CKR_OK)
    return 1;
  // A token may leave between the listing and this query. CKR_TOKEN_NOT_PRESENT is therefore
  // expected, and the slot is left out of the output.
  for (CK_ULONG i = 0; i < count; ++i)
    if (caller.Run("C_GetTokenInfo", TokenRole::kNone, {CKR_TOKEN_NOT_PRESENT},
                   [&] { return module->C_GetTokenInfo(listed[i], &info); }) == CKR_OK)
      EmitLine("listed " + std::to_string(listed[i]) + " " + TrimmedLabel(info));
  if (caller.Run("C_Finalize", TokenRole::kNone, {},
                 [&] { return module->C_Finalize(nullptr); }) != CKR_OK)
    return 1;
  EmitLine("probe done");
  return 0;
}

int RunStressSetup(const std::string& modulePath, int callTimeoutMs) {
  CCallWatch watch(callTimeoutMs);
  CallCounts counts;
  CCaller caller(watch, "setup", counts);
  CStressModule module;
  if (module.Start(modulePath, TokenKeys(), "", caller) != CKR_OK) return 1;
  module.FindSlots(caller);
  // FindSlots reports a missing token only through the count. Going on without this test would
  // make Slot throw in Open.
  if (counts.failures != 0) return 1;
  CSessionCalls calls(module, caller);
  for (TokenRole role : {TokenRole::kSteady, TokenRole::kPulled}) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!calls.Open(role, &session) || !calls.Login(role, session)) return 1;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = kKeyBits;
    // Big-endian bytes of 0x010001, that is 65537.
    CK_BYTE publicExponent[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_MODULUS_BITS, &bits, sizeof bits},
        {CKA_PUBLIC_EXPONENT, publicExponent, sizeof publicExponent},
        {CKA_ID, const_cast<CK_BYTE*>(kKeyId), sizeof kKeyId},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_ID, const_cast<CK_BYTE*>(kKeyId), sizeof kKeyId},
    };
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
    if (caller.Run("C_GenerateKeyPair", role, {}, [&] {
          return module->C_GenerateKeyPair(session, &mechanism, publicTemplate, 5, privateTemplate,
                                           4, &publicKey, &privateKey);
        }) != CKR_OK)
      return 1;
    // A 1024-bit modulus takes 128 bytes and the buffer has 136. Both buffers are cut to the
    // reported lengths below, so that no padding gets into the printed key.
    Bytes modulus(kKeyBits / 8 + 8), exponent(16);
    CK_ATTRIBUTE read[] = {{CKA_MODULUS, modulus.data(), modulus.size()},
                           {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
    if (caller.Run("C_GetAttributeValue", role, {}, [&] {
          return module->C_GetAttributeValue(session, publicKey, read, 2);
        }) != CKR_OK)
      return 1;
    modulus.resize(read[0].ulValueLen);
    exponent.resize(read[1].ulValueLen);
    // Without the leading "key" this is the line that ReadTokenKeys parses, so the order of the
    // fields must change in both places together.
    EmitLine("key " + RoleText(role) + " " + std::to_string(module.Slot(role)) + " " +
             Hex(modulus) + " " + Hex(exponent));
    calls.Close(role, session);
  }
  if (caller.Run("C_Finalize", TokenRole::kNone, {},
                 [&] { return module->C_Finalize(nullptr); }) != CKR_OK)
    return 1;
  EmitLine("setup done");
  return 0;
}

int RunStressCheck(const std::string& modulePath, const std::string& keysPath,
                   int callTimeoutMs) {
  CCallWatch watch(callTimeoutMs);
  CallCounts counts;
  CCaller caller(watch, "check", counts);
  TokenKeys keys;
  if (!ReadTokenKeys(keysPath, &keys)) {
    caller.Fail("cannot read the keys from " + keysPath);
    return 1;
  }
  CStressModule module;
  if (module.Start(modulePath, keys, "AB", caller) != CKR_OK) return 1;
  // The token that was pulled is in now: nothing may fail on either.
  CSessionCalls calls(module, caller, true);
  for (TokenRole role : {TokenRole::kSteady, TokenRole::kPulled}) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!calls.Open(role, &session) || !calls.Login(role, session)) return 1;
    CK_ATTRIBUTE match[] = {{CKA_APPLICATION, const_cast<char*>(kStressApplication),
                             sizeof kStressApplication - 1}};
    std::vector<CK_OBJECT_HANDLE> found;
    if (!calls.Find(role, session, match, 1, &found)) return 1;
    for (CK_OBJECT_HANDLE object : found) {
      std::string label;
      Bytes value;
      if (calls.ReadObject(role, session, object, {}, &label, &value) != CKR_OK)
        return 1;
      // A broken object is printed with 0 but not counted as a failure here; judging it, and
      // comparing the list with the "obj" lines, is left to whoever reads the output.
      EmitLine("have " + RoleText(role) + " " + label + " " +
               (IsStressObjectWhole(label, value) ? "1" : "0"));
    }
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // Seeded with a constant inside the loop, so both tokens sign the same 100 bytes in every run.
    std::mt19937_64 random(1);
    Bytes message(100);
    for (unsigned char& byte : message) byte = static_cast<unsigned char>(random());
    if (!calls.FindKey(role, session, &key) ||
        !calls.SignAndVerify(role, session, key, keys.at(static_cast<char>(role)), message))
      return 1;
    calls.Close(role, session);
  }
  if (caller.Run("C_Finalize", TokenRole::kNone, {},
                 [&] { return module->C_Finalize(nullptr); }) != CKR_OK)
    return 1;
  // A signature that does not verify has still returned true from SignAndVerify, so reaching this
  // line is not enough: the failure count decides between the two results.
  EmitLine(counts.failures == 0 ? "check done" : "check failed");
  return counts.failures == 0 ? 0 : 1;
}
