// How passwords are kept: never as given, only as their SHA-256 digest.
// Safe to call from any number of threads at once.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::db {

// SHA-256 of the password's bytes as 64 lowercase hexadecimal digits.
std::string hashPassword(std::string_view password);

}  // namespace fernwick::db
