// The body of an OTLP/HTTP trace export: an ExportTraceServiceRequest in
// protocol-buffer form, holding one resource, one scope and the spans.
#pragma once

#include <span>
#include <string>

#include "otlp/span_data.h"

namespace otlp {

// Spans are written in the order given. Status is left unset; a root span
// carries no parent id.
std::string EncodeTraceRequest(const SpanSource& source, std::span<const SpanData> spans);

}  // namespace otlp
