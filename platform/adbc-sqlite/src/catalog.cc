#include "catalog.h"

#include <strings.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "adbc/adbc.h"
#include "arrow_data.h"
#include "query_reader.h"
#include "stream.h"

#ifndef ADBC_SQLITE_DRIVER_VERSION
// Fallback for builds that do not define the version themselves; GetInfo reports this string as
// the driver version.
#define ADBC_SQLITE_DRIVER_VERSION "0.0.0"
#endif

namespace adbc_sqlite {
namespace {

// ---------------------------------------------------------------------------
// Pattern matching

std::vector<char32_t> CodePoints(std::string_view s) {
  // Decodes UTF-8 so that '_' consumes one character rather than one byte, and folds A-Z to lower
  // case. Other letters keep their case, so "É" and "é" stay different.
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length. For "é" (C3 A9), C3 >> 5 is 6, so the
    // length is 2. A byte that fits no lead pattern counts as a character of its own.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the string is taken one byte at a time, which keeps the
    // loop below within bounds.
    if (i + len > s.size()) len = 1;
    // The mask keeps the lead byte's payload bits: for length 2 it is 0x7f >> 2 = 0x1f, so C3
    // gives 3. The next line then adds A9's low six bits: (3 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? b : static_cast<char32_t>(b & (0x7f >> len));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if (cp < 0x80 && cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

bool LikeMatch(std::string_view pattern, std::string_view text) {
  const std::vector<char32_t> p = CodePoints(pattern);
  const std::vector<char32_t> t = CodePoints(text);
  // Greedy matching with backtracking to the last '%'.
  size_t pi = 0, ti = 0;
  // Position of the latest '%' in the pattern. Going back to that one is enough, because whatever
  // an earlier '%' could absorb, the later one can absorb too.
  std::optional<size_t> star_p;
  size_t star_t = 0;
  while (ti < t.size()) {
    // The pattern's '%' is kept out of the literal comparison. Otherwise "%" against the text "%a"
    // would use up the wildcard on the first character and then fail on "a".
    if (pi < p.size() && (p[pi] == U'_' || (p[pi] != U'%' && p[pi] == t[ti]))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == U'%') {
      // The '%' first stands for an empty run: the pattern moves past it while the text stays
      // where it is.
      star_p = pi++;
      star_t = ti;
    } else if (star_p) {
      // Mismatch after a '%': let it swallow one more character and retry. With "a%c" against
      // "abcc", the '%' first takes "b", then "c" matches but text is left over, so the '%' grows
      // to "bc" and the last "c" matches.
      pi = *star_p + 1;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'%') ++pi;
  // The text is used up here, so whatever remains of the pattern after trailing '%' signs had
  // nothing to match. An empty pattern therefore matches just the empty text.
  return pi == p.size();
}

namespace {

// ---------------------------------------------------------------------------
// Running the driver's own catalog queries (fixed SQL, bound text values).

using RowFn = std::function<Status(sqlite3_stmt*)>;

// Prepares `sql`, binds `params` to ?1, ?2 and so on in list order (a null pointer becomes SQL
// NULL), and calls `on_row` for each row. A failed Status from `on_row` ends the loop and is
// returned as it is. The callback must copy what it needs, since column memory belongs to the
// statement.
Status RunQuery(sqlite3* db, const char* sql, std::initializer_list<const char*> params,
                const RowFn& on_row) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db, rc, "catalog query failed");
  int index = 1;
  for (const char* p : params) {
    rc = p ? sqlite3_bind_text(stmt, index, p, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(stmt, index);
    if (rc != SQLITE_OK) {
      // The error is built before the finalize because SQLite keeps its message on the connection,
      // where a later call can replace it.
      Status st = SqliteError(db, rc, "catalog query failed");
      sqlite3_finalize(stmt);
      return st;
    }
    ++index;
  }
  Status st;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    st = on_row(stmt);
    if (!st.ok()) break;
  }
  // When `on_row` stopped the loop, rc is still SQLITE_ROW; checking `st` first keeps the
  // callback's error from being overwritten by a generic one.
  if (st.ok() && rc != SQLITE_DONE) st = SqliteError(db, rc, "catalog query failed");
  sqlite3_finalize(stmt);
  return st;
}

// Copies a column as UTF-8. The text is fetched before its length because sqlite3_column_bytes
// must measure the converted value. SQL NULL comes back as an empty string, so callers that need
// the difference use IsNullAt.
std::string Text(sqlite3_stmt* stmt, int col) {
  const unsigned char* p = sqlite3_column_text(stmt, col);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, col)))
           : std::string();
}
bool IsNullAt(sqlite3_stmt* stmt, int col) { return sqlite3_column_type(stmt, col) == SQLITE_NULL; }

