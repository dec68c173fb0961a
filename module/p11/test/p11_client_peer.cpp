// A PKCS#11 application in a process of its own: it calls the module's
// exported functions as a client would, one command line at a time, with
// good arguments or the bad ones a command names, and answers the CK_RV
// (decimal) and what came back.
//
// Templates are written as words: class=N (a CK_ULONG), class4=N (the
// same in 4 bytes), classnull (no value, 8 bytes claimed), token=B,
// private=B, tokenlong (a CK_BBOOL claimed 8 bytes long), label=TEXT,
// value=TEXT, valuesize=N (N bytes), id=TEXT, ktype=N, certtype=N, sensitive=B, sensitive-null,
// sensitive-long, extractable=B, cert=HEX (the certificate's DER value),
// valuelen=N, modbits=N, pubexp=HEX, encrypt=B, decrypt=B, sign=B, verify=B,
// signrecover=B, verifyrecover=B, wrap=B, unwrap=B, trusted=B,
// wrapwithtrusted=B, attr=T:HEX (type T, those bytes), wraptemplate=T:N and
// unwraptemplate=T:N (an attribute array of one entry: type T, the
// CK_ULONG N; its buffers are overwritten right after the call).
//
// Mechanisms are written as TYPE or TYPE:HEX (the parameter's bytes), or
// "null" for no mechanism at all. Data and results travel as hex.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_test_seams.h"
#include "dialog_context.h"
#include "helper_test_seams.h"
#include "hex_text.h"
#include "p11_client_vendor.h"
#include "scripted_framework.h"
#include "peer_main.h"
#include "rsa.h"
#include "store_test_seams.h"
#include "vo_cryptoki.h"

namespace {

// Main hands this to SetMonitorStartPauseForTests, in milliseconds, before RunPeer can take the
// first command and so before an "init" reaches C_Initialize.
constexpr uint32_t kMonitorPauseMs = 1000;

// Decimal, so CKR_BUFFER_TOO_SMALL, 0x150 in the standard's headers, reads as 336 in a reply.
std::string Code(CK_RV rv) { return std::to_string(rv); }

// Base 0 lets the prefix choose the base: "0x11" is 17, "17" is 17 and "011" is 9. Reading stops
// at the first character that is no digit, which the Mechanism words rely on. A word with no
// digits throws std::invalid_argument and one too large throws std::out_of_range; nothing here
// catches either.
CK_ULONG Number(const std::string& text) { return std::stoul(text, nullptr, 0); }

// Flags whose word sets one CK_BBOOL and nothing else. Template::Parse looks here only after the
// branches above it have not matched, so a new plain flag needs just an entry in this map, while a
// key that already has an earlier branch would never be looked up.
const std::map<std::string, CK_ATTRIBUTE_TYPE> kBools = {
    {"encrypt", CKA_ENCRYPT},
    {"decrypt", CKA_DECRYPT},
    {"sign", CKA_SIGN},
    {"verify", CKA_VERIFY},
    {"signrecover", CKA_SIGN_RECOVER},
    {"verifyrecover", CKA_VERIFY_RECOVER},
    {"wrap", CKA_WRAP},
    {"unwrap", CKA_UNWRAP},
    {"trusted", CKA_TRUSTED},
    {"wrapwithtrusted", CKA_WRAP_WITH_TRUSTED}};

// A template and the values its entries point to.
struct Template {
  // What the module is given. Its pointers lead into values and arrays of the same Template, so a
  // copied Template would still point at the buffers of the one it was copied from; the commands
  // therefore build it in place and pass it by pointer.
  std::vector<CK_ATTRIBUTE> entries;
  // Owns the bytes of the entries. A deque does not move its elements when it grows at the end, so
  // pointers taken for earlier entries stay good while more words are parsed.
  std::deque<std::vector<unsigned char>> values;
  // Set by the word "null-template": Pointer() then gives NULL whatever else was parsed.
  bool nullTemplate = false;
  // Set by the word "null-out". It changes nothing in the template itself; the commands that
  // create an object read it to pass NULL in place of the handle's address.
  bool nullOutput = false;
  // The attribute arrays' entries, scribbled over once the call is done.
  std::deque<CK_ATTRIBUTE> arrays;

  // Appends one entry. The length is how many bytes are really there to copy, and claimed is what
  // the entry's ulValueLen says; the two differ only for the words that send a wrong size.
  // Repeated types are not merged: each word adds an entry, in the order written.
  void Add(CK_ATTRIBUTE_TYPE type, const void* bytes, CK_ULONG length, CK_ULONG claimed) {
    // Copies the bytes, because the callers pass the address of a local or of a temporary string
    // that is gone before the module is called.
    values.emplace_back(static_cast<const unsigned char*>(bytes),
                        static_cast<const unsigned char*>(bytes) + length);
    // Gives the buffer the claimed size, with zeros behind the copied bytes, so a module that
    // reads all it was promised stays inside this memory. For tokenlong that is the byte 1 and
    // then seven zeros. It must come before data() is taken below, as growing the vector can move
    // its bytes.
    values.back().resize(claimed);
    entries.push_back({type, values.back().data(), claimed});
  }
  void AddULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value, CK_ULONG claimed = sizeof(CK_ULONG)) {
    // Copies no more than the CK_ULONG holds. With class4 only the first 4 bytes in memory are
    // taken, which on a little-endian machine are the low half of an 8-byte CK_ULONG, so a small
    // class number is kept and only the length is unusual.
    Add(type, &value, claimed < sizeof value ? claimed : sizeof value, claimed);
  }
  void AddBool(CK_ATTRIBUTE_TYPE type, bool value, CK_ULONG claimed = sizeof(CK_BBOOL)) {
    CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    // One byte is the whole CK_BBOOL; a larger claim, such as the 8 of sensitive-long, is filled
    // up by Add.
    Add(type, &b, 1, claimed);
  }
  // The text goes in without a terminating NUL, as attribute values carry their length: label=abc
  // is an entry of 3 bytes.
  void AddText(CK_ATTRIBUTE_TYPE type, const std::string& text) {
    Add(type, text.data(), text.size(), text.size());
  }

