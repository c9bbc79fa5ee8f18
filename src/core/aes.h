// The AES-128 block cipher (FIPS 197) and its cipher feedback mode with
// 128-bit segments (CFB-128, NIST SP 800-38A), which the encrypted firmware
// files use. Only the forward cipher is needed: CFB decrypts with it too.
#ifndef QV_AES_H
#define QV_AES_H

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr size_t qv_aes_block_size = 16;
inline constexpr size_t qv_aes128_key_size = 16;

// An expanded AES-128 key: the 11 round keys.
class qv_aes128_t {
public:
    explicit qv_aes128_t(const unsigned char key[qv_aes128_key_size]);

    // Encrypts one 16-byte block; in and out may be the same.
    void encrypt_block(const unsigned char in[qv_aes_block_size], unsigned char out[qv_aes_block_size]) const;

private:
    std::array<uint8_t, 11 * qv_aes_block_size> round_keys_{};
};

// CFB-128 over size bytes (any length; a last partial segment uses the
// leading bytes of its keystream block) with the 16-byte initialisation
// vector iv. in and out may be the same buffer.
void qv_aes128_cfb_encrypt(const unsigned char key[qv_aes128_key_size], const unsigned char iv[qv_aes_block_size],
                           const unsigned char *in, unsigned char *out, size_t size);
void qv_aes128_cfb_decrypt(const unsigned char key[qv_aes128_key_size], const unsigned char iv[qv_aes_block_size],
                           const unsigned char *in, unsigned char *out, size_t size);

#endif
