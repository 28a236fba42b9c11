/*
 * Runs an external opener program on the API documentation URL and reports how it ended. spawn
 * starts the child with posix_spawnp, wait_for_exit awaits its end through a process descriptor
 * or, failing that, a blocking wait on another thread, and exit_text turns the wait status into an
 * error text, empty on success. run_program chains these into a Status, and open_docs waits
 * briefly, builds the URL from the server address and logs any failure instead of raising it.
 */
#include "web_api/open_docs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>

#include "logging/logging.hpp"
#include "runtime/run_blocking.hpp"
#include "web_api/http/client.hpp"

// environ is handed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace kestrova_srv::web_api::api {

namespace asio = boost::asio;

namespace {

using SpawnResult = common::Result<pid_t, std::string>;

// Turns an error number, such as the one posix_spawnp returns, into its system message.
std::string error_text(int code) { return std::system_category().message(code); }

// An empty string means a clean exit with status 0; any other status or a signal gives a readable
// failure.
std::string exit_text(const std::string& program, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return program + " exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return program + " was ended by signal " + std::to_string(WTERMSIG(status));
  return program + " ended abnormally";
}

// The child reads nothing, gets the signal defaults that a host process (say
// Python, which ignores SIGPIPE) may have changed, and blocks no signal.
SpawnResult spawn(const std::vector<std::string>& argv) {
  // An empty argv or program name is refused before any spawn is tried.
  if (argv.empty() || argv[0].empty()) return common::Err{std::string("no program to run")};
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; they point into argv's strings, which outlive the
  // call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags the default set and the empty mask above would not take effect in the
  // child.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  // posix_spawnp searches PATH for the program and returns an error number rather than setting
  // errno.
  int code = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  // Attributes and actions are released on both outcomes before the result is checked.
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return common::Err{"could not start " + argv[0] + ": " + error_text(code)};
  return pid;
}

// The child's wait status. Waits on a process descriptor, so no thread blocks;
// cancelled, it reaps the child if it has ended already and passes the
// cancellation on.
asio::awaitable<int> wait_for_exit(pid_t pid) {
  int status = 0;
  // A negative result from pidfd_open falls back to a blocking waitpid run away from the event
  // loop.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    co_return co_await runtime::run_blocking([pid] {
      int ended = 0;
      // waitpid is retried while a signal interrupts it.
      while (::waitpid(pid, &ended, 0) < 0 && errno == EINTR) {
      }
      return ended;
    });
  }
  // The descriptor becomes readable once the process ends; the stream_descriptor owns fd and
  // closes it.
  asio::posix::stream_descriptor exited(co_await asio::this_coro::executor, fd);
  auto [error] =
      co_await exited.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  if (error) {
    ::waitpid(pid, &status, WNOHANG);
    throw boost::system::system_error(error);
  }
  // The child has ended by now, so this waitpid only reaps it and fetches its status.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  co_return status;
}

}  // namespace

std::string docs_url(const asio::ip::tcp::endpoint& server_addr) {
  // The documentation lives under /api on the server's own address.
  return "http://" + http::endpoint_text(server_addr) + "/api";
}

// A spawn failure, a nonzero exit or a signal each become an Err text; an empty Status means the
// program exited with 0.
asio::awaitable<common::Status<std::string>> run_program(std::vector<std::string> argv) {
  auto pid = spawn(argv);
  if (!pid) co_return common::Err{std::move(pid).error()};
  int status = co_await wait_for_exit(*pid);
  std::string failure = exit_text(argv[0], status);
  if (!failure.empty()) co_return common::Err{std::move(failure)};
  co_return common::Status<std::string>{};
}

asio::awaitable<void> open_docs(asio::ip::tcp::endpoint server_addr, std::string opener) {
  // Waits 100 ms first; a cancellation during this pause or during the child wait ends the
  // coroutine with an exception rather than a log line.
  asio::steady_timer delay(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await delay.async_wait(asio::use_awaitable);
  std::string url = docs_url(server_addr);
  logging::emit(logging::Level::Debug, kApiTarget, {}, "Opening the documentation page", {{"url", url}});
  // The opener gets the URL as its only argument.
  std::vector<std::string> argv{std::move(opener), url};
  auto opened = co_await run_program(std::move(argv));
  // A failure is only logged as a warning; the caller gets nothing back.
  if (!opened)
    logging::emit(logging::Level::Warn, kApiTarget, {}, "Could not open the documentation page",
                  {{"url", url}, {"error", opened.error()}});
}

}  // namespace kestrova_srv::web_api::api
