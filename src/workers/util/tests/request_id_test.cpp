// Alone in its executable: the process has made no request before this test.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task_handle.hpp"
#include "workers/util/link.hpp"

namespace kestrova_srv::workers {
namespace request_id_test {

namespace asio = boost::asio;

// The first coroutine plays the worker's side of the link: it takes each command from the channel,
// records its id and sends the payload straight back under that id, so each client request must
// resolve to its own argument.
TEST(RequestIdTest, FirstRequestOfTheProcessCarriesZero) {
  asio::io_context ioc;
  auto link = make_worker_link<int, int>();
  std::vector<RequestId> ids;
  runtime::spawn_task(
      ioc,
      [](runtime::Receiver<WorkerCommand<int>> commands, runtime::Sender<WorkerResponse<int>> replies,
         std::vector<RequestId>& ids) -> asio::awaitable<void> {
        // Exactly two rounds, one per client request, so this task ends after the second reply and
        // ioc.run() can return.
        for (int i = 0; i < 2; ++i) {
          auto command = co_await commands.async_receive(asio::use_awaitable);
          ids.push_back(command->id);
          replies.send({command->id, command->command});
        }
      }(link.commands, link.replies, ids),
      "controller");
  runtime::spawn_task(
      ioc,
      [](WorkerResponseHandler<int, int> client) -> asio::awaitable<void> {
        EXPECT_EQ(co_await client.request(5), 5);
        EXPECT_EQ(co_await client.request(6), 6);
      }(link.client),
      "client");
  ioc.run();
  // Ids count up from zero across the process, one per request: any earlier request in this
  // executable would shift both values.
  EXPECT_EQ(ids, (std::vector<RequestId>{0, 1}));
}

}  // namespace request_id_test
}  // namespace kestrova_srv::workers
