// The strict base64 codec lives in tazu-rpc (tazu_rpc/base64.h); the
// protocol layer keeps its names for it.
#pragma once

#include "tazu_rpc/base64.h"

namespace corvane_protocol::base64 {
using tazu_rpc::base64::Decode;
using tazu_rpc::base64::DecodeError;
using tazu_rpc::base64::Encode;
}  // namespace corvane_protocol::base64
