#include "workers/connection/link_context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "common/signal_mask.hpp"

namespace kestrova_srv::workers::connection {

namespace asio = boost::asio;

namespace {

class LinkContext {
 public:
  LinkContext() {
    // The thread inherits the mask: the host program's signals stay off it.
    common::AsyncSignalsBlocked blocked;
    std::thread([this] {
      pthread_setname_np(pthread_self(), "board link");
      ioc_.run();
    }).detach();
  }
  asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  asio::io_context ioc_{1};  // one thread runs it
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
};

std::mutex context_mutex;
LinkContext* context = nullptr;  // never deleted: its thread runs until the process ends
pid_t context_process = 0;

}  // namespace

asio::any_io_executor board_link_executor() {
  const std::lock_guard lock(context_mutex);
  if (context == nullptr || context_process != ::getpid()) {
    context = new LinkContext();
    context_process = ::getpid();
  }
  return context->executor();
}

}  // namespace kestrova_srv::workers::connection
