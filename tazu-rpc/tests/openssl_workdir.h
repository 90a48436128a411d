// A scratch directory where tests make keys and certificates with the
// openssl command line tool, and a small CA that signs with chosen dates and
// extensions.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace tazu_rpc::testing {

class OpensslWorkdir {
 public:
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  // Runs `command` in the directory; false (with a test failure) when it
  // does not exit with 0.
  bool Run(const std::string& command) const {
    const std::string line = "cd '" + dir_.string() + "' && (" + command + ") >openssl.log 2>&1";
    const int status = std::system(line.c_str());
    if (status != 0) {
      ADD_FAILURE() << "command failed: " << command << "\n" << Read("openssl.log");
      return false;
    }
    return true;
  }

  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<uint8_t> ReadBytes(const std::string& name) const {
    const std::string text = Read(name);
    return {text.begin(), text.end()};
  }

  // A self-signed P-256 CA "<name>.pem" / "<name>.key" and an `openssl ca`
  // set-up for it; extension sections for Sign go in `extensions`.
  bool MakeCa(const std::string& name, const std::string& extensions) const {
    Write(name + ".cnf", "[ca]\ndefault_ca = tca\n[tca]\ndatabase = " + name +
                             ".index\nnew_certs_dir = .\nserial = " + name +
                             ".serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                             "email_in_dn = no\n[any]\ncommonName = optional\n" +
                             extensions);
    Write(name + ".index", "");
    Write(name + ".serial", "01\n");
    return Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               name + ".key -out " + name + ".pem -subj /CN=" + name +
               " -days 3650 -addext basicConstraints=critical,CA:TRUE"
               " -addext keyUsage=critical,keyCertSign,cRLSign");
  }

  // Signs a new P-256 key "<out>.key" with CA `ca` as "<out>.pem" (and
  // "<out>.der"), subject `subject` ("/" for none), the extension section
  // `section` and validity [start, end] as YYYYMMDDHHMMSSZ.
  bool Sign(const std::string& ca, const std::string& out, const std::string& subject,
            const std::string& section, const std::string& start = "20300101000000Z",
            const std::string& end = "20300102000000Z") const {
    return Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               out + ".key -out " + out + ".csr -subj '" + subject + "'") &&
           Run("openssl ca -batch -notext -config " + ca + ".cnf -cert " + ca + ".pem -keyfile " +
               ca + ".key -in " + out + ".csr -out " + out + ".pem -startdate " + start +
               " -enddate " + end + " -extfile " + ca + ".cnf -extensions " + section) &&
           Run("openssl x509 -in " + out + ".pem -outform DER -out " + out + ".der");
  }

 private:
  test_support::TempDir temp_{"openssl"};
  const std::filesystem::path& dir_ = temp_.path();
};

}  // namespace tazu_rpc::testing