  // Turns one word into an entry or a switch and returns false for a key it does not know, which
  // the commands answer with "err template" before calling the module. Entries from earlier words
  // stay in the Template then, but the whole command is dropped.
  bool Parse(const std::string& word) {
    const size_t equals = word.find('=');
    const std::string key = word.substr(0, equals);
    // The value is all that follows the first '=', so it may hold further ones: label=a=b gives
    // the label "a=b". A word with no '=' is all key and has an empty value, which is how
    // classnull or null-out are written.
    const std::string arg = equals == std::string::npos ? "" : word.substr(equals + 1);
    if (key == "class") {
      AddULong(CKA_CLASS, Number(arg));
    } else if (key == "class4") {
      AddULong(CKA_CLASS, Number(arg), 4);
    } else if (key == "classnull") {
      // Bypasses Add, because there are no bytes to own: the entry has a NULL value and still
      // claims the size of a CK_ULONG.
      entries.push_back({CKA_CLASS, nullptr, sizeof(CK_ULONG)});
    } else if (key == "token") {
      // Only the exact text "1" means true here and for the other flags; "0", "true" and an empty
      // value all give CK_FALSE.
      AddBool(CKA_TOKEN, arg == "1");
    } else if (key == "tokenlong") {
      AddBool(CKA_TOKEN, true, 8);
    } else if (key == "private") {
      AddBool(CKA_PRIVATE, arg == "1");
    } else if (key == "label") {
      AddText(CKA_LABEL, arg);
    } else if (key == "value") {
      AddText(CKA_VALUE, arg);
    } else if (key == "valuesize") {
      // Builds a value of a chosen size without writing it out on the command line: valuesize=3
      // sends the bytes "vvv".
      AddText(CKA_VALUE, std::string(Number(arg), 'v'));
    } else if (key == "id") {
      AddText(CKA_ID, arg);
    } else if (key == "ktype") {
      AddULong(CKA_KEY_TYPE, Number(arg));
    } else if (key == "certtype") {
      AddULong(CKA_CERTIFICATE_TYPE, Number(arg));
    } else if (key == "sensitive") {
      AddBool(CKA_SENSITIVE, arg == "1");
    } else if (key == "sensitive-null") {
      // A NULL value that claims the one byte a CK_BBOOL has, so the length is right and only the
      // pointer is missing.
      entries.push_back({CKA_SENSITIVE, nullptr, 1});
    } else if (key == "sensitive-long") {
      AddBool(CKA_SENSITIVE, false, 8);
    } else if (key == "extractable") {
      AddBool(CKA_EXTRACTABLE, arg == "1");
    } else if (key == "valuelen") {
      AddULong(CKA_VALUE_LEN, Number(arg));
    } else if (key == "modbits") {
      AddULong(CKA_MODULUS_BITS, Number(arg));
    } else if (key == "pubexp") {
      const std::vector<unsigned char> bytes = FromHex(arg);
      Add(CKA_PUBLIC_EXPONENT, bytes.data(), bytes.size(), bytes.size());
    } else if (kBools.count(key) != 0) {
      AddBool(kBools.at(key), arg == "1");
    } else if (key == "attr") {
      // Splits TYPE from the bytes at the first colon: attr=0x102:0a0b is an entry of type 0x102
      // with the two bytes 0a and 0b. The type goes to the module unchecked, so this word can also
      // send types that have no word of their own, or a known type with a value of the wrong form.
      const size_t colon = arg.find(':');
      if (colon == std::string::npos) return false;
      const std::vector<unsigned char> bytes = FromHex(arg.substr(colon + 1));
      Add(Number(arg.substr(0, colon)), bytes.data(), bytes.size(), bytes.size());
    } else if (key == "wraptemplate" || key == "unwraptemplate") {
      const size_t colon = arg.find(':');
      if (colon == std::string::npos) return false;
      // The inner value gets a buffer of its own in values, so three levels hang together: the
      // outer entry points to an element of arrays, and that points to these bytes. Scribble later
      // reaches them through arrays.
      values.emplace_back(sizeof(CK_ULONG));
      const CK_ULONG number = Number(arg.substr(colon + 1));
      memcpy(values.back().data(), &number, sizeof number);
      // The outer entry takes the address of this element, so arrays has to be a container that
      // leaves its elements in place when another is appended; a second wraptemplate word in a
      // vector could leave the first entry's pointer dangling.
      arrays.push_back({Number(arg.substr(0, colon)), values.back().data(), sizeof(CK_ULONG)});
      // For an attribute array the length counts the bytes of the CK_ATTRIBUTE structures, not the
      // number of entries, so one entry is sizeof(CK_ATTRIBUTE).
      entries.push_back({key == "wraptemplate" ? CKA_WRAP_TEMPLATE : CKA_UNWRAP_TEMPLATE,
                         &arrays.back(), sizeof(CK_ATTRIBUTE)});
    } else if (key == "null-template") {
      nullTemplate = true;
    } else if (key == "null-out") {
      nullOutput = true;
    } else if (key == "cert") {
      const std::vector<unsigned char> der = FromHex(arg);
      // The certificate's bytes go in as CKA_VALUE, the same type that value= and valuesize= use;
      // only the way the bytes are written on the command line differs.
      Add(CKA_VALUE, der.data(), der.size(), der.size());
    } else {
      return false;
    }
    return true;
  }

  // Asked for only once parsing is done, since entries is a vector and may move when a word is
  // added. With no words at all the count is 0, and the pointer may or may not be NULL.
  CK_ATTRIBUTE_PTR Pointer() { return nullTemplate ? nullptr : entries.data(); }
  // A NULL template still claims entries.
  CK_ULONG Count() const { return nullTemplate ? 2 : entries.size(); }
  // What an application's next use of its memory does to the values the
  // attribute arrays pointed at.
  void Scribble() {
    // Overwrites the inner values only; the entries keep their type, pointer and length. A module
    // that kept the pointer and not the number would from then on read bytes of 0xA5 in place of,
    // say, the 1 that wraptemplate=T:1 gave it.
    for (CK_ATTRIBUTE& entry : arrays) memset(entry.pValue, 0xA5, entry.ulValueLen);
  }
};

// A mechanism word: TYPE, TYPE:HEX, TYPE:HEX/LENGTH (a parameter that
// claims LENGTH bytes) or null.
struct Mechanism {
  // Members with initializers are set before this body runs, so the early return for "null" leaves
  // a zeroed mechanism behind. Like Template, the object points into itself through pParameter and
  // must not be copied once built.
  explicit Mechanism(const std::string& word) {
    isNull = word == "null";
    if (isNull) return;
    const size_t colon = word.find(':');
    const size_t slash = word.find('/');
    // The number ends at ':' or, with no colon, at '/', where the parsing stops by itself. So
    // 0x250/16 is type 0x250 with no parameter bytes and a claimed length of 16: a NULL pointer
    // with a length that is not zero.
    mechanism.mechanism = Number(word.substr(0, colon));
    if (colon != std::string::npos)
      parameter = FromHex(word.substr(colon + 1, slash == std::string::npos ? slash
                                                                           : slash - colon - 1));
    // A parameter of no bytes is passed as NULL, not as a pointer to an empty buffer.
    mechanism.pParameter = parameter.empty() ? nullptr : parameter.data();
    // In 0x250:0011/16 the colon is at 5 and the slash at 10, so 10 - 5 - 1 = 4 characters are hex
    // and give 2 bytes, while the claimed length is 16. Without a slash the claim is the true
    // size, 2.
    mechanism.ulParameterLen =
        slash == std::string::npos ? parameter.size() : Number(word.substr(slash + 1));
  }
  // NULL for the word "null"; otherwise the address of the member, so the Mechanism has to live
  // until the module's call returns.
  CK_MECHANISM_PTR Pointer() { return isNull ? nullptr : &mechanism; }
  CK_MECHANISM mechanism = {0, nullptr, 0};
  std::vector<unsigned char> parameter;
  bool isNull = false;
};