// Turns the finished builder into a stream of exactly one batch, even when it has no rows.
// `schema` must be the one the builder was made from.
Status FinishStream(const Field& schema, Builder& root, ArrowArrayStream* out) {
  std::vector<std::unique_ptr<ArrayData>> batches;
  batches.push_back(root.Finish());
  ExportStream(MakeBatchesSource(schema, std::move(batches)), out);
  return Status::Ok();
}

// ---------------------------------------------------------------------------
// GetInfo

Field InfoSchema() {
  // Arrow maps are lists of entry structs in which neither the entry nor its key may be null,
  // hence the two false flags.
  Field entries = Field::Struct(
      "entries", {Field::Make("key", "i", false), Field::List("value", Field::Make("item", "i"))}, false);
  // A dense union whose type ids equal the child positions, so GetInfo can use the same number for
  // the id and for the child it fills. It writes ids 0, 1 and 2; the other children are declared
  // but stay empty.
  Field value = Field::Make("info_value", "+ud:0,1,2,3,4,5", true,
                            {Field::Make("string_value", "u"), Field::Make("bool_value", "b"),
                             Field::Make("int64_value", "l"), Field::Make("int32_bitmask", "i"),
                             Field::List("string_list", Field::Make("item", "u")),
                             Field::Make("int32_to_int32_list_map", "+m", true, {entries})});
  return Field::Struct("", {Field::Make("info_name", "I", false), value}, false);
}

// ---------------------------------------------------------------------------
// GetObjects

Field UsageSchema() {
  // AppendConstraints fills these fields by position, one struct per foreign key column. The table
  // and column names are non-nullable, so an unknown one has to be written as an empty string.
  return Field::Struct(
      "item", {Field::Make("fk_catalog", "u"), Field::Make("fk_db_schema", "u"),
               Field::Make("fk_table", "u", false), Field::Make("fk_column_name", "u", false)});
}

Field ConstraintSchema() {
  // The usage list is nullable: it is null for primary keys and UNIQUE constraints, and a list for
  // foreign keys.
  return Field::Struct(
      "item", {Field::Make("constraint_name", "u"), Field::Make("constraint_type", "u", false),
               Field::List("constraint_column_names", Field::Make("item", "u"), false),
               Field::List("constraint_column_usage", UsageSchema())});
}

Field ColumnSchema() {
  // AppendColumns writes these 19 fields by index with a builder type matching each format, so
  // inserting or moving a field means renumbering there.
  return Field::Struct("item", {
                                   Field::Make("column_name", "u", false),
                                   Field::Make("ordinal_position", "i"),
                                   Field::Make("remarks", "u"),
                                   Field::Make("xdbc_data_type", "s"),
                                   Field::Make("xdbc_type_name", "u"),
                                   Field::Make("xdbc_column_size", "i"),
                                   Field::Make("xdbc_decimal_digits", "s"),
                                   Field::Make("xdbc_num_prec_radix", "s"),
                                   Field::Make("xdbc_nullable", "s"),
                                   Field::Make("xdbc_column_def", "u"),
                                   Field::Make("xdbc_sql_data_type", "s"),
                                   Field::Make("xdbc_datetime_sub", "s"),
                                   Field::Make("xdbc_char_octet_length", "i"),
                                   Field::Make("xdbc_is_nullable", "u"),
                                   Field::Make("xdbc_scope_catalog", "u"),
                                   Field::Make("xdbc_scope_schema", "u"),
                                   Field::Make("xdbc_scope_table", "u"),
                                   Field::Make("xdbc_is_autoincrement", "b"),
                                   Field::Make("xdbc_is_generatedcolumn", "b"),
                               });
}

