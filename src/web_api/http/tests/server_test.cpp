#include "web_api/http/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/http_test_server.hpp"
#include "testsupport/log_capture.hpp"
#include "web_api/http/reply.hpp"

namespace kestrova_srv::web_api::http {
namespace server_test {

using namespace testing;

// Answers with what it was given, a body of at most `limit` bytes, so that a
// test sees what the session parsed.
asio::awaitable<Reply> echo_within(Request request, std::size_t limit) {
  auto body = co_await read_whole(request, limit);
  if (!body.ok()) {
    const BodyFault fault = body.error();
    co_return empty_reply(fault == BodyFault::TooLarge ? 413 : fault == BodyFault::NoMemory ? 503 : 400);
  }
  std::string text = std::string(method_name(request.method)) + " " + request.path + " ?" + request.query +
                     " type=" + request.content_type.value_or("-") + " body=" + std::string(body->text());
  co_return plain_text_reply(200, std::move(text));
}

asio::awaitable<Reply> echo(Request request) { co_return co_await echo_within(std::move(request), 16 << 20); }

class ServerTest : public ::testing::TestWithParam<int> {
 protected:
  int threads() const { return GetParam(); }
};

TEST_P(ServerTest, KeepAliveServesRequestsOneAfterAnotherOnOneConnection) {
  TestServer server(echo, threads());
  SyncConnection connection(server.endpoint());
  ASSERT_TRUE(connection.connected());

  auto first = connection.send(get("/a?x=1&y"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET /a ?x=1&y type=- body=");
  EXPECT_EQ(first->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(connection.reusable());

  // A GET may carry a body too.
  auto second = connection.send({Method::Get, "/b", {{"Content-Type", "application/json"}}, R"({"k":1})"});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->body, R"(GET /b ? type=application/json body={"k":1})");

  auto third = connection.send({Method::Put, "/c?", {}, std::string(3 << 20, 'z')});
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->body, "PUT /c ? type=- body=" + std::string(3 << 20, 'z'));
  EXPECT_EQ(server.server().open_connections(), 1u);
}

TEST_P(ServerTest, WireFormsOfRequests) {
  TestServer server(echo, threads());
  struct Case {
    std::string name, request, expected;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"pipelined requests are answered in order",
       "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n", "GET /two", false},
      {"chunked body read whole",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "body=abcde", false},
      {"HTTP/1.0 closes after its reply", "GET /old HTTP/1.0\r\n\r\n", "GET /old", true},
      {"Connection: close is honoured", "GET /bye HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET /bye", true},
      {"a request line that is not HTTP gets 400", "NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"bad chunk framing gets 400", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "Failed to buffer the request body: ", true},
      // Each would otherwise run its body's bytes as a second request.
      {"a last coding other than chunked gets 400",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"chunked before another coding gets 400",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       true},
      {"a later field's coding counts",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"Transfer-Encoding on HTTP/1.0 gets 400", "POST /c HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"chunked is read whatever its case and the spaces around it",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \t Chunked \r\n\r\n1\r\nq\r\n0\r\n\r\n", "body=q", false},
      {"trailers within the head's limit are read",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\nX-T: " +
           std::string(60000, 't') + "\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /after", false},
      // The server implements no coding but chunked, and the parser would
      // stop at a parameter: anything else is refused, not guessed at.
      {"a coding before chunked gets 400",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity, chunked\r\n\r\n1\r\nq\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"Content-Length beside Transfer-Encoding gets 400",
       "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"trailers past the head's limit get 400",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(40000, 't') +
           "\r\nX-U: " + std::string(40000, 'u') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"a long chunk extension gets 400",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" + std::string(4096, 'e') +
           "\r\nq\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(server.port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(c.request));
    if (c.closes) {
      EXPECT_TRUE(raw.read_to_close());
    } else {
      raw.read_until(c.expected);
    }
    EXPECT_NE(raw.received().find(c.expected), std::string::npos) << raw.received();
  }
}

TEST_P(ServerTest, ExpectContinueGetsInterimReplyBeforeTheBody) {
  TestServer server(echo, threads());
  RawConnection raw(server.port());
  ASSERT_TRUE(raw.send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_NE(raw.read_until("\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  ASSERT_TRUE(raw.send("hello"));
  EXPECT_NE(raw.read_until("body=hello").find("body=hello"), std::string::npos);
}

// The declared length reserves nothing, even for a service that takes a body
// of any length: the server keeps answering others, and that connection only
// waits for bytes that never come.
TEST_P(ServerTest, HugeDeclaredLengthDoesNotStopTheServer) {
  TestServer server([](Request request) { return echo_within(std::move(request), SIZE_MAX); }, threads(),
                    ServerOptions{.shutdown_grace = 10ms});
  RawConnection greedy(server.port());
  ASSERT_TRUE(greedy.send("PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n0123456789"));
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 1; }));

  auto other = sync_fetch(server.endpoint(), get("/other"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->body, "GET /other ? type=- body=");

  // Still reading the body; shut-down closes it once the grace period is over.
  server.shutdown();
  ASSERT_TRUE(server.wait_ended());
  EXPECT_TRUE(greedy.read_to_close());
  EXPECT_EQ(greedy.received(), "");
}

// Bodies read whole share one budget of memory: a body that finds it spent is
// answered 503 and its connection closed, and what a body held comes back
// once its request has been served.
TEST_P(ServerTest, BodiesReadWholeShareOneBudget) {
  const std::size_t budget = 1 << 20;
  TestServer server(echo, threads(), ServerOptions{.body_buffer_bytes = budget});
  RawConnection refused(server.port());
  ASSERT_TRUE(refused.send("PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(budget + 1) +
                           "\r\n\r\n" + std::string(budget + 1, 'b') + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(refused.read_to_close());
  EXPECT_TRUE(refused.received().starts_with("HTTP/1.1 503 ")) << refused.received();
  EXPECT_NE(refused.received().find("\r\nConnection: close\r\n"), std::string::npos) << refused.received();
  EXPECT_EQ(refused.received().find("GET /after"), std::string::npos) << refused.received();

  // All of it, twice on one connection: each body gives its share back.
  SyncConnection connection(server.endpoint());
  for (int round = 0; round < 2; ++round) {
    auto whole = connection.send({Method::Put, "/fits", {}, std::string(budget, 'f')});
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, "PUT /fits ? type=- body=" + std::string(budget, 'f'));
  }
}

// A service that answers on the head alone never costs the reading of the
// body, nor does a body that declares more than the service takes: no interim
// reply, the answer at once, and the connection ends since the unread body
// cannot be skipped.
TEST_P(ServerTest, BodyIsReadOnlyWhenTheServiceAsks) {
  TestServer server(
      [](Request request) -> asio::awaitable<Reply> {
        if (request.path == "/read") co_return co_await echo(std::move(request));
        co_return empty_reply(404);
      },
      threads());
  struct Case {
    std::string name, request, expected;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"unread declared body", "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n",
       "HTTP/1.1 404 Not Found", true},
      {"no interim reply for an unread body",
       "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 404 Not Found",
       true},
      {"unread chunked body", "PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 404 Not Found", true},
      {"declared past the limit", "PUT /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10737418240\r\n\r\n{\"k\":",
       "HTTP/1.1 413 ", true},
      {"declared past the limit, with no interim reply",
       "PUT /read HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 ", true},
      {"an empty body keeps the connection",
       "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\nGET /read HTTP/1.1\r\nHost: x\r\n\r\n", "GET /read",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(server.port());
    ASSERT_TRUE(raw.send(c.request));
    if (c.closes) {
      EXPECT_TRUE(raw.read_to_close());
      EXPECT_EQ(raw.received().find("100 Continue"), std::string::npos);
    } else {
      raw.read_until(c.expected);
    }
    EXPECT_NE(raw.received().find(c.expected), std::string::npos) << raw.received();
  }
}

// A body the service reads past "/read"; any other request is refused on its head.
asio::awaitable<Reply> read_or_refuse(Request request) {
  if (request.path == "/read") co_return co_await echo(std::move(request));
  co_return empty_reply(404);
}

// A reply sent before the request's body was read ends the connection, and
// what the client still sends is read and dropped: a client that sends its
// whole body before it reads (as one does that does not wait for "100
// Continue") gets to send all of it and then reads its reply, where a close
// on the unread bytes would reset the connection under it.
TEST_P(ServerTest, RefusalsBeforeTheBodyLetTheClientSendItAndThenReadTheReply) {
  const std::string body(64 << 20, 'b');
  std::string chunks;
  for (int i = 0; i < 32; ++i) chunks += "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
  chunks += "0\r\n\r\n";
  const auto declaring = [](std::string_view head, std::size_t length) {
    return std::string(head) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  struct Case {
    std::string name;
    ServerOptions options;
    std::string head;
    std::string_view body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"declared past the limit", {}, declaring("PUT /read HTTP/1.1\r\nHost: x\r\n", body.size()), body,
       "HTTP/1.1 413 "},
      {"chunks past the limit", {}, "PUT /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunks,
       "HTTP/1.1 413 "},
      {"the body budget spent", {.body_buffer_bytes = 1 << 20},
       declaring("PUT /read HTTP/1.1\r\nHost: x\r\n", 15 << 20), std::string_view(body).substr(0, 15 << 20),
       "HTTP/1.1 503 "},
      {"a body the service does not read", {}, declaring("PUT /x HTTP/1.1\r\nHost: x\r\n", body.size()), body,
       "HTTP/1.1 404 "},
      {"a framing the server refuses", {}, "PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", body,
       "HTTP/1.1 400 "},
      {"a head the server cannot read", {}, "NONSENSE\r\n\r\n", body, "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(read_or_refuse, threads(), c.options);
    RawConnection raw(server.port());
    ASSERT_TRUE(raw.send(c.head));
    EXPECT_TRUE(raw.send(c.body));
    raw.finish_sending();
    EXPECT_TRUE(raw.read_to_close());
    EXPECT_TRUE(raw.received().starts_with(c.expected)) << raw.received().substr(0, 300);
    EXPECT_NE(raw.received().find("\r\nConnection: close\r\n"), std::string::npos) << raw.received();
    EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 0; }));
  }
}

// A connection that lingers holds its place until its client closes, sends
// nothing for the idle limit, or has sent for the linger limit in all
// however steadily it sends; it is answered nothing more meanwhile.
TEST_P(ServerTest, ALingeringConnectionHoldsItsPlaceUntilItsLimitsPass) {
  enum class Client { Closes, FallsSilent, NeverPauses };
  struct Case {
    std::string name;
    ServerOptions options;
    Client client;
  };
  const std::vector<Case> cases = {
      {"until its client closes", {.linger_limit = 4 * kDeadline, .linger_idle_limit = 4 * kDeadline},
       Client::Closes},
      {"until its client has sent nothing for the idle limit",
       {.linger_limit = 4 * kDeadline, .linger_idle_limit = 50ms}, Client::FallsSilent},
      {"until the linger limit has passed in all", {.linger_limit = 200ms, .linger_idle_limit = 4 * kDeadline},
       Client::NeverPauses},
  };
  const std::size_t cap = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<DescriptorBudget>(cap + kRefusalPlaces);
    TestServer server(read_or_refuse, threads(), c.options, loopback(), budget);
    RawConnection raw(server.port());
    ASSERT_TRUE(raw.send("PUT /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10737418240\r\n\r\n{"));
    // The reply, and then the end of what the server sends while it lingers.
    EXPECT_TRUE(raw.read_to_close());
    EXPECT_TRUE(raw.received().starts_with("HTTP/1.1 413 ")) << raw.received();
    std::atomic<bool> cut = false;
    std::thread trickler([&] {
      while (c.client == Client::NeverPauses && !cut) {
        if (!raw.send("more of the body")) cut = true;
        std::this_thread::sleep_for(2ms);
      }
    });
    if (c.client == Client::Closes) {
      // Its socket and the one the listener holds ahead of its next accept.
      EXPECT_EQ(server.server().open_connections(), 1u);
      EXPECT_TRUE(eventually([&] { return budget->available() == cap - 2; }));
      raw.finish_sending();
    }
    EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 0; }));
    EXPECT_TRUE(eventually([&] { return budget->available() == cap - 1; }));
    if (c.client == Client::NeverPauses) {
      EXPECT_TRUE(eventually([&] { return cut.load(); }));
    }
    cut = true;
    trickler.join();
    EXPECT_EQ(raw.received().find("HTTP/1.1", 1), std::string::npos) << raw.received();
  }
}

