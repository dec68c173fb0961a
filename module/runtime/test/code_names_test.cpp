/*
 * Checks the look-ups that turn PKCS#11 result codes, attribute types and mechanism types into
 * names. Three tests compare chosen values with exact strings, among them gaps between standard
 * values and values from the vendor range. The last test sweeps a whole range and counts the names
 * found, so a row that is lost or can't be reached changes a total even if no chosen value touches
 * it.
 */
#include "code_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct NameCase {
  CK_ULONG value;
  const char* name;
};

// A std::string must not be built from a null pointer, and ResultCodeName returns null for 0, so
// null gets a text that can be compared and printed.
std::string Text(const char* name) { return name ? name : "<null>"; }

TEST(CodeNames, ResultCodes) {
  const NameCase cases[] = {
      {0x00, "<null>"},
      {0x01, "CKR_CANCEL"},
      {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
      {0x150, "CKR_BUFFER_TOO_SMALL"},
      {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
      {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
      {0x80000000, "CKR_VENDOR_DEFINED"},
      {0x200, "N/A (Unknown PKCS#11 error code)"},  // rejected function: not named
      {0x80466F87, "N/A (Unknown PKCS#11 error code)"},
      {0x81000801, "N/A (Unknown PKCS#11 error code)"},
      {0x04, "N/A (Unknown PKCS#11 error code)"},  // gap between standard codes
  };
  for (const NameCase& c : cases) EXPECT_EQ(Text(ResultCodeName(c.value)), c.name) << c.value;
  // Pins the null itself, which Text would not tell from a name spelled "<null>".
  EXPECT_EQ(ResultCodeName(0), nullptr);
}

TEST(CodeNames, AttributeTypes) {
  // Two names of one value share a row, joined by " && ". A value without a row gets
  // CKA_VENDOR_DEFINED, whether it is a standard gap such as 0x087 or a vendor value.
  const NameCase cases[] = {
      {0x000, "CKA_CLASS"},
      {0x011, "CKA_VALUE"},
      {0x086, "CKA_TRUSTED"},
      {0x120, "CKA_MODULUS"},
      {0x134, "CKA_SUBPRIME_BITS && CKA_SUB_PRIME_BITS"},
      {0x180, "CKA_ECDSA_PARAMS && CKA_EC_PARAMS"},
      {0x181, "CKA_EC_POINT"},
      {0x201, "CKA_AUTH_PIN_FLAGS"},
      {0x302, "CKA_HAS_RESET"},
      {0x80455053, "CKA_CONTAINER_NAME"},
      {0x80455054, "CKA_VENDOR_DEFINED"},  // the key-index attribute has no row
      {0x80000000, "CKA_VENDOR_DEFINED"},
      {0x087, "CKA_VENDOR_DEFINED"},
      {0x202, "CKA_VENDOR_DEFINED"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(Text(AttributeTypeName(c.value)), c.name) << c.value;
}

TEST(CodeNames, MechanismTypes) {
  // Here two names of one value are joined by " - ", unlike the attribute names.
  const NameCase cases[] = {
      {0x0000, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
      {0x0040, "CKM_SHA256_RSA_PKCS"},
      {0x0255, "CKM_SHA224"},
      {0x0220, "CKM_SHA_1"},
      {0x0320, "CKM_CAST5_KEY_GEN - CKM_CAST128_KEY_GEN"},
      {0x0324, "CKM_CAST5_MAC_GENERAL - CKM_CAST128_MAC_GENERAL"},
      {0x03A5, "CKM_PBE_SHA1_CAST5_CBC - CKM_PBE_SHA1_CAST128_CBC"},
      {0x03B0, "CKM_PKCS5_PBKD2"},
      {0x1040, "CKM_ECDSA_KEY_PAIR_GEN - CKM_EC_KEY_PAIR_GEN"},
      {0x1070, "CKM_FASTHASH"},
      {0x1085, "CKM_AES_CBC_PAD"},
      {0x2002, "CKM_X9_42_DH_PARAMETER_GEN"},
      {0x0041, "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED"},
      {0x0046, "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED"},
      {0x1100, "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED"},
      {0x80000000, "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED"},
      {CKM_SSF33_CBC, "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED"},
      {CKM_SCB2_ECB, "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED"},
      {CKM_SM2_SM3_SIGN_1, "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(Text(MechanismTypeName(c.value)), c.name) << c.value;
}

// Every row of each table is reached: count the values that get a name of
// their own, over the whole standard range and the vendor values.
TEST(CodeNames, EveryRowIsReachable) {
  std::vector<CK_ULONG> values;
  // Covers 0 to 0x3FFF; the loop after it adds five values with the top bit set.
  for (CK_ULONG v = 0; v < 0x4000; ++v) values.push_back(v);
  for (CK_ULONG v : {0x80000000UL, 0x80455053UL, 0x80455054UL, 0x80466F87UL, 0x81000801UL})
    values.push_back(v);
  struct Table {
    // A lambda without captures converts to this plain function pointer, so the three look-ups fit
    // one table.
    const char* (*lookUp)(CK_ULONG);
    std::string fallback;
    // The number of swept values whose result differs from the fallback; adding a row for a swept
    // value means raising it.
    int named;
  } tables[] = {
      {[](CK_ULONG v) { return ResultCodeName(v); }, "N/A (Unknown PKCS#11 error code)", 85},
      {[](CK_ULONG v) { return AttributeTypeName(v); }, "CKA_VENDOR_DEFINED", 59},
      {[](CK_ULONG v) { return MechanismTypeName(v); }, "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED",
       191},
  };
  for (const Table& t : tables) {
    int named = 0;
    for (CK_ULONG v : values) {
      const char* name = t.lookUp(v);
      // Null is tested first, because comparing a std::string with a null pointer is undefined.
      // The null for result code 0 therefore counts as named and is part of the 85.
      if (name == nullptr || t.fallback != name) ++named;
    }
    EXPECT_EQ(named, t.named) << t.fallback;
  }
}

}  // namespace
