// The completion token of the HTTP plumbing's waits: the error comes back as a
// value, so that a closed peer or a cancelled timer is a branch, not an exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrova_srv::web_api::http {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace kestrova_srv::web_api::http
