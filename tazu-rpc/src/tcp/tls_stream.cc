#include "tazu_rpc/tcp/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#include "logging/log.h"
#include "tcp/read_timeout.h"

namespace tazu_rpc::tcp {
namespace {

using io::IoError;
using io::IoErrorKind;
using Clock = std::chrono::steady_clock;

// Encrypted records waiting for the next flush point. Past this, a write
// goes out at once with what is buffered.
constexpr size_t kRecordBufferBytes = 64 * 1024;
// Plaintext gathered into one record before it is encrypted.
constexpr size_t kPlaintextBufferBytes = 16 * 1024;
// How far the record bytes read may run ahead of the plaintext they gave
// and still count as the peer's progress: the largest record a peer may
// send, so that an honest record arriving slowly counts as it arrives, and
// records that give little or nothing (padding, empty records) count for
// no more than one.
constexpr uint64_t kRecordAllowanceBytes = (16 * 1024) + 256;

// The socket under the TLS state: what the TLS library reads and writes.
struct SocketLayer {
  int fd = -1;
  // Set during the handshake: every read waits at most until then.
  std::optional<Clock::time_point> deadline;
  // The connection's watch, for its whole life when there is one: every
  // wait for the peer is one of its waits, and reports what moved.
  PeerWatch* watch = nullptr;
  std::vector<uint8_t> records;
  // The errno of the last failed socket call, 0 when none.
  int error = 0;
  // Ending: what the socket takes at once (a close_notify), no wait.
  bool closing = false;
  // What the peer's progress is made of once serving: the record bytes
  // read since the handshake, the plaintext they gave, and what was
  // reported of them. In the handshake its messages are (WatchHandshake).
  bool serving = false;
  uint64_t record_bytes = 0;
  uint64_t plaintext_bytes = 0;
  uint64_t reported = 0;

  // Reports what the peer's bytes are worth now: the plaintext they gave,
  // and the record bytes beyond it up to one record.
  void ReportProgress() {
    if (watch == nullptr || !serving) return;
    const uint64_t worth =
        std::max(plaintext_bytes, std::min(record_bytes, plaintext_bytes + kRecordAllowanceBytes));
    if (worth <= reported) return;
    watch->Moved(admission::Direction::kFromPeer, static_cast<size_t>(worth - reported));
    reported = worth;
  }

  // The errno standing for a failed wait of the watch.
  static int ErrnoOf(const IoError& failure) {
    if (failure.os_code() != 0) return failure.os_code();
    return failure.kind() == IoErrorKind::kTimedOut ? ETIMEDOUT : EPIPE;
  }

  bool SendAll(std::span<const uint8_t> extra) {
    if (records.empty() && extra.empty()) return true;
    if (closing) {
      iovec pieces[2] = {{records.data(), records.size()},
                         {const_cast<uint8_t*>(extra.data()), extra.size()}};
      msghdr message{};
      message.msg_iov = records.empty() ? pieces + 1 : pieces;
      message.msg_iovlen = (records.empty() ? 0 : 1) + (extra.empty() ? 0 : 1);
      (void)sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      records.clear();
      return true;
    }
    if (watch != nullptr) {
      const std::span<const uint8_t> pieces[2] = {records, extra};
      auto sent = watch->SendAll(fd, pieces);
      records.clear();
      if (!sent) error = ErrnoOf(sent.error());
      return sent.has_value();
    }
    iovec pieces[2] = {{records.data(), records.size()},
                       {const_cast<uint8_t*>(extra.data()), extra.size()}};
    size_t first = records.empty() ? 1 : 0;
    const size_t count = extra.empty() ? 1 : 2;
    while (first < count) {
      msghdr message{};
      message.msg_iov = pieces + first;
      message.msg_iovlen = count - first;
      const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        error = errno;
        records.clear();
        return false;
      }
      size_t left = static_cast<size_t>(sent);
      while (first < count && left >= pieces[first].iov_len) {
        left -= pieces[first].iov_len;
        ++first;
      }
      if (first < count) {
        pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + left;
        pieces[first].iov_len -= left;
      }
    }
    records.clear();
    return true;
  }

  int Write(const char* data, size_t size) {
    // As bytes of the buffer's own type, so that the copy is one memmove:
    // from char, the library's copy goes a byte at a time.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data), size);
    if (records.size() + size <= kRecordBufferBytes) {
      records.insert(records.end(), bytes.data(), bytes.data() + bytes.size());
      return 1;
    }
    return SendAll(bytes) ? 1 : 0;
  }

