// Fuzz target over what an anonymous peer's bytes reach before the request
// is authenticated: the head's parsing, the route table, the outer layer
// (declared-length refusal, request id, answer coding, CORS and capability
// headers, the answer side around a route), the preflight answer, the
// header and cookie readers, the authentication step's view of the headers
// and the bearer token it extracts, with the transport's static bearer
// authenticator.
//
// Byte 0 picks the transport's settings (CORS origin, authenticator, URL
// prefix, a small request limit) and the head limit; the rest is what the
// client sends. Oracles:
//   - every answer has a status from the set the path may give (parse 400
//     or 431, body limit 413, route 404 or 405, bad parameter 400,
//     preflight 204 or 400, authentication 401, the answer side 200, 413
//     or 500), and every answer header is a valid field (no line break or
//     NUL) that the writer accepts (at most kLongestAnswerField bytes);
//   - a declared-length refusal names a length over the limit;
//   - a matched route fits the path segment by segment, allows the method
//     and holds the percent-decoded segments as parameters, decoded here a
//     second way;
//   - a preflight echoes the requested headers as sent, or answers the
//     default list or none;
//   - the request id put back into the request is the client's usable id
//     or a fresh one, and the answer carries it;
//   - a compressed answer decodes back to the route's body with the coding
//     it names, which the client accepted;
//   - the cookies are trimmed pieces of the first Cookie field;
//   - the authenticator sees the visible fields, grouped by name, computed
//     here a second way; its bearer token is a view into the first
//     Authorization field, read here a second way; only the configured
//     token authenticates, and any other presented credential is refused,
//     as is a request whose fields the peer-resolution view refuses
//     (decided here a second way).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/request_parser.h"
#include "release_caches.h"
#include "tazu_rpc/auth/bearer.h"
#include "tazu_rpc/http/authenticate.h"
#include "tazu_rpc/http/encoding.h"
#include "tazu_rpc/http/headers.h"
#include "tazu_rpc/http/outer_layer.h"
#include "tazu_rpc/http/router.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/http/unary_call.h"
#include "tazu_rpc/server/rpc_server.h"

namespace {

namespace bhttp = boost::beast::http;
using namespace tazu_rpc;        // NOLINT
using namespace tazu_rpc::http;  // NOLINT

void RequireAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "http_head_fuzz: oracle at line %d failed\n", line);
  std::abort();
}
#define Require(condition) RequireAt((condition), __LINE__)

// The answer writer refuses a field value longer than this (its length and
// the line end must fit 16 bits).
constexpr size_t kLongestAnswerField = 65'533;
constexpr uint32_t kHeadLimits[] = {1024, 8192, 65'536, 131'072};
constexpr std::string_view kPeer = "192.0.2.7:51234";
constexpr std::string_view kGoodToken = "good-token";
constexpr uint64_t kSmallRequestLimit = 64;

// What the authenticator saw of the last request.
struct Seen {
  bool called = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> authorization;
  std::optional<std::string> bearer;
};
Seen g_seen;

