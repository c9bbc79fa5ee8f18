/*
 * Implements AES-128 encryption of single blocks and CFB-128 over byte buffers. The constructor
 * expands the key once into eleven 16-byte round keys. encrypt_block applies the first key
 * addition, nine full rounds and a last round without column mixing, all on a local copy of the
 * block. The cfb helper builds a qv_aes128_t per call and uses each encrypted feedback block as
 * keystream. The encrypt and decrypt entry points differ only in whether the produced or the
 * consumed byte becomes the next feedback.
 */
#include "core/aes.h"

#include <cstring>

namespace {

// Substitution table indexed by a byte value; sub_bytes applies it to the state and the key
// expansion applies it to every fourth word.
constexpr uint8_t sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t xtime(uint8_t value)
{
    // Shifts left one bit and, when the top bit falls off, reduces by XOR with 0x1b; for example
    // 0x57 gives 0xae and 0x80 gives 0x00 ^ 0x1b = 0x1b.
    return static_cast<uint8_t>((value << 1) ^ ((value & 0x80) ? 0x1b : 0x00));
}

// The state is kept column by column, as the bytes of a block come.
void sub_bytes(uint8_t state[16])
{
    for (size_t i = 0; i < 16; ++i)
        state[i] = sbox[state[i]];
}

// Row r moves r columns to the left.
void shift_rows(uint8_t state[16])
{
    // A copy is needed because each output byte reads a byte of another column that may already
    // have been overwritten; for row 1 at column 0, for instance, the byte comes from column 1.
    uint8_t copy[16];
    std::memcpy(copy, state, sizeof(copy));
    for (size_t column = 0; column < 4; ++column) {
        for (size_t row = 0; row < 4; ++row)
            state[column * 4 + row] = copy[((column + row) % 4) * 4 + row];
    }
}

void mix_columns(uint8_t state[16])
{
    for (size_t column = 0; column < 4; ++column) {
        uint8_t *c = state + column * 4;
        const uint8_t a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
        const uint8_t all = static_cast<uint8_t>(a0 ^ a1 ^ a2 ^ a3);
        // Equals 2*a0 ^ 3*a1 ^ a2 ^ a3: a0 ^ all leaves a1 ^ a2 ^ a3, and xtime(a0 ^ a1) adds 2*a0
        // ^ 2*a1, which turns a1 into 3*a1; the other three lines rotate the same pattern.
        c[0] = static_cast<uint8_t>(a0 ^ all ^ xtime(static_cast<uint8_t>(a0 ^ a1)));
        c[1] = static_cast<uint8_t>(a1 ^ all ^ xtime(static_cast<uint8_t>(a1 ^ a2)));
        c[2] = static_cast<uint8_t>(a2 ^ all ^ xtime(static_cast<uint8_t>(a2 ^ a3)));
        c[3] = static_cast<uint8_t>(a3 ^ all ^ xtime(static_cast<uint8_t>(a3 ^ a0)));
    }
}

void add_round_key(uint8_t state[16], const uint8_t *key)
{
    for (size_t i = 0; i < 16; ++i)
        state[i] ^= key[i];
}

// CFB-128: each output segment is the input XORed with the encryption of the
// previous ciphertext segment (of the vector for the first).
void cfb(const unsigned char key[qv_aes128_key_size], const unsigned char iv[qv_aes_block_size],
         const unsigned char *in, unsigned char *out, size_t size, bool decrypt)
{
    const qv_aes128_t cipher(key);
    unsigned char feedback[qv_aes_block_size];
    std::memcpy(feedback, iv, sizeof(feedback));
    // A size of 20, for example, runs two passes: 16 bytes, then 4 bytes that use keystream bytes
    // 0 to 3; a size of 0 writes nothing.
    for (size_t offset = 0; offset < size; offset += qv_aes_block_size) {
        unsigned char keystream[qv_aes_block_size];
        cipher.encrypt_block(feedback, keystream);
        const size_t n = size - offset < qv_aes_block_size ? size - offset : qv_aes_block_size;
        for (size_t i = 0; i < n; ++i) {
            // Reading the input byte before the output is written keeps in-place use working when
            // in and out are the same buffer.
            const unsigned char input = in[offset + i];
            const unsigned char output = static_cast<unsigned char>(input ^ keystream[i]);
            out[offset + i] = output;
            // Feedback is the ciphertext byte: the produced byte when encrypting, the consumed one
            // when decrypting.
            feedback[i] = decrypt ? input : output;
        }
    }
}

} // namespace

qv_aes128_t::qv_aes128_t(const unsigned char key[qv_aes128_key_size])
{
    // The first four words are the key itself; each later word i is word i-4 XORed with word i-1,
    // and word i-1 is first transformed when i is a multiple of four.
    std::memcpy(round_keys_.data(), key, qv_aes128_key_size);
    uint8_t rcon = 0x01;
    for (size_t i = 4; i < 44; ++i) {
        uint8_t word[4];
        std::memcpy(word, &round_keys_[(i - 1) * 4], sizeof(word));
        if (i % 4 == 0) {
            // RotWord, SubWord and the round constant.
            const uint8_t first = word[0];
            word[0] = static_cast<uint8_t>(sbox[word[1]] ^ rcon);
            word[1] = sbox[word[2]];
            word[2] = sbox[word[3]];
            word[3] = sbox[first];
            // The round constant doubles in GF(2^8) for each of the ten transformed words, so
            // after 0x80 it becomes 0x1b.
            rcon = xtime(rcon);
        }
        for (size_t j = 0; j < 4; ++j)
            round_keys_[i * 4 + j] = static_cast<uint8_t>(round_keys_[(i - 4) * 4 + j] ^ word[j]);
    }
}

void qv_aes128_t::encrypt_block(const unsigned char in[qv_aes_block_size], unsigned char out[qv_aes_block_size]) const
{
    uint8_t state[16];
    std::memcpy(state, in, sizeof(state));
    // Round key r starts at byte 16*r, so the last round uses offset 160 and the whole schedule
    // spans 176 bytes.
    add_round_key(state, &round_keys_[0]);
    for (size_t round = 1; round < 10; ++round) {
        sub_bytes(state);
        shift_rows(state);
        mix_columns(state);
        add_round_key(state, &round_keys_[round * 16]);
    }
    sub_bytes(state);
    shift_rows(state);
    add_round_key(state, &round_keys_[160]);
    std::memcpy(out, state, sizeof(state));
}

void qv_aes128_cfb_encrypt(const unsigned char key[qv_aes128_key_size], const unsigned char iv[qv_aes_block_size],
                           const unsigned char *in, unsigned char *out, size_t size)
{
    cfb(key, iv, in, out, size, false);
}

void qv_aes128_cfb_decrypt(const unsigned char key[qv_aes128_key_size], const unsigned char iv[qv_aes_block_size],
                           const unsigned char *in, unsigned char *out, size_t size)
{
    cfb(key, iv, in, out, size, true);
}