// With no place left, a lingering connection gives up its own to a newcomer,
// as one that waits for its client's next request would.
TEST_P(ServerTest, ALingeringConnectionGivesUpItsPlaceToANewcomer) {
  auto budget = std::make_shared<DescriptorBudget>(1 + kRefusalPlaces);
  TestServer server(read_or_refuse, threads(), {.linger_limit = 4 * kDeadline, .linger_idle_limit = 4 * kDeadline},
                    loopback(), budget);
  RawConnection lingering(server.port());
  ASSERT_TRUE(lingering.send("PUT /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10737418240\r\n\r\n{"));
  EXPECT_TRUE(lingering.read_to_close());
  EXPECT_TRUE(lingering.received().starts_with("HTTP/1.1 413 ")) << lingering.received();

  RawConnection newcomer(server.port());
  ASSERT_TRUE(newcomer.send("GET /newcomer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(newcomer.read_to_close());
  EXPECT_TRUE(newcomer.received().starts_with("HTTP/1.1 404 ")) << newcomer.received();
  EXPECT_TRUE(eventually([&] { return !lingering.send("more of the body"); }));
}

// A client that stops reading its reply costs only its own connection once
// the reply has made no progress for the time limit.
TEST_P(ServerTest, ReplyThatIsNotReadEndsOnlyItsConnection) {
  const std::size_t size = 64 << 20;
  TestServer server(
      [size](Request request) -> asio::awaitable<Reply> {
        co_return plain_text_reply(200, std::string(request.path == "/big" ? size : 5, 'r'));
      },
      threads(), ServerOptions{.progress_limit = 50ms});
  RawConnection stalled(server.port());
  ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 1; }));
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 0; }));
  EXPECT_TRUE(stalled.read_to_close());
  EXPECT_LT(stalled.received().size(), size);
  auto other = sync_fetch(server.endpoint(), get("/small"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->body, "rrrrr");
}

