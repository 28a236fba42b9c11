// The table of received answers, keyed by the identifier each carries (0 for an
// answer without one), and the waits for them. Copies share the table.
//
// The table holds the newest `capacity` answers that nobody waits for. An
// answer under a key that a registered wait wants is kept beside the table,
// out of its eviction, until a wait takes it or the last wait for its key ends
// (then it joins the table as its newest entry): a read of more commands than
// the table holds, or many reads at once, lose none of their answers, while
// answers nobody takes still cannot pile up.
//
// Its lock is held for one look-up, insertion or removal at a time and never
// across a wait. A wait does not poll: each insertion wakes the waits that want
// the key just stored, and the stored answers stay the truth (a woken wait that
// finds the entry gone, because another wait took it or a clear emptied the
// table, goes on waiting until its deadline).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "workers/answers/command_id.hpp"

namespace kestrova_srv::workers::answers {

class Answers {
 public:
  using Clock = std::chrono::steady_clock;

  // One answer wanted by a wait, and until when.
  struct Wanted {
    CommandId id;
    Clock::time_point deadline;
  };

  struct Registration;

  // A wait registered before its commands go out, so that no answer to them
  // can come before it: from now until it is spent or dropped, the answers
  // under its keys wake it and are kept for it. Made by `expect`, spent by
  // `wait_answers`.
  class Expectation {
   public:
    Expectation(Expectation&&) noexcept;
    Expectation& operator=(Expectation&&) noexcept;
    ~Expectation();

   private:
    friend class Answers;
    explicit Expectation(std::unique_ptr<Registration> registration);
    std::unique_ptr<Registration> registration_;
  };

  explicit Answers(std::size_t capacity);

  // Stores the answer under its identifier (0 when it carries none), replacing
  // an answer stored under the same key, and wakes the waits for that key.
  void insert(Bytes answer) const;
  std::optional<Bytes> remove(CommandId id) const;
  void clear() const;

  // The answer stored under `id` or stored there within `timeout`, taken out of
  // the table; none when none came in time. An answer already stored is found
  // even with a zero timeout.
  boost::asio::awaitable<std::optional<Bytes>> wait_answer(CommandId id, Clock::duration timeout) const;

  // Waits for several answers at once, each until its own deadline; the results
  // in the order of `wanted`. When several entries want the same key, an answer
  // stored under it goes to the earliest entry still waiting. A cancelled wait
  // gives none for every answer it has not taken yet.
  boost::asio::awaitable<std::vector<std::optional<Bytes>>> wait_answers(std::vector<Wanted> wanted) const;

  // Registers a wait for the answers under `ids`, to be spent by wait_answers.
  Expectation expect(std::span<const CommandId> ids) const;
  // As above, for the wait that `expectation` registered; every key of
  // `wanted` must be one of its keys.
  boost::asio::awaitable<std::vector<std::optional<Bytes>>> wait_answers(Expectation expectation,
                                                                         std::vector<Wanted> wanted) const;

  // For tests and diagnostics.
  std::size_t len() const;  // stored answers, those kept for waits included
  bool contains_key(CommandId id) const;
  std::size_t waits() const;  // waits registered now
  // How many registered waits the insertions have looked at, all told.
  std::size_t waits_examined() const;

  // "Answers { answers: BoundedHashMap { ... } }", answers as decimal byte lists.
  std::string debug() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrova_srv::workers::answers
