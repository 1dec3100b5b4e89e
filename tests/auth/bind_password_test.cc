/*
 * Tests sealing and opening a password with a 32-byte key, and loading that key from its file.
 */
#include "auth/bind_password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "harness.h"

namespace {

// Sealed forms start with BIND_PASSWORD_PREFIX, hide the plain text and differ on each call. They
// open only with their own key and fail when one character is changed or the body is too short.
// Text without the prefix comes back as it is, and a short key seals to an empty string.
TEST(BindPasswordTest, ProtectedFormsOpenOnlyWithTheirKey) {
  const std::string key(32, 'k'), other(32, 'o');
  const std::string sealed = bind_password_protect("s3cret:pw", key);
  ASSERT_EQ(sealed.rfind(BIND_PASSWORD_PREFIX, 0), 0u);
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  EXPECT_NE(bind_password_protect("s3cret:pw", key), sealed) << "a fresh nonce each time";
  std::string password;
  ASSERT_TRUE(bind_password_reveal(sealed, key, &password));
  EXPECT_EQ(password, "s3cret:pw");
  EXPECT_FALSE(bind_password_reveal(sealed, other, &password));
  std::string tampered = sealed;
  char& inside = tampered[std::strlen(BIND_PASSWORD_PREFIX) + 20];
  inside = inside == 'A' ? 'B' : 'A';
  EXPECT_FALSE(bind_password_reveal(tampered, key, &password));
  EXPECT_FALSE(bind_password_reveal(std::string(BIND_PASSWORD_PREFIX) + "AAAA", key, &password));
  ASSERT_TRUE(bind_password_reveal("plain", key, &password));
  EXPECT_EQ(password, "plain");
  EXPECT_EQ(bind_password_protect("x", "short"), "");
}

// The first load creates a 32-byte key with mode 0600, and later loads return the same key. A
// group-readable file, a symbolic link or text that is not hex is refused, and the reason is put
// in why.
TEST(BindPasswordTest, TheKeyFileIsMadeOnceAndMustBePrivate) {
  qvtest::TempDir dir;
  const std::string path = dir.file("ldap.key");
  std::string key, again, why;
  ASSERT_TRUE(ldap_key_load(path, &key, &why)) << why;
  EXPECT_EQ(key.size(), 32u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(ldap_key_load(path, &again, &why));
  EXPECT_EQ(again, key) << "an existing key is kept";

  chmod(path.c_str(), 0640);
  EXPECT_FALSE(ldap_key_load(path, &again, &why));
  EXPECT_NE(why.find("0600"), std::string::npos) << why;

  const std::string link = dir.file("link.key");
  chmod(path.c_str(), 0600);
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ldap_key_load(link, &again, &why)) << "a link could lead anywhere";

  const std::string bad = dir.write("bad.key", "not hex\n");
  chmod(bad.c_str(), 0600);
  EXPECT_FALSE(ldap_key_load(bad, &again, &why));
}

}  // namespace