// A client that trickles costs its connection: a body or reply must move a
// least amount in every window, and a body that stops is answered 408 where
// the connection can still take a reply.
TEST_P(ServerTest, TransfersThatStallOrTrickleEndTheirConnection) {
  const std::size_t big = 64 << 20;
  auto service = [big](Request request) -> asio::awaitable<Reply> {
    if (request.path == "/big") co_return plain_text_reply(200, std::string(big, 'r'));
    co_return co_await echo(std::move(request));
  };
  // The tricklers move a few hundred bytes a second; the slow reader lets the
  // system's buffers fill and then takes 5 KB a second of them.
  // What they still send after their 408 is dropped for a moment only.
  const ServerOptions trickling{
      .linger_limit = 100ms, .linger_idle_limit = 100ms, .rate_window = 1s, .min_transfer_bytes = 8 << 10};
  struct Case {
    std::string name;
    ServerOptions options;
    std::string request;
    std::string trickle;     // sent a piece at a time after the request, until the connection ends
    std::size_t read_piece;  // read a piece at a time when not 0
    std::string expected;    // what the reply begins with; empty: no reply
  };
  const std::vector<Case> cases = {
      {"a body that stops", ServerOptions{.progress_limit = 50ms},
       "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly-part", "", 0, "HTTP/1.1 408 "},
      {"a body that trickles", trickling, "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n",
       std::string(10, 'b'), 0, "HTTP/1.1 408 "},
      {"a chunked body that trickles", trickling, "PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nbbbbb\r\n", 0, "HTTP/1.1 408 "},
      {"a reply read slowly", trickling, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", "", 100, "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(service, threads(), c.options);
    RawConnection raw(server.port());
    ASSERT_TRUE(raw.send(c.request));
    std::atomic<bool> done = false;
    std::thread trickler([&] {
      while (!done && !c.trickle.empty() && raw.send(c.trickle)) std::this_thread::sleep_for(20ms);
    });
    if (c.read_piece == 0) {
      EXPECT_TRUE(raw.read_to_close());
    } else {
      // What the system buffers for it reaches the client long after the
      // server has let go: the server's count of connections tells.
      EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 1; }));
      std::thread reader([&] {
        while (!done && raw.receive_at_most(c.read_piece)) std::this_thread::sleep_for(20ms);
      });
      EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 0; }));
      done = true;
      reader.join();
    }
    done = true;
    trickler.join();
    EXPECT_EQ(raw.received().substr(0, c.expected.size()), c.expected);
    EXPECT_LT(raw.received().size(), big);
    EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 0; }));
  }
}

