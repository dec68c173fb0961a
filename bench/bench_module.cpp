/*
 * Loads a PKCS#11 library and makes the calls around a measurement through its function table,
 * with Check turning a failed call into an exception that names it. Load fills the table the other
 * methods call through, so it comes first, and Initialize must follow before slots or sessions are
 * used. Slots are found by token label: Tokens reads the list afresh, FindSlot searches it, and
 * SlotWithLabel and EnsureToken build on that search.
 */
#include "bench_module.h"

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// PKCS#11 text fields have a fixed width, blanks at the end and no null: "abc" in a field of 5
// becomes "abc" and two blanks, while longer text is cut.
std::string PaddedField(const std::string& text, size_t size) {
  std::string field = text.substr(0, size);
  field.resize(size, ' ');
  return field;
}

// Undoes the padding; blanks inside the text stay, and a field of blanks alone gives an empty
// string.
std::string Trimmed(const unsigned char* field, size_t size) {
  std::string text(reinterpret_cast<const char*>(field), size);
  size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The API takes pointers to non-const characters even for input. The pointer is good only while
// the string lives unchanged.
CK_UTF8CHAR_PTR Utf8(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

}  // namespace

std::string ReturnValueName(CK_RV rv) {
  static const struct {
    CK_RV rv;
    const char* name;
  } kNames[] = {
      {CKR_OK, "CKR_OK"},
      {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
      {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
      {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
      {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
      {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
      {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
      {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID"},
      {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
      {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
      {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
      {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
      {CKR_NO_EVENT, "CKR_NO_EVENT"},
  };
  for (const auto& entry : kNames)
    if (entry.rv == rv) return entry.name;
  char text[32];
  // A value outside the table is padded to at least eight digits, so 0x123 prints as 0x00000123.
  snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(rv));
  return text;
}

void Check(CK_RV rv, const std::string& call) {
  if (rv != CKR_OK) throw BenchFailure(call + " answered " + ReturnValueName(rv));
}

// A double holds whole nanoseconds exactly up to 2^53, about 104 days on the clock; beyond that
// the rounding is a few nanoseconds.
double NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void CBenchModule::Load(const std::string& path) {
  path_ = path;
  // RTLD_NOW resolves every symbol here, so a missing one fails the load and not a later
  // measurement. RTLD_LOCAL keeps the module's symbols from serving libraries loaded after it.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw BenchFailure("cannot load " + path + ": " + dlerror());
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  if (getList == nullptr) throw BenchFailure(path + " has no C_GetFunctionList");
  Check(getList(&functions_), "C_GetFunctionList");
  if (functions_ == nullptr) throw BenchFailure(path + ": C_GetFunctionList gave no table");
}

double CBenchModule::Initialize() {
  CK_C_INITIALIZE_ARGS args;
  // With the four mutex callbacks null, CKF_OS_LOCKING_OK tells the module to use the system's own
  // locks.
  memset(&args, 0, sizeof args);
  args.flags = CKF_OS_LOCKING_OK;
  double start = NowNs();
  Check(functions_->C_Initialize(&args), "C_Initialize");
  return NowNs() - start;
}

std::vector<std::pair<CK_SLOT_ID, CK_TOKEN_INFO>> CBenchModule::Tokens() {
  CK_ULONG count = 0;
  Check(functions_->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
  // One element more than counted keeps data() from being null when there are no slots, since a
  // null pointer would ask for the count again. The module is still told the original count, so a
  // token that arrives between the two calls makes the second one fail with CKR_BUFFER_TOO_SMALL.
  std::vector<CK_SLOT_ID> slots(count + 1);
  Check(functions_->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
  std::vector<std::pair<CK_SLOT_ID, CK_TOKEN_INFO>> tokens;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info;
    // A token whose information cannot be read, such as one just removed, is left out without
    // stopping the run.
    if (functions_->C_GetTokenInfo(slots[i], &info) == CKR_OK) tokens.emplace_back(slots[i], info);
  }
  return tokens;
}

bool CBenchModule::FindSlot(const std::string& label, CK_SLOT_ID* slot) {
  for (const auto& token : Tokens()) {
    // Blanks at the end are gone from the token's side only, so a label passed in must not end in
    // one, and must fit the 32-byte field. Of several equal labels the first slot wins.
    if (Trimmed(token.second.label, sizeof token.second.label) == label) {
      *slot = token.first;
      return true;
    }
  }
  return false;
}

CK_SLOT_ID CBenchModule::SlotWithLabel(const std::string& label) {
  CK_SLOT_ID slot = 0;
  if (!FindSlot(label, &slot)) throw BenchFailure(path_ + ": no token labelled \"" + label + "\"");
  return slot;
}

void CBenchModule::EnsureToken(const std::string& label, const std::string& soPin,
                               const std::string& userPin) {
  CK_SLOT_ID slot = 0;
  // An existing token is kept as it is; its PINs are not compared with the ones given.
  if (FindSlot(label, &slot)) return;
  bool found = false;
  for (const auto& token : Tokens()) {
    // The found flag keeps the first match although the loop runs on.
    if (!found && (token.second.flags & CKF_TOKEN_INITIALIZED) == 0) {
      slot = token.first;
      found = true;
    }
  }
  if (!found) throw BenchFailure(path_ + ": no slot with a token to initialise");
  // C_InitToken takes no length for the label and reads exactly 32 bytes.
  std::string field = PaddedField(label, 32);
  Check(functions_->C_InitToken(slot, Utf8(soPin), soPin.size(), Utf8(field)), "C_InitToken");
  CK_SESSION_HANDLE session = OpenSession(slot);
  // A new token knows only the SO PIN, and C_InitPIN is allowed only in a read/write session with
  // the SO logged in.
  Check(functions_->C_Login(session, CKU_SO, Utf8(soPin), soPin.size()), "C_Login(SO)");
  Check(functions_->C_InitPIN(session, Utf8(userPin), userPin.size()), "C_InitPIN");
  Check(functions_->C_Logout(session), "C_Logout");
  Check(functions_->C_CloseSession(session), "C_CloseSession");
}

CK_SESSION_HANDLE CBenchModule::OpenSession(CK_SLOT_ID slot) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  // PKCS#11 requires CKF_SERIAL_SESSION in every call; CKF_RW_SESSION is needed for the SO login
  // and for creating token objects.
  Check(functions_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &session),
        "C_OpenSession");
  return session;
}
