#include "core/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> hex(const std::string &text)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The AES-128 example of the standard's appendix C.1, and the key expansion
// example of appendix A.1 with its plaintext of appendix B.
TEST(Aes128Test, EncryptsTheStandardsExampleBlocks)
{
    struct Case {
        const char *key;
        const char *plaintext;
        const char *ciphertext;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const Case &c : cases) {
        const auto key = hex(c.key);
        const qv_aes128_t cipher(key.data());
        auto block = hex(c.plaintext);
        unsigned char out[16];
        cipher.encrypt_block(block.data(), out);
        EXPECT_EQ(std::vector<unsigned char>(out, out + 16), hex(c.ciphertext)) << c.key;
        // In place gives the same.
        cipher.encrypt_block(block.data(), block.data());
        EXPECT_EQ(block, hex(c.ciphertext)) << c.key;
    }
}

// The CFB128-AES128 example of NIST SP 800-38A (F.3.13 and F.3.14): four
// segments, and a cut last segment.
TEST(Aes128Test, CipherFeedbackMatchesTheRecommendationsExample)
{
    const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = hex("000102030405060708090a0b0c0d0e0f");
    const auto plaintext = hex("6bc1bee22e409f96e93d7e117393172a"
                               "ae2d8a571e03ac9c9eb76fac45af8e51"
                               "30c81c46a35ce411e5fbc1191a0a52ef"
                               "f69f2445df4f9b17ad2b417be66c3710");
    const auto ciphertext = hex("3b3fd92eb72dad20333449f8e83cfb4a"
                                "c8a64537a0b3a93fcde3cdad9f1ce58b"
                                "26751f67a3cbb140b1808cf187a4f4df"
                                "c04b05357c5d1c0eeac4c66f9ff7f2e6");

    for (size_t size : {size_t{64}, size_t{16}, size_t{37}, size_t{1}, size_t{0}}) {
        std::vector<unsigned char> out(size);
        qv_aes128_cfb_encrypt(key.data(), iv.data(), plaintext.data(), out.data(), size);
        EXPECT_EQ(out, std::vector<unsigned char>(ciphertext.begin(), ciphertext.begin() + static_cast<long>(size)))
            << size;
        std::vector<unsigned char> back(size);
        qv_aes128_cfb_decrypt(key.data(), iv.data(), ciphertext.data(), back.data(), size);
        EXPECT_EQ(back, std::vector<unsigned char>(plaintext.begin(), plaintext.begin() + static_cast<long>(size)))
            << size;
    }

    // Decrypting in place: the feedback is the ciphertext, not the output.
    auto buffer = ciphertext;
    qv_aes128_cfb_decrypt(key.data(), iv.data(), buffer.data(), buffer.data(), buffer.size());
    EXPECT_EQ(buffer, plaintext);
}

} // namespace
