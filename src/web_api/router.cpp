/*
 * Routes a request in two steps. The path picks a Methods set, first by exact lookup in the hash
 * map, then by the first matching entry of the prefix list, which is kept longest first. The
 * method then picks a handler within that set. A miss at the first step gives 404; a miss at the
 * second gives 405 with an Allow list built from the same set. into_service moves the finished
 * table behind a shared const pointer, so every copy of the service calls one router.
 */
#include "web_api/router.hpp"

#include <algorithm>

#include "web_api/http/reply.hpp"

namespace kestrova_srv::web_api {

using http::Method;

// The reply is a parameter, so it lives in this coroutine's own frame and does not depend on the
// caller's lambda.
boost::asio::awaitable<http::Reply> ready_reply(http::Reply reply) { co_return reply; }

void Router::Methods::add(Method method, Handler handler) {
  for (auto& [known, existing] : handlers)
    if (known == method) {
      // Replacing in place keeps the method's first position, so the Allow order stays the order
      // of first registration.
      existing = std::move(handler);
      return;
    }
  handlers.emplace_back(method, std::move(handler));
}

const Handler* Router::Methods::find(Method method) const {
  for (const auto& [known, handler] : handlers)
    if (known == method) return &handler;
  // HEAD falls back to GET only when no HEAD handler is registered. The recursion ends at once,
  // since GET never falls back further.
  if (method == Method::Head) return find(Method::Get);
  return nullptr;
}

std::string Router::Methods::allow() const {
  std::string text;
  auto append = [&](Method method) {
    if (!text.empty()) text += ", ";
    text += http::method_name(method);
  };
  for (const auto& [method, handler] : handlers) append(method);
  // HEAD is listed when GET serves it implicitly: handlers GET then PUT give "GET, PUT, HEAD".
  if (find(Method::Get) &&
      std::none_of(handlers.begin(), handlers.end(), [](const auto& entry) { return entry.first == Method::Head; }))
    append(Method::Head);
  return text;
}

Router& Router::route(Method method, std::string path, Handler handler) {
  exact_[std::move(path)].add(method, std::move(handler));
  return *this;
}

Router& Router::route_prefix(Method method, std::string prefix, Handler handler) {
  auto it = std::find_if(prefixes_.begin(), prefixes_.end(), [&](const auto& entry) { return entry.first == prefix; });
  if (it == prefixes_.end()) {
    // Longer prefixes first, so that the first match is the longest.
    auto shorter = std::find_if(prefixes_.begin(), prefixes_.end(),
                                [&](const auto& entry) { return entry.first.size() < prefix.size(); });
    // Inserting before the first shorter prefix keeps the list longest first. A prefix of equal
    // length goes after those already there.
    it = prefixes_.emplace(shorter, std::move(prefix), Methods{});
  }
  it->second.add(method, std::move(handler));
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& [path, methods] : other.exact_)
    for (auto& [method, handler] : methods.handlers) route(method, path, std::move(handler));
  for (auto& [prefix, methods] : other.prefixes_)
    for (auto& [method, handler] : methods.handlers) route_prefix(method, prefix, std::move(handler));
  return *this;
}

const Router::Methods* Router::find(std::string_view path) const {
  // An exact route wins over any prefix. The transparent hash lets the string_view path be looked
  // up without building a std::string.
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [prefix, methods] : prefixes_)
    if (path.starts_with(prefix)) return &methods;
  return nullptr;
}

boost::asio::awaitable<http::Reply> Router::operator()(http::Request request) const {
  const Methods* methods = find(request.path);
  if (methods == nullptr) co_return http::empty_reply(404);
  const Handler* handler = methods->find(request.method);
  if (handler == nullptr) {
    auto reply = http::empty_reply(405);
    reply.headers.emplace_back("Allow", methods->allow());
    co_return reply;
  }
  co_return co_await (*handler)(std::move(request));
}

http::Service Router::into_service() && {
  // The router is moved out of *this into one shared const object. Each copy of the returned
  // service holds that pointer, so the router lives as long as any copy does.
  auto shared = std::make_shared<const Router>(std::move(*this));
  return [shared](http::Request request) { return (*shared)(std::move(request)); };
}

}  // namespace kestrova_srv::web_api