  // -1 failed, 0 end of input, else the bytes read.
  ssize_t Read(char* data, size_t size) {
    if (!records.empty() && !SendAll({})) return -1;
    if (watch != nullptr) return WatchedRead(data, size);
    while (true) {
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) {
          error = EAGAIN;  // as a socket read time-out reports it
          return -1;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          error = errno;
          return -1;
        }
        if (ready == 0) continue;  // the next turn finds no time left
      }
      const ssize_t got = recv(fd, data, size, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error = errno;
      return got;
    }
  }

  ssize_t WatchedRead(char* data, size_t size) {
    while (true) {
      const ssize_t got = recv(fd, data, size, MSG_DONTWAIT);
      if (got > 0) {
        record_bytes += static_cast<uint64_t>(got);
        ReportProgress();
        return got;
      }
      if (got == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = errno;
        return -1;
      }
      if (deadline && Clock::now() >= *deadline) {
        error = EAGAIN;  // as a socket read time-out reports it
        return -1;
      }
      // The rest of a record the reader began on bytes it held: the peer
      // owes them.
      const admission::Phase phase = watch->track().phase();
      if (phase != admission::Phase::kHandshake && phase != admission::Phase::kAwaitingRequest &&
          phase != admission::Phase::kReceivingRequest) {
        watch->Enter(admission::Phase::kReceivingRequest);
      }
      auto waited = watch->Wait(fd, POLLIN);
      if (!waited) {
        error = ErrnoOf(waited.error());
        return -1;
      }
      if (*waited == PeerWatch::Waited::kWoken) {
        error = ECONNABORTED;
        return -1;
      }
      if (*waited == PeerWatch::Waited::kElapsed) {
        error = EAGAIN;
        return -1;
      }
    }
  }
};

int LayerWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* layer = static_cast<SocketLayer*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!layer->Write(data, size)) return 0;
  *written = size;
  return 1;
}

int LayerRead(BIO* bio, char* data, size_t size, size_t* read) {
  auto* layer = static_cast<SocketLayer*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t got = layer->Read(data, size);
  if (got <= 0) return 0;
  *read = static_cast<size_t>(got);
  return 1;
}

long LayerControl(BIO* bio, int command, long number, void* pointer) {
  auto* layer = static_cast<SocketLayer*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH: return layer->SendAll({}) ? 1 : 0;
    case BIO_CTRL_WPENDING: return static_cast<long>(layer->records.size());
    case BIO_CTRL_PENDING: return 0;
    case BIO_CTRL_DUP: return 1;
    default: return 0;
  }
}

const BIO_METHOD* LayerMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tazu tcp socket");
    BIO_meth_set_write_ex(m, LayerWrite);
    BIO_meth_set_read_ex(m, LayerRead);
    BIO_meth_set_ctrl(m, LayerControl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The handshake's progress is its messages as the TLS library took them
// (each once, whole) and made them: not the records that carried them, which
// a peer may pad, split or send again for nothing.
void WatchHandshake(int write_p, int, int content_type, const void*, size_t len, SSL*, void* arg) {
  if (content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  auto* layer = static_cast<SocketLayer*>(arg);
  if (layer->watch == nullptr || layer->serving) return;
  layer->watch->Moved(
      write_p != 0 ? admission::Direction::kToPeer : admission::Direction::kFromPeer, len);
}

// The oldest queued TLS library error (clearing the queue), or "".
std::string TakeTlsError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The name of the alert the peer ended the handshake with, when it was
// about our certificate; empty otherwise. Peeks at the error queue.
std::string CertificateAlert() {
  const unsigned long code = ERR_peek_error();
  if (ERR_GET_LIB(code) != ERR_LIB_SSL || ERR_GET_REASON(code) < SSL_AD_REASON_OFFSET) return {};
  const int alert = ERR_GET_REASON(code) - SSL_AD_REASON_OFFSET;
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA: return SSL_alert_desc_string_long(alert);
    default: return {};
  }
}

// A client that finds the server's certificate outside its validity may
// close the connection on it without an alert (Node's does): the handshake
// then ends in the peer's silence once the certificate went out, which is
// its refusal all the same. Its description, or empty when the failure was
// not that (`peer_closed`: the handshake ended on the peer's end of stream,
// no alert or system error).
std::string SilentRefusal(SSL* ssl, bool peer_closed) {
  if (!peer_closed) return {};
  // The server's flight, its certificate in it, is out, and the client's
  // answer to it never came: TLS 1.3 then waits in its early-data state,
  // TLS 1.2 for the client's certificate.
  const OSSL_HANDSHAKE_STATE state = SSL_get_state(ssl);
  if (state != TLS_ST_EARLY_DATA && state != TLS_ST_SR_CERT && state != TLS_ST_SW_SRVR_DONE &&
      state != TLS_ST_SW_FINISHED) {
    return {};
  }
  X509* ours = SSL_get_certificate(ssl);
  if (ours == nullptr) return {};
  const char* when = nullptr;
  if (X509_cmp_current_time(X509_get0_notAfter(ours)) < 0) {
    when = "has expired";
  } else if (X509_cmp_current_time(X509_get0_notBefore(ours)) > 0) {
    when = "is not yet valid";
  } else {
    return {};
  }
  return std::string("none: the client closed the connection on the server certificate, which ") + when;
}

// Why a failed handshake refused its peer, in the words an operator acts
// on; empty when the failure was not a refusal of a certificate (a peer
// that closed, a read past the deadline). Peeks at the error queue, which
// the failure's own text then takes.
std::string_view RefusalReason(SSL* ssl) {
  const unsigned long code = ERR_peek_error();
  if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(code)) {
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE: return "the client sent no certificate";
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        return "the client does not trust the server's certificate: unknown CA";
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        return "the client refused the server's certificate";
      default: break;
    }
  }
  switch (SSL_get_verify_result(ssl)) {
    case X509_V_OK: return {};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "unknown issuer: the client certificate is not signed by a trusted client CA";
    case X509_V_ERR_INVALID_PURPOSE:
      return "not a client certificate: its extended key usage lacks client authentication";
    case X509_V_ERR_CERT_HAS_EXPIRED: return "client certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "client certificate is not yet valid";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return "client certificate's signature does not verify";
    default: return "client certificate refused by the chain check";
  }
}

}  // namespace