Field ObjectsSchema() {
  // Lists below the requested depth are null, while a list that was read but matched nothing is
  // empty. That is why the list fields are nullable.
  Field table = Field::Struct(
      "item", {Field::Make("table_name", "u", false), Field::Make("table_type", "u", false),
               Field::List("table_columns", ColumnSchema()),
               Field::List("table_constraints", ConstraintSchema())});
  Field db_schema = Field::Struct(
      "item", {Field::Make("db_schema_name", "u"), Field::List("db_schema_tables", table)});
  return Field::Struct(
      "", {Field::Make("catalog_name", "u"), Field::List("catalog_db_schemas", db_schema)}, false);
}

// ODBC SQL type code for an Arrow format chosen from a declared type.
int16_t XdbcType(std::string_view format) {
  if (format == "l") return -5;  // SQL_BIGINT
  if (format == "g") return 8;   // SQL_DOUBLE
  if (format == "z") return -3;  // SQL_VARBINARY
  // Any other format ends up here, so a new one from FormatForDeclaredType is reported as text
  // until it gets its own case.
  return 12;                     // SQL_VARCHAR
}

using Str = StringBuilder;
using I16 = FixedBuilder<int16_t>;
using I32 = FixedBuilder<int32_t>;

// Adds one entry to `columns`, holding a struct for each column that passes the pattern. If the
// query fails, the entry stays unclosed and the caller must give up the whole builder.
Status AppendColumns(sqlite3* db, const std::string& catalog, const std::string& table,
                     const char* column_pattern, ListBuilder& columns) {
  auto& col = columns.child<StructBuilder>();
  int32_t position = 0;
  // table_xinfo is used rather than table_info because table_info leaves out generated columns.
  Status st = RunQuery(
      db, "SELECT name, type, \"notnull\", dflt_value, hidden FROM pragma_table_xinfo(?1, ?2)",
      {table.c_str(), catalog.c_str()}, [&](sqlite3_stmt* s) -> Status {
        const int hidden = sqlite3_column_int(s, 4);
        if (hidden == 1) return Status::Ok();  // hidden column of a virtual table
        // Counted before the pattern is applied, so a filter does not renumber columns: for (id,
        // name, age) with the pattern "a%", age is still reported at position 3.
        ++position;
        const std::string name = Text(s, 0);
        if (column_pattern && !LikeMatch(column_pattern, name)) return Status::Ok();
        const std::string type = Text(s, 1);
        const bool not_null = sqlite3_column_int(s, 2) != 0;
        const int16_t xdbc = XdbcType(FormatForDeclaredType(IsNullAt(s, 1) ? nullptr : type.c_str()));
        col.child<Str>(0).Append(name);
        col.child<I32>(1).Append(position);
        col.child<Str>(2).AppendNull();
        col.child<I16>(3).Append(xdbc);
        col.child<Str>(4).Append(type);
        col.child<I32>(5).AppendNull();
        col.child<I16>(6).AppendNull();
        col.child<I16>(7).AppendNull();
        // ODBC's codes: 0 for no nulls, 1 for nullable. Field 13 states the same fact as text, so
        // the two must agree.
        col.child<I16>(8).Append(not_null ? 0 : 1);
        if (IsNullAt(s, 3))
          col.child<Str>(9).AppendNull();
        else
          col.child<Str>(9).Append(Text(s, 3));
        col.child<I16>(10).Append(xdbc);
        col.child<I16>(11).AppendNull();
        col.child<I32>(12).AppendNull();
        col.child<Str>(13).Append(not_null ? "NO" : "YES");
        col.child<Str>(14).AppendNull();
        col.child<Str>(15).AppendNull();
        col.child<Str>(16).AppendNull();
        col.child<BoolBuilder>(17).AppendNull();
        // table_xinfo marks virtual generated columns with 2 and stored ones with 3.
        col.child<BoolBuilder>(18).Append(hidden == 2 || hidden == 3);
        // Ends the row. Every child must have received exactly one value or null by now, or the
        // children's lengths drift apart.
        col.Close();
        return Status::Ok();
      });
  ADBC_SQLITE_RETURN_NOT_OK(st);
  // Closing without any struct gives an empty list, which tells the reader that columns were
  // looked up and none matched.
  columns.Close();
  return Status::Ok();
}

