// Catalog operations of the SQLite driver: GetInfo, GetObjects at every
// depth with filters, GetTableSchema, table types and statistics.
#include <sqlite3.h>

#include <map>

#include "sqlite_fixture.h"

namespace adbc_sqlite_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A view of one nested array with its schema.
struct Node {
  // Both pointers are borrowed: a Node, and those made from it, are usable only until the batch or
  // the schema is released.
  const ArrowSchema* s;
  const ArrowArray* a;

  Node child(const std::string& name) const {
    for (int64_t i = 0; i < s->n_children; ++i) {
      if (name == s->children[i]->name) return {s->children[i], a->children[i]};
    }
    // ADD_FAILURE does not stop the test, so the first child is returned to keep the decoding
    // going; the test is still reported as failed.
    ADD_FAILURE() << "no child " << name << " in " << s->name;
    return {s->children[0], a->children[0]};
  }
  bool null(int64_t i) const {
    // Buffer 0 is the validity bitmap, least significant bit first, and may be null when there are
    // no nulls. With offset 0, i = 10 tests bit 2 of byte 1; a clear bit means null.
    const uint8_t* v = static_cast<const uint8_t*>(a->buffers[0]);
    i += a->offset;
    return v && !(v[i / 8] & (1 << (i % 8)));
  }
  std::string text(int64_t i) const { return ValueText(a, s->format, i); }
  // [begin, end) of list element i, in the child's index space.
  std::pair<int64_t, int64_t> range(int64_t i) const {
    // Offsets 0, 2, 5 give [0, 2) for element 0 and [2, 5) for element 1, so the buffer holds one
    // entry more than there are lists.
    const int32_t* off = static_cast<const int32_t*>(a->buffers[1]);
    return {off[i + a->offset], off[i + a->offset + 1]};
  }
  Node item() const { return {s->children[0], a->children[0]}; }
};

// Values are kept as the text that ValueText renders, so a position compares as "1" and a flag as
// "true".
struct ColumnInfo {
  std::string name, type_name, is_nullable, generated, position;
};
// usage_null tells a null usage list, as on a primary key, from one that is present but empty.
struct ConstraintInfo {
  std::string type;
  std::vector<std::string> columns;
  std::vector<std::string> usage;  // "catalog.table.column"
  bool usage_null = false;
};
// The null flags record that the list itself was null, as when the requested depth stops above it;
// an empty container with its flag false means a list without elements.
struct TableInfo {
  std::string type;
  bool columns_null = false, constraints_null = false;
  std::vector<ColumnInfo> columns;
  std::vector<ConstraintInfo> constraints;
};
struct SchemaInfo {
  bool tables_null = false;
  std::map<std::string, TableInfo> tables;
};
struct CatalogInfo {
  bool schemas_null = false;
  std::map<std::string, SchemaInfo> schemas;
};
using Objects = std::map<std::string, CatalogInfo>;