// The same window does not cut a client that keeps up.
TEST_P(ServerTest, TransfersThatKeepUpAreNotCut) {
  TestServer server(echo, threads(), ServerOptions{.rate_window = 1s, .min_transfer_bytes = 8 << 10});
  SyncConnection connection(server.endpoint());
  auto reply = connection.send({Method::Put, "/up", {}, std::string(8 << 20, 'k')});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->body.size(), std::string_view("PUT /up ? type=- body=").size() + (8 << 20));
}

// With every place but one held by clients that trickle, the next client gets
// the last place and its reply; one more still gets an answer, never a
// connection closed before its request was read.
TEST_P(ServerTest, NewcomersAtTheCapAreAnsweredBesideTricklingClients) {
  const std::size_t cap = 8;
  TestServer server(echo, threads(), {}, loopback(), std::make_shared<DescriptorBudget>(cap + kRefusalPlaces));
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (std::size_t i = 0; i + 1 < cap; ++i) {
    trickling.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(trickling.back()->send("PUT /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nb"));
  }
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == cap - 1; }));

  RawConnection last(server.port());
  ASSERT_TRUE(last.send("GET /last-place HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(last.read_until("GET /last-place").find("HTTP/1.1 200 "), std::string::npos) << last.received();

  RawConnection past(server.port());
  ASSERT_TRUE(past.send("GET /past-the-cap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(past.read_to_close());
  const auto& got = past.received();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ") || got.starts_with("HTTP/1.1 503 ")) << got;
}

// Connections that have not sent their first head keep their places for their
// first moments only: a newcomer past the cap waits for those to pass rather
// than be refused, and then takes the place of one of them.
TEST_P(ServerTest, NewcomersPastTheCapWaitForTheFirstMomentsOfSilentConnections) {
  const std::size_t cap = 4;
  TestServer server(echo, threads(), {}, loopback(), std::make_shared<DescriptorBudget>(cap + kRefusalPlaces));
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (std::size_t i = 0; i < cap; ++i) silent.push_back(std::make_unique<RawConnection>(server.port()));
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == cap; }));

  RawConnection newcomer(server.port());
  ASSERT_TRUE(newcomer.send("GET /newcomer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(newcomer.read_to_close());
  EXPECT_TRUE(newcomer.received().starts_with("HTTP/1.1 200 ")) << newcomer.received();
  auto closed = [&] {
    return std::count_if(silent.begin(), silent.end(), [](const auto& one) { return one->closed_by_now(); });
  };
  EXPECT_TRUE(eventually([&] { return closed() == 1; }));
  EXPECT_EQ(closed(), 1);
}

// Sockets and the files that handlers open take from one budget: with it
// spent and no connection that may give up its place (both handlers at
// work), a newcomer is told why (503) instead of being closed unanswered;
// once the files and sockets come back, the next one is served.
TEST_P(ServerTest, FilesThatHandlersHoldCountAgainstNewcomers) {
  // The holder's socket and file, and the socket of the connection the
  // listener takes a place for ahead of its accept.
  auto budget = std::make_shared<DescriptorBudget>(3 + kRefusalPlaces);
  auto gate = std::make_shared<Gate>();
  TestServer server(
      [budget, gate](Request request) -> asio::awaitable<Reply> {
        std::optional<DescriptorHold> file;
        if (request.path == "/hold") file = budget->take(1);
        if (request.path == "/hold" && !file) co_return empty_reply(500);
        co_await gate->pass();
        co_return plain_text_reply(200, "served " + request.path);
      },
      threads(), {}, loopback(), budget);
  RawConnection holder(server.port());
  ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return gate->waiting == 1; }));
  RawConnection busy(server.port());
  ASSERT_TRUE(busy.send("GET /busy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return gate->waiting == 2; }));

  RawConnection refused(server.port());
  ASSERT_TRUE(refused.send("GET /refused HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(refused.read_to_close());
  EXPECT_TRUE(refused.received().starts_with("HTTP/1.1 503 ")) << refused.received();

  gate->open = true;
  for (auto* served : {&holder, &busy}) {
    EXPECT_TRUE(served->read_to_close());
    EXPECT_TRUE(served->received().starts_with("HTTP/1.1 200 ")) << served->received();
  }
  auto next = sync_fetch(server.endpoint(), get("/next"));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->body, "served /next");
  EXPECT_TRUE(eventually([&] { return budget->available() == 2; }));
}

// With every place held by handlers at work, each newcomer is answered 503 as
// it comes, in one of the places set aside for refusals. A refused client
// that goes on sending after its answer keeps the server reading what it
// sends, but not a newcomer from its own answer: however long refused
// connections may linger, three times as many newcomers as there are such
// places are each told, one after another.
TEST_P(ServerTest, RefusalsAreAnsweredAsNewcomersArrive) {
  const std::size_t cap = 2;
  auto budget = std::make_shared<DescriptorBudget>(cap + kRefusalPlaces);
  auto gate = std::make_shared<Gate>();
  const ServerOptions lingering{
      .progress_limit = 4 * kDeadline, .linger_limit = 4 * kDeadline, .linger_idle_limit = 4 * kDeadline};
  TestServer server(
      [gate](Request) -> asio::awaitable<Reply> {
        co_await gate->pass();
        co_return plain_text_reply(200, "served");
      },
      threads(), lingering, loopback(), budget);
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (std::size_t i = 0; i < cap; ++i) {
    busy.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(busy.back()->send("GET /busy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return gate->waiting == static_cast<int>(cap); }));

  const std::string_view refusal = "no room for another connection";
  std::vector<std::unique_ptr<RawConnection>> refused;
  for (std::size_t i = 0; i < 3 * kRefusalPlaces; ++i) {
    SCOPED_TRACE("newcomer " + std::to_string(i));
    for (auto& before : refused) before->send("more of the body");
    refused.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(refused.back()->send("PUT /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nthe body"));
    const std::string answer = refused.back()->read_until(refusal);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    ASSERT_NE(answer.find(refusal), std::string::npos) << answer;
  }
  // Those that made way for the newcomers after them were closed.
  for (std::size_t i = 0; i + kRefusalPlaces < refused.size(); ++i) EXPECT_TRUE(refused[i]->read_to_close());

  gate->open = true;
  for (auto& served : busy) {
    EXPECT_TRUE(served->read_to_close());
    EXPECT_TRUE(served->received().starts_with("HTTP/1.1 200 ")) << served->received();
  }
}

// A handler that needs files while connections hold every descriptor of the
// budget gets them when connections that only wait on their clients can give
// up their places, one connection for each descriptor it lacks, never a
// connection whose handler is at work, and none at all when that would not
// be room enough.
TEST_P(ServerTest, HandlersThatNeedFilesTakeThePlacesOfIdleConnections) {
  // The listener holds one place ahead of its next accept, the handler's
  // connection another: the rest go to the others and what is left free.
  const std::size_t cap = 8;
  struct Case {
    std::string name;
    std::size_t free, wanted;
    bool others_at_work;
    int status;
    std::size_t shed;
  };
  const std::vector<Case> cases = {
      {"one file: one idle connection gives up its place", 0, 1, false, 200, 1},
      {"three files: three give up theirs", 0, 3, false, 200, 3},
      {"what is free is taken before a connection is closed", 1, 2, false, 200, 1},
      {"a handler at work keeps its connection", 0, 1, true, 503, 0},
      {"none is closed when all of them would not be room enough", 0, cap - 1, false, 503, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<DescriptorBudget>(cap + kRefusalPlaces);
    auto gate = std::make_shared<Gate>();
    TestServer server(
        [budget, gate](Request request) -> asio::awaitable<Reply> {
          if (request.path == "/busy") co_await gate->pass();
          if (request.path != "/files") co_return plain_text_reply(200, "served " + request.path);
          const auto files = co_await budget->claim(std::stoul(request.query));
          if (!files) co_return empty_reply(503);
          co_return plain_text_reply(200, "files " + std::to_string(files->count()));
        },
        threads(), {}, loopback(), budget);
    const std::size_t count = cap - 2 - c.free;
    const std::string path = c.others_at_work ? "/busy" : "/idle";
    std::vector<std::unique_ptr<RawConnection>> others;
    for (std::size_t i = 0; i < count; ++i) {
      others.push_back(std::make_unique<RawConnection>(server.port()));
      ASSERT_TRUE(others.back()->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      if (!c.others_at_work) others.back()->read_until("served " + path);
    }
    if (c.others_at_work) {
      ASSERT_TRUE(eventually([&] { return gate->waiting == static_cast<int>(count); }));
    }
    SyncConnection worker(server.endpoint());
    ASSERT_TRUE(worker.connected());
    ASSERT_TRUE(eventually([&] { return budget->available() == c.free; }));

    auto reply = worker.send(get("/files?" + std::to_string(c.wanted)));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (c.status == 200) {
      EXPECT_EQ(reply->body, "files " + std::to_string(c.wanted));
    }
    // The connections that gave up their places ended before the files were handed over.
    EXPECT_EQ(server.server().open_connections(), count + 1 - c.shed);
    auto closed = [&] {
      return std::count_if(others.begin(), others.end(), [](const auto& other) { return other->closed_by_now(); });
    };
    EXPECT_TRUE(eventually([&] { return closed() == static_cast<std::ptrdiff_t>(c.shed); }));
    EXPECT_EQ(closed(), static_cast<std::ptrdiff_t>(c.shed));
    EXPECT_TRUE(eventually([&] { return budget->available() == c.free + c.shed; }));
    gate->open = true;
  }
}

// A source that hands out `content` in pieces of at most `most` bytes, and
// fails after `fails_after` bytes when that is less than the content.
class PieceSource final : public ReplySource {
 public:
  PieceSource(std::string content, std::size_t most, std::size_t fails_after = SIZE_MAX)
      : content_(std::move(content)), most_(most), fails_after_(fails_after) {}
  std::uint64_t size() const override { return content_.size(); }
  asio::awaitable<common::Result<std::size_t, std::error_code>> read_some(std::span<char> into) override {
    if (taken_ >= fails_after_) co_return common::Err{std::make_error_code(std::errc::io_error)};
    const std::size_t n = std::min({into.size(), most_, content_.size() - taken_});
    std::memcpy(into.data(), content_.data() + taken_, n);
    taken_ += n;
    co_return n;
  }

 private:
  std::string content_;
  std::size_t most_;
  std::size_t fails_after_;
  std::size_t taken_ = 0;
};

// A reply from a source carries its bytes whole, whether the source hands
// out pieces larger or smaller than the ones the reply is sent in; one that
// fails midway cuts the reply short and ends the connection.
TEST_P(ServerTest, ReplyFromASourceSendsItsBytes) {
  std::string content;
  for (int i = 0; content.size() < (3u << 20); ++i) content += std::to_string(i) + ",";
  TestServer server(
      [content](Request request) -> asio::awaitable<Reply> {
        Reply reply = octet_stream_reply({});
        const std::size_t most = request.path == "/small-pieces" ? 1000 : SIZE_MAX;
        const std::size_t fails_after = request.path == "/failing" ? 100000 : SIZE_MAX;
        reply.source = std::make_shared<PieceSource>(content, most, fails_after);
        co_return reply;
      },
      threads());
  SyncConnection connection(server.endpoint());
  auto head = connection.send({Method::Head, "/", {}, {}});
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(head->body, "");
  for (const char* path : {"/", "/small-pieces"}) {
    auto whole = connection.send(get(path));
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_TRUE(whole->body == content) << path;
  }
  RawConnection failing(server.port());
  ASSERT_TRUE(failing.send("GET /failing HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(failing.read_to_close());
  EXPECT_LT(failing.received().size(), content.size());
}

TEST_P(ServerTest, ServiceThatThrowsGets500AndTheConnectionLivesOn) {
  TestServer server(
      [](Request request) -> asio::awaitable<Reply> {
        if (request.path == "/throw") throw std::runtime_error("handler bug");
        co_return empty_reply(204);
      },
      threads());
  SyncConnection connection(server.endpoint());
  auto failed = connection.send(get("/throw"));
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
  auto next = connection.send(get("/fine"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->status, 204);
}

TEST_P(ServerTest, HeadReplyCarriesTheLengthButNoBody) {
  TestServer server([](Request) -> asio::awaitable<Reply> { co_return plain_text_reply(200, "twelve bytes"); },
                    threads());
  SyncConnection connection(server.endpoint());
  auto head = connection.send({Method::Head, "/", {}, {}});
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->header("Content-Length"), "12");
  EXPECT_EQ(head->body, "");
  // The next reply on the connection is read from the right place.
  auto again = connection.send(get("/"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->body, "twelve bytes");
}

// Graceful: the listener closes, an idle connection closes, the request in
// progress gets its reply (with Connection: close), then the server ends.
TEST_P(ServerTest, ShutdownLetsRequestsInProgressFinish) {
  auto gate = std::make_shared<Gate>();
  TestServer server(
      [gate](Request request) -> asio::awaitable<Reply> {
        if (request.path == "/slow") co_await gate->pass();
        co_return plain_text_reply(200, "done " + request.path);
      },
      threads());
  SyncConnection idle(server.endpoint());
  ASSERT_TRUE(idle.send(get("/first")).ok());

  RawConnection busy(server.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return gate->waiting == 1; }));

  server.shutdown();
  // The idle connection is closed: a further request on it fails.
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 1; }));
  EXPECT_FALSE(idle.send(get("/second")).ok());
  EXPECT_FALSE(RawConnection(server.port()).connected());

  gate->open = true;
  EXPECT_TRUE(busy.read_to_close());
  EXPECT_NE(busy.received().find("done /slow"), std::string::npos);
  EXPECT_NE(busy.received().find("Connection: close"), std::string::npos);
  EXPECT_TRUE(server.wait_ended());
  EXPECT_EQ(server.server().open_connections(), 0u);
}

TEST_P(ServerTest, ShutdownClosesWhatOutlastsTheGracePeriod) {
  TestServer server(
      [](Request) -> asio::awaitable<Reply> {
        co_await sleep_for(std::chrono::hours(1));
        co_return empty_reply(200);
      },
      threads(), ServerOptions{.shutdown_grace = 20ms});
  RawConnection stuck(server.port());
  ASSERT_TRUE(stuck.send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 1; }));
  server.shutdown();
  EXPECT_TRUE(server.wait_ended());
  EXPECT_TRUE(stuck.read_to_close());
  EXPECT_EQ(stuck.received(), "");
  EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 0; }));
}

