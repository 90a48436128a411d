// Conformance of the reader against documents of the TOML language
// description: the examples it gives of valid and invalid documents, the
// TOML 1.1 additions, and the definition rules for tables.
//
// The expected trees of the TOML 1.0 documents were cross-checked against an
// independent TOML 1.0 reader while writing them; the TOML 1.1 ones are
// written by hand. A tree is stated in the one-line form of render.h.
#include <gtest/gtest.h>

#include <string_view>

#include "render.h"
#include "toml/parse.h"

namespace toml {
namespace {

using testing::Render;

struct ValidCase {
  std::string_view document;
  std::string_view expected;
};

struct InvalidCase {
  std::string_view document;
  size_t offset;  // of the fault
};

// Examples of the language description (TOML 1.0 syntax).
constexpr ValidCase kValidDocuments[] = {
    {"# This is a TOML document\n"
     "\n"
     "title = \"TOML Example\"\n"
     "\n"
     "[owner]\n"
     "name = \"Tom Preston-Werner\"\n"
     "dob = 1979-05-27T07:32:00-08:00\n"
     "\n"
     "[database]\n"
     "enabled = true\n"
     "ports = [ 8000, 8001, 8002 ]\n"
     "data = [ [\"delta\", \"phi\"], [3.14] ]\n"
     "temp_targets = { cpu = 79.5, case = 72.0 }\n"
     "\n"
     "[servers]\n"
     "\n"
     "[servers.alpha]\n"
     "ip = \"10.0.0.1\"\n"
     "role = \"frontend\"\n"
     "\n"
     "[servers.beta]\n"
     "ip = \"10.0.0.2\"\n"
     "role = \"backend\"\n",
     "{title=\"TOML Example\",owner={name=\"Tom Preston-Werner\",dob=odt:1979-05-27T07:32:00-08:00},database={enabled=true,ports=[8000,8001,8002],data=[[\"delta\",\"phi\"],[f:3.1400000000000001]],temp_targets={cpu=f:79.5,case=f:72}},servers={alpha={ip=\"10.0.0.1\",role=\"frontend\"},beta={ip=\"10.0.0.2\",role=\"backend\"}}}"},
    {"key = \"value\"\n"
     "bare_key = \"value\"\n"
     "bare-key = \"value\"\n"
     "1234 = \"value\"\n",
     "{key=\"value\",bare_key=\"value\",bare-key=\"value\",1234=\"value\"}"},
    {"\"127.0.0.1\" = \"value\"\n"
     "\"character encoding\" = \"value\"\n"
     "\"ʎǝʞ\" = \"value\"\n"
     "'key2' = \"value\"\n"
     "'quoted \"value\"' = \"value\"\n",
     "{\"127.0.0.1\"=\"value\",\"character encoding\"=\"value\",\"ʎǝʞ\"=\"value\",key2=\"value\",\"quoted \\\"value\\\"\"=\"value\"}"},
    {"\"\" = \"blank\"\n", "{\"\"=\"blank\"}"},
    {"'' = 'blank'\n", "{\"\"=\"blank\"}"},
    {"name = \"Orange\"\n"
     "physical.color = \"orange\"\n"
     "physical.shape = \"round\"\n"
     "site.\"google.com\" = true\n",
     "{name=\"Orange\",physical={color=\"orange\",shape=\"round\"},site={\"google.com\"=true}}"},
    {"fruit.name = \"banana\"\n"
     "fruit. color = \"yellow\"\n"
     "fruit . flavor = \"banana\"\n",
     "{fruit={name=\"banana\",color=\"yellow\",flavor=\"banana\"}}"},
    {"apple.type = \"fruit\"\n"
     "orange.type = \"fruit\"\n"
     "apple.skin = \"thin\"\n"
     "orange.skin = \"thick\"\n"
     "apple.color = \"red\"\n"
     "orange.color = \"orange\"\n",
     "{apple={type=\"fruit\",skin=\"thin\",color=\"red\"},orange={type=\"fruit\",skin=\"thick\",color=\"orange\"}}"},
    {"3.14159 = \"pi\"\n", "{3={14159=\"pi\"}}"},
    {"str = \"I'm a string. \\\"You can quote me\\\". Name\\tJos\\u00E9\\nLocation\\tSF.\"\n",
     "{str=\"I'm a string. \\\"You can quote me\\\". Name\\u0009José\\u000ALocation\\u0009SF.\"}"},
    {"str1 = \"\"\"\n"
     "Roses are red\n"
     "Violets are blue\"\"\"\n",
     "{str1=\"Roses are red\\u000AViolets are blue\"}"},
    {"str1 = \"The quick brown fox jumps over the lazy dog.\"\n"
     "str2 = \"\"\"\n"
     "The quick brown \\\n"
     "\n"
     "\n"
     "  fox jumps over \\\n"
     "    the lazy dog.\"\"\"\n"
     "str3 = \"\"\"\\\n"
     "       The quick brown \\\n"
     "       fox jumps over \\\n"
     "       the lazy dog.\\\n"
     "       \"\"\"\n",
     "{str1=\"The quick brown fox jumps over the lazy dog.\",str2=\"The quick brown fox jumps over the lazy dog.\",str3=\"The quick brown fox jumps over the lazy dog.\"}"},
    {"str4 = \"\"\"Here are two quotation marks: \"\". Simple enough.\"\"\"\n"
     "str5 = \"\"\"Here are three quotation marks: \"\"\\\".\"\"\"\n"
     "str6 = \"\"\"Here are fifteen quotation marks: \"\"\\\"\"\"\\\"\"\"\\\"\"\"\\\"\"\"\\\".\"\"\"\n"
     "str7 = \"\"\"\"This,\" she said, \"is just a pointless statement.\"\"\"\"\n",
     "{str4=\"Here are two quotation marks: \\\"\\\". Simple enough.\",str5=\"Here are three quotation marks: \\\"\\\"\\\".\",str6=\"Here are fifteen quotation marks: \\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\".\",str7=\"\\\"This,\\\" she said, \\\"is just a pointless statement.\\\"\"}"},
    {"winpath  = 'C:\\Users\\nodejs\\templates'\n"
     "winpath2 = '\\\\ServerX\\admin$\\system32\\'\n"
     "quoted   = 'Tom \"Dubs\" Preston-Werner'\n"
     "regex    = '<\\i\\c*\\s*>'\n",
     "{winpath=\"C:\\\\Users\\\\nodejs\\\\templates\",winpath2=\"\\\\\\\\ServerX\\\\admin$\\\\system32\\\\\",quoted=\"Tom \\\"Dubs\\\" Preston-Werner\",regex=\"<\\\\i\\\\c*\\\\s*>\"}"},
    {"regex2 = '''I [dw]on't need \\d{2} apples'''\n"
     "lines  = '''\n"
     "The first newline is\n"
     "trimmed in raw strings.\n"
     "   All other whitespace\n"
     "   is preserved.\n"
     "'''\n",
     "{regex2=\"I [dw]on't need \\\\d{2} apples\",lines=\"The first newline is\\u000Atrimmed in raw strings.\\u000A   All other whitespace\\u000A   is preserved.\\u000A\"}"},
    {"quot15 = '''Here are fifteen quotation marks: \"\"\"\"\"\"\"\"\"\"\"\"\"\"\"'''\n"
     "apos15 = \"Here are fifteen apostrophes: '''''''''''''''\"\n"
     "str = ''''That,' she said, 'is still pointless.''''\n",
     "{quot15=\"Here are fifteen quotation marks: \\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\",apos15=\"Here are fifteen apostrophes: '''''''''''''''\",str=\"'That,' she said, 'is still pointless.'\"}"},
    {"int1 = +99\n"
     "int2 = 42\n"
     "int3 = 0\n"
     "int4 = -17\n"
     "int5 = 1_000\n"
     "int6 = 5_349_221\n"
     "int7 = 53_49_221\n"
     "int8 = 1_2_3_4_5\n",
     "{int1=99,int2=42,int3=0,int4=-17,int5=1000,int6=5349221,int7=5349221,int8=12345}"},
    {"hex1 = 0xDEADBEEF\n"
     "hex2 = 0xdeadbeef\n"
     "hex3 = 0xdead_beef\n"
     "oct1 = 0o01234567\n"
     "oct2 = 0o755\n"
     "bin1 = 0b11010110\n",
     "{hex1=3735928559,hex2=3735928559,hex3=3735928559,oct1=342391,oct2=493,bin1=214}"},
    {"a = +0\n"
     "b = -0\n"
     "c = 0x0\n"
     "d = 0o0\n"
     "e = 0b0\n"
     "f=0x00FF\n",
     "{a=0,b=0,c=0,d=0,e=0,f=255}"},
    {"max = 9223372036854775807\n"
     "min = -9223372036854775808\n"
     "u = 18446744073709551615\n"
     "big = 18446744073709551616\n",
     "{max=9223372036854775807,min=-9223372036854775808,u=18446744073709551615,big=18446744073709551616}"},
    {"i128max = 170141183460469231731687303715884105727\n"
     "i128min = -170141183460469231731687303715884105728\n",
     "{i128max=170141183460469231731687303715884105727,i128min=-170141183460469231731687303715884105728}"},
    {"flt1 = +1.0\n"
     "flt2 = 3.1415\n"
     "flt3 = -0.01\n"
     "flt4 = 5e+22\n"
     "flt5 = 1e06\n"
     "flt6 = -2E-2\n"
     "flt7 = 6.626e-34\n"
     "flt8 = 224_617.445_991_228\n",
     "{flt1=f:1,flt2=f:3.1415000000000002,flt3=f:-0.01,flt4=f:4.9999999999999996e+22,flt5=f:1000000,flt6=f:-0.02,flt7=f:6.6259999999999998e-34,flt8=f:224617.44599122801}"},
    {"sf1 = inf\n"
     "sf2 = +inf\n"
     "sf3 = -inf\n"
     "sf4 = nan\n"
     "sf5 = +nan\n"
     "sf6 = -nan\n"
     "z1 = -0.0\n"
     "z2 = +0.0\n",
     "{sf1=f:inf,sf2=f:inf,sf3=f:-inf,sf4=f:nan,sf5=f:nan,sf6=f:-nan,z1=f:-0,z2=f:0}"},
    {"a = 1e400\n"
     "b = -1e400\n"
     "c = 1e-400\n"
     "d = 4.9e-324\n"
     "e = 0.0000001e-320\n"
     "f = 1000000000000000000000000000000000000000000000000000e300\n",
     "{a=f:inf,b=f:-inf,c=f:0,d=f:4.9406564584124654e-324,e=f:0,f=f:inf}"},
    {"bool1 = true\n"
     "bool2 = false\n",
     "{bool1=true,bool2=false}"},
    {"odt1 = 1979-05-27T07:32:00Z\n"
     "odt2 = 1979-05-27T00:32:00-07:00\n"
     "odt3 = 1979-05-27T00:32:00.999999-07:00\n"
     "odt4 = 1979-05-27 07:32:00Z\n"
     "odt5 = 1979-05-27t07:32:00z\n",
     "{odt1=odt:1979-05-27T07:32:00+00:00,odt2=odt:1979-05-27T00:32:00-07:00,odt3=odt:1979-05-27T00:32:00.999999-07:00,odt4=odt:1979-05-27T07:32:00+00:00,odt5=odt:1979-05-27T07:32:00+00:00}"},
    {"ldt1 = 1979-05-27T07:32:00\n"
     "ldt2 = 1979-05-27T00:32:00.999999\n"
     "ld1 = 1979-05-27\n"
     "lt1 = 07:32:00\n"
     "lt2 = 00:32:00.999999\n",
     "{ldt1=ldt:1979-05-27T07:32:00,ldt2=ldt:1979-05-27T00:32:00.999999,ld1=date:1979-05-27,lt1=time:07:32:00,lt2=time:00:32:00.999999}"},
    {"leap = 2000-02-29\n"
     "leap2 = 2024-02-29\n"
     "last = 1999-12-31T23:59:59.999999999999+23:59\n",
     "{leap=date:2000-02-29,leap2=date:2024-02-29,last=odt:1999-12-31T23:59:59.999999999+23:59}"},
    {"d = 1979-05-27 # comment\n"
     "t = [1979-05-27 , 1979-05-27]\n",
     "{d=date:1979-05-27,t=[date:1979-05-27,date:1979-05-27]}"},
    {"integers = [ 1, 2, 3 ]\n"
     "colors = [ \"red\", \"yellow\", \"green\" ]\n"
     "nested_arrays_of_ints = [ [ 1, 2 ], [3, 4, 5] ]\n"
     "nested_mixed_array = [ [ 1, 2 ], [\"a\", \"b\", \"c\"] ]\n"
     "string_array = [ \"all\", 'strings', \"\"\"are the same\"\"\", '''type''' ]\n"
     "numbers = [ 0.1, 0.2, 0.5, 1, 2, 5 ]\n"
     "contributors = [\n"
     "  \"Foo Bar <foo@example.com>\",\n"
     "  { name = \"Baz Qux\", email = \"bazqux@example.com\", url = \"https://example.com/bazqux\" }\n"
     "]\n",
     "{integers=[1,2,3],colors=[\"red\",\"yellow\",\"green\"],nested_arrays_of_ints=[[1,2],[3,4,5]],nested_mixed_array=[[1,2],[\"a\",\"b\",\"c\"]],string_array=[\"all\",\"strings\",\"are the same\",\"type\"],numbers=[f:0.10000000000000001,f:0.20000000000000001,f:0.5,1,2,5],contributors=[\"Foo Bar <foo@example.com>\",{name=\"Baz Qux\",email=\"bazqux@example.com\",url=\"https://example.com/bazqux\"}]}"},
    {"integers2 = [\n"
     "  1, 2, 3\n"
     "]\n"
     "\n"
     "integers3 = [\n"
     "  1,\n"
     "  2, # this is ok\n"
     "]\n"
     "empty = []\n"
     "empty2 = [ # c\n"
     "]\n",
     "{integers2=[1,2,3],integers3=[1,2],empty=[],empty2=[]}"},
    {"[table-1]\n"
     "key1 = \"some string\"\n"
     "key2 = 123\n"
     "\n"
     "[table-2]\n"
     "key1 = \"another string\"\n"
     "key2 = 456\n",
     "{table-1={key1=\"some string\",key2=123},table-2={key1=\"another string\",key2=456}}"},
    {"[dog.\"tater.man\"]\n"
     "type.name = \"pug\"\n",
     "{dog={\"tater.man\"={type={name=\"pug\"}}}}"},
    {"[a.b.c]            # this is best practice\n"
     "[ d.e.f ]          # same as [d.e.f]\n"
     "[ g .  h  . i ]    # same as [g.h.i]\n"
     "[ j . \"ʞ\" . 'l' ]  # same as [j.\"ʞ\".'l']\n",
     "{a={b={c={}}},d={e={f={}}},g={h={i={}}},j={\"ʞ\"={l={}}}}"},
    {"# [x] you\n"
     "# [x.y] don't\n"
     "# [x.y.z] need these\n"
     "[x.y.z.w] # for this to work\n"
     "\n"
     "[x] # defining a super-table afterward is ok\n",
     "{x={y={z={w={}}}}}"},
    {"[fruit]\n"
     "apple.color = \"red\"\n"
     "apple.taste.sweet = true\n"
     "\n"
     "[fruit.apple.texture]  # you can add sub-tables\n"
     "smooth = true\n",
     "{fruit={apple={color=\"red\",taste={sweet=true},texture={smooth=true}}}}"},
    {"# Top-level table begins.\n"
     "name = \"Fido\"\n"
     "breed = \"pug\"\n"
     "\n"
     "# Top-level table ends.\n"
     "[owner]\n"
     "name = \"Regina Dogman\"\n"
     "member_since = 1999-08-04\n",
     "{name=\"Fido\",breed=\"pug\",owner={name=\"Regina Dogman\",member_since=date:1999-08-04}}"},
    {"name = { first = \"Tom\", last = \"Preston-Werner\" }\n"
     "point = { x = 1, y = 2 }\n"
     "animal = { type.name = \"pug\" }\n",
     "{name={first=\"Tom\",last=\"Preston-Werner\"},point={x=1,y=2},animal={type={name=\"pug\"}}}"},
    {"[product]\n"
     "type = { name = \"Nail\" }\n",
     "{product={type={name=\"Nail\"}}}"},
    {"[[products]]\n"
     "name = \"Hammer\"\n"
     "sku = 738594937\n"
     "\n"
     "[[products]]  # empty table within the array\n"
     "\n"
     "[[products]]\n"
     "name = \"Nail\"\n"
     "sku = 284758393\n"
     "\n"
     "color = \"gray\"\n",
     "{products=[{name=\"Hammer\",sku=738594937},{},{name=\"Nail\",sku=284758393,color=\"gray\"}]}"},
    {"[[fruits]]\n"
     "name = \"apple\"\n"
     "\n"
     "[fruits.physical]  # subtable\n"
     "color = \"red\"\n"
     "shape = \"round\"\n"
     "\n"
     "[[fruits.varieties]]  # nested array of tables\n"
     "name = \"red delicious\"\n"
     "\n"
     "[[fruits.varieties]]\n"
     "name = \"granny smith\"\n"
     "\n"
     "\n"
     "[[fruits]]\n"
     "name = \"banana\"\n"
     "\n"
     "[[fruits.varieties]]\n"
     "name = \"plantain\"\n",
     "{fruits=[{name=\"apple\",physical={color=\"red\",shape=\"round\"},varieties=[{name=\"red delicious\"},{name=\"granny smith\"}]},{name=\"banana\",varieties=[{name=\"plantain\"}]}]}"},
    {"points = [ { x = 1, y = 2, z = 3 },\n"
     "           { x = 7, y = 8, z = 9 },\n"
     "           { x = 2, y = 4, z = 8 } ]\n",
     "{points=[{x=1,y=2,z=3},{x=7,y=8,z=9},{x=2,y=4,z=8}]}"},
    {"[[a.b]]\n"
     "x = 1\n"
     "[a]\n"
     "y = 2\n",
     "{a={b=[{x=1}],y=2}}"},
    {"[a.b.c]\n"
     "z = 9\n"
     "[a]\n"
     "b.d = 1\n",
     "{a={b={c={z=9},d=1}}}"},
    {"a.b = 1\n"
     "[a.c]\n"
     "d = 2\n",
     "{a={b=1,c={d=2}}}"},
    {"a = {b.c = 1, b.d = 2}\n", "{a={b={c=1,d=2}}}"},
    {"k = \"\"\"\\U0001F600 \\u00e9\"\"\"\n"
     "l = \"\\b\\t\\n\\f\\r\\\"\\\\\"\n",
     "{k=\"😀 é\",l=\"\\u0008\\u0009\\u000A\\u000C\\u000D\\\"\\\\\"}"},
    {"k = \"\"\"a\015\n"
     "b\"\"\"\015\n"
     "m = '''\015\n"
     "x\015\n"
     "'''\015\n",
     "{k=\"a\\u000Ab\",m=\"x\\u000A\"}"},
    {"tab = \"a\011b\"\n"
     "lit = 'a\011b'\n"
     "#\011comment with tab\n",
     "{tab=\"a\\u0009b\",lit=\"a\\u0009b\"}"},
    {"a = \"\"\"\\\n"
     "  \n"
     "  x\"\"\"\n"
     "b = \"\"\"x\\  \n"
     "  y\"\"\"\n",
     "{a=\"x\",b=\"xy\"}"},
    {"arr = [[[]]]\n"
     "t = {a = {b = {}}}\n",
     "{arr=[[[]]],t={a={b={}}}}"},
    {"[[a]]\n"
     "[a.b]\n"
     "c=1\n"
     "[[a]]\n"
     "[a.b]\n"
     "c=2\n",
     "{a=[{b={c=1}},{b={c=2}}]}"},
    {"emoji = \"😀\"\n"
     "\"😀\" = 1\n",
     "{emoji=\"😀\",\"😀\"=1}"},
    {"x = 1 # ünïcödé comment\n", "{x=1}"},
    {"key=\"value\"#c\n"
     "[t]#c\n"
     "[[u]]#c\n",
     "{key=\"value\",t={},u=[{}]}"},
    {" \011 key = 1\n"
     " \011 [ table ] \n",
     "{key=1,table={}}"},
    {"a = 0.1e1\n"
     "b=1_0.0_1e1_0\n"
     "c=9e-0\n"
     "d=0e0\n"
     "e=-0e-0\n",
     "{a=f:1,b=f:100100000000,c=f:9,d=f:0,e=f:-0}"},
    {"a = 0xFFFFFFFFFFFFFFFF\n"
     "b=0o7777777777777777777777\n"
     "c=0b1111111111111111111111111111111111111111111111111111111111111111\n",
     "{a=18446744073709551615,b=73786976294838206463,c=18446744073709551615}"},
    {"a = 1 \015\n", "{a=1}"},
};

// What TOML 1.1 adds: \e and \xHH escapes, inline tables over several lines
// with comments and a trailing comma, seconds optional in times.
constexpr ValidCase kValidTomlOneOneDocuments[] = {
    {"a = \"\\x41\\xe9\\x00\"\n", "{a=\"A\u00e9\\u0000\"}"},
    {"a = \"\\e[0m\"\nb = \"\"\"\\e\"\"\"\n", "{a=\"\\u001B[0m\",b=\"\\u001B\"}"},
    {"a = { b = 1,\n c = 2 }\n", "{a={b=1,c=2}}"},
    {"a = { b = 1, }\n", "{a={b=1}}"},
    {"a = {\n"
     "  # the name\n"
     "  name = \"x\", # trailing comment\n"
     "\n"
     "  inner = {\n"
     "    deep = [\n"
     "      1,\n"
     "    ],\n"
     "  },\n"
     "  d.e = 1\n"
     "  ,\n"
     "}\n",
     "{a={name=\"x\",inner={deep=[1]},d={e=1}}}"},
    {"a = {\r\n b = 1,\r\n}\r\n", "{a={b=1}}"},
    {"t1 = 07:32\n"
     "t2 = 1979-05-27T07:32Z\n"
     "t3 = 1979-05-27 07:32\n"
     "t4 = 1979-05-27T07:32-07:00\n",
     "{t1=time:07:32:00,t2=odt:1979-05-27T07:32:00+00:00,t3=ldt:1979-05-27T07:32:00,"
     "t4=odt:1979-05-27T07:32:00-07:00}"},
    // Beyond what an IEEE double or 64-bit integer holds.
    {"ns = 00:00:00.123456789\nleap = 1990-12-31T23:59:60Z\n",
     "{ns=time:00:00:00.123456789,leap=odt:1990-12-31T23:59:60+00:00}"},
};

// Invalid documents with the offset of the fault.
constexpr InvalidCase kInvalidDocuments[] = {
    {"key = # INVALID\n", 6},
    {"first = \"Tom\" last = \"Preston-Werner\" # INVALID\n", 14},
    {"= \"no key name\"\n", 0},
    {"\"\"\"key\"\"\" = 1\n", 0},
    {"name = \"Tom\"\n"
     "name = \"Pradyun\"\n",
     13},
    {"spelling = \"favorite\"\n"
     "\"spelling\" = \"favourite\"\n",
     22},
    {"fruit.apple = 1\n"
     "fruit.apple.smooth = true\n",
     22},
    {"a = \"\\q\"\n", 5},
    {"a = \"\\u00\"\n", 9},
    {"a = \"\\uD800\"\n", 5},
    {"a = \"\\U00110000\"\n", 5},
    {"a = \"line\n"
     "break\"\n",
     9},
    {"a = 'line\n"
     "break'\n",
     9},
    {"a = \"\"\"abc\"\"\"\"\"\"\n", 15},
    {"a = '''abc''''''\n", 15},
    {"a = \"abc\n", 8},
    {"a = \"abc", 8},
    {"a = \"\"\"abc", 10},
    {"int = 01\n", 6},
    {"int = +01\n", 7},
    {"int = 1__2\n", 7},
    {"int = _1\n", 6},
    {"int = 1_\n", 7},
    {"int = 0x\n", 8},
    {"int = 0X1\n", 7},
    {"int = +0x1\n", 8},
    {"int = 0xG\n", 8},
    {"int = 0o8\n", 8},
    {"int = 0b2\n", 8},
    {"int = 0x_1\n", 8},
    {"flt = .7\n", 6},
    {"flt = 7.\n", 8},
    {"flt = 3.e+20\n", 8},
    {"flt = 1e\n", 8},
    {"flt = 1e_1\n", 8},
    {"flt = 1.5_\n", 9},
    {"flt = 01.5\n", 6},
    {"flt = infinity\n", 9},
    {"flt = Inf\n", 6},
    {"flt = NaN\n", 6},
    {"b = True\n", 4},
    {"b = tru\n", 4},
    {"d = 1979-13-01\n", 9},
    {"d = 1979-02-30\n", 12},
    {"d = 2100-02-29\n", 12},
    {"d = 1979-05-27T25:00:00\n", 15},
    {"d = 1979-05-27T07:60:00\n", 18},
    {"d = 1979-05-27T07:32:61\n", 21},
    {"d = 1979-05-27T07:32:00+24:00\n", 23},
    {"d = 1979-5-27\n", 10},
    {"d = 1979-05-27T07:32:00.\n", 24},
    {"d = 07:32:00Z\n", 12},
    {"d = 7:32:00\n", 5},
    {"d = 1979-05-27T\n", 15},
    {"a = [1, 2\n", 10},
    {"a = [1 2]\n", 7},
    {"a = [,]\n", 5},
    {"a = [1,,]\n", 7},
    {"a = {a = 1\n", 11},
    {"a = {a = 1,, b = 2}\n", 11},
    {"a = {,}\n", 5},
    {"a = {a = 1, a = 2}\n", 12},
    {"a = {a.b = 1, a = 2}\n", 14},
    {"a = {b = {c = 1}, b.d = 2}\n", 18},
    {"[fruit]\n"
     "apple = \"red\"\n"
     "\n"
     "[fruit]\n"
     "orange = \"orange\"\n",
     24},
    {"[fruit]\n"
     "apple = \"red\"\n"
     "\n"
     "[fruit.apple]\n"
     "texture = \"smooth\"\n",
     30},
    {"[fruit]\n"
     "apple.color = \"red\"\n"
     "apple.taste.sweet = true\n"
     "[fruit.apple]\n",
     60},
    {"[fruit]\n"
     "apple.color = \"red\"\n"
     "apple.taste.sweet = true\n"
     "[fruit.apple.taste]\n",
     66},
    {"[product]\n"
     "type = { name = \"Nail\" }\n"
     "type.edible = false  # INVALID\n",
     35},
    {"[product]\n"
     "type.name = \"Nail\"\n"
     "type = { edible = false }  # INVALID\n",
     29},
    {"[fruit.physical]  # subtable, but to which parent element should it belong?\n"
     "color = \"red\"\n"
     "shape = \"round\"\n"
     "\n"
     "[[fruit]]  # parser must throw an error upon discovering that \"fruit\" is\n"
     "          # an array rather than a table\n"
     "name = \"apple\"\n",
     109},
    {"fruits = []\n"
     "\n"
     "[[fruits]] # Not allowed\n",
     15},
    {"[[fruits]]\n"
     "name = \"apple\"\n"
     "\n"
     "[[fruits.varieties]]\n"
     "name = \"red delicious\"\n"
     "\n"
     "# INVALID: This table conflicts with the previous array of tables\n"
     "[fruits.varieties]\n"
     "name = \"granny smith\"\n"
     "\n"
     "[fruits.physical]\n"
     "color = \"red\"\n"
     "shape = \"round\"\n"
     "\n"
     "# INVALID: This array of tables conflicts with the previous table\n"
     "[[fruits.physical]]\n"
     "color = \"green\"\n",
     146},
    {"[a.b.c]\n"
     "z = 9\n"
     "[a]\n"
     "b.c.t = 1\n",
     20},
    {"[a.b.c.d]\n"
     "z = 9\n"
     "[a]\n"
     "b.c.d.k.t = 1\n",
     24},
    {"[a.b.c]\n"
     "[a]\n"
     "b.x=1\n"
     "[a.b]\n",
     21},
    {"a = 1\n"
     "[a]\n",
     7},
    {"a = 1\n"
     "[a.b]\n",
     7},
    {"a = [1]\n"
     "[a.b]\n",
     9},
    {"a = [{}]\n"
     "[[a]]\n",
     11},
    {"a = {}\n"
     "[a.b]\n",
     8},
    {"[a]\n"
     "[a]\n",
     5},
    {"[a.b]\n"
     "[a]\n"
     "[a]\n",
     11},
    {"[[a]]\n"
     "[a]\n",
     7},
    {"[a]\n"
     "[[a]]\n",
     6},
    {"[]\n", 1},
    {"[a.]\n", 3},
    {"[.a]\n", 1},
    {"[a..b]\n", 3},
    {"[a\n", 2},
    {"[[a]\n", 4},
    {"[ [a]]\n", 2},
    {"[a] b = 1\n", 4},
    {"a.b.c = 1\n"
     "a.b = 2\n",
     12},
    {"a = 1\015", 5},
    {"a = 1 # \001 control\n", 8},
    {"a = \"\000\"\n", 5},
    {"a = \"\177\"\n", 5},
    {"a = '\037'\n", 5},
    {"a = \"\"\"\010\"\"\"\n", 7},
    {"a = \"\"\"a\015b\"\"\"\n", 8},
    {"key\n", 3},
    {"key =\n", 5},
    {"ke y = 1\n", 3},
    {"key = 1 2\n", 8},
    {"a = 1979-05-27 07\n", 15},
    {"﻿a = 1\n", 0},
    {"\"a.b\" = 1\n"
     "'a.b'.c = 2\n",
     10},
    // TOML 1.1 forms that are still invalid.
    {"a = \"\\x4\"\n", 8},
    {"a = \"\\xZZ\"\n", 7},
    {"a = \"\\E\"\n", 5},
    {"a = 07:32.5\n", 9},
    {"a = 07:3\n", 8},
    {"a = 1979-05-27T07Z\n", 17},
    {"a = { b\n= 1 }\n", 7},
    {"a = { b =\n 1 }\n", 9},
    {"a = {\n b = 1\n c = 2 }\n", 14},
    {"a = { b = 1,, }\n", 12},
    {"a = { # comment \x01\n}\n", 16},
    // A multi-line inline table is as closed as a one-line one.
    {"a = {\n  b = 1,\n}\n[a.c]\n", 18},
    {"a = {\n  b.c = 1,\n}\na.b.d = 2\n", 19},
    {"a = [\n  {b = 1},\n]\n[[a]]\n", 21},
};

TEST(ConformanceTest, ValidDocumentsGiveTheirTrees) {
  auto check = [](const ValidCase& c) {
    SCOPED_TRACE(c.document);
    auto document = Parse(c.document);
    ASSERT_TRUE(document.has_value())
        << document.error().description << " at " << document.error().offset;
    EXPECT_EQ(Render(document->root()), c.expected);
  };
  for (const ValidCase& c : kValidDocuments) check(c);
  for (const ValidCase& c : kValidTomlOneOneDocuments) check(c);
}

TEST(ConformanceTest, InvalidDocumentsFailAtTheFault) {
  for (const InvalidCase& c : kInvalidDocuments) {
    SCOPED_TRACE(c.document);
    auto document = Parse(c.document);
    ASSERT_FALSE(document.has_value()) << Render(document->root());
    EXPECT_EQ(document.error().offset, c.offset) << document.error().description;
    EXPECT_FALSE(document.error().description.empty());
  }
}

}  // namespace
}  // namespace toml
