// A server connection's byte stream, TLS or plain, that holds no buffer of its own while it
// waits: OpenSSL reads and writes the non-blocking socket itself (its record buffers given back
// whenever they are empty), and waits are readiness waits rather than reads kept pending into
// a buffer. Thousands of idle kept connections then cost little more than their TLS state.
#pragma once

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace ambervane::http {

// Satisfies Beast's AsyncReadStream and AsyncWriteStream, and is its own lowest layer with
// beast::tcp_stream's time-out calls: a deadline set before an operation closes the
// connection when it passes while the operation waits on the network (the operation then
// fails with beast::error::timeout); time spent elsewhere, such as handling a request, does
// not count. One read or write, handshake or readiness wait at a time.
class SocketStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using clock = std::chrono::steady_clock;

  // `tls` null: plain. Otherwise the server side of TLS with that context's settings.
  SocketStream(boost::asio::ip::tcp::socket socket, ssl_ctx_st* tls);
  SocketStream(SocketStream&&) = default;
  SocketStream& operator=(SocketStream&&) = delete;
  // The deadline's timer holds the state alive while armed: stopping it lets the state, and
  // with it the socket, go with the stream.
  ~SocketStream() {
    if (impl_) impl_->timer.cancel();
  }

  executor_type get_executor() { return impl_->socket.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return impl_->socket; }

  void expires_at(clock::time_point deadline) { impl_->deadline = deadline; }
  void expires_after(clock::duration d) { expires_at(clock::now() + d); }
  void expires_never() { expires_at(clock::time_point::max()); }

  // The TLS server handshake; plain: completes at once.
  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return Compose<void(boost::beast::error_code)>(HandshakeOp{{impl_}},
                                                   std::forward<Handler>(handler));
  }

  // Completes when a read would find something: bytes, the end of the stream or an error.
  // Nothing is allocated for the bytes meanwhile.
  template <class Handler>
  auto async_wait_readable(Handler&& handler) {
    return Compose<void(boost::beast::error_code)>(ReadableOp{{impl_}},
                                                   std::forward<Handler>(handler));
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return Compose<void(boost::beast::error_code, size_t)>(
        ReadOp{{impl_}, FirstNonEmpty<boost::asio::mutable_buffer>(buffers)},
        std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return Compose<void(boost::beast::error_code, size_t)>(WriteOp{{impl_}, Gather(buffers)},
                                                           std::forward<Handler>(handler));
  }

 private:
  enum class Step { kDone, kWantRead, kWantWrite };

  // What a write hands to TLS: the caller's first buffer, or its first buffers copied into one
  // TLS record's worth, so that a head and a short body go out in one record and one send.
  struct Outgoing {
    boost::asio::const_buffer data;
    std::unique_ptr<char[]> copy;
  };

  struct Impl : std::enable_shared_from_this<Impl> {
    Impl(boost::asio::ip::tcp::socket s, ssl_ctx_st* tls);
    ~Impl();
    // One attempt, without blocking: kDone with the result, or what to wait for first.
    Step Handshake(boost::beast::error_code& ec);
    Step Read(boost::asio::mutable_buffer b, size_t& n, boost::beast::error_code& ec);
    Step Write(boost::asio::const_buffer b, size_t& n, boost::beast::error_code& ec);
    // Decrypted or received but not yet read bytes are held.
    bool Buffered() const;
    // Before and after every wait on the socket: keeps the deadline's timer armed while one is
    // under way; a deadline already past closes the connection (the wait then fails).
    void BeginWait();
    boost::beast::error_code EndWait(boost::beast::error_code ec);
    Step Failed(int ssl_result, boost::beast::error_code& ec);
    void Arm();

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    ssl_st* ssl = nullptr;
    const bool tls;
    clock::time_point deadline = clock::time_point::max();
    bool armed = false;
    bool expired = false;
    bool eof = false;  // the peer closed its side: read by the socket glue
    int waiting = 0;
  };

  // Runs `op` as one composed operation on the socket's executor.
  template <class Signature, class Op, class Handler>
  auto Compose(Op op, Handler&& handler) {
    return boost::asio::async_compose<Handler, Signature>(std::move(op), handler, impl_->socket);
  }

  // Waits until the socket is ready for `step`, then calls self(error).
  template <class Self>
  static void Wait(std::shared_ptr<Impl> impl, Step step, Self&& self) {
    // `impl` is a copy: `self`, moved below, holds the operation's own.
    impl->BeginWait();
    ++impl->waiting;
    impl->socket.async_wait(step == Step::kWantWrite ? boost::asio::socket_base::wait_write
                                                     : boost::asio::socket_base::wait_read,
                            [impl, self = std::move(self)](boost::beast::error_code ec) mutable {
                              self(impl->EndWait(ec));
                            });
  }

  // The shared frame of the operations: try `attempt`; wait and try again while it asks for
  // it; complete with its result, never from within the initiating call.
  struct OpBase {
    std::shared_ptr<Impl> impl;
    bool initiated = false;
    bool posted = false;
    boost::beast::error_code result{};
    size_t bytes = 0;

    template <class Self, class Attempt>
    void Run(Self& self, boost::beast::error_code wait_error, Attempt attempt) {
      if (posted) return Complete(self);
      const bool first = !initiated;
      initiated = true;
      Step step = Step::kDone;
      if (wait_error) {
        result = wait_error;
      } else {
        step = attempt(result, bytes);
      }
      if (step != Step::kDone) return Wait(impl, step, std::move(self));
      if (!first) return Complete(self);
      posted = true;
      auto executor = impl->socket.get_executor();
      boost::asio::post(executor, std::move(self));
    }

    template <class Self>
    void Complete(Self& self) {
      if constexpr (requires { self.complete(result, bytes); }) {
        self.complete(result, bytes);
      } else {
        self.complete(result);
      }
    }
  };

  struct HandshakeOp : OpBase {
    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
      this->Run(self, ec,
                [&](boost::beast::error_code& e, size_t&) { return this->impl->Handshake(e); });
    }
  };

  struct ReadableOp : OpBase {
    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
      // The first attempt waits unless bytes are held already; the one after a wait is done.
      bool waited = this->initiated;
      this->Run(self, ec, [&](boost::beast::error_code&, size_t&) {
        return waited || this->impl->Buffered() ? Step::kDone : Step::kWantRead;
      });
    }
  };

  struct ReadOp : OpBase {
    boost::asio::mutable_buffer buffer;
    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
      this->Run(self, ec, [&](boost::beast::error_code& e, size_t& n) {
        return buffer.size() == 0 ? Step::kDone : this->impl->Read(buffer, n, e);
      });
    }
  };

  struct WriteOp : OpBase {
    Outgoing out;
    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
      this->Run(self, ec, [&](boost::beast::error_code& e, size_t& n) {
        return out.data.size() == 0 ? Step::kDone : this->impl->Write(out.data, n, e);
      });
    }
  };

  template <class Buffer, class Buffers>
  static Buffer FirstNonEmpty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  static constexpr size_t kRecordData = 16 * 1024;

  template <class ConstBuffers>
  static Outgoing Gather(const ConstBuffers& buffers) {
    Outgoing out;
    out.data = FirstNonEmpty<boost::asio::const_buffer>(buffers);
    const size_t total = boost::asio::buffer_size(buffers);
    if (out.data.size() >= kRecordData || out.data.size() == total) return out;
    const size_t n = std::min(total, kRecordData);
    out.copy = std::make_unique<char[]>(n);
    boost::asio::buffer_copy(boost::asio::buffer(out.copy.get(), n), buffers);
    out.data = boost::asio::const_buffer(out.copy.get(), n);
    return out;
  }

  std::shared_ptr<Impl> impl_;
};

}  // namespace ambervane::http
