/*
 * Puts two hash back ends behind the CDigestObj interface: CHashFunction for the library hashes
 * and an sm3_context for SM3. The running state lives in the object, so one object serves one hash
 * at a time: Init, then Update as often as needed, then Final. CreateDigestObject calls Init
 * itself, so its callers can begin with Update.
 */
#include "digest_objects.h"

#include <cstring>

CLibraryDigestObj::CLibraryDigestObj(HashAlgorithm algorithm, const char* name)
    : hash_(algorithm) {
  SetName(name);
}

void CLibraryDigestObj::Init() { hash_.Start(); }

void CLibraryDigestObj::Update(const unsigned char* data, unsigned long length) {
  if (data == nullptr) return;
  hash_.Update(data, length);
}

bool CLibraryDigestObj::Final(unsigned char* out) {
  // Returning before Finish leaves the hash open, so it can still be finished into a real buffer.
  if (out == nullptr) return true;
  return hash_.Finish(out);
}

CK_ULONG CLibraryDigestObj::GetDigestLength() const { return hash_.Size(); }

CSM3Obj::CSM3Obj() { memset(&state_, 0, sizeof(state_)); }

void CSM3Obj::Init() { sm3_starts(&state_, 256); }

void CSM3Obj::Update(const unsigned char* data, unsigned long length) {
  sm3_update(&state_, data, length);
}

bool CSM3Obj::Final(unsigned char* out) {
  sm3_finish(&state_, out);
  return true;
}

std::unique_ptr<CDigestObj> CreateDigestObject(HashAlgorithm algorithm) {
  std::unique_ptr<CDigestObj> digest;
  switch (algorithm) {
    case HashAlgorithm::kMd2: digest.reset(new CMD2Obj); break;
    case HashAlgorithm::kMd5: digest.reset(new CMD5Obj); break;
    case HashAlgorithm::kSha1: digest.reset(new CSHA1Obj); break;
    case HashAlgorithm::kSha224: digest.reset(new CSHA224Obj); break;
    case HashAlgorithm::kSha256: digest.reset(new CSHA256Obj); break;
    case HashAlgorithm::kSha384: digest.reset(new CSHA384Obj); break;
    case HashAlgorithm::kSha512: digest.reset(new CSHA512Obj); break;
  }
  // A value without a case above leaves the pointer null, and null is returned. SM3 has no case
  // here; a CSM3Obj is made directly and needs its own Init.
  if (digest) digest->Init();
  return digest;
}
