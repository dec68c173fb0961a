// The client peer's commands for the vendor table: it takes the table from
// E_GetAuxFunctionList and copies each function pointer out of its byte
// offset, as the manager application does, then calls it with good
// arguments or the bad ones a command names.
#include "p11_client_vendor.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "captured_stream.h"
#include "hex_text.h"
#include "vo_aux.h"

namespace {

// The result travels as a decimal number, so CKR_OK reads "0" and CKR_ARGUMENTS_BAD reads "7" in a
// reply.
std::string Code(CK_RV rv) { return std::to_string(rv); }

// Asks the module for its table again on each use, so nothing is cached here. The pointer is
// handed on as bytes because the slots are reached by byte offsets; it is null when the module
// refuses.
const unsigned char* Table() {
  _AUX_FUNC_LIST* list = nullptr;
  if (E_GetAuxFunctionList(&list) != CKR_OK) return nullptr;
  return reinterpret_cast<const unsigned char*>(list);
}

// The function of a slot, copied out of its unaligned place.
template <typename Function>
Function Slot(size_t slot) {
  // Stays null when there is no table; a slot that holds no function gives null as well.
  Function function = nullptr;
  const unsigned char* table = Table();
  // The slot's address need not be aligned for a pointer, so the value is copied bytewise; reading
  // it through a Function pointer would be undefined behaviour.
  if (table != nullptr) memcpy(&function, table + AuxSlotOffset(slot), sizeof function);
  return function;
}

// Takes the next word off the stream, so the order of the calls is the order of a command's
// arguments. At the end of the line it gives an empty string: an optional word left out then
// matches none of the special words, while a missing number makes std::stoul throw.
std::string Word(std::istringstream& args) {
  std::string word;
  args >> word;
  return word;
}

// A record as AuxInitTokenDefaults builds it, with the texts the test names.
struct InitRecord {
  // These strings own the characters that the record only points to, so they must outlive every
  // use of bytes.
  std::string label, soPin, userPin;
  // Starts as zeros, so whatever Build does not set is zero.
  unsigned char bytes[StoreInitRecord::kSize] = {};

  // Call this after the three texts are set and leave them alone afterwards: the record keeps
  // their c_str() pointers, which a later assignment can invalidate.
  void Build(bool firstVersion) {
    bytes[0] = 1;
    // The first two bytes are the version: 1 and 0 for the first one, otherwise 1 and 1.
    bytes[1] = firstVersion ? 0 : 1;
    Put(StoreInitRecord::kLabel, label.c_str());
    Put(StoreInitRecord::kSoPin, soPin.c_str());
    Put(StoreInitRecord::kUserPin, userPin.c_str());
    bytes[StoreInitRecord::kBytes + 1] = 6;
    bytes[StoreInitRecord::kBytes + 2] = 8;
    PutNumber(StoreInitRecord::kPublicSize, 15000);
    PutNumber(StoreInitRecord::kPrivateSize, 10000);
    PutNumber(StoreInitRecord::kStoreKind, 0x20001);
  }
  // Copies the pointer itself into the record, not the characters it points to; memcpy makes any
  // offset acceptable.
  void Put(size_t offset, const char* text) { memcpy(bytes + offset, &text, sizeof text); }
  // Writes eight bytes in the machine's own byte order; on a little-endian one 15000 (0x3A98)
  // starts with 98 3A.
  void PutNumber(size_t offset, uint64_t value) { memcpy(bytes + offset, &value, sizeof value); }
};

}  // namespace

