// The module's exported functions as any application may call them: object
// templates, attribute reads and writes, searches, key generation,
// mechanisms with their parameters, ciphers, digests, signatures, wrapping
// and unwrapping, each with output buffers of every length. The input is a
// run of calls (see p11_call_script.h) made in a session of its own on a
// simulated token, logged in as the user; the session is closed at the end
// of the run, which takes every object it made with it.
//
// Besides what the sanitizers see, every run checks that no call writes or
// reports more than the buffer it was given, and that the value of a key
// that is sensitive or not extractable never leaves the module.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_test_seams.h"
#include "fuzz_input.h"
#include "ipc_sandbox.h"
#include "p11_call_script.h"
#include "p11_env.h"
#include "sim_token_process.h"
#include "vo_cryptoki.h"

namespace {

constexpr char kUserPin[] = "12345678";
constexpr size_t kMaxHandles = 64;
constexpr CK_ULONG kLargestGeneratedBits = 1024;  // keeps a run within the time-out

// The token and the module, made ready once for the whole fuzzing process.
struct Stage {
  IpcSandbox sandbox;
  SimTokenProcess token;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE anchor = 0;  // keeps the login while runs open and close theirs
  std::vector<CK_MECHANISM_TYPE> mechanisms;
};

Stage* g_stage = nullptr;

// FUZZ_P11_TRACE=1 prints every call's answer: what a seed reaches.
const bool g_trace = getenv("FUZZ_P11_TRACE") != nullptr;

CK_RV Traced(const char* call, CK_RV rv) {
  if (g_trace) fprintf(stderr, "%s -> 0x%lx\n", call, static_cast<unsigned long>(rv));
  return rv;
}
#define CALL(function, ...) Traced(#function, function(__VA_ARGS__))

void Fail(const char* what) {
  fprintf(stderr, "fuzz_p11_calls: %s\n", what);
  abort();
}

// The token goes first, and the stage only once the module has seen the
// token go: the sandbox detaches the shared segment when it is deleted,
// and the module's watching thread, which runs on after C_Finalize, must
// be done with the removal by then. (Deleting the sandbox under a removal
// still being handled crashed that thread now and then.) Then the module
// leaves as at the process's exit: its threads, which say in the segment
// that this process watches, end before the segment goes.
void TearDown() {
  if (g_stage == nullptr) return;
  g_stage->token.Stop();
  for (int i = 0; i < 3000; ++i) {
    CK_ULONG present = 1;
    if (C_GetSlotList(CK_TRUE, nullptr, &present) != CKR_OK || present == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  C_Finalize(nullptr);
  VOCSP11Env::GetInstance()->LeaveAtExit();
  delete g_stage;
  g_stage = nullptr;
}

Stage& GetStage() {
  if (g_stage != nullptr) return *g_stage;
  g_stage = new Stage;
  Stage& stage = *g_stage;
  setenv("VO_SIMBUS_DIR", SimTokenProcess::BusDirectory(stage.sandbox).c_str(), 1);
  // No window program: nothing here may wait for a person.
  setenv("VO_PANELKIT_WINDOWS", (stage.sandbox.Directory() + "/no-window-program").c_str(), 1);
  SetMonitorStartPauseForTests(1000);
  if (!stage.token.Start(VO_SIMTOKEN_PATH, stage.sandbox, SimTokenProcess::UniqueLocationId(),
                         {"--fresh", "initialised"}))
    Fail("the simulated token did not start");
  if (C_Initialize(nullptr) != CKR_OK) Fail("C_Initialize failed");
  atexit(TearDown);
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  if (C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 1) Fail("no token");
  stage.slot = slots[0];
  if (C_OpenSession(stage.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                    &stage.anchor) != CKR_OK ||
      C_Login(stage.anchor, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
              strlen(kUserPin)) != CKR_OK)
    Fail("no logged-in session");
  CK_ULONG mechanismCount = 0;
  if (C_GetMechanismList(stage.slot, nullptr, &mechanismCount) != CKR_OK) Fail("no mechanisms");
  stage.mechanisms.resize(mechanismCount);
  if (C_GetMechanismList(stage.slot, stage.mechanisms.data(), &mechanismCount) != CKR_OK)
    Fail("no mechanisms");
  stage.mechanisms.resize(mechanismCount);
  return stage;
}

// A buffer of exactly the claimed length on the heap, so that the
// sanitizer sees a byte read or written past it.
using Buffer = std::unique_ptr<unsigned char[]>;

Buffer Allocate(size_t length) {
  Buffer buffer(new unsigned char[length == 0 ? 1 : length]);
  memset(buffer.get(), 0xA5, length == 0 ? 1 : length);
  return buffer;
}

// One run: the objects it made and the memory its arguments live in.
class CallRun {
 public:
  CallRun(FuzzInput* input, Stage* stage, CK_SESSION_HANDLE session)
      : in_(*input), stage_(*stage), session_(session) {}

  void Play() {
    while (in_.Left() > 0) {
      const uint8_t op = in_.Byte() % static_cast<uint8_t>(CallOp::kCount);
      switch (static_cast<CallOp>(op)) {
        case CallOp::kCreate: Create(); break;
        case CallOp::kGetAttributes: GetAttributes(); break;
        case CallOp::kSetAttributes: SetAttributes(); break;
        case CallOp::kCopy: Copy(); break;
        case CallOp::kFind: Find(); break;
        case CallOp::kDestroy: Destroy(); break;
        case CallOp::kGenerateKey: GenerateKey(); break;
        case CallOp::kCipher: Cipher(); break;
        case CallOp::kDigest: Digest(); break;
        case CallOp::kSign: Sign(); break;
        case CallOp::kWrap: Wrap(); break;
        case CallOp::kUnwrap: Unwrap(); break;
        case CallOp::kObjectSize: ObjectSize(); break;
        case CallOp::kRandom: Random(); break;
        case CallOp::kGenerateKeyPair: GenerateKeyPair(); break;
        case CallOp::kCount: break;
      }
    }
    for (CK_OBJECT_HANDLE handle : handles_) CheckSecretsStayInside(handle);
  }

 private:
  struct Template {
    std::vector<CK_ATTRIBUTE> entries;
  };

  unsigned char* Keep(Buffer buffer) {
    memory_.push_back(std::move(buffer));
    return memory_.back().get();
  }

  uint32_t ReadU32() {
    const uint32_t high = in_.Word();
    return high << 16 | in_.Word();
  }

  CK_ATTRIBUTE_TYPE ReadType() {
    const uint8_t index = in_.Byte();
    if (index == kScriptRaw) {
      return ReadU32();
    }
    return kScriptAttributeTypes[index % kScriptAttributeTypeCount];
  }

  // A value of the kind the input names: pointer and claimed length.
  void ReadValue(CK_VOID_PTR* value, CK_ULONG* length, int depth) {
    const uint8_t kind = in_.Byte() % static_cast<uint8_t>(ValueKind::kCount);
    switch (static_cast<ValueKind>(kind)) {
      case ValueKind::kULong: {
        const CK_ULONG number = ReadU32();
        Buffer bytes = Allocate(sizeof number);
        memcpy(bytes.get(), &number, sizeof number);
        *value = Keep(std::move(bytes));
        *length = sizeof number;
        return;
      }
      case ValueKind::kBool: {
        Buffer bytes = Allocate(1);
        bytes[0] = in_.Byte();
        *value = Keep(std::move(bytes));
        *length = 1;
        return;
      }
      case ValueKind::kBytes:
      case ValueKind::kShortBytes: {
        const size_t wanted = static_cast<ValueKind>(kind) == ValueKind::kBytes
                                  ? in_.Word() % 1024
                                  : in_.Byte() % 16;
        const std::vector<unsigned char> data = in_.Take(wanted);
        Buffer bytes = Allocate(data.size());
        if (!data.empty()) memcpy(bytes.get(), data.data(), data.size());
        *value = Keep(std::move(bytes));
        *length = data.size();
        return;
      }
      case ValueKind::kNull:
        *value = nullptr;
        *length = in_.Byte();
        return;
      case ValueKind::kNested:
        if (depth == 0) {
          Template nested = ReadTemplate(depth + 1);
          const size_t size = nested.entries.size() * sizeof(CK_ATTRIBUTE);
          Buffer bytes = Allocate(size);
          if (size != 0) memcpy(bytes.get(), nested.entries.data(), size);
          *value = Keep(std::move(bytes));
          *length = size;
        } else {
          *value = nullptr;
          *length = 0;
        }
        return;
      case ValueKind::kCount: break;
    }
  }

  // Objects of this run stay session objects: the token's own storage is
  // the other targets' business, and a run must not leave anything behind.
  static void KeepOffTheToken(CK_ATTRIBUTE* entry) {
    if (entry->type == CKA_TOKEN && entry->pValue != nullptr)
      memset(entry->pValue, 0, entry->ulValueLen);
  }

  Template ReadTemplate(int depth = 0) {
    Template result;
    const uint8_t count = in_.Byte() % 9;
    for (uint8_t i = 0; i < count && in_.Left() > 0; ++i) {
      CK_ATTRIBUTE entry = {ReadType(), nullptr, 0};
      ReadValue(&entry.pValue, &entry.ulValueLen, depth);
      KeepOffTheToken(&entry);
      result.entries.push_back(entry);
    }
    return result;
  }

  static CK_ATTRIBUTE_PTR Pointer(Template& t) {
    return t.entries.empty() ? nullptr : t.entries.data();
  }

  // An object this run made, or (where the call only reads) any handle.
  CK_OBJECT_HANDLE ReadObject(bool anyHandle) {
    const uint8_t choice = in_.Byte();
    if (choice == kScriptRaw) {
      const CK_OBJECT_HANDLE raw = in_.Word();
      if (anyHandle) return raw;
    }
    return handles_.empty() ? 0 : handles_[choice % handles_.size()];
  }

  // Takes the handle by address: it is read after the call has filled it.
  void Made(CK_RV rv, const CK_OBJECT_HANDLE* handle) {
    if (rv == CKR_OK && *handle != 0 && handles_.size() < kMaxHandles) handles_.push_back(*handle);
  }

  // A mechanism the token lists, or any type, with its parameter.
  CK_MECHANISM ReadMechanism() {
    CK_MECHANISM mechanism = {0, nullptr, 0};
    const uint8_t choice = in_.Byte();
    if (choice == kScriptRaw || stage_.mechanisms.empty()) {
      mechanism.mechanism = ReadU32();
    } else {
      mechanism.mechanism = stage_.mechanisms[choice % stage_.mechanisms.size()];
    }
    ReadValue(&mechanism.pParameter, &mechanism.ulParameterLen, 1);
    return mechanism;
  }

  std::vector<unsigned char> ReadData() { return in_.Take(in_.Word() % 4096); }

  // An output buffer as the input asks for it, made when the call is: its
  // length may be the one the call before answered.
  struct Output {
    uint8_t how = 0;
    Buffer buffer;
    CK_ULONG length = 0;
    CK_ULONG given = 0;
    CK_BYTE_PTR Pointer() { return buffer.get(); }
  };

  Output ReadOutput() {
    Output out;
    out.how = in_.Byte();
    return out;
  }

  // Makes the buffer: none for a length query.
  Output& Prepare(Output& out) {
    size_t length = 0;
    switch (out.how) {
      case 0: out.buffer.reset(); out.length = out.given = 0; return out;
      case 1: length = lastAnswered_; break;
      case 2: length = lastAnswered_ == 0 ? 0 : lastAnswered_ - 1; break;
      case 3: length = 4096; break;
      default: length = out.how; break;
    }
    length = length > 65536 ? 65536 : length;
    out.buffer = Allocate(length);
    out.length = out.given = length;
    return out;
  }

  // What a call that fills an output answered: never more than the buffer
  // when it wrote one.
  void Answered(CK_RV rv, const Output& out) {
    if (rv == CKR_OK && out.buffer) FUZZ_CHECK(out.length <= out.given);
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) lastAnswered_ = out.length;
  }

  void Create() {
    Template t = ReadTemplate();
    CK_OBJECT_HANDLE handle = 0;
    Made(CALL(C_CreateObject, session_, Pointer(t), t.entries.size(), &handle), &handle);
  }

  void GetAttributes() {
    const CK_OBJECT_HANDLE object = ReadObject(true);
    const uint8_t count = in_.Byte() % 9;
    std::vector<CK_ATTRIBUTE> entries;
    std::vector<CK_ULONG> given;
    for (uint8_t i = 0; i < count && in_.Left() > 0; ++i) {
      CK_ATTRIBUTE entry = {ReadType(), nullptr, 0};
      Output out = ReadOutput();
      Prepare(out);
      entry.ulValueLen = out.length;
      entry.pValue = out.buffer ? Keep(std::move(out.buffer)) : nullptr;
      entries.push_back(entry);
      given.push_back(entry.ulValueLen);
    }
    const CK_RV rv =
        CALL(C_GetAttributeValue, session_, object, entries.empty() ? nullptr : entries.data(), entries.size());
    if (rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
        rv == CKR_BUFFER_TOO_SMALL) {
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].pValue != nullptr && entries[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
          if (g_trace && entries[i].ulValueLen > given[i])
            fprintf(stderr, "  type 0x%lx: %lu bytes in a buffer of %lu\n",
                    static_cast<unsigned long>(entries[i].type),
                    static_cast<unsigned long>(entries[i].ulValueLen),
                    static_cast<unsigned long>(given[i]));
          FUZZ_CHECK(entries[i].ulValueLen <= given[i]);
        }
      }
    }
  }

