// RSA private and public key objects (also the token's SM2 keys, which
// differ only in key type and in the public point they hold as modulus).
// A token key lives on the token under a key index and its private part
// never leaves it; a session key holds every component in memory and
// computes in software.
//
// The block operations take signatures and cryptograms as one block of the
// modulus length; the session checks the length before it calls.
#ifndef VO_OBJECTS_RSA_KEY_OBJECTS_H
#define VO_OBJECTS_RSA_KEY_OBJECTS_H

#include <vector>

#include "key_object.h"

class CP11Obj_RSAPrvKey : public CP11AsymKeyObj {
 public:
  static constexpr KeyKind kKind = KeyKind::kRsaPrivate;
  KeyKind GetKeyKind() const override { return kKind; }
  CP11Obj_RSAPrvKey(CK_SLOT_ID slotId, uint8_t keyIndex);

  CK_RV ApplyDefaultTemplate() override;
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* out) override;
  CK_RV WriteToToken() override;
  int GetContainerIndex() const override;

  bool LoadPrivateExponent(CK_ATTRIBUTE_TYPE attribute);
  bool LoadPrime1(CK_ATTRIBUTE_TYPE attribute);
  bool LoadPrime2(CK_ATTRIBUTE_TYPE attribute);
  bool LoadExponent1(CK_ATTRIBUTE_TYPE attribute);
  bool LoadExponent2(CK_ATTRIBUTE_TYPE attribute);
  bool LoadCoefficient(CK_ATTRIBUTE_TYPE attribute);
  bool ExportPrivateExponent(std::vector<unsigned char>* out) const;
  bool ExportPrime1(std::vector<unsigned char>* out) const;
  bool ExportPrime2(std::vector<unsigned char>* out) const;
  bool ExportExponent1(std::vector<unsigned char>* out) const;
  bool ExportExponent2(std::vector<unsigned char>* out) const;
  bool ExportCoefficient(std::vector<unsigned char>* out) const;
  const RsaPrivateKeyBytes& GetRsaContext() const { return Context(); }

  // A key given any private number, one that computes on the host or one
  // bound for the token: the numbers must form a consistent key (OpenSSL's
  // primality test of both primes among the checks), which is then kept
  // prepared for its operations; CKR_ATTRIBUTE_VALUE_INVALID otherwise,
  // and at once, before any arithmetic, for numbers longer than a key of
  // the largest size takes. Without a modulus: CKR_TEMPLATE_INCOMPLETE. A
  // key without private numbers passes: it cannot compute at all.
  CK_RV CheckNumbers();
  // The numbers of an application's private-key template (class
  // CKO_PRIVATE_KEY, key type RSA or none) judged by their lengths alone,
  // before anything is made or the token held: CKR_ATTRIBUTE_VALUE_INVALID
  // for numbers no key of the largest size holds, CKR_OK for any other
  // template, which the key's own checks judge in full.
  static CK_RV RefuseOverlongNumbers(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);

  // Recognises the input of a CKM_RSA_PKCS signature on the token: a
  // DigestInfo or a bare digest, and the mechanism the token signs it with.
  // Either out pointer may be null.
  static CK_RV ParseDigestInfo(const unsigned char* data, CK_ULONG length,
                               CK_MECHANISM_TYPE* mechanism, CK_ULONG* prefixLength);

  // The private-key operations answer a token key's result as the device
  // gave it (the user's cancel or the token's time-out of a wait for its
  // button among them), and CKR_GENERAL_ERROR for what fails on the host.

  // Signs as the mechanism requires: on the token through the device, in
  // software with PKCS#1 v1.5 padding (CKM_RSA_PKCS pads the data, the
  // hash-and-sign mechanisms hash it, or take the digest when hashOnHost
  // is false, and wrap it in its DigestInfo; CKM_RSA_X_509 takes exactly
  // one modulus-length block). *outLength: room on entry, length on return.
  CK_RV Sign(const CK_MECHANISM* mechanism, const unsigned char* data, CK_ULONG length,
             unsigned char* out, CK_ULONG* outLength, bool hashOnHost);
  // The raw private operation on the data right-aligned in a block of the
  // modulus length; data longer than the modulus is refused.
  CK_RV SignRecover(const unsigned char* data, CK_ULONG length, unsigned char* out,
                    CK_ULONG* outLength);
  // The raw private operation on one block of the modulus length.
  CK_RV DecryptBlock(const unsigned char* block, CK_ULONG length, unsigned char* out,
                     CK_ULONG* outLength);
  // The raw private operation and PKCS#1 v1.5 type-2 unpadding; a block
  // that is no such padding answers CKR_ENCRYPTED_DATA_INVALID.
  CK_RV DecryptPkcs1(const unsigned char* cryptogram, CK_ULONG length, unsigned char* out,
                     CK_ULONG* outLength);
  // Whether the key could sign now; for a token key *outLength becomes the
  // modulus length.
  bool CheckSignReady(const CK_MECHANISM* mechanism, const unsigned char* data, CK_ULONG length,
                      CK_ULONG* outLength);

 private:
  // A software key's private operation on a block of the modulus length,
  // into an output of at least that room: CKR_OK, badInput for a block not
  // below the modulus, else CKR_GENERAL_ERROR.
  CK_RV SoftwarePrivate(const unsigned char* block, CK_ULONG length, unsigned char* out,
                        CK_ULONG* outLength, CK_RV badInput);
  // A software key's PKCS#1 v1.5 signature of data of at most the modulus
  // length less 11 bytes; CKR_GENERAL_ERROR when it cannot be made.
  CK_RV SoftwareSignPkcs1(const unsigned char* data, CK_ULONG length, unsigned char* out,
                          CK_ULONG* outLength);
  // What a software key's operation writes: k bytes into out, which has
  // room for them once the length was asked for.
  template <class Operation>
  CK_RV SoftwareBlock(unsigned char* out, CK_ULONG* outLength, CK_RV badInput,
                      Operation operation);
  // A software key takes its numbers from its attributes when its context
  // holds no private part yet.
  bool EnsurePrivatePart();
  bool LoadAllComponents();
};

