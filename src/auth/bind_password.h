// The protection of the directory entries' bind passwords: sealing a password under the key,
// opening it again, and loading (or making) the key file. No shared state and no lock: the
// section keeps the loaded key under its own mutex.
#pragma once

#include <string>
#include <string_view>

// Protected bind passwords start with this; a value without it is taken as the password.
inline constexpr char BIND_PASSWORD_PREFIX[] = "{QV1}";
// The protected form of a password under a 32-byte key: authenticated encryption with a random
// nonce, so equal passwords give different texts. "" when the key is not 32 bytes.
std::string bind_password_protect(std::string_view password, const std::string& key);
// The password of a stored value; false when a protected value does not open with the key.
bool bind_password_reveal(const std::string& stored, const std::string& key, std::string* password);
// The key in the file at `path`: made (32 random bytes, hex, mode 0600) when the file is
// missing; refused unless it belongs to this process's user and no one else may read it.
bool ldap_key_load(const std::string& path, std::string* key, std::string* why);