// Cancelling the task that runs the server closes everything at once, and the
// port can be bound again right away.
TEST_P(ServerTest, CancellationClosesListenerAndConnections) {
  auto gate = std::make_shared<Gate>();
  auto service = [gate](Request) -> asio::awaitable<Reply> {
    co_await gate->pass();
    co_return empty_reply(200);
  };
  auto server = std::make_unique<TestServer>(service, threads());
  auto endpoint = server->endpoint();
  RawConnection idle(endpoint.port());
  RawConnection busy(endpoint.port());
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return gate->waiting == 1; }));
  ASSERT_TRUE(eventually([&] { return server->server().open_connections() == 2; }));

  server->cancel();
  ASSERT_TRUE(server->wait_ended());
  EXPECT_TRUE(idle.read_to_close());
  EXPECT_TRUE(busy.read_to_close());
  EXPECT_FALSE(RawConnection(endpoint.port()).connected());

  TestServer again(echo, threads(), {}, endpoint);
  auto reply = sync_fetch(endpoint, get("/back"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 200);
  gate->open = true;
}

// What a stop cancels has not failed: a new connection that sent nothing,
// one halfway through its head and one whose handler is at work end without
// an ERROR line.
TEST_P(ServerTest, CancellationClosesConnectionsWithoutAnErrorLine) {
  logging::Capture capture;
  auto gate = std::make_shared<Gate>();
  TestServer server(
      [gate](Request) -> asio::awaitable<Reply> {
        co_await gate->pass();
        co_return empty_reply(200);
      },
      threads());
  RawConnection silent(server.port());
  RawConnection half(server.port());
  RawConnection busy(server.port());
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return gate->waiting == 1; }));
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 3; }));

  server.cancel();
  ASSERT_TRUE(server.wait_ended());
  for (RawConnection* connection : {&silent, &half, &busy}) EXPECT_TRUE(connection->read_to_close());
  // A connection's end is counted after whatever it logged.
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 0; }));
  EXPECT_EQ(capture.errors(), std::vector<std::string>{});
}

