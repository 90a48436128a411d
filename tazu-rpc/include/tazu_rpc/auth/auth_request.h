// What an authenticator sees of one request, and the authenticator's type.
//
// A transport builds one AuthRequest per incoming request and calls its
// configured AuthenticateFn before it reads the request body. The request is
// a borrowed view: every text points into the transport's own buffers and is
// valid only for the duration of that one call.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/errors.h"

namespace tazu_rpc::auth {

// One request header: (name, value). Names arrive in lower case.
using HeaderView = std::pair<std::string_view, std::string_view>;

struct AuthRequest {
  // The RPC method the route addresses ("__upload_url__" for the upload-URL
  // route).
  std::string_view method;
  // The request's headers in arrival order, repeated names as repeated pairs.
  // Transports pass only headers whose value is visible ASCII, space or tab.
  std::span<const HeaderView> headers;
  // The client's socket address ("1.2.3.4:5", "[::1]:5"), when known.
  std::optional<std::string_view> peer_addr;

  // The value of the first header named `name` (ASCII case-insensitive);
  // later headers of that name are never returned.
  std::optional<std::string_view> header(std::string_view name) const;
};

// An authenticator: callable from any thread at once, and cheap to copy (the
// state it holds is shared). It returns the anonymous context when it finds
// no usable credential; an error means a credential was examined and
// refused, or that the authenticator could not do its work.
using AuthenticateFn = std::function<Result<AuthContext>(const AuthRequest&)>;

// The token of the first `authorization` header when that header reads
// "Bearer" (any letter case), one space, and a token; the token is trimmed of
// White_Space and is a view into the header value. Nothing for no header,
// another scheme, a tab separator or a blank token.
std::optional<std::string_view> extract_bearer(const AuthRequest& request);

}  // namespace tazu_rpc::auth
