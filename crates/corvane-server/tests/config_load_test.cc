// Loading a configuration file: the operating system's errors unchanged, a
// non-UTF-8 file an I/O error of kind invalid data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "corvane_server/config/config.h"
#include "test_support/temp_dir.h"

namespace corvane_server::config {
namespace {

namespace fs = std::filesystem;

class ConfigLoad : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes as given, without newline translation. The stream is a temporary,
  // so it is flushed and closed at the end of the statement; the file is complete before the path
  // goes to the loader.
  fs::path Write(std::string_view name, std::string_view bytes) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
  // its value from this one.
  test_support::TempDir temp_{"config-load"};
  const fs::path dir_ = temp_.path();
};

TEST_F(ConfigLoad, OperatingSystemErrorsKeepTheirTextAndNameThePath) {
  struct Row {
    const char* name;
    fs::path path;
    int code;
  };
  // On POSIX systems a directory can be opened for reading and fails with EISDIR at the read, so
  // the second row covers an error after opening.
  const Row rows[] = {{"missing file", dir_ / "absent.toml", ENOENT},
                      {"a directory", dir_, EISDIR},
                      {"missing directory", dir_ / "nope" / "corvane.toml", ENOENT}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto loaded = Config::from_path(row.path);
    ASSERT_FALSE(loaded.has_value());
    const tazu_rpc::io::IoError* io = loaded.error().io();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->os_code(), row.code);
    // The system's text, then the path as given.
    EXPECT_EQ(loaded.error().ToString(), tazu_rpc::io::IoError::FromErrno(row.code).ToString() +
                                             " at path \"" + row.path.string() + "\"");
  }
}

TEST_F(ConfigLoad, InvalidUtf8IsInvalidData) {
  // The byte 0xFF cannot occur in UTF-8. It sits in a TOML comment, so the encoding is the one
  // fault in the text.
  auto loaded = Config::from_path(Write("bad.toml", "[server]\n# \xFF\n"));
  ASSERT_FALSE(loaded.has_value());
  ASSERT_NE(loaded.error().io(), nullptr);
  EXPECT_EQ(loaded.error().io()->kind(), tazu_rpc::io::IoErrorKind::kInvalidData);
  // No system call failed, so there is no errno value to carry.
  EXPECT_EQ(loaded.error().io()->os_code(), 0);
  EXPECT_EQ(loaded.error().subject()->path, (dir_ / "bad.toml").string());
}

TEST_F(ConfigLoad, ReadsTheFileText) {
  auto loaded = Config::from_path(Write("ok.toml",
                                        "[server]\nlisten = \"127.0.0.1:9000\"\nrequire_authentication = false\n"
                                        "[targets.main]\ndriver = \"sqlite\"\n"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().ToString();
  EXPECT_EQ(loaded->server.listen.ToString(), "127.0.0.1:9000");
  EXPECT_EQ(loaded->targets.at("main").driver, "sqlite");

  // These two bytes are valid UTF-8, so the text passes the encoding check and the fault comes
  // from the parser: a message with an offset.
  auto faulty = Config::from_path(Write("faulty.toml", "\xC3\xA9 = 1\n"));
  ASSERT_FALSE(faulty.has_value());
  // A quoted key is needed for "é"; the syntax fault is at the first byte.
  EXPECT_EQ(faulty.error().ToString(), "invalid configuration syntax or field type at byte 0");
}

}  // namespace
}  // namespace corvane_server::config