  void SetAttributes() {
    const CK_OBJECT_HANDLE object = ReadObject(false);
    Template t = ReadTemplate();
    CALL(C_SetAttributeValue, session_, object, Pointer(t), t.entries.size());
  }

  void Copy() {
    const CK_OBJECT_HANDLE object = ReadObject(false);
    Template t = ReadTemplate();
    CK_OBJECT_HANDLE handle = 0;
    Made(CALL(C_CopyObject, session_, object, Pointer(t), t.entries.size(), &handle), &handle);
  }

  void Find() {
    Template t = ReadTemplate();
    const CK_ULONG most = in_.Byte() % 8;
    const uint8_t rounds = in_.Byte() % 4;
    if (CALL(C_FindObjectsInit, session_, Pointer(t), t.entries.size()) != CKR_OK) return;
    for (uint8_t i = 0; i < rounds; ++i) {
      Buffer found = Allocate(most * sizeof(CK_OBJECT_HANDLE));
      CK_ULONG count = 0;
      const CK_RV rv = CALL(C_FindObjects, session_, reinterpret_cast<CK_OBJECT_HANDLE_PTR>(found.get()),
                                     most, &count);
      if (rv == CKR_OK) FUZZ_CHECK(count <= most);
    }
    CALL(C_FindObjectsFinal, session_);
  }

