// Owners of OpenSSL's objects: each frees its object with the routine OpenSSL names for it.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace velm {

// A deleter with no state: the free routine is a template argument, so each owner type fixes its
// routine at compile time.
template <typename T, void (*Free)(T*)>
struct TOpenSslFree {
  // unique_ptr calls its deleter only for a non-null pointer, so Free never receives nullptr.
  void operator()(T* object) const { Free(object); }
};

using TX509Ptr = std::unique_ptr<X509, TOpenSslFree<X509, X509_free>>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TOpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using TSslContextPtr = std::unique_ptr<SSL_CTX, TOpenSslFree<SSL_CTX, SSL_CTX_free>>;
using TX509StorePtr = std::unique_ptr<X509_STORE, TOpenSslFree<X509_STORE, X509_STORE_free>>;
using TX509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, TOpenSslFree<X509_STORE_CTX, X509_STORE_CTX_free>>;

// BIO_free_all frees the whole chain of BIOs linked from bio, not only bio itself.
inline void FreeBio(BIO* bio) {
  BIO_free_all(bio);
}
using TBioPtr = std::unique_ptr<BIO, TOpenSslFree<BIO, FreeBio>>;

}  // namespace velm
