// A message body read into a string that grows with the bytes actually received.
// The declared length is trusted only up to a small reservation: a peer that
// announces a terabyte and sends ten bytes costs ten bytes. Running out of memory
// fails the message being read with `not_enough_memory`, nothing else.
// Private to the .cpp files of this folder (it pulls in Beast).
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace kestrova_srv::web_api::http::detail {

struct IncomingBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  // Reserved up front when the length is declared; beyond it the string grows
  // geometrically as bytes arrive.
  static constexpr std::uint64_t kTrustedReserve = 1 << 20;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      grow([&] { body_.reserve(static_cast<std::size_t>(std::min(*length, kTrustedReserve))); }, ec);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      grow(
          [&] {
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
                 ++it) {
              boost::asio::const_buffer piece = *it;
              body_.append(static_cast<const char*>(piece.data()), piece.size());
              taken += piece.size();
            }
          },
          ec);
      return ec ? 0 : taken;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    template <class F>
    void grow(F&& step, boost::system::error_code& ec) {
      try {
        step();
      } catch (const std::bad_alloc&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      } catch (const std::length_error&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      }
    }

    value_type& body_;
  };
};

}  // namespace kestrova_srv::web_api::http::detail
