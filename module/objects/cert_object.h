// The X.509 certificate object. The module takes nothing from the
// certificate but the modulus of its RSA key: it names the key container
// the certificate shares with its key pair. Also two small DER helpers.
#ifndef VO_OBJECTS_CERT_OBJECT_H
#define VO_OBJECTS_CERT_OBJECT_H

#include <cstddef>
#include <vector>

#include "object_base.h"

class CP11Obj_Cert : public CP11ObjBase {
 public:
  explicit CP11Obj_Cert(CK_SLOT_ID slotId);

  CK_RV ApplyDefaultTemplate() override;
  // The base reader, then the name of the container holding it. A loaded
  // certificate is not trusted, whatever its record says: no record can
  // show that the Security Officer trusted it (every certificate was once
  // stored as trusted by default).
  CK_RV Deserialize(bool fromPublicFile, const unsigned char* record, CK_ULONG length) override;
  bool IsModifiable(CK_ATTRIBUTE_TYPE type) const override;
  // The record without CKA_CONTAINER_NAME and CKA_TRUSTED.
  virtual bool SerializeForStore(const unsigned char** record, CK_ULONG* length);

  // Applies an application's template and, without a name of its own,
  // names the container after the certificate's modulus.
  CK_RV CreateFromTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  // Mode 0 names the container after the modulus, mode 1 after CKA_ID; a
  // name it has already is kept.
  CK_RV DeriveContainerName(int mode);
  // 3 (exchange pair) or 6 (signature pair) by the key of the slot it
  // belongs to; 0 when no key decides.
  int GetContainerIndex() const;
  // True when two objects of the slot carry its modulus and container name.
  bool HasKeyPair() const;

 private:
  bool ReadModulus(std::vector<unsigned char>* modulus) const;
  CK_RV SetDefaultName(const std::vector<unsigned char>& modulus);
  // A search object for the slot's keys of this modulus and container name.
  bool MakeKeySearch(CP11ObjBase* search) const;
};

// Reads a DER identifier and length. Answers the value length and, where
// the pointers are not null, class bits, constructed bit, the low 8 bits of
// the tag number and the value's start; -1 for a malformed header or a
// value that does not end within the data.
int DerParseHeader(const unsigned char* data, size_t length, unsigned char* tagClass,
                   unsigned char* constructed, unsigned char* tag, const unsigned char** value,
                   size_t* valueLength);

// Encodes a value with its identifier and length. With both outputs null
// answers the encoded length; with only *outLength, stores it there; with
// both, copies the encoding when *outLength leaves room. -1 on failure.
int DerEncodeTlv(const unsigned char* value, size_t valueLength, unsigned char classBits,
                 unsigned char constructedBit, unsigned char tag, unsigned char* out,
                 size_t* outLength);

#endif
