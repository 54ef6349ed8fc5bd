/*
 * The deleters pair each OpenSSL pointer with its own free function, so early returns release what
 * was made.
 */
#pragma once
// OpenSSL big numbers with owners, and their unsigned big-endian byte forms.
#include <openssl/bn.h>

#include <memory>
#include <span>

#include "cmd/molvan-vote/vote.hpp"

namespace vote {

struct BNFree {
    // Wipes the number's memory before freeing it.
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct MontFree {
    void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Mont = std::unique_ptr<BN_MONT_CTX, MontFree>;

inline BN fromBytes(std::span<const std::uint8_t> bytes) {
    // The owner is null when OpenSSL cannot allocate.
    return BN(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

inline Bytes toBytes(const BIGNUM* b) {
    // Leading zeros are not kept: 00 05 comes back as 05, and zero as no bytes.
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

inline BN newBN() { return BN(BN_new()); }

}  // namespace vote