// An output buffer word: null (no buffer), short (one byte too few for
// what the length query said), null-length (no length either), or room
// for 4096 bytes.
struct Output {
  // The length is taken from bytes, which works because bytes is declared before it and members
  // are built in that order.
  explicit Output(const std::string& word) : how(word), bytes(4096), length(bytes.size()) {}
  // The words null and null-length both withhold the buffer; they differ in Length(), where only
  // null-length withholds the count as well. An empty word or any other one gives the full 4096
  // bytes.
  CK_BYTE_PTR Pointer() { return how == "null" || how == "null-length" ? nullptr : bytes.data(); }
  CK_ULONG_PTR Length() { return how == "null-length" ? nullptr : &length; }
  // Shows the bytes only after a CKR_OK with a buffer on offer and a length above 0, as a length
  // query also returns CKR_OK but writes no bytes. On other codes the length still tells what the
  // module left there; with null-length it stays at the initial 4096.
  std::string Reply(CK_RV rv) const {
    std::string reply = "ok " + std::to_string(rv) + " " + std::to_string(length);
    if (rv == CKR_OK && how != "null" && how != "null-length" && length > 0)
      reply += " " + Hex(bytes.data(), length);
    return reply;
  }
  std::string how;
  std::vector<unsigned char> bytes;
  CK_ULONG length;
};

using SinglePart = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
using Starter = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);

// A single-part call with the output word's buffer; "short" first asks the
// length and then offers one byte less.
std::string RunSinglePart(SinglePart call, CK_SESSION_HANDLE session, const std::string& data,
                          const std::string& how) {
  // Empty data gives an empty vector, whose data() may be NULL, with a length of 0.
  std::vector<unsigned char> input = FromHex(data);
  Output out(how);
  if (how == "short") {
    // Asking with a NULL buffer is the standard's way to learn the size and leaves the operation
    // active, so the second call below continues the same one.
    CK_RV rv = call(session, input.data(), input.size(), nullptr, &out.length);
    // With an error or a length of 0 there is nothing to take a byte from; at 0 the subtraction
    // would wrap round to the largest CK_ULONG.
    if (rv != CKR_OK || out.length == 0) return out.Reply(rv);
    // After a query that said 16 the second call offers 15. The buffer behind it still has 4096
    // bytes, so only the claimed room is too small.
    --out.length;
  }
  return out.Reply(call(session, input.data(), input.size(), out.Pointer(), out.Length()));
}

// Takes all the words left on the line, so the command must have read its fixed arguments first.
// No words at all is a valid, empty template.
bool ReadTemplate(std::istringstream& args, Template* out) {
  std::string word;
  while (args >> word)
    if (!out->Parse(word)) return false;
  return true;
}

// A PIN word: "null" for no PIN, "empty" for a zero length.
struct Pin {
  explicit Pin(const std::string& word) : text(word) {}
  CK_UTF8CHAR_PTR Pointer() {
    // The word "empty" still gives a pointer that is not NULL, together with the zero from
    // Length(), which keeps "no PIN" and "a PIN of no characters" apart. The address of the first
    // character exists even for an empty string, so a PIN left off the line acts like "empty".
    return text == "null" ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(&text[0]);
  }
  CK_ULONG Length() const { return text == "null" || text == "empty" ? 0 : text.size(); }
  std::string text;
};

// The dialog framework as the test scripts it; absent, the framework
// library serves the windows.
std::unique_ptr<ScriptedFramework> g_framework;

// Builds the scripted framework on first use, so a peer that gets no dialog command never has one.
// The "dialog-library" command destroys it, and the next dialog command after that starts a new
// one with nothing scripted.
ScriptedFramework& Scripted() {
  if (!g_framework) g_framework.reset(new ScriptedFramework);
  return *g_framework;
}

// Splits on white space, so a PIN with a space in it cannot be written.
std::vector<std::string> Words(std::istringstream& args) {
  std::vector<std::string> words;
  std::string word;
  while (args >> word) words.push_back(word);
  return words;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : ";") + line;
  return text;
}

// The PKCS#11 text fields have a fixed width and no terminating NUL, hence the explicit length.
// The bars make the padding visible: a 32-byte label always takes 32 bytes between them.
std::string Field(const CK_UTF8CHAR* bytes, size_t length) {
  return "|" + std::string(reinterpret_cast<const char*>(bytes), length) + "|";
}

// A thread that calls on a slot over and over while its token comes and
// goes: the slot list, the token information and a session that finds the
// token's objects.
struct Churn {
  // The thread started by "churn" and the command loop share these fields without a lock, so they
  // are atomic. The thread reads stop between rounds and never in the middle of one, so a stop
  // waits for the current round to end.
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> rounds{0};
  // Counts the rounds in which C_GetTokenInfo succeeded, so it never passes the number of rounds
  // begun; the difference is the rounds that met no usable token.
  std::atomic<unsigned long> served{0};
  // The longest round since the count was last asked for, in microseconds.
  std::atomic<long long> longestUs{0};
  // It must be joined before the program ends, because destroying a std::thread that is still
  // joinable calls std::terminate.
  std::thread thread;
} g_churn;

// How long the last call that records its time took, in microseconds.
long long g_lastCallUs = -1;

// Uses the steady clock, which does not jump when the system's time is set; parts of a microsecond
// are cut off.
long long MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Failures are expected here, since the token may go away between any two calls: each one only
// skips the steps that depend on it, and the next round begins from the slot list again.
void ChurnOnce(CK_SLOT_ID slot) {
  CK_ULONG count = 0;
  C_GetSlotList(CK_TRUE, nullptr, &count);
  CK_TOKEN_INFO info;
  if (C_GetTokenInfo(slot, &info) == CKR_OK) ++g_churn.served;
  CK_SESSION_HANDLE session = 0;
  // Without a session there is nothing to search or to close, so the round ends here; it still
  // counts as a round.
  if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return;
  if (C_FindObjectsInit(session, nullptr, 0) == CKR_OK) {
    CK_OBJECT_HANDLE found[16];
    CK_ULONG n = 0;
    C_FindObjects(session, found, 16, &n);
    // Ends the search whatever C_FindObjects answered. At most 16 handles are asked for, as the
    // calls matter here and the objects found are not looked at.
    C_FindObjectsFinal(session);
  }
  // Reached whether or not the search could begin, so a long churn does not pile up open sessions.
  C_CloseSession(session);
}

}  // namespace

