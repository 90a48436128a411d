// The tracer the gateway's call spans go to when trace export is on.
//
// It turns the RPC tracing hook's spans into OTLP spans: each call is a new
// root with random ids (the client's traceparent stays one of the
// attributes, as the hook records it), kind internal, status unset, start
// and end on the system clock. Attributes keep the order they were declared
// or recorded in; one declared but never recorded is left out, and an
// unsigned value above the largest signed 64-bit one is clamped to it, as
// the trace format carries integers signed. Ending a span only queues it
// for the batch processor: no caller waits for the network.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "logging/log.h"
#include "otlp/tracer_provider.h"
#include "tazu_rpc/hooks/otel.h"

namespace corvane_server::telemetry {

// Answers whether spans of a level and target are wanted: the log filter,
// so one filter governs both the text output and the exported spans.
using SpanFilter = std::function<bool(logging::Level level, std::string_view target)>;

std::shared_ptr<tazu_rpc::otel::Tracer> MakeOtlpTracer(std::shared_ptr<otlp::TracerProvider> provider,
                                                       SpanFilter filter);

}  // namespace corvane_server::telemetry