  void Destroy() {
    const CK_OBJECT_HANDLE object = ReadObject(false);
    if (CALL(C_DestroyObject, session_, object) != CKR_OK) return;
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (*it == object) {
        handles_.erase(it);
        break;
      }
    }
  }

  void GenerateKey() {
    CK_MECHANISM mechanism = ReadMechanism();
    Template t = ReadTemplate();
    CK_OBJECT_HANDLE handle = 0;
    Made(CALL(C_GenerateKey, session_, &mechanism, Pointer(t), t.entries.size(), &handle), &handle);
  }

  // A modulus length the host makes in good time; lengths the module has
  // to refuse stay as they are.
  static void ShortenModulus(Template* t) {
    for (CK_ATTRIBUTE& entry : t->entries) {
      if (entry.type != CKA_MODULUS_BITS || entry.pValue == nullptr ||
          entry.ulValueLen != sizeof(CK_ULONG))
        continue;
      CK_ULONG bits;
      memcpy(&bits, entry.pValue, sizeof bits);
      if (bits > kLargestGeneratedBits && bits <= 16384) bits = kLargestGeneratedBits;
      memcpy(entry.pValue, &bits, sizeof bits);
    }
  }

  void GenerateKeyPair() {
    CK_MECHANISM mechanism = ReadMechanism();
    Template publicHalf = ReadTemplate();
    Template privateHalf = ReadTemplate();
    ShortenModulus(&publicHalf);
    ShortenModulus(&privateHalf);
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    const CK_RV rv = CALL(C_GenerateKeyPair, session_, &mechanism, Pointer(publicHalf),
                                       publicHalf.entries.size(), Pointer(privateHalf),
                                       privateHalf.entries.size(), &publicKey, &privateKey);
    Made(rv, &publicKey);
    Made(rv, &privateKey);
  }

  // Bytes handed to the module as input, in a buffer of their length.
  struct Input {
    std::vector<unsigned char> bytes;
    Buffer buffer;
    CK_BYTE_PTR Pointer() { return buffer.get(); }
    CK_ULONG Length() const { return bytes.size(); }
  };

  Input ReadInput() {
    Input input;
    input.bytes = ReadData();
    input.buffer = Allocate(input.bytes.size());
    if (!input.bytes.empty()) memcpy(input.buffer.get(), input.bytes.data(), input.bytes.size());
    return input;
  }

  // One step of a multi-part operation: data, or (for a digest) a key.
  struct Part {
    Input data;
    bool isKey = false;
    CK_OBJECT_HANDLE key = 0;
  };

  // The calls that end an operation: an output buffer each, the first that
  // is neither a length query nor too small ends it.
  static constexpr int kMaxOutputs = 3;
  void ReadOutputs(std::vector<Output>* outputs) {
    const uint8_t count = in_.Byte() % kMaxOutputs + 1;
    for (uint8_t i = 0; i < count; ++i) outputs->push_back(ReadOutput());
  }

  template <typename Call>
  void Finish(std::vector<Output>* outputs, Call call) {
    for (Output& out : *outputs) {
      const CK_RV rv = call(Prepare(out));
      Answered(rv, out);
      if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !out.buffer)) continue;
      break;
    }
  }

  // Single-part (parts 0) or multi-part encryption or decryption. Every
  // argument is read before the first call, so that a refusal leaves the
  // rest of the run as it was written.
  void Cipher() {
    const bool decrypt = in_.Byte() & 1;
    CK_MECHANISM mechanism = ReadMechanism();
    const CK_OBJECT_HANDLE key = ReadObject(true);
    const uint8_t parts = in_.Byte() % 4;
    std::vector<Input> inputs;
    std::vector<Output> updates, outputs;
    for (uint8_t i = 0; i < (parts == 0 ? 1 : parts); ++i) {
      inputs.push_back(ReadInput());
      if (parts != 0) updates.push_back(ReadOutput());
    }
    ReadOutputs(&outputs);

    CK_RV rv = decrypt ? CALL(C_DecryptInit, session_, &mechanism, key)
                       : CALL(C_EncryptInit, session_, &mechanism, key);
    if (rv != CKR_OK) return;
    if (parts == 0) {
      Input& input = inputs[0];
      Finish(&outputs, [&](Output& out) {
        return decrypt ? CALL(C_Decrypt, session_, input.Pointer(), input.Length(), out.Pointer(), &out.length)
                       : CALL(C_Encrypt, session_, input.Pointer(), input.Length(), out.Pointer(), &out.length);
      });
      return;
    }
    for (uint8_t i = 0; i < parts; ++i) {
      Input& input = inputs[i];
      Output& out = Prepare(updates[i]);
      rv = decrypt ? CALL(C_DecryptUpdate, session_, input.Pointer(), input.Length(), out.Pointer(), &out.length)
                   : CALL(C_EncryptUpdate, session_, input.Pointer(), input.Length(), out.Pointer(), &out.length);
      Answered(rv, out);
      if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return;
    }
    Finish(&outputs, [&](Output& out) {
      return decrypt ? CALL(C_DecryptFinal, session_, out.Pointer(), &out.length)
                     : CALL(C_EncryptFinal, session_, out.Pointer(), &out.length);
    });
  }

  // Parts 0: C_Digest; else updates (bit 7 of a part's byte: C_DigestKey)
  // and C_DigestFinal.
  void Digest() {
    CK_MECHANISM mechanism = ReadMechanism();
    const uint8_t parts = in_.Byte() % 4;
    std::vector<Part> steps;
    for (uint8_t i = 0; i < (parts == 0 ? 1 : parts); ++i) {
      Part part;
      part.isKey = parts != 0 && (in_.Byte() & 0x80) != 0;
      if (part.isKey)
        part.key = ReadObject(true);
      else
        part.data = ReadInput();
      steps.push_back(std::move(part));
    }
    std::vector<Output> outputs;
    ReadOutputs(&outputs);

    if (CALL(C_DigestInit, session_, &mechanism) != CKR_OK) return;
    if (parts == 0) {
      Input& input = steps[0].data;
      Finish(&outputs, [&](Output& out) {
        return CALL(C_Digest, session_, input.Pointer(), input.Length(), out.Pointer(), &out.length);
      });
      return;
    }
    for (Part& part : steps) {
      const CK_RV rv = part.isKey ? CALL(C_DigestKey, session_, part.key)
                                  : CALL(C_DigestUpdate, session_, part.data.Pointer(), part.data.Length());
      if (rv != CKR_OK) return;
    }
    Finish(&outputs, [&](Output& out) {
      return CALL(C_DigestFinal, session_, out.Pointer(), &out.length);
    });
  }

  // how 0 sign, 1 verify, 2 sign with recovery, 3 verify with recovery;
  // parts 0 (always for recovery): one call, else updates and a final.
  // A verification reads its signature after the data.
  void Sign() {
    const uint8_t how = in_.Byte() % 4;
    CK_MECHANISM mechanism = ReadMechanism();
    const CK_OBJECT_HANDLE key = ReadObject(true);
    const uint8_t parts = how >= 2 ? 0 : in_.Byte() % 4;
    std::vector<Input> inputs;
    for (uint8_t i = 0; i < (parts == 0 ? 1 : parts); ++i) inputs.push_back(ReadInput());
    Input signature;
    std::vector<Output> outputs;
    if (how == 1)
      signature = ReadInput();
    else
      ReadOutputs(&outputs);

    CK_RV rv = CKR_OK;
    switch (how) {
      case 0: rv = CALL(C_SignInit, session_, &mechanism, key); break;
      case 1: rv = CALL(C_VerifyInit, session_, &mechanism, key); break;
      case 2: rv = CALL(C_SignRecoverInit, session_, &mechanism, key); break;
      default: rv = CALL(C_VerifyRecoverInit, session_, &mechanism, key); break;
    }
    if (rv != CKR_OK) return;
    if (parts == 0) {
      Input& input = inputs[0];
      if (how == 1) {
        CALL(C_Verify, session_, input.Pointer(), input.Length(), signature.Pointer(), signature.Length());
        return;
      }
      Finish(&outputs, [&](Output& out) {
        switch (how) {
          case 0: return CALL(C_Sign, session_, input.Pointer(), input.Length(), out.Pointer(), &out.length);
          case 2: return CALL(C_SignRecover, session_, input.Pointer(), input.Length(), out.Pointer(), &out.length);
          default: return CALL(C_VerifyRecover, session_, input.Pointer(), input.Length(), out.Pointer(), &out.length);
        }
      });
      return;
    }
    for (Input& input : inputs) {
      rv = how == 0 ? CALL(C_SignUpdate, session_, input.Pointer(), input.Length())
                    : CALL(C_VerifyUpdate, session_, input.Pointer(), input.Length());
      if (rv != CKR_OK) return;
    }
    if (how == 1) {
      CALL(C_VerifyFinal, session_, signature.Pointer(), signature.Length());
      return;
    }
    Finish(&outputs, [&](Output& out) { return CALL(C_SignFinal, session_, out.Pointer(), &out.length); });
  }

  void Wrap() {
    CK_MECHANISM mechanism = ReadMechanism();
    const CK_OBJECT_HANDLE wrapping = ReadObject(true);
    const CK_OBJECT_HANDLE key = ReadObject(true);
    std::vector<Output> outputs;
    ReadOutputs(&outputs);
    Finish(&outputs, [&](Output& out) {
      return CALL(C_WrapKey, session_, &mechanism, wrapping, key, out.Pointer(), &out.length);
    });
  }

  void Unwrap() {
    CK_MECHANISM mechanism = ReadMechanism();
    const CK_OBJECT_HANDLE unwrapping = ReadObject(true);
    Input wrapped = ReadInput();
    Template t = ReadTemplate();
    CK_OBJECT_HANDLE handle = 0;
    Made(CALL(C_UnwrapKey, session_, &mechanism, unwrapping, wrapped.Pointer(), wrapped.Length(), Pointer(t),
                     t.entries.size(), &handle),
         &handle);
  }

  void ObjectSize() {
    CK_ULONG size = 0;
    CALL(C_GetObjectSize, session_, ReadObject(true), &size);
  }

  void Random() {
    const CK_ULONG length = in_.Byte();
    Buffer bytes = Allocate(length);
    CALL(C_GenerateRandom, session_, bytes.get(), length);
    Input seed = ReadInput();
    CALL(C_SeedRandom, session_, seed.Pointer(), seed.Length());
  }

  // Neither a sensitive key's value nor a key that may not leave does.
  void CheckSecretsStayInside(CK_OBJECT_HANDLE handle) {
    CK_OBJECT_CLASS objectClass = 0;
    CK_BBOOL sensitive = CK_FALSE, extractable = CK_TRUE;
    CK_ATTRIBUTE about[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                            {CKA_SENSITIVE, &sensitive, sizeof sensitive},
                            {CKA_EXTRACTABLE, &extractable, sizeof extractable}};
    if (CALL(C_GetAttributeValue, session_, handle, about, 3) != CKR_OK) return;
    if (objectClass != CKO_SECRET_KEY && objectClass != CKO_PRIVATE_KEY) return;
    if (sensitive == CK_FALSE && extractable != CK_FALSE) return;
    static const CK_ATTRIBUTE_TYPE kSecrets[] = {CKA_VALUE,    CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                                 CKA_PRIME_2,  CKA_EXPONENT_1,       CKA_EXPONENT_2,
                                                 CKA_COEFFICIENT};
    for (CK_ATTRIBUTE_TYPE type : kSecrets) {
      unsigned char value[2048];
      CK_ATTRIBUTE read = {type, value, sizeof value};
      const CK_RV rv = CALL(C_GetAttributeValue, session_, handle, &read, 1);
      FUZZ_CHECK(rv != CKR_OK || read.ulValueLen == 0);
    }
  }

  FuzzInput& in_;
  Stage& stage_;
  CK_SESSION_HANDLE session_;
  std::vector<CK_OBJECT_HANDLE> handles_;
  std::deque<Buffer> memory_;
  CK_ULONG lastAnswered_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Stage& stage = GetStage();
  CK_SESSION_HANDLE session = 0;
  if (C_OpenSession(stage.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
      CKR_OK)
    Fail("C_OpenSession failed");
  FuzzInput input(data, size);
  CallRun(&input, &stage, session).Play();
  if (C_CloseSession(session) != CKR_OK) Fail("C_CloseSession failed");
  return 0;
}
