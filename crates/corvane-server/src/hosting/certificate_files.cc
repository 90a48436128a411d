/*
 * Reads certificates and private keys from PEM files with OpenSSL and returns their DER bytes.
 * Both public functions open a PemReader and pull sections from it until they have what they need
 * or the file ends, skipping labels they do not want. The DER content is not parsed here, so a
 * section with valid PEM framing but a broken certificate inside gets through.
 */
#include "corvane_server/hosting/certificate_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tazu_rpc/debug_text.h"
#include "tazu_rpc/io_error.h"

namespace corvane_server::hosting {
namespace {

using tazu_rpc::Result;
using tazu_rpc::errors::RpcError;
using tazu_rpc::tcp::CertificateDer;
using tazu_rpc::tcp::PrivateKeyDer;

// Frees the whole chain, the buffer and the file source beneath it; BIO_CLOSE on the source closes
// the file as well.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct Section {
  std::string label;
  std::vector<uint8_t> der;
};

// Reads sections of one PEM file through an 8 KiB buffer.
class PemReader {
 public:
  static Result<PemReader> Open(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
      return std::unexpected(RpcError::FromIo(tazu_rpc::io::IoError::FromErrno(errno)));
    BIO* source = BIO_new_fp(file, BIO_CLOSE);
    // Without a BIO nothing has taken over the file yet, so it is closed by hand. From the next
    // step on, the BIO closes it.
    if (source == nullptr) {
      std::fclose(file);
      return tazu_rpc::errors::Fail("IOError", "cannot open PEM reader");
    }
    BioPtr bio(source);
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (buffer == nullptr || BIO_set_read_buffer_size(buffer, 8192) != 1) {
      BIO_free(buffer);
      return tazu_rpc::errors::Fail("IOError", "cannot open PEM reader");
    }
    // BIO_push makes one chain of the two, so the source's separate owner must let go first or it
    // would be freed twice.
    bio.release();
    return PemReader(BioPtr(BIO_push(buffer, source)), file);
  }

  // The next section, nullopt at the end of the file, or the reader's error.
  Result<std::optional<Section>> Next() {
    // Clears errors left by earlier OpenSSL calls on this thread, which could otherwise be
    // mistaken for the outcome of this read.
    ERR_clear_error();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &length) == 1) {
      Section section{name, std::vector<uint8_t>(data, data + length)};
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      return section;
    }
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    // Checked before the end-of-file test, because a failed read can also look to the PEM parser
    // like a missing BEGIN line and would pass for a normal end.
    if (std::ferror(file_)) {
      return std::unexpected(RpcError::FromIo(tazu_rpc::io::IoError::FromErrno(errno ? errno : EIO)));
    }
    // Running out of BEGIN lines is the end of the file.
    if (code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE)) {
      return std::nullopt;
    }
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return tazu_rpc::errors::Fail("ValueError", std::string("PEM format error: ") + buf);
  }

 private:
  PemReader(BioPtr bio, std::FILE* file) : bio_(std::move(bio)), file_(file) {}
  BioPtr bio_;
  std::FILE* file_;  // owned by bio_
};

std::optional<PrivateKeyDer::Form> KeyForm(std::string_view label) {
  if (label == "RSA PRIVATE KEY") return PrivateKeyDer::Form::kPkcs1;
  if (label == "PRIVATE KEY") return PrivateKeyDer::Form::kPkcs8;
  if (label == "EC PRIVATE KEY") return PrivateKeyDer::Form::kSec1;
  return std::nullopt;
}

}  // namespace

// Keeps the order of the file, so the first entry is the server's own certificate in a usual
// chain. A malformed section fails the whole read, even after good certificates.
Result<std::vector<CertificateDer>> read_certificates(const std::filesystem::path& path) {
  TAZU_ASSIGN_OR_RETURN(PemReader reader, PemReader::Open(path));
  std::vector<CertificateDer> certificates;
  for (;;) {
    TAZU_ASSIGN_OR_RETURN(std::optional<Section> section, reader.Next());
    if (!section) break;
    if (section->label == "CERTIFICATE") certificates.push_back(std::move(section->der));
  }
  if (certificates.empty()) {
    return tazu_rpc::errors::Fail(
        "ValueError",
        "certificate file " + tazu_rpc::DebugQuote(path.string()) + " contains no certificates");
  }
  return certificates;
}

// Returns the first key with a supported label and reads no further. An "EC PARAMETERS" section
// ahead of "EC PRIVATE KEY" is skipped; a file with only unsupported labels gives "no items
// found".
Result<PrivateKeyDer> read_private_key(const std::filesystem::path& path) {
  TAZU_ASSIGN_OR_RETURN(PemReader reader, PemReader::Open(path));
  for (;;) {
    TAZU_ASSIGN_OR_RETURN(std::optional<Section> section, reader.Next());
    if (!section) return tazu_rpc::errors::Fail("ValueError", "no items found");
    if (auto form = KeyForm(section->label)) return PrivateKeyDer{*form, std::move(section->der)};
  }
}

}  // namespace corvane_server::hosting
