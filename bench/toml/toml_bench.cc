// Parse cost of the TOML reader: a configuration-sized document, and
// documents that grow along one axis at a time, fitted to O(n) so that a
// quadratic path (key lookups, table navigation, string copying) shows up as
// a bad fit.
#include <benchmark/benchmark.h>

#include <string>

#include "toml/parse.h"

namespace {

// Mixes the syntax a real configuration uses: digit separators, an integer at 2^64 - 1 (above the
// int64_t maximum), quoted keys, an inline table that spans lines, arrays of tables and a
// multi-line string. The raw literal ends at the first closing parenthesis directly followed by a
// quote, so the text must not contain that pair.
const char kConfig[] = R"(# A gateway configuration of usual size.
[server]
listen = "127.0.0.1:8080"
session_ttl_seconds = 3_600
max_bind_bytes = 18446744073709551615
require_authentication = true

[auth.static_bearer_tokens]
"token-one" = "alice"
"token-two" = "bob"

[auth.target_permissions]
alice = ["main", "reports"]
bob = ["reports"]

[tcp]
listen = "[::1]:9000"
allow_insecure = false
tls = { server_certificate_chain = "/etc/corvane/chain.pem", server_private_key = "/etc/corvane/key.pem",
        handshake_timeout_seconds = 10, }

[targets.main]
driver = "adbc_driver_sqlite"
database_options = [
  { key = "uri", type = "string", value = "file:/var/lib/main.db" },
  { key = "adbc.sqlite.query.batch_rows", type = "int", value = 1024 },
]
init_statements = ["PRAGMA journal_mode = WAL", """
  CREATE TABLE IF NOT EXISTS audit (at TEXT, who TEXT)
"""]

[targets.reports]
driver = "/usr/lib/adbc/driver.toml"
allow_client_connection_options = true
allowed_client_connection_options = ["adbc.connection.readonly"]
)";

void BM_ParseConfig(benchmark::State& state) {
  const std::string text = kConfig;
  for (auto _ : state) {
    auto document = toml::Parse(text);
    // Keeps the parse from being optimised away; destroying the document at the end of each pass
    // is timed too.
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseConfig);

void BM_ManyKeys(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) {
    // Distinct keys in the root table, so none is a duplicate. Lines grow from 10 bytes (key_0 =
    // 0) to 20 (key_262143 = 262143), so bytes rise slightly faster than N.
    text += "key_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  }
  for (auto _ : state) {
    auto document = toml::Parse(text);
    benchmark::DoNotOptimize(document);
  }
  // N for the fit is the number of keys, not bytes.
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ManyKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);

void BM_ManyArrayTables(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) {
    // Each [[a.b.items]] appends an element and the following [a.b.items.sub] belongs to that
    // newest element, so repeating the header redefines nothing.
    text += "[[a.b.items]]\nname = \"x\"\n[a.b.items.sub]\nv = 1\n";
  }
  for (auto _ : state) {
    auto document = toml::Parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ManyArrayTables)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

void BM_LongString(benchmark::State& state) {
  // The closing TOML escape makes the value differ from its source text: n + 9 bytes of input
  // yield n + 1 characters.
  std::string text = "s = \"" + std::string(static_cast<size_t>(state.range(0)), 'x') + "\\n\"\n";
  for (auto _ : state) {
    auto document = toml::Parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Runs five sizes: 4096, 32768, 262144, 2097152 and 16777216.
BENCHMARK(BM_LongString)->RangeMultiplier(8)->Range(1 << 12, 1 << 24)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
