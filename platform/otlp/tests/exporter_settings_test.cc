#include "otlp/exporter_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace otlp {
namespace {

EnvironmentLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ExporterSettingsTest, ExportDecision) {
  struct Case {
    std::map<std::string, std::string> env;
    bool on;
  } cases[] = {
      {{}, false},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}}, true},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://c:4318/x"}}, true},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"}, {"OTEL_SDK_DISABLED", "TRUE"}}, false},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"}, {"OTEL_SDK_DISABLED", "tRuE"}}, false},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"}, {"OTEL_SDK_DISABLED", "1"}}, true},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"}, {"OTEL_SDK_DISABLED", "yes"}}, true},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"}, {"OTEL_SDK_DISABLED", " true"}}, true},
      {{{"OTEL_SDK_DISABLED", "false"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TraceExportRequested(Env(c.env)), c.on) << ::testing::PrintToString(c.env);
  }
}

TEST(ExporterSettingsTest, Endpoint) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string endpoint;
  } cases[] = {
      {{}, "http://localhost:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}}, "http://localhost:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}}, "http://c:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318/"}}, "http://c:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318/base"}}, "http://c:4318/base/v1/traces"},
      // The signal path ends the path; the query stays after it.
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h/otlp?tenant=a"}}, "http://h/otlp/v1/traces?tenant=a"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h/?tenant=a/b"}}, "http://h/v1/traces?tenant=a/b"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h:4318?x=1"}}, "http://h:4318/v1/traces?x=1"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "https://t/custom"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"}},
       "https://t/custom"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", ""}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"}},
       "http://c/v1/traces"},
  };
  for (const Case& c : cases) {
    auto settings = ReadExporterSettings(Env(c.env));
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->endpoint, c.endpoint) << ::testing::PrintToString(c.env);
  }
}

TEST(ExporterSettingsTest, HeadersAreDecodedAndUnsendableOnesLeftOut) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::map<std::string, std::string> env;
    Headers headers;
  } cases[] = {
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "api-key=abc%20def, x-tenant = t1 "}},
       Headers{{"api-key", "abc def"}, {"x-tenant", "t1"}}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "a=1"}, {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "b=2"}},
       Headers{{"b", "2"}}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "a=x%3Dy%2Cz,novalue,=empty-name,c=%zz"}},
       Headers{{"a", "x=y,z"}, {"c", "%zz"}}},
      // A decoded line break would start a second header line.
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "a=1%0D%0AInjected: yes,b=2,bad%20name=3"}}, Headers{{"b", "2"}}},
  };
  for (const Case& c : cases) {
    auto settings = ReadExporterSettings(Env(c.env));
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->headers, c.headers) << ::testing::PrintToString(c.env);
  }
}

TEST(ExporterSettingsTest, TimeoutProtocolAndCompression) {
  struct Case {
    std::map<std::string, std::string> env;
    long long timeout_ms;
    Compression compression;
  } cases[] = {
      {{}, 10000, Compression::kNone},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}}, 2500, Compression::kNone},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}, {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "700"}},
       700,
       Compression::kNone},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}}, 10000, Compression::kNone},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "-5"}}, 10000, Compression::kNone},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}}, 10000, Compression::kNone},
      {{{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}, 10000, Compression::kGzip},
      {{{"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "none"}, {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}},
       10000,
       Compression::kNone},
  };
  for (const Case& c : cases) {
    auto settings = ReadExporterSettings(Env(c.env));
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->timeout.count(), c.timeout_ms) << ::testing::PrintToString(c.env);
    EXPECT_EQ(settings->compression, c.compression) << ::testing::PrintToString(c.env);
  }
}

TEST(ExporterSettingsTest, UnsupportedProtocolOrCompressionIsABuildError) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}},
       "OTLP protocol \"grpc\" is not supported: only \"http/protobuf\" is"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "http/json"}},
       "OTLP protocol \"http/json\" is not supported: only \"http/protobuf\" is"},
      {{{"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}},
       "OTLP compression \"zstd\" is not supported: use \"none\" or \"gzip\""},
  };
  for (const Case& c : cases) {
    auto settings = ReadExporterSettings(Env(c.env));
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error(), c.error);
  }
}

TEST(ExporterSettingsTest, RedactEndpoint) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:secret@collector:4318/v1/traces?x=a@b", "https://collector:4318/v1/traces"},
      {"http://collector/v1/traces", "http://collector/v1/traces"},
      {"http://collector/v1/traces?api_key=secret", "http://collector/v1/traces"},
      {"http://collector:4318#token", "http://collector:4318"},
      {"http://key@collector?x", "http://collector"},
      {"http://a@b@c", "http://c"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(RedactEndpoint(url), shown) << url;
}

}  // namespace
}  // namespace otlp