// In each reply "ok" says that the command ran, and the number after it is what the module's
// function returned, so a refusal also begins with "ok". The handlers capture nothing and keep no
// state between commands.
void AddVendorCommands(PeerCommandTable* commands) {
  PeerCommandTable& table = *commands;
  // The version and the slots that hold a function.
  table["aux-table"] = [](std::istringstream&) {
    _AUX_FUNC_LIST* list = nullptr;
    const CK_RV rv = E_GetAuxFunctionList(&list);
    if (rv != CKR_OK) return "ok " + Code(rv);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(list);
    // The version is the table's first two bytes. With version 1.1 and functions in slots 0 and 3
    // alone, the whole reply would be "ok 0 1.1 0 3".
    std::string reply = "ok 0 " + std::to_string(bytes[0]) + "." + std::to_string(bytes[1]);
    for (size_t slot = 0; slot < kAuxSlotCount; ++slot) {
      void* function = nullptr;
      // Only whether the slot is null matters here, so the pointer is read as void* and never
      // called.
      memcpy(&function, bytes + AuxSlotOffset(slot), sizeof function);
      if (function != nullptr) reply += " " + std::to_string(slot);
    }
    return reply;
  };
  table["aux-table-null"] = [](std::istringstream&) {
    return "ok " + Code(E_GetAuxFunctionList(nullptr));
  };
  // aux-init SLOT LABEL SOPIN USERPIN [v100]: slot 0 with a record.
  table["aux-init"] = [](std::istringstream& args) {
    CK_SLOT_ID slot = std::stoul(Word(args));
    InitRecord record;
    // Each word is read in a statement of its own, because C++ does not fix the order in which the
    // arguments of one call are evaluated.
    record.label = Word(args);
    record.soPin = Word(args);
    record.userPin = Word(args);
    // Without a fifth word the comparison fails and the record gets version 1.1.
    record.Build(Word(args) == "v100");
    return "ok " + Code(Slot<AuxInitTokenFn>(kAuxInitToken)(slot, record.bytes));
  };
  table["aux-label"] = [](std::istringstream& args) {
    CK_SLOT_ID slot = std::stoul(Word(args));
    const std::string label = Word(args);
    // The word "null" stands for a null pointer, so it cannot be sent as a label itself.
    return "ok " + Code(Slot<AuxSetTokenLabelFn>(kAuxSetTokenLabel)(
                       slot, 0, 0, 0, label == "null" ? nullptr : label.c_str()));
  };
  // Answers the four try counters and the flags.
  table["aux-tokeninfo"] = [](std::istringstream& args) {
    CK_SLOT_ID slot = std::stoul(Word(args));
    // Four counter bytes and then eight bytes of flags, 4 + 8 = 12. With "null" the function never
    // sees this buffer, and the reply shows zeros.
    unsigned char out[12] = {};
    const CK_RV rv =
        Slot<AuxGetTokenInfoFn>(kAuxGetTokenInfo)(slot, Word(args) == "null" ? nullptr : out);
    uint64_t flags = 0;
    // The flags start at byte 4, which need not be aligned for a uint64_t.
    memcpy(&flags, out + 4, sizeof flags);
    return "ok " + Code(rv) + " " + std::to_string(out[0]) + " " + std::to_string(out[1]) + " " +
           std::to_string(out[2]) + " " + std::to_string(out[3]) + " " + std::to_string(flags);
  };
  // aux-wait FLAGS [null-slot|null-event|null-parameter|reserved]
  table["aux-wait"] = [](std::istringstream& args) {
    const CK_FLAGS flags = std::stoul(Word(args));
    // Holds a single word, so a command spoils at most one argument. With no word the three
    // outputs are valid and the reserved pointer is null; "reserved" makes that one non-null
    // instead.
    const std::string how = Word(args);
    CK_SLOT_ID slot = 0;
    CK_ULONG event = 0, parameter = 0;
    int reserved = 0;
    const CK_RV rv = Slot<AuxWaitForSlotEventFn>(kAuxWaitForSlotEvent)(
        flags, how == "null-slot" ? nullptr : &slot, how == "null-event" ? nullptr : &event,
        how == "null-parameter" ? nullptr : &parameter, how == "reserved" ? &reserved : nullptr);
    return "ok " + Code(rv) + " " + std::to_string(slot) + " " + std::to_string(event) + " " +
           std::to_string(parameter);
  };
  table["aux-unsupported"] = [](std::istringstream&) {
    return "ok " + Code(Slot<AuxNotSupportedFn>(kAuxNotSupported)());
  };
  table["aux-noop"] = [](std::istringstream&) {
    return "ok " + Code(Slot<AuxNoOperationFn>(kAuxNoOperation)());
  };
  table["aux-settimeout"] = [](std::istringstream& args) {
    CK_SLOT_ID slot = std::stoul(Word(args));
    const CK_ULONG milliseconds = std::stoul(Word(args));
    return "ok " + Code(Slot<AuxSetLoginTimeoutFn>(kAuxSetLoginTimeout)(slot, milliseconds));
  };
  table["aux-gettimeout"] = [](std::istringstream& args) {
    CK_SLOT_ID slot = std::stoul(Word(args));
    // Still 0 in the reply if the function writes nothing.
    CK_ULONG milliseconds = 0;
    const CK_RV rv = Slot<AuxGetLoginTimeoutFn>(kAuxGetLoginTimeout)(
        slot, Word(args) == "null" ? nullptr : &milliseconds);
    return "ok " + Code(rv) + " " + std::to_string(milliseconds);
  };
  // aux-expiry SLOT QUERY LENGTH|null-length [null-state]
  table["aux-expiry"] = [](std::istringstream& args) {
    CK_SLOT_ID slot = std::stoul(Word(args));
    // Any word other than "1" counts as false.
    const CK_BBOOL query = Word(args) == "1" ? CK_TRUE : CK_FALSE;
    const std::string lengthWord = Word(args);
    // "null-length" has to be sorted out first, as std::stoul would throw on it. Otherwise the
    // number is what the function finds in length, and the reply shows what it left there.
    CK_ULONG length = lengthWord == "null-length" ? 0 : std::stoul(lengthWord);
    // A starting value that shows up as 99 in the reply when the function has not written the
    // state.
    CK_ULONG state = 99;
    const CK_RV rv = Slot<AuxGetLoginExpiryFn>(kAuxGetLoginExpiry)(
        slot, query, Word(args) == "null-state" ? nullptr : &state,
        lengthWord == "null-length" ? nullptr : &length);
    return "ok " + Code(rv) + " " + std::to_string(state) + " " + std::to_string(length);
  };
  // aux-erase SLOT TEXT|null|empty
  table["aux-erase"] = [](std::istringstream& args) {
    CK_SLOT_ID slot = std::stoul(Word(args));
    const std::string data = Word(args);
    // The two special words test pointer and length apart: "null" passes a null pointer with
    // length 4, the size of the word, and "empty" passes a valid pointer with length 0.
    return "ok " + Code(Slot<AuxEraseTokenFn>(kAuxEraseToken)(
                       slot, data == "null" ? nullptr : reinterpret_cast<const unsigned char*>(data.data()),
                       data == "empty" ? 0 : data.size()));
  };
  table["aux-deviceinfo"] = [](std::istringstream& args) {
    CK_SLOT_ID slot = std::stoul(Word(args));
    unsigned char out[84] = {};
    const CK_RV rv =
        Slot<AuxGetDeviceInfoFn>(kAuxGetDeviceInfo)(slot, Word(args) == "null" ? nullptr : out);
    // The whole buffer is answered whatever the result, so bytes the function left alone show as
    // zeros.
    return "ok " + Code(rv) + " " + HexText(std::string(reinterpret_cast<const char*>(out), sizeof out));
  };
  table["aux-refresh"] = [](std::istringstream& args) {
    return "ok " + Code(Slot<AuxRefreshSlotFn>(kAuxRefreshSlot)(std::stoul(Word(args))));
  };
  table["aux-release"] = [](std::istringstream& args) {
    return "ok " + Code(Slot<AuxReleaseSlotFn>(kAuxReleaseSlot)(std::stoul(Word(args))));
  };
  // aux-apdu SLOT HEX: the answer's bytes after the result.
  table["aux-apdu"] = [](std::istringstream& args) {
    CK_SLOT_ID slot = std::stoul(Word(args));
    const std::vector<unsigned char> apdu = BytesOfHex(Word(args));
    unsigned char answer[300] = {};
    // Goes in as the room in the buffer, 300 bytes, and is read afterwards as the answer's length.
    CK_ULONG answerLength = sizeof answer;
    const CK_RV rv = Slot<AuxTransmitApduFn>(kAuxTransmitApdu)(
        slot, apdu.data(), apdu.size(), answer, &answerLength, 0, nullptr, 0);
    // After a failure the length is not relied on, and no answer bytes are reported.
    return "ok " + Code(rv) + " " + HexText(std::string(reinterpret_cast<const char*>(answer), rv == CKR_OK ? answerLength : 0));
  };
  table["aux-retries"] = [](std::istringstream& args) {
    const CK_SESSION_HANDLE session = std::stoul(Word(args));
    const CK_USER_TYPE user = std::stoul(Word(args));
    // As with the expiry state, 99 in the reply means that no count was written.
    CK_ULONG count = 99;
    const CK_RV rv = Slot<AuxGetPinRetryCountFn>(kAuxGetPinRetryCount)(
        session, user, Word(args) == "null" ? nullptr : &count);
    return "ok " + Code(rv) + " " + std::to_string(count);
  };
  // aux-initdefaults SLOT PIN|null|empty USEDEFAULT
  table["aux-initdefaults"] = [](std::istringstream& args) {
    CK_SLOT_ID slot = std::stoul(Word(args));
    const std::string pin = Word(args);
    const CK_BBOOL useDefault = Word(args) == "1" ? CK_TRUE : CK_FALSE;
    // An empty PIN needs a word of its own, since reading by whitespace never yields an empty
    // argument. The text points into pin, which lives until the call is over.
    const char* text = pin == "null" ? nullptr : pin == "empty" ? "" : pin.c_str();
    return "ok " +
           Code(Slot<AuxInitTokenDefaultsFn>(kAuxInitTokenDefaults)(slot, text, useDefault));
  };
  table["aux-setpin"] = [](std::istringstream& args) {
    return "ok " + Code(Slot<AuxSetPinByDialogFn>(kAuxSetPinByDialog)(std::stoul(Word(args))));
  };
  // The loop prints its own lines; they come back as hexadecimal text.
  table["aux-helper"] = [](std::istringstream& args) {
    const CK_SESSION_HANDLE session = std::stoul(Word(args));
    // The capture must be in place before the function runs, or its lines would go to the real
    // standard output.
    CapturedStream printed(STDOUT_FILENO);
    const CK_RV rv = Slot<AuxConfirmByHelperAppFn>(kAuxConfirmByHelperApp)(session);
    const std::string text = printed.Take();
    // A lone "-" holds the place of empty output, so the reply keeps the same number of words.
    return "ok " + Code(rv) + " " + (text.empty() ? std::string("-") : HexText(text));
  };
  table["aux-deviceword"] = [](std::istringstream& args) {
    CK_SLOT_ID slot = std::stoul(Word(args));
    // Comes back as 7 when the function does not write the word, as with "null".
    int word = 7;
    const CK_RV rv = Slot<AuxReadDeviceWordFn>(kAuxReadDeviceWord)(
        slot, Word(args) == "null" ? nullptr : &word);
    return "ok " + Code(rv) + " " + std::to_string(word);
  };
}