// Copies the nested catalog result into maps and uses up the stream, releasing it at the end. Each
// optional list level follows the same steps: test for null, take the element's range, then walk
// that range in the child array. Catalogs, schemas and tables are keyed by name, so their row
// order is lost, while columns and constraints keep theirs in vectors.
Objects Decode(ArrowArrayStream* stream) {
  Objects out;
  ArrowSchema schema;
  EXPECT_EQ(stream->get_schema(stream, &schema), 0);
  EXPECT_STREQ(schema.children[0]->name, "catalog_name");
  EXPECT_STREQ(schema.children[1]->name, "catalog_db_schemas");
  while (true) {
    ArrowArray batch;
    EXPECT_EQ(stream->get_next(stream, &batch), 0);
    if (batch.release == nullptr) break;
    Node root{&schema, &batch};
    Node cat_name = root.child("catalog_name"), schemas = root.child("catalog_db_schemas");
    for (int64_t c = 0; c < batch.length; ++c) {
      CatalogInfo& ci = out[cat_name.text(c)];
      ci.schemas_null = schemas.null(c);
      if (ci.schemas_null) continue;
      Node sch = schemas.item();
      auto [sb, se] = schemas.range(c);
      // s indexes the child array shared by the schemas of all catalogs in the batch, not a
      // position within catalog c; t, k and n work the same way further down.
      for (int64_t s = sb; s < se; ++s) {
        SchemaInfo& si = ci.schemas[sch.child("db_schema_name").text(s)];
        Node tables = sch.child("db_schema_tables");
        si.tables_null = tables.null(s);
        if (si.tables_null) continue;
        Node tab = tables.item();
        auto [tb, te] = tables.range(s);
        for (int64_t t = tb; t < te; ++t) {
          TableInfo& ti = si.tables[tab.child("table_name").text(t)];
          ti.type = tab.child("table_type").text(t);
          Node cols = tab.child("table_columns"), cons = tab.child("table_constraints");
          ti.columns_null = cols.null(t);
          ti.constraints_null = cons.null(t);
          if (!ti.columns_null) {
            Node col = cols.item();
            auto [b, e] = cols.range(t);
            for (int64_t k = b; k < e; ++k) {
              ti.columns.push_back(
                  {col.child("column_name").text(k), col.child("xdbc_type_name").text(k),
                   col.child("xdbc_is_nullable").text(k), col.child("xdbc_is_generatedcolumn").text(k),
                   col.child("ordinal_position").text(k)});
            }
          }
          if (!ti.constraints_null) {
            Node con = cons.item();
            auto [b, e] = cons.range(t);
            for (int64_t k = b; k < e; ++k) {
              ConstraintInfo info;
              info.type = con.child("constraint_type").text(k);
              Node names = con.child("constraint_column_names");
              auto [nb, ne] = names.range(k);
              for (int64_t n = nb; n < ne; ++n) info.columns.push_back(names.item().text(n));
              Node usage = con.child("constraint_column_usage");
              info.usage_null = usage.null(k);
              if (!info.usage_null) {
                auto [ub, ue] = usage.range(k);
                Node u = usage.item();
                for (int64_t n = ub; n < ue; ++n) {
                  info.usage.push_back(u.child("fk_catalog").text(n) + "." + u.child("fk_table").text(n) +
                                       "." + u.child("fk_column_name").text(n));
                }
              }
              ti.constraints.push_back(std::move(info));
            }
          }
        }
      }
    }
    // The texts have been copied into strings, so the batch can go; the schema must outlast the
    // loop because each batch's root points to it.
    batch.release(&batch);
  }
  schema.release(&schema);
  stream->release(stream);
  return out;
}

class CatalogTest : public SqliteTest {
 protected:
  void SetUp() override {
    // SQLite's temporary database as a second schema, attached before the
    // confinement as a gateway's set-up may.
    set_up_sql_ = "ATTACH '' AS extra; CREATE TABLE extra.other(x)";
    // Has to run after set_up_sql_ is assigned and before the first Exec, which needs the open
    // connection.
    SqliteTest::SetUp();
    // Gives parent three constraints: the primary key, UNIQUE on code, and a two-column UNIQUE
    // that shows whether column order within a constraint is kept.
    Exec(
        "CREATE TABLE parent(id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, "
        "a INT, b INT, UNIQUE (a, b))");
    // pid names no parent column while pcode does, so both ways to declare a foreign key are
    // covered; twice is a generated column, and the primary key spans two columns.
    Exec(
        "CREATE TABLE child(cid INTEGER, pid INTEGER REFERENCES parent, "
        "pcode TEXT, total REAL DEFAULT 0, twice AS (total * 2), "
        "PRIMARY KEY (cid, pid), FOREIGN KEY (pcode) REFERENCES parent(code))");
    Exec("CREATE VIEW child_view AS SELECT cid FROM child");
  }

  // A null filter leaves its level unrestricted, and `types` is an array ended by a null pointer.
  // The result owns its strings, so callers have nothing to release.
  Objects GetObjects(int depth, const char* catalog, const char* schema, const char* table,
                     const char** types, const char* column) {
    ArrowArrayStream stream;
    Error err;
    EXPECT_EQ(drv_.ConnectionGetObjects(&conn_, depth, catalog, schema, table, types, column, &stream, &err), ADBC_STATUS_OK)
        << err.message();
    return Decode(&stream);
  }
};

