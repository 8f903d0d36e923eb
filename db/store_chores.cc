/*
 * Escapes a name with the log's own line routine, then trades the newline for quotes.
 */
#include "db/store_chores.h"

#include <fmt/format.h>

#include "common/log.h"

namespace fernwick::db {

std::string shownName(std::string_view name) {
  std::string line;
  appendEscapedLine(line, name);
  line.pop_back();  // the line's newline
  return fmt::format("\"{}\"", line);
}

}  // namespace fernwick::db
