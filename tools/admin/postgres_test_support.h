// The admin tests' way to name a database of the private test server
// (testing/postgres_server.h) as an operator would, a postgresql:// URI
// (what --db and migrate --to take), and to look into it. Test code only;
// any thread.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/postgres_server.h"

namespace fernwick::admin {

// The database of conninfo ("host=DIR port=P user=U dbname=NAME", as the
// test server gives it) as a URI through the same socket; with password in
// it when given (the test server trusts its socket and never asks for one).
inline std::string postgresUri(std::string_view conninfo, std::string_view password = "") {
  std::string host, port, user, dbname;
  std::istringstream words{std::string(conninfo)};
  for (std::string word; words >> word;) {
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "host") host = value;
    if (key == "port") port = value;
    if (key == "user") user = value;
    if (key == "dbname") dbname = value;
  }
  if (!password.empty()) user += ":" + std::string(password);
  return "postgresql://" + user + "@/" + dbname + "?host=" + host + "&port=" + port;
}

// Every row of sql as text (NULL as "NULL"), read on a connection of the
// test's own; a failure fails the current test.
inline std::vector<std::vector<std::string>> postgresRows(const std::string& uri, std::string_view sql) {
  return test::RawPostgres(uri).rows(sql);
}

}  // namespace fernwick::admin