// Primary-key columns of a table, in key order.
Status PrimaryKey(sqlite3* db, const std::string& catalog, const std::string& table,
                  std::vector<std::string>* out) {
  // `pk` is the column's 1-based place in the key and 0 outside it. For a table (a, b) with
  // PRIMARY KEY (b, a), b has 1 and a has 2, giving b, a. Names are added to `out` without
  // clearing it.
  return RunQuery(db, "SELECT name FROM pragma_table_info(?1, ?2) WHERE pk > 0 ORDER BY pk",
                  {table.c_str(), catalog.c_str()}, [&](sqlite3_stmt* s) {
                    out->push_back(Text(s, 0));
                    return Status::Ok();
                  });
}

// One constraint gathered before anything is written to the builders. In a foreign key, columns[i]
// refers to ref_columns[i]; the other two types leave the reference fields empty.
struct Constraint {
  std::string type;
  std::vector<std::string> columns;
  // Foreign keys: referenced table and columns.
  std::string ref_table;
  std::vector<std::string> ref_columns;
  // Turns false when a foreign key names no parent columns, which tells the later pass to look up
  // the parent's primary key.
  bool has_ref_columns = true;
};

// Collects the primary key, then foreign keys, then UNIQUE constraints, and appends them in that
// order. The builder is not touched until every query has succeeded.
Status AppendConstraints(sqlite3* db, const std::string& catalog, const std::string& table,
                         ListBuilder& constraints) {
  std::vector<Constraint> found;
  Constraint pk{"PRIMARY KEY", {}, {}, {}, true};
  ADBC_SQLITE_RETURN_NOT_OK(PrimaryKey(db, catalog, table, &pk.columns));
  if (!pk.columns.empty()) found.push_back(std::move(pk));

  // Foreign keys: one row per column, grouped by id.
  int64_t current_id = -1;
  // Grouping compares a row's id with the previous one only, so the sort by id is essential, and
  // seq keeps composite keys in order. Rows (0,0), (0,1), (1,0) give one key of two columns and
  // one of a single column. SQLite numbers ids from 0, so the starting -1 makes the first row open
  // a constraint.
  ADBC_SQLITE_RETURN_NOT_OK(RunQuery(db,
                                     "SELECT id, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?1, ?2) "
                                     "ORDER BY id, seq",
                                     {table.c_str(), catalog.c_str()}, [&](sqlite3_stmt* s) {
                                       int64_t id = sqlite3_column_int64(s, 0);
                                       if (id != current_id) {
                                         current_id = id;
                                         Constraint fk;
                                         fk.type = "FOREIGN KEY";
                                         fk.ref_table = Text(s, 1);
                                         found.push_back(std::move(fk));
                                       }
                                       // Fetched anew for each row, because a push_back may move
                                       // the vector's elements.
                                       Constraint& fk = found.back();
                                       fk.columns.push_back(Text(s, 2));
                                       if (IsNullAt(s, 3))
                                         fk.has_ref_columns = false;  // references the parent's primary key
                                       else
                                         fk.ref_columns.push_back(Text(s, 3));
                                       return Status::Ok();
                                     }));
  for (Constraint& c : found) {
    if (c.type == "FOREIGN KEY" && !c.has_ref_columns) {
      // PrimaryKey appends, so the list is emptied first. The parent is looked up in the same
      // catalog because SQLite foreign keys do not cross databases.
      c.ref_columns.clear();
      ADBC_SQLITE_RETURN_NOT_OK(PrimaryKey(db, catalog, c.ref_table, &c.ref_columns));
    }
  }

  // UNIQUE constraints are the indexes SQLite made for them (origin 'u').
  std::vector<std::string> unique_indexes;
  // Origin 'u' leaves out indexes made by CREATE INDEX ('c') and those backing a primary key
  // ('pk'). A unique index created by hand is thus not reported as a constraint.
  ADBC_SQLITE_RETURN_NOT_OK(
      RunQuery(db, "SELECT name FROM pragma_index_list(?1, ?2) WHERE origin = 'u' ORDER BY seq",
               {table.c_str(), catalog.c_str()}, [&](sqlite3_stmt* s) {
                 unique_indexes.push_back(Text(s, 0));
                 return Status::Ok();
               }));
  for (const std::string& index : unique_indexes) {
    Constraint u;
    u.type = "UNIQUE";
    // seqno is the column's rank within the index, so UNIQUE (b, a) is listed as b, a whatever the
    // order in the table.
    ADBC_SQLITE_RETURN_NOT_OK(RunQuery(db, "SELECT name FROM pragma_index_info(?1, ?2) ORDER BY seqno",
                                       {index.c_str(), catalog.c_str()}, [&](sqlite3_stmt* s) {
                                         u.columns.push_back(Text(s, 0));
                                         return Status::Ok();
                                       }));
    found.push_back(std::move(u));
  }

  auto& con = constraints.child<StructBuilder>();
  for (const Constraint& c : found) {
    con.child<Str>(0).AppendNull();  // SQLite does not keep constraint names
    con.child<Str>(1).Append(c.type);
    auto& names = con.child<ListBuilder>(2);
    for (const std::string& n : c.columns) names.child<Str>().Append(n);
    // Ends this constraint's list of names; without it, the next constraint's names would run into
    // the same list.
    names.Close();
    auto& usage = con.child<ListBuilder>(3);
    if (c.type == "FOREIGN KEY") {
      auto& u = usage.child<StructBuilder>();
      for (size_t i = 0; i < c.columns.size(); ++i) {
        u.child<Str>(0).Append(catalog);
        // The same empty schema name that GetObjects reports, so a reader can find the referenced
        // table in the tree.
        u.child<Str>(1).Append("");
        u.child<Str>(2).Append(c.ref_table);
        // The parent key can have fewer columns than the foreign key, or none when no key is
        // found. Two columns against a one-column key give the key's name and then an empty
        // string.
        u.child<Str>(3).Append(i < c.ref_columns.size() ? c.ref_columns[i] : std::string());
        u.Close();
      }
      usage.Close();
    } else {
      usage.AppendNull();
    }
    con.Close();
  }
  // Done even when no constraint was found, so the table gets an empty list and stays aligned with
  // its other fields.
  constraints.Close();
  return Status::Ok();
}

