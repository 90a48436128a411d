// zstd contexts kept per thread. Making a context allocates and clears its
// tables (hundreds of KiB at the token level), which costs more than
// compressing a small state token or request body; a context handed out
// here is reset first, so every use starts from the library's defaults and
// produces the bytes a fresh context would.
#pragma once

#include <zstd.h>

namespace tazu_rpc::zstd_contexts {

// This thread's compression context, parameters reset. Never null unless
// the library could not allocate one.
ZSTD_CCtx* compress();
// This thread's decompression context, session and parameters reset. Never
// null unless the library could not allocate one.
ZSTD_DCtx* decompress();

}  // namespace tazu_rpc::zstd_contexts
