/*
 * Computes MD2 through Nettle. The constructor already starts a hash, so Start is needed only to
 * drop one in progress.
 */
#include "md2.h"

#include <nettle/md2.h>

struct CMd2Hash::Context {
  md2_ctx state;
};

CMd2Hash::CMd2Hash() : context_(new Context) { md2_init(&context_->state); }

CMd2Hash::~CMd2Hash() = default;

void CMd2Hash::Start() { md2_init(&context_->state); }

void CMd2Hash::Update(const unsigned char* data, size_t length) {
  if (length > 0) md2_update(&context_->state, length, data);
}

// Nettle resets the state after writing the digest.
void CMd2Hash::Finish(unsigned char* out) { md2_digest(&context_->state, kSize, out); }
