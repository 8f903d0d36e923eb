// The store's fixed error texts, which callers log or send to clients as they
// are. Constants only: safe from any thread.
#pragma once

#include <string_view>

namespace fernwick::db {

inline constexpr std::string_view ErrUserExists = "username already exists";
inline constexpr std::string_view ErrInvalidCredentials = "invalid username or password";
// GetUsername's text for an id without an account.
inline constexpr std::string_view kErrNoRows = "sql: no rows in result set";

}  // namespace fernwick::db
