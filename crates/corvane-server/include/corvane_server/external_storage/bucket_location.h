// The gateway's external-location check: a pointer may name only objects of
// the configured bucket, at the configured endpoint.
//
// It replaces the default validator (https and public addresses only), so
// the gateway can use a plain-http or private-address endpoint, but nothing
// beyond it. It resolves nothing: the answer carries no vetted addresses,
// and the fetcher connects to the configured endpoint as usual.
#pragma once

#include <string_view>

#include "tazu_rpc/errors.h"
#include "tazu_rpc/external/url_validation.h"
#include "url/url.h"

namespace corvane_server::external_storage {

// Accepts `location` when it parses, has the origin (scheme, host, port
// with the scheme's default filled in) of `bucket_url`, and a path that
// begins with the whole path of `bucket_url` (which ends in a slash), both
// compared as the parser serialises them (dot segments resolved, percent
// escapes kept). The query and any user info are not looked at. Refusals
// are "ValueError": "invalid external location URL", or "external location
// URL is not in this gateway's storage bucket".
tazu_rpc::Result<tazu_rpc::external::VettedAddresses> check_bucket_location(const url::Url& bucket_url,
                                                                            std::string_view location);

// check_bucket_location over a copy of `bucket_url`.
tazu_rpc::external::UrlValidator bucket_location_validator(url::Url bucket_url);

}  // namespace corvane_server::external_storage