auth::AuthContext Alice() {
  auth::AuthContext context;
  context.domain = "bearer";
  context.principal = "alice";
  context.authenticated = true;
  return context;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Checks the authenticator's view of one request, then asks the real one.
auth::AuthenticateFn Observing(auth::AuthenticateFn inner) {
  return [inner = std::move(inner)](const auth::AuthRequest& request) -> Result<auth::AuthContext> {
    g_seen.called = true;
    for (const auto& [name, value] : request.headers) {
      for (char c : value) Require(c == '\t' || (c >= 0x20 && c < 0x7F));
      g_seen.headers.emplace_back(name, value);
    }
    const std::optional<std::string_view> authorization = request.header("authorization");
    if (authorization) g_seen.authorization = std::string(*authorization);
    const std::optional<std::string_view> bearer = auth::extract_bearer(request);
    if (bearer) {
      // A view into the first Authorization field, never a copy.
      Require(authorization.has_value());
      Require(bearer->data() >= authorization->data() &&
              bearer->data() + bearer->size() <= authorization->data() + authorization->size());
      g_seen.bearer = std::string(*bearer);
    }
    // The same token read another way: "bearer" in any case, one space,
    // then the token without its blanks.
    std::optional<std::string_view> expected;
    if (authorization && authorization->size() >= 7 &&
        ascii_iequals(authorization->substr(0, 6), "bearer") && (*authorization)[6] == ' ') {
      const std::string_view token = TrimBlanks(authorization->substr(7));
      if (!token.empty()) expected = token;
    }
    Require(bearer == expected);
    return inner(request);
  };
}

struct Setting {
  std::shared_ptr<const HttpState> state;
  std::shared_ptr<Router> router;
  // The preflight's header list when the client asks for none.
  std::optional<std::string> default_allow_headers;
};

struct Fixture {
  std::shared_ptr<server::RpcServer> server = server::RpcServerBuilder::New("fuzz").build();
  Setting settings[16];

  Fixture() {
    for (int bits = 0; bits < 16; ++bits) {
      HttpStateBuilder builder = HttpStateBuilder().server(server);
      if (bits & 1) builder = std::move(builder).cors_origins("https://app.example");
      if (bits & 2) {
        builder = std::move(builder).authenticate(Observing(
            auth::bearer::bearer_authenticate_static({{std::string(kGoodToken), Alice()}})));
      }
      if (bits & 4) builder = std::move(builder).url_prefix("/api");
      if (bits & 8) builder = std::move(builder).max_request_bytes(kSmallRequestLimit);
      auto state = std::move(builder).build();
      if (!state) std::abort();
      Setting& setting = settings[bits];
      setting.state = *state;
      setting.router = build_router(*state);
      const HttpResponse plain = preflight(**state, HeaderMap());
      if (auto allow = plain.headers.first("access-control-allow-headers"))
        setting.default_allow_headers = std::string(*allow);
    }
  }
};

void CheckAnswer(const HttpResponse& answer, std::initializer_list<uint16_t> allowed) {
  bool known = false;
  for (uint16_t status : allowed) known = known || answer.status == status;
  Require(known);
  for (const HeaderField& field : answer.headers) {
    Require(is_header_name(field.name));
    Require(field.name.size() <= kLongestAnswerField);
    Require(field.value.size() <= kLongestAnswerField);
    Require(field.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
}

std::optional<std::string> PercentDecoded(std::string_view segment) {
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    if (segment.size() - i < 3) return std::nullopt;
    unsigned value = 0;
    for (char c : segment.substr(i + 1, 2)) {
      value *= 16;
      if (c >= '0' && c <= '9') value += c - '0';
      else if (c >= 'a' && c <= 'f') value += c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') value += c - 'A' + 10;
      else return std::nullopt;
    }
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

void CheckMatch(const Router::Match& match, std::string_view method, std::string_view path) {
  if (!match.route) {
    Require(match.status == 404 || match.status == 405);
    Require(!match.bad_parameter);
    return;
  }
  const Router::Route& route = *match.route;
  bool allows = false;
  for (const std::string& m : route.methods) allows = allows || m == method || (m == "GET" && method == "HEAD");
  Require(allows);
  const std::vector<std::string_view> segments = Segments(path);
  Require(segments.size() == route.segments.size());
  bool undecodable = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& pattern = route.segments[i];
    if (pattern.size() < 2 || pattern.front() != '{' || pattern.back() != '}') {
      Require(pattern == segments[i]);
      continue;
    }
    Require(!segments[i].empty());
    const std::optional<std::string> decoded = PercentDecoded(segments[i]);
    // The router also refuses a segment that decodes to invalid UTF-8.
    if (!decoded || !percent_decode_segment(segments[i])) {
      undecodable = true;
      continue;
    }
    if (match.bad_parameter) continue;
    const auto found = match.params.find(pattern.substr(1, pattern.size() - 2));
    Require(found != match.params.end() && found->second == *decoded);
  }
  Require(match.bad_parameter == undecodable);
}

void CheckCookies(const HeaderMap& headers) {
  const std::optional<std::string_view> field = first_visible(headers, "cookie");
  const std::map<std::string, std::string> cookies = parse_cookies(field);
  if (!field) Require(cookies.empty());
  for (const auto& [name, value] : cookies) {
    Require(field->find(name) != std::string_view::npos);
    Require(field->find(value) != std::string_view::npos);
    Require(name.find_first_of(";=") == std::string::npos);
    Require(value.find(';') == std::string::npos);
    Require(TrimBlanks(name) == name);
  }
}

// The authenticator's view computed a second way: the visible values,
// grouped by name in the order names first appear.
std::vector<std::pair<std::string, std::string>> VisibleGrouped(const HeaderMap& headers) {
  std::vector<std::string> order;
  for (const HeaderField& field : headers) {
    bool known = false;
    for (const std::string& name : order) known = known || name == field.name;
    if (!known) order.push_back(field.name);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& name : order) {
    for (const HeaderField& field : headers) {
      if (field.name != name) continue;
      bool visible = true;
      for (char c : field.value) visible = visible && (c == '\t' || (c >= 0x20 && c < 0x7F));
      if (visible) out.emplace_back(field.name, field.value);
    }
  }
  return out;
}

// Whether the peer-resolution view of the headers refuses the request,
// decided here a second way: a value with a byte outside visible ASCII
// (tab included), more than 128 names, more than 16 values of a name, or
// more than 64 KiB of names and values.
bool PeerViewRefuses(const HeaderMap& headers) {
  std::map<std::string, size_t> values;
  size_t bytes = 0;
  for (const HeaderField& field : headers) {
    for (char c : field.value) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x7F) return true;
    }
    if (values[field.name]++ == 0) bytes += field.name.size();
    bytes += field.value.size();
  }
  if (values.size() > 128 || bytes > 65'536) return true;
  for (const auto& [name, count] : values) {
    if (count > 16) return true;
  }
  return false;
}

// The providers' view: one entry per name with its values in order, or a
// refusal exactly when a value has a byte outside visible ASCII and tab.
void CheckPeerHeaders(const HeaderMap& headers) {
  const auto view = collect_peer_resolution_headers(headers);
  bool text = true;
  for (const HeaderField& field : headers) {
    for (char c : field.value) text = text && (c == '\t' || (c >= 0x20 && c < 0x7F));
  }
  Require(view.has_value() == text);
  if (!view) return;
  size_t values = 0;
  for (const auto& [name, list] : *view) {
    Require(headers.all(name).size() == list.size());
    for (size_t i = 0; i < list.size(); ++i) Require(headers.all(name)[i] == list[i]);
    values += list.size();
  }
  Require(values == headers.size());
}

void CheckPreflight(const Setting& setting, const HeaderMap& request_headers, const HttpResponse& answer) {
  CheckAnswer(answer, {204, 400});
  if (answer.status != 204) return;
  const std::optional<std::string_view> allow = answer.headers.first("access-control-allow-headers");
  if (!setting.state->cors_origin_value) {
    Require(!allow);
    return;
  }
  const std::optional<std::string_view> requested = request_headers.first("access-control-request-headers");
  Require(!allow || (requested && *allow == *requested) || *allow == setting.default_allow_headers);
}

void CheckAuthentication(const Setting& setting, const HttpRequest& request, std::string_view method) {
  g_seen = Seen{};
  const AuthenticationOutcome outcome =
      authenticate_request_from_peer(std::string(kPeer), *setting.state, method, request.headers);
  const bool authenticates = setting.state->authenticate.has_value();
  Require(g_seen.called == authenticates);
  // A presented credential that is not the configured token is refused, and
  // so is a request whose headers the peer-resolution view refuses.
  const bool good = g_seen.bearer == kGoodToken;
  const bool refused_credential = authenticates && request.headers.contains("authorization") && !good;
  const bool refused = refused_credential || PeerViewRefuses(request.headers);
  if (authenticates) {
    Require(g_seen.headers == collect_auth_request_headers(request.headers));
    Require(g_seen.headers == VisibleGrouped(request.headers));
  }
  if (const auto* caller = std::get_if<AuthenticatedCaller>(&outcome)) {
    Require(!refused);
    Require(caller->context.authenticated == good);
    if (good) Require(caller->context.principal == "alice");
    return;
  }
  const HttpResponse& refusal = std::get<HttpResponse>(outcome);
  CheckAnswer(refusal, {401});
  Require(refused);
}

// The answer side of the outer layer around a route that answers `routed`
// (a body long enough to be compressed for a matched route).
void CheckAnswerSide(const Setting& setting, const OuterLayerRequest& kept, HttpRequest& request,
                     const HttpResponse& routed) {
  const std::string text(routed.body.begin(), routed.body.end());
  const RouteHandler route = [&](HttpRequest&) { return routed; };
  const HttpResponse answer = outer_layer_finish(*setting.state, kept, request, BodyOutcome::kComplete, route);
  CheckAnswer(answer, {200, 400, 404, 405, 413, 500});
  if (answer.status != routed.status) {
    // Refused by the layer instead: the request's size or the client's cap.
    CheckAnswer(answer, {413, 500});
    return;
  }
  Require(answer.headers.first("x-request-id") == kept.request_id);
  const std::optional<std::string_view> standard = answer.headers.first("content-encoding");
  const std::optional<std::string_view> custom = answer.headers.first("x-tazu-content-encoding");
  Require(!(standard && custom));
  if (!standard && !custom) {
    Require(std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()) == text);
    return;
  }
  Require(kept.picked.has_value() && kept.picked->custom_header == custom.has_value());
  const std::string_view coding = standard ? *standard : *custom;
  Require(coding == encoding_name(kept.picked->encoding));
  // The coding is one the client named.
  bool named = false;
  for (const char* field : {"accept-encoding", "x-tazu-accept-encoding"}) {
    for (ResponseEncoding accepted : parse_accepted_codings(request.headers.first(field)))
      named = named || accepted == kept.picked->encoding;
  }
  Require(named);
  auto decoded = decode_content_encoding(answer.body, coding, false, 0);
  Require(decoded.has_value());
  Require(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()) == text);
}

