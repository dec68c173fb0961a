// Setting the crypto library up ahead of its first use.
#ifndef VO_ADAPTERS_OPENSSL_CRYPTO_LIBRARY_H
#define VO_ADAPTERS_OPENSSL_CRYPTO_LIBRARY_H

// Sets the library up now (it would be at first use otherwise), false when
// it cannot be. The library registers its own clean-up at process exit
// here: exit handlers registered after this call run before it, while the
// library still serves the threads they stop.
bool PrepareCryptoLibrary();

#endif
