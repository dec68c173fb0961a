// The DER DigestInfo of PKCS#1 v1.5 signatures: for each hash-and-sign
// mechanism the prefix that stands before the digest.
#ifndef VO_OBJECTS_DIGEST_INFO_H
#define VO_OBJECTS_DIGEST_INFO_H

#include <cstddef>
#include <vector>

#include "digest.h"
#include "vo_cryptoki.h"

struct DigestInfoForm {
  CK_MECHANISM_TYPE mechanism;  // the hash-and-sign mechanism
  HashAlgorithm hash;
  const unsigned char* prefix;
  size_t prefixLength;
  size_t digestLength;
};

// The form of a hash-and-sign mechanism (MD2, MD5, SHA-1, SHA-224, SHA-256,
// SHA-384, SHA-512 with RSA PKCS#1); null for any other mechanism.
const DigestInfoForm* FindDigestInfoForm(CK_MECHANISM_TYPE mechanism);

// The DigestInfo for the mechanism. With hashData the data is the message;
// otherwise it is the digest, or already the whole DigestInfo.
// CKR_MECHANISM_INVALID for other mechanisms, CKR_ARGUMENTS_BAD for a
// digest of the wrong length or missing data, CKR_FUNCTION_FAILED when the
// hash could not be made (nothing of it is handed out then).
CK_RV BuildDigestInfo(CK_MECHANISM_TYPE mechanism, const unsigned char* data, size_t length,
                      bool hashData, std::vector<unsigned char>* digestInfo);

#endif
