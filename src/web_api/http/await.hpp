// The completion token of the HTTP plumbing's waits: the error comes back as a
// value, so that a closed peer or a cancelled timer is a branch, not an exception.
// A wait begun after its task was cancelled throws all the same.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

namespace kestrova_srv::web_api::http {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

// Whether `failure` is what a task's waits throw once the task was cancelled.
inline bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrova_srv::web_api::http
