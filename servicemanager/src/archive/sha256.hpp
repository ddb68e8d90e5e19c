// A streaming SHA-256 with its lower-case hexadecimal text.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace service_manager {

// Call update as often as needed, then finish once, which closes the digest. The context is
// created by the member initialiser, so it exists before the constructor body uses it. Copying is
// deleted because two objects would free the same context.
class Sha256 {
  public:
    Sha256() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        // Set by OpenSSL to the digest length, 32 for SHA-256, so the text has 64 characters.
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx_, out, &n);
        static const char* digits = "0123456789abcdef";
        std::string text;
        text.reserve(n * 2);
        for (unsigned i = 0; i < n; ++i) {
            text += digits[out[i] >> 4];
            text += digits[out[i] & 15];
        }
        return text;
    }

  private:
    EVP_MD_CTX* ctx_ = EVP_MD_CTX_new();
};

}  // namespace service_manager
