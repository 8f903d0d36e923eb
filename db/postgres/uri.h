// What may be shown of a PostgreSQL connection URI, read with libpq's own
// parser (both forms: "postgresql://..." and "key=value ..."). Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace fernwick::db::postgres {

// The same connection with every secret (password, sslpassword) left out,
// for log lines and anything else a person reads. A URI comes back as a URI,
// a key=value string as key=value. kInvalidArgument with libpq's text when
// uri does not parse.
Result<std::string> displayUri(std::string_view uri);

// Whether uri itself carries a secret (which then shows in `ps`), as
// opposed to one from PGPASSWORD or a password file.
Result<bool> uriHasPassword(std::string_view uri);

}  // namespace fernwick::db::postgres
