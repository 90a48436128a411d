// SpanExporter: sends one batch of finished spans to a collector.
//
// The batch processor is the only caller, from its own thread. Tests give
// the processor a fake; the executable uses the HTTP exporter.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "otlp/exporter_settings.h"
#include "otlp/span_data.h"

namespace otlp {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Delivers `spans`, giving up after `timeout`. The error text is safe to
  // log: it never holds header values or the endpoint's user information.
  virtual std::expected<void, std::string> Export(std::span<const SpanData> spans,
                                                  std::chrono::milliseconds timeout) = 0;
  // Called from another thread when the process can wait no longer: an
  // Export under way fails as soon as it can, and so do later ones.
  virtual void Interrupt() {}
};

// OTLP over HTTP: one POST of the protocol-buffer request per batch to the
// configured endpoint, "application/x-protobuf", gzip when configured. Only
// http and https, redirects not followed, TLS peers verified against the
// system's trust store; any 2xx answer is a delivery. The settings'
// time-out and the caller's bound both apply, whichever is shorter.
std::unique_ptr<SpanExporter> MakeHttpExporter(ExporterSettings settings, SpanSource source);

}  // namespace otlp
