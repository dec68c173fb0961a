// A PKCS#11 module loaded by path, as an application loads it, and the few
// calls around it that every measurement needs.
#ifndef VO_BENCH_BENCH_MODULE_H
#define VO_BENCH_BENCH_MODULE_H

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vo_cryptoki.h"

// A call that did not answer what the measurement needs; the run stops.
class BenchFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "CKR_PIN_INCORRECT" or the number in hexadecimal.
std::string ReturnValueName(CK_RV rv);
// Throws a BenchFailure naming the call unless rv is CKR_OK.
void Check(CK_RV rv, const std::string& call);

class CBenchModule {
 public:
  CBenchModule() = default;
  CBenchModule(const CBenchModule&) = delete;
  CBenchModule& operator=(const CBenchModule&) = delete;

  // dlopen and C_GetFunctionList; throws on failure. The library stays
  // loaded for the life of the process, as its threads may.
  void Load(const std::string& path);
  // C_Initialize with the operating system's locks; its wall time in ns.
  double Initialize();
  CK_FUNCTION_LIST* operator->() const { return functions_; }
  const std::string& Path() const { return path_; }

  // The slot whose token carries the label; throws when none does.
  CK_SLOT_ID SlotWithLabel(const std::string& label);
  // Makes a token with that label, user PIN and SO PIN in the first slot
  // whose token is not initialised, unless one with that label exists.
  void EnsureToken(const std::string& label, const std::string& soPin,
                   const std::string& userPin);
  // A read/write session on the slot.
  CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slot);

 private:
  // The slots with a token, and the token's information.
  std::vector<std::pair<CK_SLOT_ID, CK_TOKEN_INFO>> Tokens();
  bool FindSlot(const std::string& label, CK_SLOT_ID* slot);

  std::string path_;
  CK_FUNCTION_LIST* functions_ = nullptr;
};

// Nanoseconds of the monotonic clock, the same in every process.
double NowNs();

#endif