TEST_F(CatalogTest, CatalogsAndSchemasDepths) {
  Objects cats = GetObjects(ADBC_OBJECT_DEPTH_CATALOGS, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_TRUE(cats.count("main") && cats.count("extra"));
  // At this depth the schema list is null, not empty; the deeper depths are held to the same
  // distinction for tables, columns and constraints.
  EXPECT_TRUE(cats["main"].schemas_null);

  // The pattern ma% matches main but not extra.
  Objects schemas = GetObjects(ADBC_OBJECT_DEPTH_DB_SCHEMAS, "ma%", nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(schemas.size(), 1u);
  ASSERT_EQ(schemas["main"].schemas.size(), 1u);
  EXPECT_TRUE(schemas["main"].schemas[""].tables_null);

  // A schema filter that cannot match the unnamed schema leaves the catalog empty.
  Objects none = GetObjects(ADBC_OBJECT_DEPTH_DB_SCHEMAS, "main", "public", nullptr, nullptr, nullptr);
  EXPECT_TRUE(none["main"].schemas.empty());
  EXPECT_TRUE(GetObjects(ADBC_OBJECT_DEPTH_ALL, "", nullptr, nullptr, nullptr, nullptr).empty());
}

TEST_F(CatalogTest, TablesDepthWithPatternsAndTypes) {
  Objects all = GetObjects(ADBC_OBJECT_DEPTH_TABLES, nullptr, nullptr, nullptr, nullptr, nullptr);
  auto& main_tables = all["main"].schemas[""].tables;
  // Views are listed beside tables: parent, child and child_view make three.
  ASSERT_EQ(main_tables.size(), 3u);  // no sqlite_ internals
  EXPECT_EQ(main_tables["child_view"].type, "view");
  EXPECT_EQ(main_tables["parent"].type, "table");
  EXPECT_TRUE(main_tables["parent"].columns_null);
  EXPECT_TRUE(main_tables["parent"].constraints_null);
  EXPECT_EQ(all["extra"].schemas[""].tables.count("other"), 1u);

  const char* views[] = {"view", nullptr};
  Objects only_views = GetObjects(ADBC_OBJECT_DEPTH_TABLES, "main", nullptr, nullptr, views, nullptr);
  EXPECT_EQ(only_views["main"].schemas[""].tables.size(), 1u);

  // '_' matches one character, '%' any run, case-insensitively.
  Objects pattern = GetObjects(ADBC_OBJECT_DEPTH_TABLES, nullptr, nullptr, "CH_LD%", nullptr, nullptr);
  // child and child_view match: the underscore takes the i, and the percent sign takes nothing or
  // _view.
  EXPECT_EQ(pattern["main"].schemas[""].tables.size(), 2u);
  EXPECT_TRUE(pattern["extra"].schemas[""].tables.empty());

  // '_' is one character, also when it takes several bytes.
  Exec("CREATE TABLE \"tëst\"(x)");
  // The four characters of the pattern match tëst, whose ë takes two bytes in UTF-8 and makes the
  // name five bytes long; the upper-case letters check case folding as well.
  Objects unicode = GetObjects(ADBC_OBJECT_DEPTH_TABLES, "main", nullptr, "T_ST", nullptr, nullptr);
  EXPECT_EQ(unicode["main"].schemas[""].tables.count("tëst"), 1u);
  // t_t covers three characters and tëst has four, so the underscore must not stretch over two of
  // them.
  Objects too_short = GetObjects(ADBC_OBJECT_DEPTH_TABLES, "main", nullptr, "t_t", nullptr, nullptr);
  EXPECT_TRUE(too_short["main"].schemas[""].tables.empty());

  // Filters are data, never SQL.
  Objects hostile = GetObjects(ADBC_OBJECT_DEPTH_ALL, "main' OR 1=1 --", nullptr,
                               "x'); DROP TABLE parent; --", nullptr, nullptr);
  EXPECT_TRUE(hostile.empty());
  // count(*) gives one row even for an empty table, so this shows that parent still exists, not
  // that it holds data.
  EXPECT_EQ(Query("SELECT count(*) FROM parent").rows(), 1);
}

TEST_F(CatalogTest, ColumnsAndConstraints) {
  Objects all = GetObjects(ADBC_OBJECT_DEPTH_ALL, "main", "", "%", nullptr, nullptr);
  TableInfo& child = all["main"].schemas[""].tables["child"];
  ASSERT_EQ(child.columns.size(), 5u);
  EXPECT_EQ(child.columns[0].name, "cid");
  EXPECT_EQ(child.columns[0].type_name, "INTEGER");
  EXPECT_EQ(child.columns[0].position, "1");
  EXPECT_EQ(child.columns[4].name, "twice");
  EXPECT_EQ(child.columns[4].generated, "true");
  EXPECT_EQ(child.columns[3].generated, "false");

  // One primary key over two columns, and two foreign keys.
  ASSERT_EQ(child.constraints.size(), 3u);
  EXPECT_EQ(child.constraints[0].type, "PRIMARY KEY");
  EXPECT_THAT(child.constraints[0].columns, ElementsAre("cid", "pid"));
  EXPECT_TRUE(child.constraints[0].usage_null);
  std::vector<std::string> fk_usage;
  for (auto& c : child.constraints) {
    if (c.type != "FOREIGN KEY") continue;
    // Checked before columns[0] is read; usage.at(0) throws if the usage list is empty.
    ASSERT_EQ(c.columns.size(), 1u);
    fk_usage.push_back(c.columns[0] + "->" + c.usage.at(0));
  }
  // A reference to the parent's primary key names it explicitly.
  EXPECT_THAT(fk_usage,
              ::testing::UnorderedElementsAre("pid->main.parent.id", "pcode->main.parent.code"));

  TableInfo& parent = all["main"].schemas[""].tables["parent"];
  std::vector<std::string> uniques;
  for (auto& c : parent.constraints) {
    if (c.type == "UNIQUE") {
      std::string cols;
      // Columns are joined in order, so UNIQUE (a, b) becomes "a,b,"; the order of the constraints
      // themselves is left open by the comparison below.
      for (auto& n : c.columns) cols += n + ",";
      uniques.push_back(cols);
    }
  }
  EXPECT_THAT(uniques, ::testing::UnorderedElementsAre("code,", "a,b,"));
  EXPECT_EQ(parent.columns[1].is_nullable, "NO");

  // A column filter selects columns but keeps positions and constraints.
  Objects filtered = GetObjects(ADBC_OBJECT_DEPTH_ALL, "main", nullptr, "parent", nullptr, "_");
  TableInfo& p = filtered["main"].schemas[""].tables["parent"];
  // The underscore fits the one-letter names a and b but not id and code. Column a is declared
  // third and keeps position 3 although it comes first in this result, and all three constraints
  // stay, even those on id and code.
  ASSERT_EQ(p.columns.size(), 2u);
  EXPECT_EQ(p.columns[0].name, "a");
  EXPECT_EQ(p.columns[0].position, "3");
  EXPECT_EQ(p.constraints.size(), 3u);
}

TEST_F(CatalogTest, GetInfoAnswersKnownCodes) {
  Error err;
  ArrowArrayStream stream;
  // A null code list asks for everything. The null pointer means this, not the length 0: the last
  // call of this test passes a list with length 0 and gets no rows.
  ASSERT_EQ(drv_.ConnectionGetInfo(&conn_, nullptr, 0, &stream, &err), ADBC_STATUS_OK);
  ArrowSchema schema;
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  EXPECT_STREQ(schema.children[0]->name, "info_name");
  EXPECT_STREQ(schema.children[0]->format, "I");
  EXPECT_STREQ(schema.children[1]->format, "+ud:0,1,2,3,4,5");
  EXPECT_EQ(schema.children[1]->n_children, 6);
  EXPECT_STREQ(schema.children[1]->children[5]->format, "+m");
  schema.release(&schema);
  std::map<uint32_t, std::string> info;
  ArrowArray batch;
  ASSERT_EQ(stream.get_next(&stream, &batch), 0);
  const ArrowArray* codes = batch.children[0];
  const ArrowArray* values = batch.children[1];
  // A dense union has no validity bitmap: buffer 0 holds the type ids and buffer 1 the offsets
  // into the chosen child.
  const int8_t* type_ids = static_cast<const int8_t*>(values->buffers[0]);
  const int32_t* offsets = static_cast<const int32_t*>(values->buffers[1]);
  // Indexed by type id, for text, boolean and int64 values. An info value stored under type id 3,
  // 4 or 5 needs its format added here first.
  const char* formats[] = {"u", "b", "l"};
  for (int64_t i = 0; i < batch.length; ++i) {
    uint32_t code = static_cast<const uint32_t*>(codes->buffers[1])[i];
    // The value sits at offsets[i] in its child, not at i: with children filled in order, a text,
    // an int64 and a text get offsets 0, 0 and 1.
    info[code] = ValueText(values->children[type_ids[i]], formats[type_ids[i]], offsets[i]);
  }
  batch.release(&batch);
  stream.release(&stream);
  EXPECT_EQ(info[ADBC_INFO_VENDOR_NAME], "SQLite");
  EXPECT_EQ(info[ADBC_INFO_VENDOR_VERSION], sqlite3_libversion());
  EXPECT_EQ(info[ADBC_INFO_DRIVER_ADBC_VERSION], std::to_string(ADBC_VERSION_1_1_0));
  EXPECT_EQ(info[ADBC_INFO_VENDOR_SQL], "true");
  EXPECT_FALSE(info[ADBC_INFO_DRIVER_NAME].empty());
  EXPECT_FALSE(info[ADBC_INFO_DRIVER_VERSION].empty());

  // A filter returns exactly the known codes asked for; an empty filter nothing.
  const uint32_t asked[] = {ADBC_INFO_DRIVER_NAME, 9999, ADBC_INFO_VENDOR_NAME};
  ASSERT_EQ(drv_.ConnectionGetInfo(&conn_, asked, 3, &stream, &err), ADBC_STATUS_OK);
  Result r = ReadAll(&stream);
  // The rows come in the order asked, 100 for the driver name and then 0 for the vendor name; the
  // unknown 9999 adds no row and no error.
  EXPECT_EQ(r.rows(), 2);
  EXPECT_THAT(r.col(0).values, ElementsAre("100", "0"));
  ASSERT_EQ(drv_.ConnectionGetInfo(&conn_, asked, 0, &stream, &err), ADBC_STATUS_OK);
  EXPECT_EQ(ReadAll(&stream).rows(), 0);
}

TEST_F(CatalogTest, TableSchemaFromDeclaredTypes) {
  Error err;
  ArrowSchema schema;
  ASSERT_EQ(drv_.ConnectionGetTableSchema(&conn_, nullptr, nullptr, "parent", &schema, &err),
            ADBC_STATUS_OK);
  ASSERT_EQ(schema.n_children, 4);
  EXPECT_STREQ(schema.children[0]->name, "id");
  // Arrow's format string l is int64 and u is UTF-8 text. They follow from the declared INTEGER
  // and TEXT, as parent has no rows to judge by.
  EXPECT_STREQ(schema.children[0]->format, "l");
  EXPECT_STREQ(schema.children[1]->format, "u");
  EXPECT_EQ(schema.children[1]->flags & ARROW_FLAG_NULLABLE, 0);  // NOT NULL
  EXPECT_NE(schema.children[2]->flags & ARROW_FLAG_NULLABLE, 0);
  schema.release(&schema);

  ASSERT_EQ(drv_.ConnectionGetTableSchema(&conn_, "extra", "", "other", &schema, &err), ADBC_STATUS_OK);
  EXPECT_EQ(schema.n_children, 1);
  schema.release(&schema);

  // The table other exists only in extra, so a lookup limited to main must not fall through to it.
  EXPECT_EQ(drv_.ConnectionGetTableSchema(&conn_, "main", nullptr, "other", &schema, &err),
            ADBC_STATUS_NOT_FOUND);
  // parent exists, but a schema name that matches nothing has to hide it.
  EXPECT_EQ(drv_.ConnectionGetTableSchema(&conn_, nullptr, "s", "parent", &schema, &err),
            ADBC_STATUS_NOT_FOUND);
  // The quote belongs to the name looked up, so the answer must be a missing table and not an SQL
  // syntax error.
  EXPECT_EQ(drv_.ConnectionGetTableSchema(&conn_, nullptr, nullptr, "x') --", &schema, &err),
            ADBC_STATUS_NOT_FOUND);
}

TEST_F(CatalogTest, TableTypesStatisticsAndPartitions) {
  Error err;
  ArrowArrayStream stream;
  ASSERT_EQ(drv_.ConnectionGetTableTypes(&conn_, &stream, &err), ADBC_STATUS_OK);
  Result types = ReadAll(&stream);
  EXPECT_EQ(types.col(0).name, "table_type");
  EXPECT_THAT(types.col(0).values, ElementsAre("table", "view"));

  ASSERT_EQ(drv_.ConnectionGetStatisticNames(&conn_, &stream, &err), ADBC_STATUS_OK);
  Result names = ReadAll(&stream);
  EXPECT_EQ(names.rows(), 0);
  // Even without rows the result must have its two columns; the ASSERT also guards the access to
  // the first one below.
  ASSERT_EQ(names.columns.size(), 2u);
  EXPECT_EQ(names.col(0).name, "statistic_name");

  EXPECT_EQ(drv_.ConnectionGetStatistics(&conn_, nullptr, nullptr, "parent", 1, &stream, &err),
            ADBC_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(drv_.ConnectionReadPartition(&conn_, nullptr, 0, &stream, &err), ADBC_STATUS_NOT_IMPLEMENTED);
  // 7 is none of the defined depths and has to be refused, not treated as the deepest level.
  EXPECT_EQ(
      drv_.ConnectionGetObjects(&conn_, 7, nullptr, nullptr, nullptr, nullptr, nullptr, &stream, &err),
      ADBC_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace adbc_sqlite_test
