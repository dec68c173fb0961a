/*
 * Builds the bytes that an RSA PKCS#1 v1.5 signature covers: a fixed prefix for the hash, then the
 * digest. One table ties each mechanism to its hash, prefix and lengths; BuildDigestInfo takes
 * everything it needs from the row FindDigestInfoForm returns. Another hash therefore needs a
 * prefix and a row, while the functions stay as they are.
 */
#include "digest_info.h"

#include <cstring>

namespace {

// RFC 8017, section 9.2, note 1.
const unsigned char kMd2[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
const unsigned char kMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char kSha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
const unsigned char kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char kSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// The last column must equal the number of bytes the hash writes, because the output is sized from
// it. Rows and prefixes are static, so a returned form stays valid and is not freed.
const DigestInfoForm kForms[] = {
    {CKM_MD2_RSA_PKCS, HashAlgorithm::kMd2, kMd2, sizeof(kMd2), 16},
    {CKM_MD5_RSA_PKCS, HashAlgorithm::kMd5, kMd5, sizeof(kMd5), 16},
    {CKM_SHA1_RSA_PKCS, HashAlgorithm::kSha1, kSha1, sizeof(kSha1), 20},
    {CKM_SHA224_RSA_PKCS, HashAlgorithm::kSha224, kSha224, sizeof(kSha224), 28},
    {CKM_SHA256_RSA_PKCS, HashAlgorithm::kSha256, kSha256, sizeof(kSha256), 32},
    {CKM_SHA384_RSA_PKCS, HashAlgorithm::kSha384, kSha384, sizeof(kSha384), 48},
    {CKM_SHA512_RSA_PKCS, HashAlgorithm::kSha512, kSha512, sizeof(kSha512), 64},
};

}  // namespace

const DigestInfoForm* FindDigestInfoForm(CK_MECHANISM_TYPE mechanism) {
  for (const DigestInfoForm& form : kForms) {
    if (form.mechanism == mechanism) return &form;
  }
  return nullptr;
}

CK_RV BuildDigestInfo(CK_MECHANISM_TYPE mechanism, const unsigned char* data, size_t length,
                      bool hashData, std::vector<unsigned char>* digestInfo) {
  const DigestInfoForm* form = FindDigestInfoForm(mechanism);
  if (form == nullptr) return CKR_MECHANISM_INVALID;
  if (digestInfo == nullptr || (data == nullptr && length > 0)) return CKR_ARGUMENTS_BAD;
  // For SHA-256 this is 19 + 32 = 51 bytes.
  const size_t total = form->prefixLength + form->digestLength;
  // A bare digest is always shorter than the total, so the two accepted inputs cannot be confused.
  // Input of the full length with a different prefix falls through and fails the length check
  // below.
  if (!hashData && length == total && memcmp(data, form->prefix, form->prefixLength) == 0) {
    digestInfo->assign(data, data + length);
    return CKR_OK;
  }
  if (!hashData && length != form->digestLength) return CKR_ARGUMENTS_BAD;
  digestInfo->assign(form->prefix, form->prefix + form->prefixLength);
  // The room behind the prefix must exist before the digest is written, since both branches write
  // through a raw pointer.
  digestInfo->resize(total);
  if (hashData) {
    if (!HashOnce(form->hash, data, length, digestInfo->data() + form->prefixLength)) {
      digestInfo->clear();
      return CKR_FUNCTION_FAILED;
    }
  } else {
    memcpy(digestInfo->data() + form->prefixLength, data, length);
  }
  return CKR_OK;
}
