/*
 * These helpers open a fresh loopback connection, perform one exchange and let the stream's
 * destructor close it. Fetch connects, with a TLS handshake if asked, and both paths then share
 * Exchange, which writes the request and blocks until the response is parsed. RawExchange skips
 * HTTP and drives an io_context until reading ends. Connection and HTTP errors surface as
 * exceptions, because the calls without an error_code argument throw.
 */
#include "server/test_client.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/crypto.h"

namespace ambervane::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// A template, so the plain stream and the TLS stream run the same code.
template <typename Stream>
Reply Exchange(Stream& stream, const Call& call) {
  http::request<http::string_body> req(http::string_to_verb(call.method), call.target, 11);
  req.set(http::field::host, "127.0.0.1");
  // Set replaces, so a caller's Host header wins over the default, and a repeated name keeps its
  // last value.
  for (const auto& [k, v] : call.headers) req.set(k, v);
  req.body() = call.body;
  // Must come after the body is set, since Content-Length is derived from it.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 67,108,864 bytes; a larger body makes the read fail.
  parser.body_limit(64 << 20);
  // A HEAD response may announce a Content-Length but carries no body; without skip the parser
  // would wait for one.
  if (call.method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser);
  Reply r;
  r.message = parser.release();
  r.status = r.message.result_int();
  return r;
}

// Hashes the DER form of the public key, not of the whole certificate, so a certificate renewed
// with the same key keeps its pin. Empty when the peer sent no certificate.
std::string PinOf(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return {};
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output, which is why it is released with OPENSSL_free
  // below. The key object still belongs to cert.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::string spki(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  X509_free(cert);
  auto digest = common::Sha256(spki);
  return "sha256//" +
         common::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
}

}  // namespace

Reply Fetch(unsigned short port, const Call& call, bool tls) {
  net::io_context ioc;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  if (!tls) {
    beast::tcp_stream stream(ioc);
    stream.connect(ep);
    return Exchange(stream, call);
  }
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_verify_mode(net::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  // The TCP connection has to stand before the handshake can run over it.
  beast::get_lowest_layer(stream).connect(ep);
  stream.handshake(net::ssl::stream_base::client);
  Reply r = Exchange(stream, call);
  r.peer_pin = PinOf(stream.native_handle());
  return r;
}

std::string RawExchange(unsigned short port, const std::string& bytes, int timeout_ms) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // Set once and not renewed in on_read, so the limit covers the whole exchange rather than each
  // read.
  stream.expires_after(std::chrono::milliseconds(timeout_ms));
  std::string out;
  stream.async_write_some(net::buffer(bytes), [](beast::error_code, size_t) {});
  std::array<char, 4096> buf;
  // Each read starts the next until an error, which includes end of stream and the timeout. Then
  // no work is left and run() returns. The locals captured by reference stay valid because run()
  // finishes inside this function.
  std::function<void(beast::error_code, size_t)> on_read = [&](beast::error_code ec, size_t n) {
    out.append(buf.data(), n);
    if (!ec) stream.async_read_some(net::buffer(buf), on_read);
  };
  stream.async_read_some(net::buffer(buf), on_read);
  ioc.run();
  return out;
}

}  // namespace ambervane::testing