struct TlsStream::State {
  std::mutex mu;
  SocketLayer layer;
  SSL* ssl = nullptr;
  std::vector<uint8_t> plaintext;  // gathered, not yet encrypted

  ~State() {
    if (ssl != nullptr) SSL_free(ssl);
    if (layer.fd >= 0) close(layer.fd);
  }

  // What failed in the last TLS call `result`, as an I/O error.
  IoError Failure(int result, std::string_view prefix) {
    const int kind = SSL_get_error(ssl, result);
    std::string detail = TakeTlsError();
    if (layer.error != 0) {
      detail = IoError::FromErrno(std::exchange(layer.error, 0)).ToString();
    } else if (detail.empty()) {
      detail = kind == SSL_ERROR_ZERO_RETURN || kind == SSL_ERROR_SYSCALL
                   ? "peer closed connection"
                   : "TLS error " + std::to_string(kind);
    }
    return IoError(IoErrorKind::kOther, std::string(prefix) + detail);
  }

  // Encrypts the gathered plaintext.
  std::expected<void, IoError> Seal() {
    if (plaintext.empty()) return {};
    size_t written = 0;
    const int result = SSL_write_ex(ssl, plaintext.data(), plaintext.size(), &written);
    plaintext.clear();
    if (result != 1) return std::unexpected(Failure(result, ""));
    return {};
  }

  std::expected<void, IoError> FlushAll() {
    if (auto sealed = Seal(); !sealed) return sealed;
    if (!layer.SendAll({}))
      return std::unexpected(IoError::FromErrno(std::exchange(layer.error, 0)));
    return {};
  }
};

TlsStream::TlsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsStream::~TlsStream() {
  if (state_ && state_->ssl != nullptr && SSL_is_init_finished(state_->ssl)) {
    // A close_notify when the socket still takes it at once; never waits
    // for the peer, nor for its window.
    state_->layer.closing = true;
    (void)state_->FlushAll();
    if (SSL_shutdown(state_->ssl) >= 0) (void)state_->layer.SendAll({});
  }
}