// What a stop does: ask for the shut-down, then cancel the task at once. The
// cancellation may reach the server just as its accept loop ends; it must
// then be dropped, not delivered to the loop's freed state.
TEST_P(ServerTest, CancellationRacingTheEndOfAShutDownIsHarmless) {
  for (int round = 0; round < 200; ++round) {
    TestServer server(echo, threads());
    server.shutdown();
    server.cancel();
    ASSERT_TRUE(server.wait_ended()) << "round " << round;
  }
}

TEST_P(ServerTest, PortZeroListensOnAPortOfTheSystemsChoice) {
  TestServer server(echo, threads());
  EXPECT_NE(server.port(), 0);
  EXPECT_TRUE(sync_fetch(server.endpoint(), get("/")).ok());
}

INSTANTIATE_TEST_SUITE_P(Threads, ServerTest, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

// The caller learns why the address could not be bound, in the system's words.
TEST(ServerBind, FailureCarriesTheSystemsReason) {
  asio::io_context ioc;
  auto holder = HttpServer::bind(ioc, loopback(), echo);
  ASSERT_TRUE(holder.ok());
  struct Case {
    std::string name;
    tcp::endpoint endpoint;
    int code;
  };
  const std::vector<Case> cases = {
      {"port in use", (*holder)->local_endpoint(), EADDRINUSE},
      {"address not on this machine", {asio::ip::make_address("192.0.2.1"), 0}, EADDRNOTAVAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = HttpServer::bind(ioc, c.endpoint, echo);
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().code, c.code);
    EXPECT_EQ(bound.error().reason, std::strerror(c.code));
  }
}

// Any HTTP reply counts, 404 included; silence and refusal do not.
TEST(Probe, AnswersWhetherAnHttpServerReplies) {
  constexpr auto kPeriod = 10ms;
  TestServer live([](Request) -> asio::awaitable<Reply> { co_return empty_reply(404); }, 1);

  asio::io_context ioc;
  tcp::acceptor silent(ioc, loopback());  // listens, accepts into its backlog, never answers
  const RefusingPort closed;
  struct Case {
    std::string name;
    tcp::endpoint at;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"a live server's 404", live.endpoint(), true},
      {"a listener that never answers", silent.local_endpoint(), false},
      {"nothing listening", closed.endpoint(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_here(ioc, probe(c.at, "/the/route/does/not/matter", 200ms, kPeriod)), c.answers);
  }
}

}  // namespace server_test
}  // namespace kestrova_srv::web_api::http
