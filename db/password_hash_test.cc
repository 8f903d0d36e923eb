/*
 * Pins hashPassword to known digests in exact lowercase hex, because AuthenticatePlayer compares
 * the stored text byte for byte.
 */
#include "db/password_hash.h"

#include <gtest/gtest.h>

namespace fernwick::db {
namespace {

TEST(PasswordHash, IsLowercaseHexSha256) {
  EXPECT_EQ(hashPassword(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  EXPECT_EQ(hashPassword("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

}  // namespace
}  // namespace fernwick::db