// A null list means no filter, whereas a list whose first entry is null selects nothing. The
// comparison is case-sensitive: "TABLE" does not select "table".
bool TypeSelected(const char** table_types, const std::string& type) {
  if (table_types == nullptr) return true;
  for (const char** t = table_types; *t != nullptr; ++t) {
    if (type == *t) return true;
  }
  return false;
}

}  // namespace

Status GetInfo(const uint32_t* codes, size_t n_codes, ArrowArrayStream* out) {
  static const uint32_t kAll[] = {ADBC_INFO_VENDOR_NAME,        ADBC_INFO_VENDOR_VERSION,
                                  ADBC_INFO_VENDOR_SQL,         ADBC_INFO_VENDOR_SUBSTRAIT,
                                  ADBC_INFO_DRIVER_NAME,        ADBC_INFO_DRIVER_VERSION,
                                  ADBC_INFO_DRIVER_ADBC_VERSION};
  // With a null `codes`, the caller's n_codes is ignored and replaced by the table's length.
  if (codes == nullptr) {
    codes = kAll;
    n_codes = sizeof(kAll) / sizeof(kAll[0]);
  }
  const Field schema = InfoSchema();
  auto root = MakeBuilder(schema);
  auto& rows = static_cast<StructBuilder&>(*root);
  auto& names = rows.child<FixedBuilder<uint32_t>>(0);
  auto& values = rows.child<DenseUnionBuilder>(1);
  // Adds one row: the code, the union's type id, and the value in the child with that id. In a
  // dense union only the chosen child grows, so the id and the child index must be the same
  // number.
  auto add_string = [&](uint32_t code, const char* s) {
    names.Append(code);
    values.Append(0);
    values.child<Str>(0).Append(s);
    rows.Close();
  };
  auto add_bool = [&](uint32_t code, bool b) {
    names.Append(code);
    values.Append(1);
    values.child<BoolBuilder>(1).Append(b);
    rows.Close();
  };
  for (size_t i = 0; i < n_codes; ++i) {
    switch (codes[i]) {
      case ADBC_INFO_VENDOR_NAME: add_string(codes[i], "SQLite"); break;
      // Asks the library that is running, which can differ from the version of the header compiled
      // against.
      case ADBC_INFO_VENDOR_VERSION: add_string(codes[i], sqlite3_libversion()); break;
      case ADBC_INFO_VENDOR_SQL: add_bool(codes[i], true); break;
      case ADBC_INFO_VENDOR_SUBSTRAIT: add_bool(codes[i], false); break;
      case ADBC_INFO_DRIVER_NAME: add_string(codes[i], "Corvane ADBC SQLite driver"); break;
      case ADBC_INFO_DRIVER_VERSION: add_string(codes[i], ADBC_SQLITE_DRIVER_VERSION); break;
      case ADBC_INFO_DRIVER_ADBC_VERSION:
        names.Append(codes[i]);
        values.Append(2);
        values.child<FixedBuilder<int64_t>>(2).Append(ADBC_VERSION_1_1_0);
        rows.Close();
        break;
      // Skipped codes produce no row, so the result can be shorter than the request; a code listed
      // twice produces two rows.
      default: break;  // unknown codes are left out
    }
  }
  return FinishStream(schema, *root, out);
}

