// DuckDB as a real third-party driver: its shared library from the npm
// package, loaded through the manager. A missing library is a failure, not a
// skip: these tests are the proof that real drivers load.
#include <filesystem>

#include "test_util.h"

namespace adbc {
namespace {

using testing::CountRows;
using testing::DuckDbPath;
using testing::ReadInt64Column;

class DuckDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(DuckDbPath()))
        << DuckDbPath() << " is missing: run npm ci in the project root";
    auto driver = Driver::Load({.driver = DuckDbPath().string(), .entrypoint = "duckdb_adbc_init"});
    ASSERT_TRUE(driver.has_value()) << driver.error().ToString();
    driver_ = *driver;
    auto database = Database::Open(driver_, std::vector<Option>{{"path", std::string(":memory:")}});
    ASSERT_TRUE(database.has_value()) << database.error().ToString();
    database_.emplace(std::move(*database));
    auto connection = Connection::Open(*database_, {});
    ASSERT_TRUE(connection.has_value()) << connection.error().ToString();
    connection_.emplace(std::move(*connection));
  }

  Result<QueryOutput> Run(const std::string& sql) {
    auto statement = connection_->NewStatement();
    if (!statement) return std::unexpected(statement.error());
    if (auto ok = statement->SetSqlQuery(sql); !ok) return std::unexpected(ok.error());
    return statement->ExecuteQuery();
  }

  std::shared_ptr<Driver> driver_;
  std::optional<Database> database_;
  std::optional<Connection> connection_;
};

TEST_F(DuckDbTest, LoadsWithoutReleaseAndRunsQueries) {
  EXPECT_EQ(driver_->entrypoint(), "duckdb_adbc_init");
  EXPECT_EQ(driver_->table()->release, nullptr);
  auto output = Run("SELECT range AS n FROM range(5)");
  ASSERT_TRUE(output.has_value()) << output.error().ToString();
  EXPECT_EQ(ReadInt64Column(output->reader, 0), (std::vector<int64_t>{0, 1, 2, 3, 4}));

  auto texts = Run("SELECT 'hello' AS greeting");
  ASSERT_TRUE(texts.has_value());
  OwnedArray batch;
  ASSERT_TRUE(texts->reader.NextCArray(&batch).value_or(false));
  EXPECT_EQ(testing::StringAt(*batch.get(), texts->reader.c_schema(), 0, 0), "hello");
}

TEST_F(DuckDbTest, BindsParameters) {
  auto statement = connection_->NewStatement();
  ASSERT_TRUE(statement.has_value());
  ASSERT_TRUE(statement->SetSqlQuery("SELECT CAST($1 AS BIGINT) * 10 AS v"));
  ASSERT_TRUE(statement->Prepare());
  OwnedArray array;
  OwnedSchema schema;
  testing::MakeInt64Batch("p", {7}, &array, &schema);
  auto bound = statement->Bind(std::move(array), std::move(schema));
  ASSERT_TRUE(bound.has_value()) << bound.error().ToString();
  auto output = statement->ExecuteQuery();
  ASSERT_TRUE(output.has_value()) << output.error().ToString();
  EXPECT_EQ(ReadInt64Column(output->reader, 0), std::vector<int64_t>{70});
}

TEST_F(DuckDbTest, CatalogCallsAndErrors) {
  ASSERT_TRUE(Run("CREATE TABLE items (id BIGINT, name VARCHAR)").has_value());
  auto insert = connection_->NewStatement();
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->SetSqlQuery("INSERT INTO items VALUES (1, 'a'), (2, 'b')"));
  auto inserted = insert->ExecuteUpdate();
  ASSERT_TRUE(inserted.has_value()) << inserted.error().ToString();

  auto schema = connection_->GetTableSchema(std::nullopt, std::nullopt, "items");
  ASSERT_TRUE(schema.has_value()) << schema.error().ToString();
  ASSERT_EQ((*schema)->n_children, 2);
  EXPECT_STREQ((*schema)->children[0]->name, "id");
  EXPECT_STREQ((*schema)->children[0]->format, "l");
  EXPECT_STREQ((*schema)->children[1]->name, "name");

  auto objects = connection_->GetObjects(ADBC_OBJECT_DEPTH_ALL, std::nullopt, std::nullopt,
                                         std::string("items"), std::nullopt, std::nullopt);
  ASSERT_TRUE(objects.has_value()) << objects.error().ToString();
  EXPECT_STREQ(objects->c_schema().children[0]->name, "catalog_name");
  EXPECT_GE(CountRows(*objects), 1);

  auto types = connection_->GetTableTypes();
  ASSERT_TRUE(types.has_value()) << types.error().ToString();
  EXPECT_GE(CountRows(*types), 1);

  auto info = connection_->GetInfo();
  ASSERT_TRUE(info.has_value()) << info.error().ToString();
  EXPECT_STREQ(info->c_schema().children[0]->name, "info_name");

  auto bad = Run("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().status(), ADBC_STATUS_OK);
  EXPECT_NE(bad.error().message().find("no_such_table"), std::string::npos)
      << bad.error().ToString();
}

}  // namespace
}  // namespace adbc
