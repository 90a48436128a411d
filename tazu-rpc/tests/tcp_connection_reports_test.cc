// What a plain TCP connection reports to its admission place, served on its
// own thread over a real loopback connection: its phases as the serve loop
// tells them (never the bytes' content), what counts as progress, request
// bytes waiting unread, and what the peer takes of an answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/tcp/connection.h"
#include "tazu_rpc/tcp/peer_watch.h"
#include "tazu_rpc/wire/writer.h"
#include "tcp_test_server.h"

namespace tazu_rpc::tcp {
namespace {

using namespace std::chrono_literals;
using admission::Phase;

std::vector<uint8_t> RequestBytes(const std::string& method, const arrow::RecordBatchPtr& params,
                                  size_t padding = 0) {
  MetadataMap metadata = testing::CallMetadata(method, "Demo.v1");
  if (padding > 0) metadata["x-padding"] = std::string(padding, 'x');
  wire::VectorSink sink;
  auto out = wire::IpcStreamWriter::Open(sink, params->schema());
  EXPECT_TRUE(out && (*out)->WriteBatch(*params, &metadata) && (*out)->Finish());
  return sink.Take();
}

void SendAll(int fd, std::span<const uint8_t> bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// One served connection; the test is its client.
class Served {
 public:
  Served() {
    const testing::LoopbackListener listening = testing::ListenOnLoopback(1);
    EXPECT_GE(listening.fd, 0);
    client_ = testing::ConnectTcp("127.0.0.1", listening.port);
    server_ = accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC);
    close(listening.fd);
    duplicate_ = fcntl(server_, F_DUPFD_CLOEXEC, 0);
    (void)wire::SetTcpNoDelay(server_);
    peer_ = *PeerWatch::New(duplicate_);
    PeerWatch* raw = peer_.get();
    peer_->Attach(places_->Join(Phase::kAwaitingRequest, [](admission::GiveWayClass) {},
                                [raw](admission::ConnectionTrack& track) { raw->Refresh(track); }),
                  watch_.holds, 1h);
    watch_.peer = peer_;
    thread_ = std::thread([this] {
      serve_plain_connection(t_.server, server_, *net::SocketAddress::Parse("127.0.0.1:1"), nullptr,
                             nullptr, &watch_);
    });
    scripted_.emplace(client_);
  }
  ~Served() {
    shutdown(client_, SHUT_RDWR);
    close(client_);
    thread_.join();
    peer_->Close();
    close(server_);
    close(duplicate_);
  }

  int client() const { return client_; }
  testing::ScriptedClient& scripted() { return *scripted_; }
  testing::TestServer& server() { return t_; }
  admission::ConnectionTrack& track() { return peer_->track(); }
  // What the listener reads before it judges.
  void Refresh() { peer_->Refresh(track()); }

  // Whether `ready` came to hold within 20 seconds.
  static bool Until(const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  testing::TestServer t_ = testing::BuildTestServer();
  std::shared_ptr<admission::Places> places_ = admission::Places::New(
      {.bound = 4, .rules = {}, .now = [] { return std::chrono::steady_clock::now(); }});
  int client_ = -1;
  int server_ = -1;
  int duplicate_ = -1;
  std::shared_ptr<PeerWatch> peer_;
  ConnectionWatch watch_;
  std::thread thread_;
  std::optional<testing::ScriptedClient> scripted_;
};

// An echo of 2^32 - 1 carries the bytes of an end-of-stream marker
// (ff ff ff ff 00 00 00 00) inside its batch: a request cut there is still
// a request arriving, and only the serve loop's end of it makes the
// connection idle. A dripped byte is no progress; a quantum of bytes is.
TEST(TcpConnectionReports, PhasesAreTheServeLoopsAndProgressIsAQuantumOfBytes) {
  Served c;
  admission::ConnectionTrack& track = c.track();
  EXPECT_EQ(track.phase(), Phase::kAwaitingRequest);
  EXPECT_FALSE(track.answered());

  const std::vector<uint8_t> request = RequestBytes("echo", testing::NBatch(0xffffffffLL));
  static constexpr uint8_t kMarker[8] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  auto inside = std::search(request.begin() + 8, request.end() - 8, std::begin(kMarker), std::end(kMarker));
  ASSERT_NE(inside, request.end() - 8) << "the marker's bytes inside the batch";
  const size_t cut = static_cast<size_t>(inside - request.begin()) + 8;
  SendAll(c.client(), std::span(request).first(cut));
  ASSERT_TRUE(Served::Until([&] { return track.received() == cut && track.phase() == Phase::kReceivingRequest; }))
      << admission::PhaseName(track.phase()) << " after " << track.received();
  EXPECT_FALSE(track.answered());
  SendAll(c.client(), std::span(request).subspan(cut));
  ASSERT_EQ(c.scripted().Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  ASSERT_TRUE(Served::Until([&] { return track.phase() == Phase::kAwaitingRequest; }));
  EXPECT_TRUE(track.answered());

  // A next request, one byte, then another: the first ends the idle wait
  // (a request has begun), the second moves nothing.
  const std::vector<uint8_t> next = RequestBytes("echo", testing::NBatch(5), 40000);
  const uint64_t before = track.received();
  SendAll(c.client(), std::span(next).first(1));
  ASSERT_TRUE(Served::Until([&] { return track.received() == before + 1 && track.phase() == Phase::kReceivingRequest; }));
  const auto begun = track.last_progress();
  SendAll(c.client(), std::span(next).subspan(1, 1));
  ASSERT_TRUE(Served::Until([&] { return track.received() == before + 2; }));
  std::this_thread::sleep_for(5ms);  // a later mark would differ
  SendAll(c.client(), std::span(next).subspan(2, 1));
  ASSERT_TRUE(Served::Until([&] { return track.received() == before + 3; }));
  EXPECT_EQ(track.last_progress(), begun) << "a dripped byte is no progress";
  SendAll(c.client(), std::span(next).subspan(3, admission::kProgressQuantumBytes + 100));
  ASSERT_TRUE(Served::Until([&] { return track.received() >= before + 3 + admission::kProgressQuantumBytes; }));
  EXPECT_GT(track.last_progress(), begun);
  EXPECT_EQ(track.phase(), Phase::kReceivingRequest);
  SendAll(c.client(), std::span(next).subspan(3 + admission::kProgressQuantumBytes + 100));
  EXPECT_EQ(c.scripted().Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
}

// A call in flight is the server's work, and a next request waiting unread
// in the socket is seen as buffered; while the peer must take an answer,
// what it acknowledges is its progress, and a peer that stops taking it
// makes none.
TEST(TcpConnectionReports, CallsBufferedBytesAndWhatThePeerTakesOfAnAnswer) {
  Served c;
  admission::ConnectionTrack& track = c.track();
  c.scripted().Call("block");
  c.server().entered->wait();
  ASSERT_TRUE(Served::Until([&] { return track.phase() == Phase::kInCall; }));
  const auto now = std::chrono::steady_clock::now() + 1h;
  EXPECT_FALSE(admission::ClassAt(track, {}, now)) << "a call never gives way";
  EXPECT_FALSE(admission::DeadlineOf(track, {})) << "nor has a peer deadline";
  c.Refresh();
  EXPECT_FALSE(track.buffered());
  c.scripted().Call("echo", "Demo.v1", testing::NBatch(3));
  ASSERT_TRUE(Served::Until([&] {
    c.Refresh();
    return track.buffered();
  }));
  c.server().release->count_down();
  ASSERT_EQ(c.scripted().Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));
  ASSERT_EQ(c.scripted().Read(3), (std::vector<std::string>{"stream", "data:1", "end"}));

  // 64 MiB that the client does not read: the answer waits on the peer.
  c.scripted().Call("big", "Demo.v1", testing::NBatch(64 << 20));
  ASSERT_TRUE(Served::Until([&] { return track.phase() == Phase::kSendingAnswer; }));
  // Once the client's window is full, nothing more is acknowledged (the
  // answer's head may leave before its body is made: wait for the body).
  uint64_t stopped = 0;
  ASSERT_TRUE(Served::Until([&] {
    c.Refresh();
    const uint64_t sent = track.sent();
    std::this_thread::sleep_for(100ms);
    c.Refresh();
    stopped = track.sent();
    return stopped == sent && stopped > 0 && track.phase() == Phase::kSendingAnswer;
  }));
  std::vector<char> taken(1 << 20);
  size_t read = 0;
  while (read < (8u << 20)) {
    const ssize_t got = recv(c.client(), taken.data(), taken.size(), 0);
    ASSERT_GT(got, 0);
    read += static_cast<size_t>(got);
  }
  ASSERT_TRUE(Served::Until([&] {
    c.Refresh();
    return track.sent() >= stopped + (4u << 20);
  })) << "what the peer took counts";
}

}  // namespace
}  // namespace tazu_rpc::tcp
