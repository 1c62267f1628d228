// A Beast body that streams a region of an open file with pread, so a download costs one
// small buffer per connection however large the file and however many clients fetch it.
#pragma once

#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <utility>

#include "server/http/http.h"

namespace ambervane::http {

struct FileRegionBody {
  using value_type = FileRegion;

  static uint64_t size(const value_type& body) { return body.length; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (sent_ == body_.length) return boost::none;
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(buf_.size(), body_.length - sent_));
      ssize_t n = ::pread(*body_.fd, buf_.data(), want, static_cast<off_t>(body_.offset + sent_));
      if (n <= 0) {
        // A file cut short under us ends the reply early: the client sees a short body.
        ec = n == 0 ? boost::beast::error_code(http::error::partial_message)
                    : boost::beast::error_code(errno, boost::system::generic_category());
        return boost::none;
      }
      sent_ += static_cast<uint64_t>(n);
      return std::make_pair(const_buffers_type(buf_.data(), static_cast<size_t>(n)),
                            sent_ < body_.length);
    }

   private:
    const value_type& body_;
    uint64_t sent_ = 0;
    std::array<char, 64 * 1024> buf_;
  };
};

}  // namespace ambervane::http
