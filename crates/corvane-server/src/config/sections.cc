// The declared key tables of every configuration section, and the readers of
// the values that only sections use (option records, targets).
#include <array>

#include "corvane_server/config/config.h"
#include "reader.h"

namespace corvane_server::config::reader {
namespace {

using corvane_protocol::JsonOptionValue;
using corvane_protocol::WireOption;

// Places the fault at the start of the option record, not at the field that caused it.
std::unexpected<Fault> OptionFault(const toml::Value& record, std::string description) {
  return Refuse(FaultKind::kOptionValue, record.offset(), std::move(description));
}

// The kind named by `type`: a kind word, or a one-key table whose key is a
// kind word and whose value is an empty table.
std::optional<std::string_view> OptionKind(const toml::Value& type) {
  static constexpr std::array<std::string_view, 4> kKinds = {"string", "bytes", "int", "double"};
  std::string_view word;
  if (const std::string* text = type.AsString()) {
    word = *text;
  } else if (const toml::Table* table = type.AsTable()) {
    // The size must be tested before the first entry is taken, since an empty table has none.
    if (table->size() != 1) return std::nullopt;
    const toml::Table::Entry& only = *table->begin();
    const toml::Table* payload = only.value.AsTable();
    // So { int = {} } names the kind int, while { int = 1 } names nothing.
    if (payload == nullptr || !payload->empty()) return std::nullopt;
    word = only.key;
  } else {
    return std::nullopt;
  }
  for (std::string_view kind : kKinds) {
    // Returns `kind` and not `word`: `word` points into the TOML value, `kind` at a literal that
    // lives as long as the program. The match is exact, so "Int" is not a kind.
    if (word == kind) return kind;
  }
  return std::nullopt;
}

// `value` read by the column of `kind`; faults are the option record's.
Read<JsonOptionValue> ReadOptionPayload(std::string_view kind, const toml::Value& value,
                                        const toml::Value& record) {
  // Both kinds require a TOML string; the kind only decides which constructor receives the text.
  if (kind == "string" || kind == "bytes") {
    const std::string* text = value.AsString();
    if (text == nullptr) return OptionFault(record, "invalid type, expected a string");
    return kind == "string" ? JsonOptionValue::String(*text) : JsonOptionValue::Bytes(*text);
  }
  // Fetched once for the two numeric kinds. It is null for any value that is not an integer, so
  // each branch tests it before use.
  const toml::Integer* integer = value.AsInteger();
  if (kind == "int") {
    if (integer == nullptr) return OptionFault(record, "invalid type, expected i64");
    // Only signed 64-bit values pass: 9223372036854775807 is accepted, and one more is refused.
    const std::optional<int64_t> number = integer->AsI64();
    if (!number) return OptionFault(record, "invalid value, expected i64");
    return JsonOptionValue::Int(*number);
  }
  // A float is taken first and an integer serves as the fallback, so both 3.0 and 3 are accepted
  // for double. The int branch above has no such fallback and refuses 3.0.
  if (const double* number = value.AsFloat()) return JsonOptionValue::Double(*number);
  if (integer == nullptr) return OptionFault(record, "invalid type, expected f64");
  // Any integer the file holds becomes the nearest double, those beyond
  // 64 bits too; only one too large to be read at all is refused.
  const std::optional<toml::Int128> number = integer->AsInt128();
  if (!number) return OptionFault(record, "invalid value, expected f64");
  // The conversion may round: 9007199254740993, which is 2^53 + 1, becomes 9007199254740992.
  return JsonOptionValue::Double(static_cast<double>(*number));
}

// One element of `database_options` or `connection_options`: `key` beside
// the value's `type` and `value`; other keys are ignored unread.
Read<WireOption> ReadOptionRecord(const toml::Value& record) {
  const toml::Table* table = record.AsTable();
  if (table == nullptr) {
    return Refuse(FaultKind::kWrongKind, record.offset(),
                  "invalid type: " + std::string(toml::KindName(record.kind())) +
                      ", expected struct WireOption");
  }
  // The fields are checked in the fixed order key, type, value, whatever their order in the file.
  // A record without `type` and `value` therefore reports `type`.
  const toml::Value* key = table->Find("key");
  if (key == nullptr) return OptionFault(record, "missing field `key`");
  // A key that is not a string keeps the fault of ReadText: kWrongKind at the key's own offset,
  // unlike the kOptionValue faults of the rest of the record.
  auto key_text = ReadText(*key);
  if (!key_text) return std::unexpected(std::move(key_text).error());

  const toml::Value* type = table->Find("type");
  if (type == nullptr) return OptionFault(record, "missing field `type`");
  // The kind is settled before `value` is looked up, because ReadOptionPayload needs it to choose
  // the column. An unknown kind is thus reported even when `value` is absent too.
  const std::optional<std::string_view> kind = OptionKind(*type);
  if (!kind)
    return OptionFault(record, "unknown variant, expected one of string, bytes, int, double");
  const toml::Value* value = table->Find("value");
  if (value == nullptr) return OptionFault(record, "missing field `value`");

  auto payload = ReadOptionPayload(*kind, *value, record);
  if (!payload) return std::unexpected(std::move(payload).error());
  return WireOption{std::move(*key_text), std::move(*payload)};
}

// Keeps the options in file order. Two records with the same `key` both stay in the list; nothing
// here merges or refuses them.
Read<std::vector<WireOption>> ReadOptionList(const toml::Value& value) {
  const toml::Array* array = value.AsArray();
  if (array == nullptr) {
    return Refuse(FaultKind::kWrongKind, value.offset(),
                  "invalid type: " + std::string(toml::KindName(value.kind())) + ", expected a sequence");
  }
  std::vector<WireOption> options;
  options.reserve(array->size());
  for (const toml::Value& element : *array) {
    auto option = ReadOptionRecord(element);
    if (!option) return std::unexpected(std::move(option).error());
    options.push_back(std::move(*option));
  }
  return options;
}

// An optional section: the record with its defaults, read in full once
// present.
template <typename Record, const auto& kKeys, size_t kFewest, const char* kDescription>
Read<Record> ReadRecord(const toml::Value& value) {
  // The defaults are those of a freshly made Record; ReadSection overwrites only the members whose
  // keys are given. The key table, count and name are template arguments so that each instance is
  // a function of the value alone, the shape that Into expects of its reader.
  Record record;
  // Record is spelled out because the std::array of keys converts to a span only when the
  // parameter type is already known.
  if (auto read = ReadSection<Record>(value, kDescription, kKeys, kFewest, record); !read) {
    return std::unexpected(std::move(read).error());
  }
  return record;
}

// The fewest values of each section written as an array: up to its last
// key that this form cannot leave out.
constexpr size_t kServerFewest = 0;
// Zero although `jwt` and `oauth` are optional: an empty array is accepted and leaves the whole
// record at its defaults. These counts are set by hand, so adding or moving a key in a table below
// means checking its count again.
constexpr size_t kAuthFewest = 0;
// The three required keys come first and the rest have defaults, so an array of three values is
// enough.
constexpr size_t kJwtFewest = 3;
// All nine, because the last key is optional without a default, and the array form cannot skip
// such a key.
constexpr size_t kOAuthFewest = 9;
// Only `listen` is required in table form, but the optional `tls` comes last, so an array must
// give all three values.
constexpr size_t kTcpFewest = 3;
constexpr size_t kTcpTlsFewest = 4;
// The two idle timeouts at the end are optional, so the array form must supply every value, even
// those of the defaulted keys between.
constexpr size_t kIrohFewest = 10;
// Reaches up to `secret_access_key`, the last optional key; the four keys after it have defaults.
// An array must therefore carry both halves of the key pair, which the table form may omit.
constexpr size_t kStorageFewest = 6;
// `driver` and the optional `entrypoint`; everything after them may be left out.
constexpr size_t kTargetFewest = 2;

// ReadSectionTable acts on kRequired alone. An absent key of the other two kinds leaves its member
// untouched, so the default values live in the structs and not in these tables.
constexpr Presence kRequired = Presence::kRequired;
constexpr Presence kDefaulted = Presence::kDefaulted;
constexpr Presence kOptional = Presence::kOptional;

// --- server ---------------------------------------------------------------
using S = ServerConfig;
constexpr std::array<Key<S>, 20> kServerKeys = {{
    {"listen", kDefaulted, Into<&S::listen, ReadSocketAddress>},
    {"session_ttl_seconds", kDefaulted, Into<&S::session_ttl_seconds, ReadU64>},
    {"session_reap_interval_seconds", kDefaulted, Into<&S::session_reap_interval_seconds, ReadU64>},
    {"require_authentication", kDefaulted, Into<&S::require_authentication, ReadBoolean>},
    {"allow_insecure_remote", kDefaulted, Into<&S::allow_insecure_remote, ReadBoolean>},
    {"request_timeout_seconds", kDefaulted, Into<&S::request_timeout_seconds, ReadU64>},
    {"driver_operation_timeout_seconds", kDefaulted, Into<&S::driver_operation_timeout_seconds, ReadU64>},
    {"shutdown_grace_seconds", kDefaulted, Into<&S::shutdown_grace_seconds, ReadU64>},
    {"max_request_body_bytes", kDefaulted, Into<&S::max_request_body_bytes, ReadSize>},
    {"max_bind_bytes", kDefaulted, Into<&S::max_bind_bytes, ReadSize>},
    {"max_sessions", kDefaulted, Into<&S::max_sessions, ReadSize>},
    {"max_sessions_per_principal", kDefaulted, Into<&S::max_sessions_per_principal, ReadSize>},
    {"max_statements_per_session", kDefaulted, Into<&S::max_statements_per_session, ReadSize>},
    {"max_results_per_session", kDefaulted, Into<&S::max_results_per_session, ReadSize>},
    {"cors_origins", kOptional, Into<&S::cors_origins, ReadText>},
    {"cors_max_age_seconds", kOptional, Into<&S::cors_max_age_seconds, ReadU32>},
    // Last, so that the array form keeps the places of the keys before it.
    {"max_read_ahead_bytes", kDefaulted, Into<&S::max_read_ahead_bytes, ReadSize>},
    {"max_value_bytes", kDefaulted, Into<&S::max_value_bytes, ReadSize>},
    {"max_request_memory_bytes", kOptional, Into<&S::max_request_memory_bytes, ReadU64>},
    {"max_disk_bytes", kOptional, Into<&S::max_disk_bytes, ReadU64>},
}};
// A named array, because a string literal cannot itself be a template argument of ReadRecord.
constexpr char kServerName[] = "struct ServerConfig";

// --- tcp --------------------------------------------------------------------
using TT = TcpTlsConfig;
// Must stand before kTcpKeys, whose `tls` row takes this table as a template argument.
// `handshake_timeout_seconds` is last and defaulted, so arrays of four values stay valid.
constexpr std::array<Key<TT>, 5> kTcpTlsKeys = {{
    {"server_certificate_chain", kRequired, Into<&TT::server_certificate_chain, ReadPath>},
    {"server_private_key", kRequired, Into<&TT::server_private_key, ReadPath>},
    {"client_ca", kRequired, Into<&TT::client_ca, ReadPath>},
    {"trust_domains", kRequired, Into<&TT::trust_domains, ReadTextList>},
    {"handshake_timeout_seconds", kDefaulted, Into<&TT::handshake_timeout_seconds, ReadU64>},
}};
constexpr char kTcpTlsName[] = "struct TcpTlsConfig";

using T = TcpConfig;
// When `tls` is present it is read as a full record, so its own required keys apply; when it is
// absent they are not asked for.
constexpr std::array<Key<T>, 3> kTcpKeys = {{
    {"listen", kRequired, Into<&T::listen, ReadSocketAddress>},
    {"allow_insecure", kDefaulted, Into<&T::allow_insecure, ReadBoolean>},
    {"tls", kOptional, Into<&T::tls, ReadRecord<TcpTlsConfig, kTcpTlsKeys, kTcpTlsFewest, kTcpTlsName>>},
}};
constexpr char kTcpName[] = "struct TcpConfig";

// --- iroh -------------------------------------------------------------------
using I = IrohConfig;
// The two file keys are read as paths only, and nothing is opened here. `principals` has free
// keys, so no name in it is refused as unknown.
constexpr std::array<Key<I>, 10> kIrohKeys = {{
    {"issuer", kRequired, Into<&I::issuer, ReadText>},
    {"secret_key_file", kRequired, Into<&I::secret_key_file, ReadPath>},
    {"endpoint_info_file", kOptional, Into<&I::endpoint_info_file, ReadPath>},
    {"principals", kDefaulted, Into<&I::principals, ReadTextTable>},
    {"public_targets", kDefaulted, Into<&I::public_targets, ReadTextList>},
    {"disable_relays", kDefaulted, Into<&I::disable_relays, ReadBoolean>},
    {"max_active_streams", kDefaulted, Into<&I::max_active_streams, ReadSize>},
    {"max_active_streams_per_connection", kDefaulted, Into<&I::max_active_streams_per_connection, ReadSize>},
    {"stream_idle_timeout_seconds", kOptional, Into<&I::stream_idle_timeout_seconds, ReadU64>},
    {"connection_idle_timeout_seconds", kOptional, Into<&I::connection_idle_timeout_seconds, ReadU64>},
}};
constexpr char kIrohName[] = "struct IrohConfig";

// --- auth -------------------------------------------------------------------
using J = JwtAuthConfig;
// `audience` has its own reader because it may be one string or a list. `jwks_url` is read as
// plain text, with no check of its form at this stage.
constexpr std::array<Key<J>, 6> kJwtKeys = {{
    {"issuer", kRequired, Into<&J::issuer, ReadText>},
    {"audience", kRequired, Into<&J::audience, ReadAudience>},
    {"jwks_url", kRequired, Into<&J::jwks_url, ReadText>},
    {"principal_claim", kDefaulted, Into<&J::principal_claim, ReadText>},
    {"refresh_interval_seconds", kDefaulted, Into<&J::refresh_interval_seconds, ReadU64>},
    {"leeway_seconds", kDefaulted, Into<&J::leeway_seconds, ReadU64>},
}};
constexpr char kJwtName[] = "struct JwtAuthConfig";

using O = OAuthConfig;
// `resource` and `client_id` are the only keys a table must have, although an array needs all nine
// values.
constexpr std::array<Key<O>, 9> kOAuthKeys = {{
    {"resource", kRequired, Into<&O::resource, ReadText>},
    {"client_id", kRequired, Into<&O::client_id, ReadText>},
    {"authorization_servers", kDefaulted, Into<&O::authorization_servers, ReadTextList>},
    {"scopes", kDefaulted, Into<&O::scopes, ReadTextList>},
    {"resource_name", kOptional, Into<&O::resource_name, ReadText>},
    {"use_id_token_as_bearer", kDefaulted, Into<&O::use_id_token_as_bearer, ReadBoolean>},
    {"client_secret", kOptional, Into<&O::client_secret, ReadText>},
    {"device_code_client_id", kOptional, Into<&O::device_code_client_id, ReadText>},
    {"device_code_client_secret", kOptional, Into<&O::device_code_client_secret, ReadText>},
}};
constexpr char kOAuthName[] = "struct OAuthConfig";

using A = AuthConfig;
// The values of `static_bearer_tokens` must be strings and those of `target_permissions` lists of
// strings; the keys of both are free. The tables of `jwt` and `oauth` have to be declared above
// this one.
constexpr std::array<Key<A>, 4> kAuthKeys = {{
    {"static_bearer_tokens", kDefaulted, Into<&A::static_bearer_tokens, ReadTextTable>},
    {"jwt", kOptional, Into<&A::jwt, ReadRecord<JwtAuthConfig, kJwtKeys, kJwtFewest, kJwtName>>},
    {"oauth", kOptional, Into<&A::oauth, ReadRecord<OAuthConfig, kOAuthKeys, kOAuthFewest, kOAuthName>>},
    {"target_permissions", kDefaulted, Into<&A::target_permissions, ReadTextListTable>},
}};
constexpr char kAuthName[] = "struct AuthConfig";

// --- targets ----------------------------------------------------------------
using G = TargetConfig;
// Both option lists share one reader, so a bad record gives the same description in either, told
// apart only by the offset.
constexpr std::array<Key<G>, 9> kTargetKeys = {{
    {"driver", kRequired, Into<&G::driver, ReadText>},
    {"entrypoint", kOptional, Into<&G::entrypoint, ReadText>},
    {"database_options", kDefaulted, Into<&G::database_options, ReadOptionList>},
    {"connection_options", kDefaulted, Into<&G::connection_options, ReadOptionList>},
    {"allow_client_database_options", kDefaulted, Into<&G::allow_client_database_options, ReadBoolean>},
    {"allow_client_connection_options", kDefaulted, Into<&G::allow_client_connection_options, ReadBoolean>},
    {"allowed_client_database_options", kDefaulted, Into<&G::allowed_client_database_options, ReadTextList>},
    {"allowed_client_connection_options", kDefaulted,
     Into<&G::allowed_client_connection_options, ReadTextList>},
    {"init_statements", kDefaulted, Into<&G::init_statements, ReadTextList>},
}};
constexpr char kTargetName[] = "struct TargetConfig";

// Target names are free keys, while the keys inside each target are checked against kTargetKeys.
// An empty table gives an empty map.
Read<TargetMap> ReadTargets(const toml::Value& value) {
  const toml::Table* table = value.AsTable();
  if (table == nullptr) {
    return Refuse(FaultKind::kWrongKind, value.offset(),
                  "invalid type: " + std::string(toml::KindName(value.kind())) + ", expected a map");
  }
  TargetMap targets;
  for (const toml::Table::Entry* entry : SortedEntries(*table)) {
    // Each target starts from a fresh record, so nothing carries over from one to the next. A
    // target may also be an array, as in ["a", "b"] for its driver and entrypoint.
    auto target = ReadRecord<TargetConfig, kTargetKeys, kTargetFewest, kTargetName>(entry->value);
    if (!target) return std::unexpected(std::move(target).error());
    targets.emplace(entry->key, std::move(*target));
  }
  return targets;
}

// --- external_storage -------------------------------------------------------
using E = ExternalStorageConfig;
// Only kinds and integer ranges are checked here. A blank bucket or a `url_ttl_seconds` of 0 is
// read without a fault and left to validate(), and an id without a secret passes as well.
constexpr std::array<Key<E>, 10> kStorageKeys = {{
    {"endpoint", kRequired, Into<&E::endpoint, ReadText>},
    {"bucket", kRequired, Into<&E::bucket, ReadText>},
    {"region", kDefaulted, Into<&E::region, ReadText>},
    {"prefix", kDefaulted, Into<&E::prefix, ReadText>},
    {"access_key_id", kOptional, Into<&E::access_key_id, ReadText>},
    {"secret_access_key", kOptional, Into<&E::secret_access_key, ReadText>},
    {"virtual_hosted_style", kDefaulted, Into<&E::virtual_hosted_style, ReadBoolean>},
    {"url_ttl_seconds", kDefaulted, Into<&E::url_ttl_seconds, ReadU64>},
    {"threshold_bytes", kDefaulted, Into<&E::threshold_bytes, ReadSize>},
    {"max_upload_bytes", kDefaulted, Into<&E::max_upload_bytes, ReadSize>},
}};
constexpr char kStorageName[] = "struct ExternalStorageConfig";

// --- root -------------------------------------------------------------------
using C = Config;
// No section is required, so an empty file gives a Config of defaults. In a table the sections are
// read in byte order and not in this one: auth, external_storage, iroh, server, targets, tcp. A
// fault in `auth` is thus reported before one in `server`.
constexpr std::array<Key<C>, 6> kConfigKeys = {{
    {"server", kDefaulted,
     Into<&C::server, ReadRecord<ServerConfig, kServerKeys, kServerFewest, kServerName>>},
    {"auth", kDefaulted, Into<&C::auth, ReadRecord<AuthConfig, kAuthKeys, kAuthFewest, kAuthName>>},
    {"tcp", kOptional, Into<&C::tcp, ReadRecord<TcpConfig, kTcpKeys, kTcpFewest, kTcpName>>},
    {"iroh", kOptional, Into<&C::iroh, ReadRecord<IrohConfig, kIrohKeys, kIrohFewest, kIrohName>>},
    {"external_storage", kOptional,
     Into<&C::external_storage, ReadRecord<ExternalStorageConfig, kStorageKeys, kStorageFewest, kStorageName>>},
    {"targets", kDefaulted, Into<&C::targets, ReadTargets>},
}};

template <typename Record, size_t N>
std::vector<std::string_view> Names(const std::array<Key<Record>, N>& keys) {
  // The views point at the literals in the key tables, so they outlive the returned vector.
  std::vector<std::string_view> names;
  names.reserve(N);
  for (const Key<Record>& key : keys) names.push_back(key.name);
  return names;
}

}  // namespace

// Key names follow the tables by themselves, but the rows and their paths are written by hand: a
// new section or nested table needs a row here too.
std::vector<DeclaredTable> DeclaredTables() {
  return {
      {"", Names(kConfigKeys), 0},
      {"server", Names(kServerKeys), kServerFewest},
      {"auth", Names(kAuthKeys), kAuthFewest},
      {"auth.jwt", Names(kJwtKeys), kJwtFewest},
      {"auth.oauth", Names(kOAuthKeys), kOAuthFewest},
      {"tcp", Names(kTcpKeys), kTcpFewest},
      {"tcp.tls", Names(kTcpTlsKeys), kTcpTlsFewest},
      {"iroh", Names(kIrohKeys), kIrohFewest},
      {"external_storage", Names(kStorageKeys), kStorageFewest},
      {"targets.<name>", Names(kTargetKeys), kTargetFewest},
  };
}

Read<Config> ReadConfig(const toml::Table& root) {
  Config config;
  // The offset 0 would serve only for a missing required key, and the root has none; an unknown
  // section is reported at its own key. The count in the description is plain text and has to
  // follow the size of kConfigKeys.
  if (auto read = ReadSectionTable<Config>(root, 0, "struct Config with 6 elements", kConfigKeys, config);
      !read) {
    return std::unexpected(std::move(read).error());
  }
  return config;
}

Read<Config> ParseConfig(std::string_view text) {
  // The whole text is parsed before any key is read, so a syntax fault near the end wins over an
  // unknown key at the start.
  auto document = toml::Parse(text);
  if (!document) {
    return Refuse(FaultKind::kSyntax, document.error().offset, document.error().description);
  }
  // The document is destroyed on return, so the Config must not keep pointers or views into it.
  return ReadConfig(document->root());
}

}  // namespace corvane_server::config::reader
