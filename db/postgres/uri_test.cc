#include "db/postgres/uri.h"

#include <gtest/gtest.h>

#include <string>

namespace fernwick::db::postgres {
namespace {

struct UriCase {
  std::string uri;
  std::string shown;
  bool hasPassword;
};

TEST(DisplayUriTest, ShowsTheConnectionWithoutItsSecrets) {
  const UriCase cases[] = {
      UriCase{"postgresql://game@db.example:5433/fernwick", "postgresql://game@db.example:5433/fernwick",
              false},
      UriCase{"postgresql://game:hunter2@db.example/fernwick", "postgresql://game@db.example/fernwick", true},
      UriCase{"postgres://game:hunter2@db.example/fernwick?sslmode=require",
              "postgresql://game@db.example/fernwick?sslmode=require", true},
      UriCase{"postgresql://game@db.example/fernwick?password=hunter2&connect_timeout=3",
              "postgresql://game@db.example/fernwick?connect_timeout=3", true},
      UriCase{"postgresql://game:hunter2@%2Frun%2Fpostgresql/fernwick",
              "postgresql://game@/fernwick?host=%2Frun%2Fpostgresql", true},
      UriCase{"postgresql:///fernwick?host=/run/postgresql",
              "postgresql:///fernwick?host=%2Frun%2Fpostgresql", false},
      UriCase{"postgresql://a:hunter2@h1:5432,h2:5433/fernwick",
              "postgresql://a@/fernwick?host=h1%2Ch2&port=5432%2C5433", true},
      UriCase{"postgresql://g@[::1]:5432/fernwick", "postgresql://g@/fernwick?host=%3A%3A1&port=5432", false},
      UriCase{"postgresql://game:p%40ss%3Ahunter2@db/fernwick", "postgresql://game@db/fernwick", true},
      UriCase{"postgresql://db/fernwick?sslmode=verify-full&sslpassword=hunter2",
              "postgresql://db/fernwick?sslmode=verify-full", true},
      UriCase{"host=/run/postgresql dbname=fernwick user=game",
              "user=game dbname=fernwick host=/run/postgresql", false},
      UriCase{"host=db password=hunter2 dbname=fernwick", "dbname=fernwick host=db", true},
      UriCase{"host=db password='with space hunter2' dbname='my db' user=o\\'k",
              "user='o\\'k' dbname='my db' host=db", true},
      UriCase{"dbname=fernwick", "dbname=fernwick", false}};
  for (const UriCase& c : cases) {
    SCOPED_TRACE(c.uri);
    auto shown = displayUri(c.uri);
    ASSERT_TRUE(shown.ok()) << shown.message();
    EXPECT_EQ(*shown, c.shown);
    EXPECT_EQ(shown->find("hunter2"), std::string::npos);
    auto has = uriHasPassword(c.uri);
    ASSERT_TRUE(has.ok()) << has.message();
    EXPECT_EQ(*has, c.hasPassword);
    // What is shown still names the same connection, with nothing secret left.
    auto again = uriHasPassword(*shown);
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_FALSE(*again);
    EXPECT_EQ(*displayUri(*shown), *shown);
  }
}

TEST(DisplayUriTest, RefusesWhatLibpqCannotRead) {
  for (const char* bad : {"postgresql://[::1/fernwick", "host=db dbname", "fernwick.db",
                          "postgresql://db/fernwick?nosuchoption=1"}) {
    auto shown = displayUri(bad);
    EXPECT_TRUE(shown.status().is(StatusCode::kInvalidArgument)) << bad;
    EXPECT_FALSE(shown.message().empty()) << bad;
    EXPECT_TRUE(uriHasPassword(bad).status().is(StatusCode::kInvalidArgument)) << bad;
  }
}

}  // namespace
}  // namespace fernwick::db::postgres
