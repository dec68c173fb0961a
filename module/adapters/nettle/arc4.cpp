/*
 * Runs the ARC4 key stream through Nettle: Setup builds the state from a key, and each Crypt call
 * continues where the previous one stopped.
 */
#include "arc4.h"

#include <nettle/arcfour.h>

#include <cstring>

struct CArc4Stream::Context {
  arcfour_ctx state;
  // Unlike a plain memset before release, explicit_bzero is not optimised away.
  ~Context() { explicit_bzero(&state, sizeof state); }
};

CArc4Stream::CArc4Stream() : context_(new Context) {
  memset(&context_->state, 0, sizeof context_->state);
}

// Defaulted here because deleting Context needs its full definition.
CArc4Stream::~CArc4Stream() = default;

bool CArc4Stream::Setup(const unsigned char* key, size_t length) {
  if (key == nullptr || length == 0) return false;
  // Only the first 256 key bytes take part in the schedule.
  arcfour_set_key(&context_->state, length > ARCFOUR_MAX_KEY_SIZE ? ARCFOUR_MAX_KEY_SIZE : length,
                  key);
  return true;
}

void CArc4Stream::Crypt(const unsigned char* in, unsigned char* out, size_t length) {
  if (length == 0) return;
  arcfour_crypt(&context_->state, length, out, in);
}