int main() {
  SetMonitorStartPauseForTests(kMonitorPauseMs);
  // The settings from the environment are made before RunPeer, so they hold from the first command
  // on.
  if (const char* helper = getenv("VO_TEST_PINHELPER")) SetHelperProgramForTests(helper);
  // An application of a build that knows nothing of the key-pair note.
  if (getenv("VO_TEST_HIDE_PAIR_NOTE") != nullptr) SetPairNoteHiddenForTests(true);
  // Each handler gets the rest of its line and returns one reply. "ok" says that the command ran,
  // not that the module agreed: a refused call is "ok" with its CK_RV behind it, while "err" marks
  // a line the peer itself could not carry out. Arguments left off keep their initial values,
  // mostly 0 or an empty word.
  PeerCommandTable commands{
      {"init", [](std::istringstream&) { return "ok " + Code(C_Initialize(nullptr)); }},
      {"finalize", [](std::istringstream&) { return "ok " + Code(C_Finalize(nullptr)); }},
      {"functions-null",
       [](std::istringstream&) { return "ok " + Code(C_GetFunctionList(nullptr)); }},
      {"info",
       [](std::istringstream& args) {
         std::string how;
         args >> how;
         CK_INFO info;
         // Cleared first, so that a call that fails or gets a NULL pointer answers zeros and not
         // what happened to be on the stack. The other information commands do the same.
         memset(&info, 0, sizeof info);
         CK_RV rv = C_GetInfo(how == "null" ? nullptr : &info);
         return "ok " + Code(rv) + " " + std::to_string(info.cryptokiVersion.major) + "." +
                std::to_string(info.cryptokiVersion.minor) + " " +
                std::to_string(info.libraryVersion.major) + "." +
                std::to_string(info.libraryVersion.minor) + " " + std::to_string(info.flags) + " " +
                Field(info.manufacturerID, 32) + Field(info.libraryDescription, 32);
       }},
      {"slots",
       [](std::istringstream& args) {
         int present = 0;
         std::string how;
         args >> present >> how;
         CK_SLOT_ID ids[16];
         // With "short" the list pointer is real but has room for 0 slots, unlike "null-list",
         // which is the plain question for the count.
         CK_ULONG count = how == "short" ? 0 : 16;
         CK_RV rv = C_GetSlotList(present ? CK_TRUE : CK_FALSE, how == "null-list" ? nullptr : ids,
                                  how == "null-count" ? nullptr : &count);
         std::string reply = "ok " + Code(rv) + " " + std::to_string(count);
         // The slot numbers follow only on a plain request; with a special word the array may not
         // have been filled, so the reply stops at the count.
         if (rv == CKR_OK && how.empty())
           for (CK_ULONG i = 0; i < count; ++i) reply += " " + std::to_string(ids[i]);
         return reply;
       }},
      {"slotinfo",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         std::string how;
         args >> slot >> how;
         CK_SLOT_INFO info;
         memset(&info, 0, sizeof info);
         CK_RV rv = C_GetSlotInfo(slot, how == "null" ? nullptr : &info);
         return "ok " + Code(rv) + " " + std::to_string(info.flags);
       }},
      {"tokeninfo",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         std::string how;
         args >> slot >> how;
         CK_TOKEN_INFO info;
         memset(&info, 0, sizeof info);
         CK_RV rv = C_GetTokenInfo(slot, how == "null" ? nullptr : &info);
         return "ok " + Code(rv) + " " + std::to_string(info.flags) + " " +
                std::to_string(info.ulFreePublicMemory) + " " + Field(info.label, 32);
       }},
      // The session counts and the flags of the token's information.
      {"tokencounts",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         args >> slot;
         CK_TOKEN_INFO info;
         memset(&info, 0, sizeof info);
         CK_RV rv = C_GetTokenInfo(slot, &info);
         return "ok " + Code(rv) + " " + std::to_string(info.ulSessionCount) + " " +
                std::to_string(info.ulRwSessionCount) + " " +
                std::to_string(info.ulMaxSessionCount) + " " +
                std::to_string(info.ulMaxRwSessionCount) + " " + std::to_string(info.flags);
       }},
      {"mechs",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         std::string how;
         args >> slot >> how;
         CK_ULONG count = 0;
         CK_RV rv = C_GetMechanismList(slot, nullptr, &count);
         if (how == "null-count") return "ok " + Code(C_GetMechanismList(slot, nullptr, nullptr));
         if (rv != CKR_OK || how.empty() || how == "null-list")
           return "ok " + Code(rv) + " " + std::to_string(count);
         // One entry short.
         std::vector<CK_MECHANISM_TYPE> types(count);
         // Offers a real buffer that claims one entry less than the module just reported: for 20
         // mechanisms the call says 19. The vector itself has all 20 places.
         CK_ULONG room = count - 1;
         rv = C_GetMechanismList(slot, types.data(), &room);
         return "ok " + Code(rv) + " " + std::to_string(room);
       }},
      {"mechinfo",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         std::string type, how;
         args >> slot >> type >> how;
         CK_MECHANISM_INFO info;
         memset(&info, 0, sizeof info);
         CK_RV rv = C_GetMechanismInfo(slot, Number(type), how == "null" ? nullptr : &info);
         return "ok " + Code(rv) + " " + std::to_string(info.flags) + " " +
                std::to_string(info.ulMinKeySize) + " " + std::to_string(info.ulMaxKeySize);
       }},
      {"random",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         CK_ULONG length = 0;
         std::string how;
         args >> session >> length >> how;
         // One byte more than asked for, so that a length of 0 still has a buffer whose address is
         // not NULL; "null" is then the only way to send a NULL pointer.
         std::vector<CK_BYTE> bytes(length + 1);
         return "ok " +
                Code(C_GenerateRandom(session, how == "null" ? nullptr : bytes.data(), length));
       }},
      {"seed",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         args >> session;
         // A NULL seed that claims 5 bytes.
         return "ok " + Code(C_SeedRandom(session, nullptr, 5));
       }},
      {"notsupported",
       [](std::istringstream&) {
         // The entries of a braced list are evaluated from left to right, so the calls happen in
         // this order and the twelve codes in the reply stand in it too. Session and object are a
         // literal 1 whether or not such handles exist.
         const CK_RV rvs[] = {
             C_GetOperationState(1, nullptr, nullptr),
             C_SetOperationState(1, nullptr, 0, 0, 0),
             C_CopyObject(1, 1, nullptr, 0, nullptr),
             C_GetObjectSize(1, 1, nullptr),
             C_DigestKey(1, 1),
             C_DigestEncryptUpdate(1, nullptr, 0, nullptr, nullptr),
             C_DecryptDigestUpdate(1, nullptr, 0, nullptr, nullptr),
             C_SignEncryptUpdate(1, nullptr, 0, nullptr, nullptr),
             C_DecryptVerifyUpdate(1, nullptr, 0, nullptr, nullptr),
             C_DeriveKey(1, nullptr, 1, nullptr, 0, nullptr),
             C_GetFunctionStatus(1),
             C_CancelFunction(1),
         };
         std::string reply = "ok";
         for (CK_RV rv : rvs) reply += " " + Code(rv);
         return reply;
       }},
      {"open",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         std::string flags, how;
         args >> slot >> flags >> how;
         CK_SESSION_HANDLE handle = 0;
         // The flags pass through as written, so a session without CKF_SERIAL_SESSION can be asked
         // for too; with the standard's values 4 is a read-only session and 6 a read/write one.
         CK_RV rv = C_OpenSession(slot, Number(flags), nullptr, nullptr,
                                  how == "null" ? nullptr : &handle);
         return "ok " + Code(rv) + " " + std::to_string(handle);
       }},
      {"close",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         args >> session;
         return "ok " + Code(C_CloseSession(session));
       }},
      {"closeall",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         args >> slot;
         return "ok " + Code(C_CloseAllSessions(slot));
       }},
      {"sessinfo",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         std::string how;
         args >> session >> how;
         CK_SESSION_INFO info;
         memset(&info, 0, sizeof info);
         CK_RV rv = C_GetSessionInfo(session, how == "null" ? nullptr : &info);
         return "ok " + Code(rv) + " " + std::to_string(info.state) + " " +
                std::to_string(info.flags);
       }},
      {"login",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         CK_ULONG type = 0;
         std::string pin;
         args >> session >> type >> pin;
         Pin p(pin);
         // The type is the standard's user number, 0 for the security officer and 1 for the user,
         // and is not checked here, so other numbers reach the module.
         return "ok " + Code(C_Login(session, type, p.Pointer(), p.Length()));
       }},
      {"logout",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         args >> session;
         return "ok " + Code(C_Logout(session));
       }},
      {"setpin",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         std::string oldPin, newPin;
         args >> session >> oldPin >> newPin;
         Pin o(oldPin), n(newPin);
         // A missing PIN claims a length that passes the range check.
         const CK_ULONG oldLength = oldPin == "null" ? 8 : o.Length();
         const CK_ULONG newLength = newPin == "null" ? 8 : n.Length();
         return "ok " + Code(C_SetPIN(session, o.Pointer(), oldLength, n.Pointer(), newLength));
       }},
      {"initpin",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         std::string pin;
         args >> session >> pin;
         Pin p(pin);
         return "ok " + Code(C_InitPIN(session, p.Pointer(), p.Length()));
       }},
      {"inittoken",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         std::string pin, label;
         args >> slot >> pin >> label;
         Pin p(pin);
         CK_UTF8CHAR padded[32];
         // C_InitToken takes a label of exactly 32 bytes, padded with spaces and without a NUL.
         // "test" becomes those 4 characters and 28 spaces, and a longer word is cut at 32 bytes.
         memset(padded, ' ', sizeof padded);
         memcpy(padded, label.data(), label.size() < 32 ? label.size() : 32);
         return "ok " + Code(C_InitToken(slot, p.Pointer(), p.Length(),
                                         label == "null" ? nullptr : padded));
       }},
      // The user types these PINs into the verify-PIN window, in turn.
      {"dialog-type",
       [](std::istringstream& args) {
         Scripted().Type(Words(args));
         return std::string("ok");
       }},
      // The same for the change-PIN window: OLD/NEW pairs.
      {"dialog-change",
       [](std::istringstream& args) {
         std::vector<std::pair<std::string, std::string>> pairs;
         for (const std::string& word : Words(args)) {
           const size_t slash = word.find('/');
           // 1234/5678 becomes the pair of old PIN 1234 and new PIN 5678. A word without a slash
           // is an old PIN with an empty new one.
           pairs.emplace_back(word.substr(0, slash),
                              slash == std::string::npos ? "" : word.substr(slash + 1));
         }
         Scripted().TypeChanges(pairs);
         return std::string("ok");
       }},
      // The PIN windows answer this at once, calling nobody back.
      {"dialog-answer",
       [](std::istringstream& args) {
         std::string answer;
         args >> answer;
         // A negative answer can be written as well: the parser accepts a minus sign and wraps,
         // and with a 64-bit CK_ULONG the cast turns -5 back into -5.
         Scripted().AnswerWithoutCallback(static_cast<int64_t>(Number(answer)));
         return std::string("ok");
       }},
      // What the windows saw since the last time asked.
      {"dialog-calls",
       [](std::istringstream&) { return "ok " + Joined(Scripted().TakeCalls()); }},
      {"dialog-library",
       [](std::istringstream&) {
         g_framework.reset();
         return std::string("ok");
       }},
      {"create",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         args >> session;
         Template t;
         if (!ReadTemplate(args, &t)) return std::string("err template");
         CK_OBJECT_HANDLE handle = 0;
         // The clock starts after the template is parsed and stops before the reply is built, so
         // last-call-us covers the module's call alone. The time is recorded for a refused call
         // too.
         const auto start = std::chrono::steady_clock::now();
         CK_RV rv =
             C_CreateObject(session, t.Pointer(), t.Count(), t.nullOutput ? nullptr : &handle);
         g_lastCallUs = MicrosecondsSince(start);
         return "ok " + Code(rv) + " " + std::to_string(handle);
       }},
      {"destroy",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         CK_OBJECT_HANDLE object = 0;
         args >> session >> object;
         return "ok " + Code(C_DestroyObject(session, object));
       }},
      // getattr SESSION OBJECT TYPE ROOM: ROOM bytes for the value, "null"
      // for no buffer, "null-template" for no template at all.
      {"getattr",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         CK_OBJECT_HANDLE object = 0;
         std::string type, room;
         args >> session >> object >> type >> room;
         // Decided before the type is read as a number, which this word is not.
         if (type == "null-template")
           return "ok " + Code(C_GetAttributeValue(session, object, nullptr, 1));
         // Filled with a known byte so that any change shows. The module is told only of the room,
         // while 256 bytes are really there, so a write past the room lands in memory that can be
         // checked.
         std::vector<unsigned char> buffer(256, 0xEE);
         CK_ATTRIBUTE entry = {Number(type), room == "null" ? nullptr : buffer.data(),
                               room == "null" ? 0 : Number(room)};
         CK_RV rv = C_GetAttributeValue(session, object, &entry, 1);
         std::string reply =
             "ok " + Code(rv) + " " +
             (entry.ulValueLen == CK_UNAVAILABLE_INFORMATION ? std::string("unavailable")
                                                             : std::to_string(entry.ulValueLen));
         // Whether anything was written past the room the caller gave.
         const size_t given = room == "null" ? 0 : Number(room);
         bool overrun = false;
         // With a room of 4 the bytes 4 to 255 must still be 0xEE. A stray write of that very
         // value would go unnoticed.
         for (size_t i = given; i < buffer.size(); ++i) overrun = overrun || buffer[i] != 0xEE;
         if (overrun) reply += " overrun";
         // The text is shown only for a label that fits in the room given. For other types the
         // reply stops at the length, and the "value" command shows the bytes.
         if (rv == CKR_OK && entry.pValue != nullptr && entry.ulValueLen <= given &&
             Number(type) == CKA_LABEL)
           reply += " " + std::string(buffer.begin(), buffer.begin() + entry.ulValueLen);
         return reply;
       }},
      // getattrs SESSION OBJECT TYPE:ROOM...: one template of several
      // entries; answers each entry's length ("unavailable" for -1).
      {"getattrs",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         CK_OBJECT_HANDLE object = 0;
         args >> session >> object;
         std::deque<std::vector<unsigned char>> buffers;
         std::vector<CK_ATTRIBUTE> entries;
         std::string word;
         while (args >> word) {
           const size_t colon = word.find(':');
           buffers.emplace_back(256, 0xEE);
           // Each entry gets its own 256 bytes while its claimed room comes from the word, so one
           // call can mix entries that fit with some that do not. TYPE:0 gives a real pointer with
           // no room.
           entries.push_back({Number(word.substr(0, colon)), buffers.back().data(),
                              Number(word.substr(colon + 1))});
         }
         const CK_RV rv = C_GetAttributeValue(session, object, entries.data(), entries.size());
         std::string reply = "ok " + Code(rv);
         // The lengths are listed even when the call failed, as the standard has the module go
         // through every entry and mark the ones it could not give.
         for (const CK_ATTRIBUTE& entry : entries)
           reply += " " + (entry.ulValueLen == CK_UNAVAILABLE_INFORMATION
                               ? std::string("unavailable")
                               : std::to_string(entry.ulValueLen));
         return reply;
       }},
      {"setattr",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         CK_OBJECT_HANDLE object = 0;
         args >> session >> object;
         Template t;
         if (!ReadTemplate(args, &t)) return std::string("err template");
         return "ok " + Code(C_SetAttributeValue(session, object, t.Pointer(), t.Count()));
       }},
      {"findinit",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         args >> session;
         Template t;
         if (!ReadTemplate(args, &t)) return std::string("err template");
         return "ok " + Code(C_FindObjectsInit(session, t.Pointer(), t.Count()));
       }},
      {"find",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         CK_ULONG maximum = 0;
         std::string how;
         args >> session >> maximum >> how;
         // The extra place keeps data() from being NULL for a maximum of 0, so that "null-handles"
         // stays a case of its own.
         std::vector<CK_OBJECT_HANDLE> handles(maximum + 1);
         CK_ULONG count = 0;
         CK_RV rv = C_FindObjects(session, how == "null-handles" ? nullptr : handles.data(),
                                  maximum, how == "null-count" ? nullptr : &count);
         std::string reply = "ok " + Code(rv) + " " + std::to_string(count);
         // Bounded by both numbers, so a count above the maximum does not lead to reading past the
         // array; the count itself is in the reply as the module gave it.
         for (CK_ULONG i = 0; i < count && i < maximum; ++i)
           reply += " " + std::to_string(handles[i]);
         return reply;
       }},
      {"findfinal",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         args >> session;
         return "ok " + Code(C_FindObjectsFinal(session));
       }},
      // readings SLOT PIN: what an application new to the token does: the
      // slot list, the token's information and a search in a read-only
      // session, then the same search logged in. "ok RV H... / H...": the
      // handles found before and after the login, RV the first call that
      // failed.
      {"readings",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         std::string pin;
         args >> slot >> pin;
         CK_RV failed = CKR_OK;
         // Remembers the first failure only and tells whether this one call went well. If the
         // token information fails and the search then works, the reply carries the code of the
         // token information and still lists the handles.
         auto good = [&failed](CK_RV rv) {
           if (failed == CKR_OK) failed = rv;
           return rv == CKR_OK;
         };
         CK_SLOT_ID ids[16];
         CK_ULONG count = 16;
         good(C_GetSlotList(CK_TRUE, ids, &count));
         CK_TOKEN_INFO info;
         good(C_GetTokenInfo(slot, &info));
         std::string found;
         CK_SESSION_HANDLE session = 0;
         if (good(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session))) {
           // The first pass searches before the login, the second after it in the same session. A
           // reply of "ok 0 3 4 / 3 4 7" means that object 7 appeared only with the PIN.
           for (int pass = 0; pass < 2; ++pass) {
             if (pass == 1) {
               Pin p(pin);
               // Leaves the loop before the slash is added, so a reply without one says that the
               // login did not succeed or was never reached.
               if (!good(C_Login(session, CKU_USER, p.Pointer(), p.Length()))) break;
               found += " /";
             }
             CK_OBJECT_HANDLE handles[64];
             CK_ULONG n = 0;
             if (good(C_FindObjectsInit(session, nullptr, 0))) {
               good(C_FindObjects(session, handles, 64, &n));
               good(C_FindObjectsFinal(session));
             }
             for (CK_ULONG i = 0; i < n; ++i) found += " " + std::to_string(handles[i]);
           }
           // Logs out only if everything before it succeeded, which also means that the login did.
           // The session is closed in either case.
           if (failed == CKR_OK) good(C_Logout(session));
           good(C_CloseSession(session));
         }
         return "ok " + Code(failed) + found;
       }},
      // start KIND SESSION MECHANISM [KEY]: the C_*Init of that operation.
      {"start",
       [](std::istringstream& args) {
         std::string kind, mechanism;
         CK_SESSION_HANDLE session = 0;
         CK_OBJECT_HANDLE key = 0;
         args >> kind >> session >> mechanism >> key;
         Mechanism m(mechanism);
         // Handled apart from the table because C_DigestInit takes no key and so has another
         // signature.
         if (kind == "digest") return "ok " + Code(C_DigestInit(session, m.Pointer()));
         static const std::map<std::string, Starter> kStarters = {
             {"encrypt", C_EncryptInit},         {"decrypt", C_DecryptInit},
             {"sign", C_SignInit},               {"verify", C_VerifyInit},
             {"signrecover", C_SignRecoverInit}, {"verifyrecover", C_VerifyRecoverInit}};
         auto found = kStarters.find(kind);
         if (found == kStarters.end()) return std::string("err kind");
         return "ok " + Code(found->second(session, m.Pointer(), key));
       }},
      // run KIND SESSION HEX [OUTPUT]: the single-part call; "ok RV LENGTH [HEX]".
      {"run",
       [](std::istringstream& args) {
         std::string kind, data, how;
         CK_SESSION_HANDLE session = 0;
         args >> kind >> session >> data >> how;
         static const std::map<std::string, SinglePart> kCalls = {
             {"encrypt", C_Encrypt},         {"decrypt", C_Decrypt},
             {"sign", C_Sign},               {"digest", C_Digest},
             {"signrecover", C_SignRecover}, {"verifyrecover", C_VerifyRecover}};
         auto found = kCalls.find(kind);
         if (found == kCalls.end()) return std::string("err kind");
         // Arguments are separated by spaces, so an empty input needs a sign of its own: "-"
         // stands for no bytes.
         return RunSinglePart(found->second, session, data == "-" ? "" : data, how);
       }},
      // update KIND SESSION HEX: a multi-part step; "ok RV LENGTH [HEX]".
      {"update",
       [](std::istringstream& args) {
         std::string kind, data;
         CK_SESSION_HANDLE session = 0;
         args >> kind >> session >> data;
         std::vector<unsigned char> part = FromHex(data);
         Output out("");
         CK_RV rv = CKR_OK;
         if (kind == "encrypt") {
           rv = C_EncryptUpdate(session, part.data(), part.size(), out.Pointer(), out.Length());
         } else if (kind == "decrypt") {
           rv = C_DecryptUpdate(session, part.data(), part.size(), out.Pointer(), out.Length());
         } else {
           // Signing, verifying and digesting give no output in this step. A length of 0 makes the
           // reply "ok RV 0", where the initial 4096 would look like a result.
           out.length = 0;
           // Any kind that is not named in this chain goes to C_DigestUpdate; there is no "err
           // kind" here.
           rv = kind == "sign"     ? C_SignUpdate(session, part.data(), part.size())
                : kind == "verify" ? C_VerifyUpdate(session, part.data(), part.size())
                                   : C_DigestUpdate(session, part.data(), part.size());
         }
         return out.Reply(rv);
       }},
      // final KIND SESSION [SIGNATURE_HEX]: the last step; "ok RV LENGTH [HEX]".
      {"final",
       [](std::istringstream& args) {
         std::string kind, signature;
         CK_SESSION_HANDLE session = 0;
         args >> kind >> session >> signature;
         Output out("");
         // Verification takes the signature as input and returns no bytes, so it replies with the
         // code alone and without a length.
         if (kind == "verify") {
           std::vector<unsigned char> bytes = FromHex(signature);
           return "ok " + Code(C_VerifyFinal(session, bytes.data(), bytes.size()));
         }
         CK_RV (*finals[])(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) = {
             C_EncryptFinal, C_DecryptFinal, C_SignFinal, C_DigestFinal};
         // The number is the position in the array above, so the two must be kept in the same
         // order. A kind not named here is taken as a digest.
         const int index = kind == "encrypt" ? 0 : kind == "decrypt" ? 1 : kind == "sign" ? 2 : 3;
         return out.Reply(finals[index](session, out.Pointer(), out.Length()));
       }},
      {"verify",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         std::string data, signature;
         args >> session >> data >> signature;
         std::vector<unsigned char> input = FromHex(data), bytes = FromHex(signature);
         return "ok " +
                Code(C_Verify(session, input.data(), input.size(), bytes.data(), bytes.size()));
       }},
      // genkey SESSION MECHANISM TEMPLATE...: "ok RV HANDLE".
      {"genkey",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         std::string mechanism;
         args >> session >> mechanism;
         Mechanism m(mechanism);
         Template t;
         if (!ReadTemplate(args, &t)) return std::string("err template");
         CK_OBJECT_HANDLE handle = 0;
         CK_RV rv = C_GenerateKey(session, m.Pointer(), t.Pointer(), t.Count(),
                                  t.nullOutput ? nullptr : &handle);
         // Done once the module has returned and before the reply goes out, so whatever uses the
         // new key in a later command meets the overwritten values if the module kept only the
         // pointers.
         t.Scribble();
         return "ok " + Code(rv) + " " + std::to_string(handle);
       }},
      // genpair SESSION MECHANISM PUBLIC... / PRIVATE... [null-public|null-private]:
      // "ok RV PUBLIC PRIVATE".
      {"genpair",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         std::string mechanism, word;
         args >> session >> mechanism;
         Mechanism m(mechanism);
         // The index is the half: 0 for the public template and 1 for the private one.
         Template halves[2];
         bool nullPublic = false, nullPrivate = false;
         int half = 0;
         while (args >> word) {
           // Words before the slash describe the public key and those after it the private one:
           // "modbits=2048 / sign=1" puts one entry in each half. The words null-public and
           // null-private are caught before Parse and so may stand on either side.
           if (word == "/") {
             half = 1;
           } else if (word == "null-public") {
             nullPublic = true;
           } else if (word == "null-private") {
             nullPrivate = true;
           } else if (!halves[half].Parse(word)) {
             return std::string("err template");
           }
         }
         CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
         CK_RV rv = C_GenerateKeyPair(session, m.Pointer(), halves[0].Pointer(), halves[0].Count(),
                                      halves[1].Pointer(), halves[1].Count(),
                                      nullPublic ? nullptr : &publicKey,
                                      nullPrivate ? nullptr : &privateKey);
         halves[0].Scribble();
         halves[1].Scribble();
         return "ok " + Code(rv) + " " + std::to_string(publicKey) + " " +
                std::to_string(privateKey);
       }},
      // wrap SESSION MECHANISM WRAPPING_KEY KEY [OUTPUT]: "ok RV LENGTH [HEX]".
      {"wrap",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         std::string mechanism, how;
         CK_OBJECT_HANDLE wrapping = 0, key = 0;
         args >> session >> mechanism >> wrapping >> key >> how;
         Mechanism m(mechanism);
         Output out(how);
         if (how == "short") {
           // The same two steps as in RunSinglePart, written out because C_WrapKey takes two key
           // handles and the mechanism in one call and does not fit that signature.
           CK_RV rv = C_WrapKey(session, m.Pointer(), wrapping, key, nullptr, &out.length);
           if (rv != CKR_OK || out.length == 0) return out.Reply(rv);
           --out.length;
         }
         return out.Reply(
             C_WrapKey(session, m.Pointer(), wrapping, key, out.Pointer(), out.Length()));
       }},
      // unwrap SESSION MECHANISM KEY HEX TEMPLATE...: "ok RV HANDLE".
      {"unwrap",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         std::string mechanism, data;
         CK_OBJECT_HANDLE key = 0;
         args >> session >> mechanism >> key >> data;
         Mechanism m(mechanism);
         Template t;
         if (!ReadTemplate(args, &t)) return std::string("err template");
         // For "null" the vector only supplies a length: the module gets a NULL pointer that
         // claims 8 bytes.
         std::vector<unsigned char> wrapped = data == "null" ? std::vector<unsigned char>(8)
                                                             : FromHex(data);
         // Starts at a number other than 0, so the reply shows whether the module wrote to the
         // handle: 12345 after a failed call means that it was left alone, 0 that it was cleared.
         CK_OBJECT_HANDLE handle = 12345;
         CK_RV rv = C_UnwrapKey(session, m.Pointer(), key, data == "null" ? nullptr : wrapped.data(),
                                wrapped.size(), t.Pointer(), t.Count(),
                                t.nullOutput ? nullptr : &handle);
         return "ok " + Code(rv) + " " + std::to_string(handle);
       }},
      // objects SESSION: every object a search without a template finds,
      // "ok RV N" and for each "HANDLE:CLASS:PRIVATE:LABEL:VALUE" with the
      // label and the value in hex ("-" for a value that is not shown).
      {"objects",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         args >> session;
         CK_RV rv = C_FindObjectsInit(session, nullptr, 0);
         if (rv != CKR_OK) return "ok " + Code(rv);
         std::vector<CK_OBJECT_HANDLE> found;
         // Reads in portions until one comes back empty, as a full portion does not say whether
         // more follow. Forty objects arrive as 32, 8 and 0.
         for (;;) {
           CK_OBJECT_HANDLE some[32];
           CK_ULONG count = 0;
           rv = C_FindObjects(session, some, 32, &count);
           if (rv != CKR_OK || count == 0) break;
           found.insert(found.end(), some, some + count);
         }
         // Ends the search before any attribute is read and also after a failed step, so that the
         // session is free for the next search.
         C_FindObjectsFinal(session);
         if (rv != CKR_OK) return "ok " + Code(rv);
         std::string reply = " " + std::to_string(found.size());
         for (CK_OBJECT_HANDLE object : found) {
           CK_OBJECT_CLASS objectClass = 0;
           CK_BBOOL isPrivate = CK_FALSE;
           std::vector<unsigned char> label(256), value(4096);
           CK_ATTRIBUTE entries[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                     {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
                                     {CKA_LABEL, label.data(), label.size()},
                                     {CKA_VALUE, value.data(), value.size()}};
           const CK_RV read = C_GetAttributeValue(session, object, entries, 4);
           // These two codes mean that some entry could not be given, while the standard still has
           // the others filled in and the missing ones marked by their length. Any other code,
           // such as that for a value larger than 4096 bytes, ends the command, and the objects
           // gathered so far are not reported.
           if (read != CKR_OK && read != CKR_ATTRIBUTE_SENSITIVE &&
               read != CKR_ATTRIBUTE_TYPE_INVALID)
             return "ok " + Code(read);
           const bool shown = entries[3].ulValueLen != CK_UNAVAILABLE_INFORMATION;
           // The flag is a CK_BBOOL, an unsigned char, which to_string widens to a number and so
           // prints as 0 or 1.
           reply += " " + std::to_string(object) + ":" + std::to_string(objectClass) + ":" +
                    std::to_string(isPrivate) + ":" +
                    (entries[2].ulValueLen == CK_UNAVAILABLE_INFORMATION
                         ? std::string("-")
                         : Hex(label.data(), entries[2].ulValueLen)) +
                    ":" + (shown ? Hex(value.data(), entries[3].ulValueLen) : std::string("-"));
         }
         return "ok 0" + reply;
       }},
      // value SESSION OBJECT TYPE: "ok RV HEX" of the attribute's bytes.
      {"value",
       [](std::istringstream& args) {
         CK_SESSION_HANDLE session = 0;
         CK_OBJECT_HANDLE object = 0;
         std::string type;
         args >> session >> object >> type;
         std::vector<unsigned char> buffer(4096);
         CK_ATTRIBUTE entry = {Number(type), buffer.data(), buffer.size()};
         CK_RV rv = C_GetAttributeValue(session, object, &entry, 1);
         std::string reply = "ok " + Code(rv);
         // The bytes are read only after CKR_OK, because on a failure the length may be the mark
         // for "unavailable", the largest CK_ULONG, and not a size.
         if (rv == CKR_OK) reply += " " + Hex(buffer.data(), entry.ulValueLen);
         return reply;
       }},
  };
  // churn SLOT: starts the thread; churn-stop: "ok ROUNDS SERVED" once it ended.
  commands["churn"] = [](std::istringstream& args) {
    CK_SLOT_ID slot = 0;
    args >> slot;
    // Assigning to a std::thread that is still joinable would end the program, so a second churn
    // is refused until churn-stop has joined the first.
    if (g_churn.thread.joinable()) return std::string("err running");
    // Cleared before the thread starts, as the flag is still true after an earlier churn-stop and
    // the new thread would end at once. The counts of rounds are not reset, so they go on adding
    // up over several churns.
    g_churn.stop = false;
    // The slot is captured by value, because the thread outlives this handler and its local
    // variables.
    g_churn.thread = std::thread([slot] {
      while (!g_churn.stop) {
        const auto start = std::chrono::steady_clock::now();
        ChurnOnce(slot);
        const long long took = MicrosecondsSince(start);
        long long longest = g_churn.longestUs.load();
        // Raises the maximum without a lock while churn-count may set it to 0. Say a round took
        // 500 and 300 was read: if the count was reset in between, the exchange fails and loads 0,
        // 500 is still larger, and the next try stores it. The loop ends once the stored value is
        // at least as large.
        while (took > longest && !g_churn.longestUs.compare_exchange_weak(longest, took)) {
        }
        ++g_churn.rounds;
      }
    });
    return std::string("ok");
  };
  // churn-count: "ok ROUNDS LONGEST_US" while the thread runs; the longest
  // round is counted afresh from here.
  commands["churn-count"] = [](std::istringstream&) {
    // Reads and resets in one atomic step, so a maximum stored between the two cannot be lost. A
    // round still running is counted in full in the next answer, even the part of it before this
    // command.
    const long long longest = g_churn.longestUs.exchange(0);
    return "ok " + std::to_string(g_churn.rounds.load()) + " " + std::to_string(longest);
  };
  // last-call-us: "ok MICROSECONDS", what the last C_CreateObject of a
  // "create" took in this process (-1 before the first), without the
  // pipe's time or the parsing of the command.
  commands["last-call-us"] = [](std::istringstream&) {
    return "ok " + std::to_string(g_lastCallUs);
  };
  // rsa-checks: "ok ANY FULL", how often OpenSSL's check of a private key's
  // numbers ran in this process, and how often its whole form with the
  // primality tests.
  commands["rsa-checks"] = [](std::istringstream&) {
    return "ok " + std::to_string(RsaKeyChecksRun()) + " " + std::to_string(RsaFullKeyChecksRun());
  };
  commands["churn-stop"] = [](std::istringstream&) {
    g_churn.stop = true;
    // After the join no round is running, so the two counts below are final and belong together.
    // Without a thread the command just answers the last counts.
    if (g_churn.thread.joinable()) g_churn.thread.join();
    return "ok " + std::to_string(g_churn.rounds.load()) + " " +
           std::to_string(g_churn.served.load());
  };
  // The vendor's commands go into the same table, so they have to be added before RunPeer starts
  // to serve it.
  AddVendorCommands(&commands);
  const int status = RunPeer(commands);
  // The commands may end with no churn-stop before, so the thread is stopped and joined here,
  // before main returns and the globals it uses are destroyed. Without a churn this does nothing.
  g_churn.stop = true;
  if (g_churn.thread.joinable()) g_churn.thread.join();
  return status;
}