class CP11Obj_RSAPubKey : public CP11AsymKeyObj {
 public:
  static constexpr KeyKind kKind = KeyKind::kRsaPublic;
  KeyKind GetKeyKind() const override { return kKind; }
  CP11Obj_RSAPubKey(CK_SLOT_ID slotId, uint8_t keyIndex);

  CK_RV ApplyDefaultTemplate() override;
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* out) override;
  CK_RV WriteToToken() override;
  int GetContainerIndex() const override;

  // The raw public operation on one block of the modulus length.
  bool EncryptBlock(const unsigned char* block, CK_ULONG length, unsigned char* out,
                    CK_ULONG* outLength);
  // PKCS#1 v1.5 encryption of at most modulus length - 11 bytes.
  bool EncryptPkcs1(const unsigned char* data, CK_ULONG length, unsigned char* out,
                    CK_ULONG* outLength);
  // The signature must recover to 00 01, at least eight FF, 00 and the
  // expected data (CKR_SIGNATURE_INVALID otherwise, also for a signature
  // not below the modulus); data longer than the modulus length less 11
  // bytes answers CKR_DATA_LEN_RANGE.
  CK_RV VerifyPkcs1(const unsigned char* signature, const unsigned char* data, CK_ULONG length);
  // The recovered block and the data compared without their leading zeros.
  CK_RV VerifyX509(const unsigned char* signature, const unsigned char* data, CK_ULONG length);
  // What a PKCS#1 v1.5 signature signed: the recovered block must be
  // 00 01, at least eight FF, 00 and the data, else CKR_SIGNATURE_INVALID.
  // Size queries and short buffers are answered with the modulus length.
  CK_RV RecoverBlock(const unsigned char* signature, unsigned char* out, CK_ULONG* outLength);
  // The recovered block without its leading zero bytes.
  CK_RV RecoverStripped(const unsigned char* signature, unsigned char* out,
                        CK_ULONG* outLength);
  // PKCS#1 v1.5 signatures over the data with MD2, MD5 or SHA-1.
  CK_RV VerifyMd2(const unsigned char* signature, CK_ULONG unused, const unsigned char* data,
                  CK_ULONG length);
  CK_RV VerifyMd5(const unsigned char* signature, CK_ULONG unused, const unsigned char* data,
                  CK_ULONG length);
  CK_RV VerifySha1(const unsigned char* signature, CK_ULONG unused, const unsigned char* data,
                   CK_ULONG length);

 private:
  // The public operation over a signature block; false when it fails.
  bool Recover(const unsigned char* signature, std::vector<unsigned char>* block);
  // The data a PKCS#1 v1.5 signature of the modulus length carries:
  // CKR_OK, CKR_SIGNATURE_INVALID, or CKR_GENERAL_ERROR for a key that
  // cannot be used.
  CK_RV OpenSignature(const unsigned char* signature, std::vector<unsigned char>* data);
  CK_RV VerifyHashed(CK_MECHANISM_TYPE mechanism, const unsigned char* signature,
                     const unsigned char* data, CK_ULONG length);
};

#endif