// Walks catalog, schema, table, then columns and constraints, going only as deep as `depth` asks.
// Null filters match everything. A filter prunes its own level: a catalog whose schema is filtered
// out still appears, with an empty list.
Status GetObjects(sqlite3* db, int depth, const char* catalog, const char* db_schema,
                  const char* table_name, const char** table_types, const char* column_name,
                  ArrowArrayStream* out) {
  // Relies on ADBC's numbering, where ALL (the same value as COLUMNS) is the lowest depth and
  // TABLES the highest.
  if (depth < ADBC_OBJECT_DEPTH_ALL || depth > ADBC_OBJECT_DEPTH_TABLES) {
    return InvalidArgument("invalid object depth " + std::to_string(depth));
  }
  std::vector<std::string> catalogs;
  ADBC_SQLITE_RETURN_NOT_OK(
      RunQuery(db, "SELECT name FROM pragma_database_list ORDER BY seq", {}, [&](sqlite3_stmt* s) {
        std::string name = Text(s, 0);
        if (catalog == nullptr || LikeMatch(catalog, name)) catalogs.push_back(std::move(name));
        return Status::Ok();
      }));

  const Field schema = ObjectsSchema();
  auto root = MakeBuilder(schema);
  auto& rows = static_cast<StructBuilder&>(*root);
  for (const std::string& cat : catalogs) {
    rows.child<Str>(0).Append(cat);
    auto& schemas = rows.child<ListBuilder>(1);
    // A null list says that schemas were not asked for, unlike the empty list used when the filter
    // excludes them.
    if (depth == ADBC_OBJECT_DEPTH_CATALOGS) {
      schemas.AppendNull();
      rows.Close();
      continue;
    }
    // The one schema is named "", so the patterns "" and "%" select it, and "main" does not.
    if (db_schema == nullptr || LikeMatch(db_schema, "")) {
      auto& sch = schemas.child<StructBuilder>();
      sch.child<Str>(0).Append("");
      auto& tables = sch.child<ListBuilder>(1);
      if (depth == ADBC_OBJECT_DEPTH_DB_SCHEMAS) {
        tables.AppendNull();
      } else {
        struct TableRow {
          std::string name, type;
        };
        std::vector<TableRow> found;
        // Rows are collected first and their details queried afterwards, so this statement is
        // finalized before AppendColumns and AppendConstraints run their own.
        ADBC_SQLITE_RETURN_NOT_OK(
            RunQuery(db, "SELECT name, type FROM pragma_table_list WHERE schema = ?1 ORDER BY name",
                     {cat.c_str()}, [&](sqlite3_stmt* s) {
                       std::string name = Text(s, 0);
                       std::string type = Text(s, 1);
                       // SQLite reserves this prefix in any letter case, so the comparison ignores
                       // case as well.
                       if (name.size() >= 7 && strncasecmp(name.c_str(), "sqlite_", 7) == 0) {
                         return Status::Ok();  // SQLite's internal tables
                       }
                       // Renamed before the type filter runs, so that asking for "table" also
                       // finds virtual tables.
                       if (type == "virtual") type = "table";
                       if (type != "table" && type != "view") return Status::Ok();  // shadow tables
                       if (table_name && !LikeMatch(table_name, name)) return Status::Ok();
                       if (!TypeSelected(table_types, type)) return Status::Ok();
                       found.push_back({std::move(name), std::move(type)});
                       return Status::Ok();
                     }));
        auto& tab = tables.child<StructBuilder>();
        for (const TableRow& t : found) {
          tab.child<Str>(0).Append(t.name);
          tab.child<Str>(1).Append(t.type);
          if (depth == ADBC_OBJECT_DEPTH_ALL) {
            // The column filter narrows the column list but not the tables: a table without a
            // matching column is still listed, with an empty list.
            ADBC_SQLITE_RETURN_NOT_OK(
                AppendColumns(db, cat, t.name, column_name, tab.child<ListBuilder>(2)));
            ADBC_SQLITE_RETURN_NOT_OK(AppendConstraints(db, cat, t.name, tab.child<ListBuilder>(3)));
          } else {
            tab.child<ListBuilder>(2).AppendNull();
            tab.child<ListBuilder>(3).AppendNull();
          }
          // Closing runs from the inside out: the table here, then the table list, the schema, the
          // schema list and the catalog row.
          tab.Close();
        }
        tables.Close();
      }
      sch.Close();
    }
    schemas.Close();
    rows.Close();
  }
  return FinishStream(schema, *root, out);
}

