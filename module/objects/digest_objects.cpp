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

void CLibraryDigestObj::Final(unsigned char* out) {
  if (out == nullptr) return;
  hash_.Finish(out);
}

CK_ULONG CLibraryDigestObj::GetDigestLength() const { return hash_.Size(); }

CSM3Obj::CSM3Obj() { memset(&state_, 0, sizeof(state_)); }

void CSM3Obj::Init() { sm3_starts(&state_, 256); }

void CSM3Obj::Update(const unsigned char* data, unsigned long length) {
  sm3_update(&state_, data, length);
}

void CSM3Obj::Final(unsigned char* out) { sm3_finish(&state_, out); }
