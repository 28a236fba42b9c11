// The route table: handlers keyed by path and method. A path that no route
// serves is answered 404, a served path asked with another method 405 (with the
// methods it does serve in Allow); both with an empty body. HEAD is served by a
// path's GET handler, the body left out on the wire.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web_api/http/message.hpp"
#include "web_api/http/service.hpp"

namespace kestrova_srv::web_api {

using Handler = std::function<boost::asio::awaitable<http::Reply>(http::Request)>;

// The awaitable of a reply that is ready at once, for handlers that wait on
// nothing: their lambda computes the reply and returns this, so no coroutine
// frame refers to the lambda's captures.
boost::asio::awaitable<http::Reply> ready_reply(http::Reply reply);

class Router {
 public:
  // Serves `method` on exactly `path`. A path registered again gains the new
  // method; the same method registered again replaces the earlier handler.
  Router& route(http::Method method, std::string path, Handler handler);
  // Serves `method` on every path that begins with `prefix` (say "/api/") and
  // that no exact route holds. The longest matching prefix wins.
  Router& route_prefix(http::Method method, std::string prefix, Handler handler);
  // Takes over the routes of `other`, in their order.
  Router& merge(Router other);

  boost::asio::awaitable<http::Reply> operator()(http::Request request) const;

  // The service that the HTTP server runs: this router, shared by all sessions.
  http::Service into_service() &&;

 private:
  struct Methods {
    std::vector<std::pair<http::Method, Handler>> handlers;
    void add(http::Method method, Handler handler);
    const Handler* find(http::Method method) const;
    std::string allow() const;
  };

  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };

  const Methods* find(std::string_view path) const;

  std::unordered_map<std::string, Methods, PathHash, std::equal_to<>> exact_;
  std::vector<std::pair<std::string, Methods>> prefixes_;
};

}  // namespace kestrova_srv::web_api