// The names here are exact rather than patterns, so '%' and '_' have no special meaning. `out` is
// written only on success.
Status GetTableSchema(sqlite3* db, const char* catalog, const char* db_schema,
                      const char* table_name, ArrowSchema* out) {
  if (table_name == nullptr) return InvalidArgument("table name is required");
  if (db_schema != nullptr && db_schema[0] != '\0') {
    return NotFound("table not found: SQLite has no database schema named '" +
                    std::string(db_schema) + "'");
  }
  Field schema = Field::Struct("", {}, false);
  Status st;
  // Shared by both queries below, which must therefore select name, type, notnull and hidden in
  // this order. Hidden is column 3 here but column 4 in AppendColumns.
  auto on_row = [&](sqlite3_stmt* s) {
    if (sqlite3_column_int(s, 3) == 1) return Status::Ok();  // hidden column
    // Points into the statement's own memory, so it is used within this row and not kept.
    const char* decl = IsNullAt(s, 1) ? nullptr
                                      : reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    schema.children.push_back(
        Field::Make(Text(s, 0), FormatForDeclaredType(decl), sqlite3_column_int(s, 2) == 0));
    return Status::Ok();
  };
  // Without a schema argument, SQLite resolves the name itself across temp, main and the attached
  // databases.
  if (catalog == nullptr) {
    st = RunQuery(db, "SELECT name, type, \"notnull\", hidden FROM pragma_table_xinfo(?1)",
                  {table_name}, on_row);
  } else {
    st = RunQuery(db, "SELECT name, type, \"notnull\", hidden FROM pragma_table_xinfo(?1, ?2)",
                  {table_name, catalog}, on_row);
  }
  ADBC_SQLITE_RETURN_NOT_OK(st);
  if (schema.children.empty()) {
    return NotFound("table not found: " + std::string(table_name));
  }
  ExportSchema(schema, out);
  return Status::Ok();
}

Status GetTableTypes(ArrowArrayStream* out) {
  const Field schema = Field::Struct("", {Field::Make("table_type", "u", false)}, false);
  auto root = MakeBuilder(schema);
  auto& rows = static_cast<StructBuilder&>(*root);
  // These are the same two names GetObjects reports and TypeSelected compares against, so a new
  // object type has to be added in both places.
  for (const char* t : {"table", "view"}) {
    rows.child<Str>(0).Append(t);
    rows.Close();
  }
  return FinishStream(schema, *root, out);
}

Status GetStatisticNames(ArrowArrayStream* out) {
  const Field schema = Field::Struct(
      "", {Field::Make("statistic_name", "u", false), Field::Make("statistic_key", "s", false)}, false);
  // No batches at all: the reader gets a valid stream that has a schema and ends at once.
  ExportStream(MakeBatchesSource(schema, {}), out);
  return Status::Ok();
}

}  // namespace adbc_sqlite
