// The ARC4 stream cipher, through Nettle. Its state moves on with every
// byte, so one object is one continuous key stream.
#ifndef VO_ADAPTERS_NETTLE_ARC4_H
#define VO_ADAPTERS_NETTLE_ARC4_H

#include <cstddef>
#include <memory>

class CArc4Stream {
 public:
  CArc4Stream();
  ~CArc4Stream();
  CArc4Stream(const CArc4Stream&) = delete;
  CArc4Stream& operator=(const CArc4Stream&) = delete;

  // Restarts the stream with the key; false, state unchanged, for an empty key.
  bool Setup(const unsigned char* key, size_t length);
  // Serves both directions; in and out may be the same buffer.
  void Crypt(const unsigned char* in, unsigned char* out, size_t length);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

#endif
