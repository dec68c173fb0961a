// MD2, through Nettle: OpenSSL's default provider no longer offers it.
#ifndef VO_ADAPTERS_NETTLE_MD2_H
#define VO_ADAPTERS_NETTLE_MD2_H

#include <cstddef>
#include <memory>

class CMd2Hash {
 public:
  static constexpr size_t kSize = 16;

  CMd2Hash();
  ~CMd2Hash();
  CMd2Hash(const CMd2Hash&) = delete;
  CMd2Hash& operator=(const CMd2Hash&) = delete;

  // Starts a new hash; also restarts one that was used before.
  void Start();
  void Update(const unsigned char* data, size_t length);
  // Writes kSize bytes.
  void Finish(unsigned char* out);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

#endif
