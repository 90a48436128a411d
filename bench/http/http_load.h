// Load for HTTP benchmarks: a keep-alive client that sends one fixed request
// over many connections at once and reads each answer, and the reference
// server every HTTP figure is measured against, a minimal Beast server that
// answers every request with one fixed body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace corvane::bench {

// One keep-alive connection that writes `request` and reads one answer per
// round trip (the head up to its blank line, then Content-Length bytes).
class LoadConnection {
 public:
  explicit LoadConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  LoadConnection(const LoadConnection&) = delete;
  LoadConnection& operator=(const LoadConnection&) = delete;
  ~LoadConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Answers the status of the answer; throws when the server closed.
  int round_trip(const std::string& request) {
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = buffer_.substr(0, head_end);
    size_t length = 0;
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      const size_t at = head.find(name);
      if (at != std::string::npos)
        length = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
    while (buffer_.size() < head_end + 4 + length) fill();
    const int status = std::atoi(head.c_str() + 9);
    buffer_.erase(0, head_end + 4 + length);
    last_body_size_ = length;
    last_head_ = head;
    return status;
  }

  // The body length and the head (without its blank line) of the last answer.
  size_t last_body_size() const { return last_body_size_; }
  const std::string& last_head() const { return last_head_; }

 private:
  void fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer_.append(chunk, static_cast<size_t>(n));
  }

  int fd_ = -1;
  std::string buffer_;
  size_t last_body_size_ = 0;
  std::string last_head_;
};

// Opens `connections` connections to `port` and sends `requests` round trips
// of `request` spread over them, one thread per connection. Answers the
// number of answers whose status was not 200.
inline size_t RunLoad(uint16_t port, size_t connections, size_t requests, const std::string& request) {
  std::atomic<size_t> failures{0};
  std::vector<std::thread> threads;
  for (size_t c = 0; c < connections; ++c) {
    const size_t share = requests / connections + (c < requests % connections ? 1 : 0);
    threads.emplace_back([&, share] {
      try {
        LoadConnection connection(port);
        for (size_t i = 0; i < share; ++i) {
          if (connection.round_trip(request) != 200) failures++;
        }
      } catch (const std::exception&) {
        failures += share;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failures.load();
}

// RunLoad on `ours` and then on `reference`, alternating, once per
// benchmark iteration, so that load on the machine hits both alike. Sets
// the counters ours_ms and reference_ms (per iteration) and `ratio_counter`
// = our time / reference time; an answer other than 200 fails the run.
inline void RunLoadSideBySide(benchmark::State& state, uint16_t ours, uint16_t reference,
                              size_t connections, size_t requests, const std::string& request,
                              const std::string& ratio_counter) {
  using Clock = std::chrono::steady_clock;
  Clock::duration over_ours{}, over_reference{};
  size_t failures = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    failures += RunLoad(ours, connections, requests, request);
    const auto t1 = Clock::now();
    failures += RunLoad(reference, connections, requests, request);
    const auto t2 = Clock::now();
    over_ours += t1 - t0;
    over_reference += t2 - t1;
  }
  if (failures) state.SkipWithError("answers other than 200");
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(over_ours).count() / n;
  state.counters["reference_ms"] = std::chrono::duration<double, std::milli>(over_reference).count() / n;
  state.counters[ratio_counter] =
      std::chrono::duration<double>(over_ours) / std::chrono::duration<double>(over_reference);
}

// The reference: Beast's plain keep-alive server on its own event loop with
// `threads` threads, answering every request with `body`.
class ReferenceServer {
 public:
  ReferenceServer(size_t threads, std::string body)
      : body_(std::move(body)), acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ReferenceServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  using tcp = boost::asio::ip::tcp;

  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, const std::string& body) : socket(std::move(s)), body(body) {}
    void read() {
      request = {};
      boost::beast::http::async_read(
          socket, buffer, request, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
            if (!ec) self->answer();
          });
    }
    void answer() {
      response = {};
      response.result(boost::beast::http::status::ok);
      response.version(request.version());
      response.set(boost::beast::http::field::content_type, "application/vnd.apache.arrow.stream");
      response.body() = body;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      boost::beast::http::async_write(
          socket, response, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
            if (!ec) self->read();
          });
    }
    tcp::socket socket;
    const std::string& body;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::http::response<boost::beast::http::string_body> response;
  };

  void accept() {
    acceptor_.async_accept(
        boost::asio::make_strand(io_), [this](boost::beast::error_code ec, tcp::socket socket) {
          if (ec) return;
          const int on = 1;
          ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          std::make_shared<Session>(std::move(socket), body_)->read();
          accept();
        });
  }

  std::string body_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::bench
