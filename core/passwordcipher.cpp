// The DES_* block functions are deprecated in OpenSSL 3 but still exported, while DES through
// EVP needs the legacy provider; the stored passwords need exactly this cipher.
#define OPENSSL_API_COMPAT 0x10100000L

#include "passwordcipher.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <algorithm>
#include <cstring>

namespace PasswordCipher {

// Only its first 8 bytes reach the cipher, because makeSchedule copies at most one DES block of
// key.
const char* const defaultKey = "qertuvx,7";

namespace {

void makeSchedule(const std::string& key, DES_key_schedule* schedule)
{
    DES_cblock block;
    std::memset(block, 0, sizeof block);
    // A key shorter than 8 bytes is zero-padded and a longer one is cut to 8, so two keys that
    // share their first 8 bytes encrypt alike.
    std::memcpy(block, key.data(), std::min<size_t>(key.size(), sizeof block));
    // The unchecked form ignores parity and weak-key tests, so any key bytes yield a schedule.
    DES_set_key_unchecked(&block, schedule);
    OPENSSL_cleanse(block, sizeof block);
}

std::string run(const std::string& data, const std::string& key, int direction)
{
    DES_key_schedule schedule;
    makeSchedule(key, &schedule);
    std::string out;
    // The output length is the input length rounded up to whole blocks: 6 bytes give 8, 9 give 16,
    // and an empty input gives an empty output.
    out.reserve((data.size() + 7) / 8 * 8);
    for (size_t pos = 0; pos < data.size(); pos += 8) {
        DES_cblock in;
        DES_cblock result;
        std::memset(in, 0, sizeof in);
        // A short last block is zero-filled. ECB treats each block alone, so equal 8-byte blocks
        // give equal ciphertext.
        std::memcpy(in, data.data() + pos, std::min<size_t>(8, data.size() - pos));
        DES_ecb_encrypt(&in, &result, &schedule, direction);
        out.append(reinterpret_cast<const char*>(result), sizeof result);
    }
    OPENSSL_cleanse(&schedule, sizeof schedule);
    return out;
}

}  // namespace

std::string decrypt(const std::string& data, const std::string& key)
{
    std::string out = run(data, key, DES_DECRYPT);
    // Strips the zero fill that encrypt added. A plaintext that itself ended in zero bytes loses
    // those bytes too.
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}

std::string encrypt(const std::string& data, const std::string& key)
{
    return run(data, key, DES_ENCRYPT);
}

bool selfTest()
{
    // The fixed ciphertext for the known-answer test. A build whose DES gives other bytes fails
    // here, and SysEnvironment then refuses every password comparison.
    static const unsigned char expected[8] = {0x50, 0x63, 0xea, 0x67, 0x9b, 0x44, 0xb9, 0x19};
    const std::string cipher = encrypt("123456", defaultKey);
    return cipher.size() == sizeof expected
        && std::memcmp(cipher.data(), expected, sizeof expected) == 0
        && decrypt(cipher, defaultKey) == "123456";
}

}  // namespace PasswordCipher