std::expected<std::shared_ptr<TlsStream>, io::IoError> AcceptTls(ssl_ctx_st* context, int socket_fd,
                                                                 Clock::time_point deadline,
                                                                 PeerWatch* watch,
                                                                 std::string* client_alert) {
  auto state = std::make_unique<TlsStream::State>();
  state->layer.fd = socket_fd;
  ERR_clear_error();
  state->ssl = SSL_new(context);
  BIO* bio = state->ssl != nullptr ? BIO_new(LayerMethod()) : nullptr;
  if (bio == nullptr) {
    std::string detail = TakeTlsError();
    return std::unexpected(IoError(IoErrorKind::kOther, "create TLS server connection: " +
                                                            (detail.empty() ? "out of memory" : detail)));
  }
  BIO_set_data(bio, &state->layer);
  SSL_set_bio(state->ssl, bio, bio);
  // A peer that closes without close_notify ends the stream like one that
  // sends it: between requests that is an ordinary goodbye.
  SSL_set_options(state->ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_read_ahead(state->ssl, 1);
  SSL_set_accept_state(state->ssl);
  state->layer.deadline = deadline;
  state->layer.watch = watch;
  if (watch != nullptr) {
    SSL_set_msg_callback(state->ssl, WatchHandshake);
    SSL_set_msg_callback_arg(state->ssl, &state->layer);
  }

  while (!SSL_is_init_finished(state->ssl)) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return std::unexpected(IoError(IoErrorKind::kTimedOut, "direct TCP mutual-TLS handshake timed out"));
    }
    // Reads honour the deadline themselves; writes get the time left.
    if (auto set = set_socket_timeout(socket_fd, SO_SNDTIMEO, left); !set)
      return std::unexpected(set.error());
    const int result = SSL_do_handshake(state->ssl);
    if (result == 1) break;
    if (client_alert != nullptr) {
      const int kind = SSL_get_error(state->ssl, result);
      const bool peer_closed = (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) &&
                               ERR_peek_error() == 0 && state->layer.error == 0;
      *client_alert = CertificateAlert();
      if (client_alert->empty()) *client_alert = SilentRefusal(state->ssl, peer_closed);
    }
    const std::string_view reason = RefusalReason(state->ssl);
    IoError failure = state->Failure(result, "mutual-TLS handshake: ");
    if (!reason.empty())
      failure = IoError(failure.kind(), failure.ToString() + " (" + std::string(reason) + ")");
    // The refusal's warning names its kind only, once per burst: here is
    // why each handshake failed, for the operator who turns debug on.
    logging::Log(logging::Level::kDebug, "tazu_rpc.tcp", "mutual-TLS handshake failed",
                 {{"error", failure.ToString()}});
    return std::unexpected(std::move(failure));
  }
  state->layer.deadline.reset();
  // From here the peer's progress is the plaintext its records give.
  state->layer.serving = true;
  SSL_set_msg_callback(state->ssl, nullptr);
  // What the peer acknowledged of the handshake is not progress of an answer.
  if (watch != nullptr) watch->ReportAcknowledged(watch->track());
  if (auto cleared = set_socket_timeout(socket_fd, SO_SNDTIMEO, {}); !cleared) {
    return std::unexpected(cleared.error());
  }
  return std::shared_ptr<TlsStream>(new TlsStream(std::move(state)));
}

std::vector<uint8_t> TlsStream::PeerCertificateDer() const {
  std::lock_guard lock(state_->mu);
  X509* peer = SSL_get0_peer_certificate(state_->ssl);
  if (peer == nullptr || SSL_get_verify_result(state_->ssl) != X509_V_OK) return {};
  const int size = i2d_X509(peer, nullptr);
  if (size <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(size));
  unsigned char* cursor = der.data();
  i2d_X509(peer, &cursor);
  return der;
}

std::expected<size_t, io::IoError> TlsReader::Read(std::span<uint8_t> buffer) {
  TlsStream::State& s = *stream_->state_;
  std::lock_guard lock(s.mu);
  if (auto flushed = s.FlushAll(); !flushed) return std::unexpected(flushed.error());
  if (buffer.empty()) return 0;
  size_t got = 0;
  const int result = SSL_read_ex(s.ssl, buffer.data(), buffer.size(), &got);
  if (result == 1) {
    s.layer.plaintext_bytes += got;
    s.layer.ReportProgress();
    return got;
  }
  const int kind = SSL_get_error(s.ssl, result);
  if (kind == SSL_ERROR_ZERO_RETURN) return 0;
  if (kind == SSL_ERROR_SYSCALL && s.layer.error == 0 && ERR_peek_error() == 0) return 0;
  return std::unexpected(s.Failure(result, ""));
}

bool TlsReader::HasPendingInput() const {
  TlsStream::State& s = *stream_->state_;
  std::lock_guard lock(s.mu);
  return SSL_has_pending(s.ssl) == 1;
}

std::expected<size_t, io::IoError> TlsWriter::Write(std::span<const uint8_t> bytes) {
  TlsStream::State& s = *stream_->state_;
  std::lock_guard lock(s.mu);
  if (s.plaintext.size() + bytes.size() <= kPlaintextBufferBytes) {
    s.plaintext.insert(s.plaintext.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  if (auto sealed = s.Seal(); !sealed) return std::unexpected(sealed.error());
  if (bytes.size() < kPlaintextBufferBytes) {
    s.plaintext.assign(bytes.begin(), bytes.end());
    return bytes.size();
  }
  size_t written = 0;
  const int result = SSL_write_ex(s.ssl, bytes.data(), bytes.size(), &written);
  if (result != 1) return std::unexpected(s.Failure(result, ""));
  return bytes.size();
}

std::expected<void, io::IoError> TlsWriter::Flush() {
  TlsStream::State& s = *stream_->state_;
  std::lock_guard lock(s.mu);
  return s.FlushAll();
}

}  // namespace tazu_rpc::tcp
