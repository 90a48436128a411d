/*
 * Keeps a table of routes in registration order and matches a request's method and path against
 * it. Patterns and paths are cut by the same splitter, so they compare segment by segment. A match
 * first picks the best pattern by path alone, then a route with that pattern that allows the
 * method, and decodes the parameters last. A path whose best pattern lacks the method therefore
 * gives 405, with no fallback to a less specific pattern.
 */
#include "tazu_rpc/http/router.h"

#include <algorithm>

#include "utf8/utf8.h"

namespace tazu_rpc::http {
namespace {

// Drops one leading slash and keeps empty segments: "/a/b" gives "a" and "b", "/a/" gives "a" and
// "", while "/" gives none. A trailing slash thus makes a different path.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return segments;
  while (true) {
    const size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::vector<std::string> SplitMethods(std::string_view methods) {
  std::vector<std::string> out;
  while (!methods.empty()) {
    const size_t comma = methods.find(',');
    std::string_view piece = methods.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    methods.remove_prefix(comma + 1);
  }
  return out;
}

// One method outside the three is enough, so a route for "GET,POST" takes a body.
bool TakesBody(const std::vector<std::string>& methods) {
  return std::any_of(methods.begin(), methods.end(),
                     [](const std::string& m) { return m != "GET" && m != "HEAD" && m != "OPTIONS"; });
}

bool IsParameter(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Works on one segment after the path is split, so "%2F" yields a slash inside the parameter and
// cannot add a segment. UTF-8 is checked on the whole result, since one character may span several
// escapes.
std::optional<std::string> percent_decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Two digits must follow: "%4" fails here (0 + 2 >= 2), "%41" passes and becomes 4 * 16 + 1 =
    // 65, an "A".
    if (i + 2 >= segment.size()) return std::nullopt;
    const int hi = HexValue(segment[i + 1]);
    const int lo = HexValue(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!utf8::IsValid(out)) return std::nullopt;
  return out;
}

Router& Router::add(std::string_view methods, std::string_view pattern, RouteHandler handler) {
  return add(methods, pattern, std::move(handler), nullptr);
}

Router& Router::add(std::string_view methods, std::string_view pattern, RouteHandler handler,
                    HeadStep head_step) {
  std::vector<std::string> split = SplitMethods(methods);
  // Read before the list is moved into the route.
  const bool takes_body = TakesBody(split);
  routes_.push_back(Route{.methods = std::move(split),
                          .segments = SplitPath(pattern),
                          .handler = std::move(handler),
                          .layered = state_ != nullptr,
                          .head_step = std::move(head_step),
                          .takes_body = takes_body});
  return *this;
}

// Stays outside the layer even when the router has a state, unlike add.
Router& Router::add_root(std::string_view methods, std::string_view pattern, RouteHandler handler) {
  std::vector<std::string> split = SplitMethods(methods);
  const bool takes_body = TakesBody(split);
  routes_.push_back(Route{.methods = std::move(split),
                          .segments = SplitPath(pattern),
                          .handler = std::move(handler),
                          .layered = false,
                          .head_step = nullptr,
                          .takes_body = takes_body});
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  const std::vector<std::string> segments = SplitPath(path);
  // The pattern that matches with static segments winning, segment by
  // segment from the left.
  const Route* best = nullptr;
  // One flag per segment, true for static. Vectors compare from the left, so "/a/{x}" (true,
  // false) beats "/{y}/b" (false, true). The comparison is strict, so on a tie the route added
  // first stays.
  std::vector<bool> best_key;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::vector<bool> key;
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      const bool parameter = IsParameter(route.segments[i]);
      // Static segments compare undecoded, and a parameter refuses an empty segment: "//init" does
      // not match "/{method}/init".
      ok = parameter ? !segments[i].empty() : route.segments[i] == segments[i];
      key.push_back(!parameter);
    }
    if (ok && (!best || key > best_key)) {
      best = &route;
      best_key = std::move(key);
    }
  }
  Match result;
  result.layered = state_ != nullptr;
  if (!best) return result;
  // Stays set even when a route is found below; result.route tells the two cases apart.
  result.status = 405;
  auto allows = [&](const Route& route) {
    return std::any_of(route.methods.begin(), route.methods.end(), [&](const std::string& m) {
      // A GET route also answers HEAD. The first allowing route wins, so a separate HEAD route
      // must be added before the GET one to be chosen.
      return m == method || (m == "GET" && method == "HEAD");
    });
  };
  for (const Route& route : routes_) {
    if (route.segments != best->segments || !allows(route)) continue;
    result.route = &route;
    result.layered = route.layered;
    result.takes_body = route.takes_body;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (!IsParameter(route.segments[i])) continue;
      auto decoded = percent_decode_segment(segments[i]);
      if (!decoded) {
        // The route stays set, but no body is to be read for it, and the parameters after this one
        // are left out.
        result.bad_parameter = true;
        result.takes_body = false;
        return result;
      }
      result.params[route.segments[i].substr(1, route.segments[i].size() - 2)] = std::move(*decoded);
    }
    return result;
  }
  return result;
}

}  // namespace tazu_rpc::http
