// Setting the crypto library up ahead of its first use.
#ifndef VO_ADAPTERS_OPENSSL_CRYPTO_LIBRARY_H
#define VO_ADAPTERS_OPENSSL_CRYPTO_LIBRARY_H

// Sets the library up now (it would be at first use otherwise), false when
// it cannot be. Nothing of it is torn down at process exit: threads of the
// host may still be inside it then.
bool PrepareCryptoLibrary();

#endif
