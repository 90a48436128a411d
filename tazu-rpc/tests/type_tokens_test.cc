// Canonical type tokens: one table of types and their exact tokens, and the
// refusal of maps whose entries are not a key/value struct.
#include <gtest/gtest.h>

#include "arrow/api.h"
#include "tazu_rpc/type_tokens.h"

namespace tazu_rpc::type_tokens {
namespace {

using namespace arrow;  // NOLINT: factories read as the types they build.

// Each row is checked on its own, so one wrong token does not hide the others. A failure prints
// Arrow's own name for the type, because two rows can expect the same token.
TEST(TypeTokensTest, TokenTable) {
  // A question mark after a field name marks the field as nullable, and arrow::field makes fields
  // nullable unless told otherwise: field("v", int8()) gives item?:int8, while field("x", utf8(),
  // false) gives item:utf8. Union children carry their type code, so codes {0, 5} give 0= and 5=
  // rather than positions 0 and 1. The ordered flag of a dictionary leaves no trace in the token,
  // but sorted map keys do, as a suffix after the closing bracket.
  const std::vector<std::pair<DataTypePtr, std::string>> cases = {
      {null(), "null"},
      {boolean(), "bool"},
      {int8(), "int8"},
      {int16(), "int16"},
      {int32(), "int32"},
      {int64(), "int64"},
      {uint8(), "uint8"},
      {uint16(), "uint16"},
      {uint32(), "uint32"},
      {uint64(), "uint64"},
      {float16(), "float16"},
      {float32(), "float32"},
      {float64(), "float64"},
      {timestamp(TimeUnit::kMilli, "UTC"), "timestamp(ms,tz=UTC)"},
      {timestamp(TimeUnit::kMilli), "timestamp(ms)"},
      {timestamp(TimeUnit::kNano, "+01:00"), "timestamp(ns,tz=+01:00)"},
      {date32(), "date32"},
      {date64(), "date64"},
      {time32(TimeUnit::kSecond), "time32(s)"},
      {time64(TimeUnit::kMicro), "time64(us)"},
      {duration(TimeUnit::kNano), "duration(ns)"},
      {interval_year_month(), "interval_months"},
      {interval_day_time(), "interval_day_time"},
      {interval_month_day_nano(), "interval_month_day_nano"},
      {binary(), "binary"},
      {large_binary(), "large_binary"},
      {binary_view(), "binary_view"},
      {fixed_size_binary(16), "fixed_size_binary(16)"},
      {utf8(), "utf8"},
      {large_utf8(), "large_utf8"},
      {utf8_view(), "utf8_view"},
      // The child of every list kind is called "item" whatever its name.
      {list(field("element", int64(), true)), "list<item?:int64>"},
      {list_view(field("x", utf8(), false)), "list_view<item:utf8>"},
      {large_list(field("item", boolean())), "large_list<item?:bool>"},
      {large_list_view(field("v", int8())), "large_list_view<item?:int8>"},
      {fixed_size_list(field("item", float32(), true), 3), "fixed_size_list(3)<item?:float32>"},
      {struct_({field("a", int32(), false), field("b", utf8(), true)}), "struct<a:int32,b?:utf8>"},
      {struct_({}), "struct<>"},
      // Names are inserted verbatim, unescaped.
      {struct_({field("we,ird:<n>", int8(), false)}), "struct<we,ird:<n>:int8>"},
      {dense_union({field("a", int32(), false), field("b", utf8(), true)}, {0, 5}),
       "dense_union<0=a:int32,5=b?:utf8>"},
      {sparse_union({field("n", null())}, {-3}), "sparse_union<-3=n?:null>"},
      {dictionary(int32(), utf8()), "dictionary<index:int32,value:utf8>"},
      {dictionary(int8(), large_utf8(), /*ordered=*/true), "dictionary<index:int8,value:large_utf8>"},
      {decimal32(9, 2), "decimal32(9,2)"},
      {decimal64(18, 0), "decimal64(18,0)"},
      {decimal128(38, -2), "decimal128(38,-2)"},
      {decimal256(76, 10), "decimal256(76,10)"},
      {map(utf8(), int64()), "map<key:utf8,value?:int64>"},
      {map(utf8(), int64(), /*keys_sorted=*/true), "map<key:utf8,value?:int64>,keys_sorted"},
      // Entry names and the entries field itself do not appear.
      {map(field("kv", struct_({field("k", int32(), false), field("v", utf8(), false)}), true)),
       "map<key:int32,value:utf8>"},
      {run_end_encoded(int32(), utf8()), "run_end_encoded<run_ends:int32,values:utf8>"},
      // Field metadata never appears.
      {list(field("item", int64(), true, key_value_metadata({{"k", "v"}}))), "list<item?:int64>"},
      {list(struct_({field("m", map(int8(), list(utf8())), false)})),
       "list<item?:struct<m:map<key:int8,value?:list<item?:utf8>>>>"},
  };
  for (const auto& [type, token] : cases) {
    // The token is dereferenced below, so a type without one has to end the test here. A mere
    // mismatch lets the loop go on to the remaining rows.
    auto got = type_token(*type);
    ASSERT_TRUE(got.has_value()) << type->ToString() << ": " << got.error().ToString();
    EXPECT_EQ(*got, token) << type->ToString();
  }
}

// Both maps are built from a ready entries field, which lets the test give them a shape that the
// key and value form of the factory cannot produce.
TEST(TypeTokensTest, MapWithOddEntriesHasNoToken) {
  DataTypePtr three = map(field(
      "entries", struct_({field("a", int32(), false), field("b", int32()), field("c", int32())}), false));
  DataTypePtr not_struct = map(field("entries", int32(), false));
  for (const DataTypePtr& bad : {three, not_struct}) {
    auto direct = type_token(*bad);
    ASSERT_FALSE(direct.has_value());
    // The error carries the text of the map as a whole, not of the entries field that made it
    // unusable.
    EXPECT_EQ(direct.error().type_debug_text, bad->ToString());

    // Nested inside a struct, the failure is the map's own, unchanged.
    auto nested = type_token(*struct_({field("ok", int64()), field("m", bad)}));
    ASSERT_FALSE(nested.has_value());
    // Whole errors are compared, so a token builder that wrapped the failure or named the
    // enclosing struct on its way out would fail here.
    EXPECT_EQ(nested.error(), direct.error());
  }
  // The message is pinned word for word, with the type text placed after the words "Arrow type".
  EXPECT_EQ(UnsupportedArrowType{"Map(X)"}.ToString(),
            "Arrow type Map(X) has no canonical token. Add one to type_tokens and to every other "
            "port at the same time: a one-sided addition changes only this port's protocol hash.");
}

}  // namespace
}  // namespace tazu_rpc::type_tokens
