#pragma once

#include <string>

// Single DES in ECB mode over whole 8-byte blocks, as stored and received passwords use it.
// A short last block is zero-filled; decryption strips trailing zero bytes again.
namespace PasswordCipher {

std::string decrypt(const std::string& data, const std::string& key);
std::string encrypt(const std::string& data, const std::string& key);

// Known-answer check of the cipher build: "123456" under the default key.
bool selfTest();

// The key the password setting and the log-in requests are encrypted with unless the
// settings file names another.
extern const char* const defaultKey;

}  // namespace PasswordCipher
