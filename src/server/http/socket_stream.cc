#include "server/http/socket_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace ambervane::http {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// The socket glue under OpenSSL: send and recv on the descriptor, no buffer of its own. Unlike
// OpenSSL's own socket BIO it sends with MSG_NOSIGNAL, so a peer that went away yields EPIPE
// rather than a SIGPIPE that would end the process. It asks the socket for its descriptor on
// every call: once the connection is closed that is -1, never a number the system may since
// have given to another connection.
struct Glue {
  net::ip::tcp::socket* socket;
  bool* eof;
};

Glue* GlueOf(BIO* bio) { return static_cast<Glue*>(BIO_get_data(bio)); }

bool Retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int GlueWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(GlueOf(bio)->socket->native_handle(), data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (Retryable(errno)) BIO_set_retry_write(bio);
  return 0;
}

int GlueRead(BIO* bio, char* data, size_t len, size_t* read) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(GlueOf(bio)->socket->native_handle(), data, len, 0);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    *GlueOf(bio)->eof = true;
  } else if (Retryable(errno)) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long GlueCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:  // tells OpenSSL an end of stream from a failed read
      return *GlueOf(bio)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int GlueDestroy(BIO* bio) {
  delete GlueOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* GlueMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket glue");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, GlueWrite);
      BIO_meth_set_read_ex(m, GlueRead);
      BIO_meth_set_ctrl(m, GlueCtrl);
      BIO_meth_set_destroy(m, GlueDestroy);
    }
    return m;
  }();
  return method;
}

// A TLS session on the socket, with its record buffers given back whenever they are empty.
ssl_st* NewSsl(SSL_CTX* ctx, net::ip::tcp::socket* socket, bool* eof) {
  const BIO_METHOD* method = GlueMethod();
  SSL* ssl = method ? SSL_new(ctx) : nullptr;
  BIO* bio = ssl ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  BIO_set_data(bio, new Glue{socket, eof});
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                        SSL_MODE_RELEASE_BUFFERS);
  // Whole records (or more) per recv instead of a header read and a body read.
  SSL_set_read_ahead(ssl, 1);
  return ssl;
}

}  // namespace

SocketStream::SocketStream(net::ip::tcp::socket socket, ssl_ctx_st* tls)
    : impl_(std::make_shared<Impl>(std::move(socket), tls)) {}

SocketStream::Impl::Impl(net::ip::tcp::socket s, ssl_ctx_st* ctx)
    : socket(std::move(s)), timer(socket.get_executor()), tls(ctx != nullptr) {
  beast::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.native_non_blocking(true, ignored);
  if (tls) ssl = NewSsl(ctx, &socket, &eof);
}

SocketStream::Impl::~Impl() {
  if (ssl != nullptr) SSL_free(ssl);
}

SocketStream::Step SocketStream::Impl::Handshake(beast::error_code& ec) {
  if (!tls) return Step::kDone;
  if (ssl == nullptr) {
    ec = net::error::no_memory;
    return Step::kDone;
  }
  ERR_clear_error();
  int r = SSL_do_handshake(ssl);
  return r == 1 ? Step::kDone : Failed(r, ec);
}

SocketStream::Step SocketStream::Impl::Read(net::mutable_buffer b, size_t& n,
                                            beast::error_code& ec) {
  if (!tls) {
    n = socket.read_some(b, ec);
    return ec == net::error::would_block || ec == net::error::try_again ? Step::kWantRead
                                                                        : Step::kDone;
  }
  if (ssl == nullptr) {
    ec = net::error::no_memory;
    return Step::kDone;
  }
  ERR_clear_error();
  int r = SSL_read_ex(ssl, b.data(), b.size(), &n);
  return r == 1 ? Step::kDone : Failed(r, ec);
}

SocketStream::Step SocketStream::Impl::Write(net::const_buffer b, size_t& n,
                                             beast::error_code& ec) {
  if (!tls) {
    n = socket.write_some(b, ec);
    return ec == net::error::would_block || ec == net::error::try_again ? Step::kWantWrite
                                                                        : Step::kDone;
  }
  if (ssl == nullptr) {
    ec = net::error::no_memory;
    return Step::kDone;
  }
  ERR_clear_error();
  int r = SSL_write_ex(ssl, b.data(), b.size(), &n);
  return r == 1 ? Step::kDone : Failed(r, ec);
}

// SSL_has_pending also sees records read ahead and not yet decrypted, which a readiness wait on
// the socket would not.
bool SocketStream::Impl::Buffered() const { return ssl != nullptr && SSL_has_pending(ssl) == 1; }

SocketStream::Step SocketStream::Impl::Failed(int ssl_result, beast::error_code& ec) {
  const int err = errno;
  switch (SSL_get_error(ssl, ssl_result)) {
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify: an orderly end
      ec = net::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      ec = err != 0 && !eof ? beast::error_code(err, beast::system_category())
                            : beast::error_code(net::ssl::error::stream_truncated);
      break;
    default: {
      unsigned long e = ERR_peek_last_error();
      ec = ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING
               ? beast::error_code(net::ssl::error::stream_truncated)
               : beast::error_code(static_cast<int>(e), net::error::get_ssl_category());
      break;
    }
  }
  ERR_clear_error();
  if (expired) ec = beast::error::timeout;
  return Step::kDone;
}

void SocketStream::Impl::BeginWait() {
  if (deadline == clock::time_point::max()) return;
  if (clock::now() >= deadline) {
    expired = true;
    beast::error_code ignored;
    socket.close(ignored);  // the wait that follows fails at once
  } else if (!armed || timer.expiry() > deadline) {
    Arm();
  }
}

beast::error_code SocketStream::Impl::EndWait(beast::error_code ec) {
  --waiting;
  return expired && ec ? beast::error_code(beast::error::timeout) : ec;
}

// The timer runs to the deadline as it stood when armed; a deadline moved later re-arms it, one
// moved earlier is re-armed by the next wait.
void SocketStream::Impl::Arm() {
  armed = true;
  timer.expires_at(deadline);
  timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    self->armed = false;
    if (self->waiting == 0 || self->deadline == clock::time_point::max()) return;
    if (clock::now() < self->deadline) return self->Arm();
    self->expired = true;
    beast::error_code ignored;
    self->socket.close(ignored);
  });
}

}  // namespace ambervane::http
