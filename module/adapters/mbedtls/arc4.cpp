#include "arc4.h"

#include <mbedtls/arc4.h>

struct CArc4Stream::Context {
  mbedtls_arc4_context state;
};

CArc4Stream::CArc4Stream() : context_(new Context) { mbedtls_arc4_init(&context_->state); }

CArc4Stream::~CArc4Stream() { mbedtls_arc4_free(&context_->state); }

bool CArc4Stream::Setup(const unsigned char* key, size_t length) {
  // The key schedule indexes the key modulo its length.
  if (key == nullptr || length == 0) return false;
  // Only the first 256 key bytes take part in the schedule.
  mbedtls_arc4_setup(&context_->state, key, static_cast<unsigned int>(length > 256 ? 256 : length));
  return true;
}

void CArc4Stream::Crypt(const unsigned char* in, unsigned char* out, size_t length) {
  if (length == 0) return;
  mbedtls_arc4_crypt(&context_->state, length, in, out);
}