// What the server does with a parsed head, up to the route's authentication.
void ServeHead(const Setting& setting, HttpRequest& request, std::optional<uint64_t> declared_length) {
  const std::string_view target = request.target;
  const std::string path(target.substr(0, target.find('?')));
  request.path = path.empty() ? "/" : path;
  request.peer_addr = std::string(kPeer);
  CheckCookies(request.headers);
  CheckPeerHeaders(request.headers);

  const Router::Match match = setting.router->match(request.method, request.path);
  CheckMatch(match, request.method, request.path);
  Require(match.layered);
  const HttpState& state = *setting.state;
  if (declared_length && *declared_length > state.transport_body_limit) return;

  const std::optional<std::string_view> client_id = request.headers.first("x-request-id");
  const bool usable_id = client_id && !client_id->empty() && client_id->size() <= 128 &&
                         is_visible_header_value(*client_id);
  const std::string sent_id = usable_id ? std::string(*client_id) : std::string();
  OuterLayerRequest kept;
  if (std::optional<HttpResponse> refused = outer_layer_head(state, request, kept)) {
    CheckAnswer(*refused, {413});
    const auto length = request.headers.first("content-length");
    Require(length && kept.request_limit);
    const auto parsed = parse_declared_length(*length);
    Require(parsed && *parsed > *kept.request_limit);
    return;
  }
  Require(request.headers.count("x-request-id") == 1);
  Require(request.headers.first("x-request-id") == kept.request_id);
  if (usable_id) Require(kept.request_id == sent_id);
  Require(!kept.request_id.empty() && is_visible_header_value(kept.request_id));

  if (match.bad_parameter) {
    CheckAnswerSide(setting, kept, request,
                    HttpResponse::Text(400, "Invalid URL: path parameter is not valid UTF-8"));
    return;
  }
  if (!match.route) {
    CheckAnswerSide(setting, kept, request, HttpResponse::Empty(match.status));
    return;
  }
  request.params = match.params;
  if (request.method == "OPTIONS") {
    const HttpResponse answer = match.route->handler(request);
    CheckPreflight(setting, request.headers, answer);
    return;
  }
  if (const auto method = match.params.find("method"); method != match.params.end()) {
    CheckAuthentication(setting, request, method->second);
  }
  CheckAnswerSide(setting, kept, request, HttpResponse::Text(200, std::string(2048, 'a')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tazu_rpc::fuzzing::ReleaseCachesAtEnd release_caches;
  static Fixture fixture;
  if (size < 1) return 0;
  const Setting& setting = fixture.settings[data[0] & 15];
  const uint32_t head_limit = kHeadLimits[(data[0] >> 4) % std::size(kHeadLimits)];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  RequestParser parser(head_limit);
  size_t taken = 0;
  int idle_turns = 0;
  while (!parser.is_header_done()) {
    boost::beast::error_code ec;
    const size_t n = parser.put(boost::asio::buffer(input.substr(taken)), ec);
    Require(n <= input.size() - taken);
    taken += n;
    // An incomplete head waits for more bytes: no answer yet.
    if (ec == bhttp::error::need_more) return 0;
    // A refused head is answered 400 or 431 and the connection closed.
    if (ec) return 0;
    if (n == 0 && idle_turns++ > 0) return 0;
  }
  HttpRequest request = std::move(parser.request());
  std::optional<uint64_t> declared;
  if (const auto length = parser.content_length()) declared = *length;
  ServeHead(setting, request, declared);
  return 0;
}
