#include "workers/answers/answers.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <list>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/debug_text.hpp"
#include "runtime/channel.hpp"
#include "workers/answers/bounded_hash_map.hpp"

namespace kestrova_srv::workers::answers {

namespace asio = boost::asio;
using Clock = Answers::Clock;

namespace {

// A registered wait as an insertion sees it: where to send the key of an
// answer just stored.
struct Watch {
  runtime::Sender<CommandId> wake;
};

using Watches = std::list<std::shared_ptr<const Watch>>;

}  // namespace

struct Answers::Shared {
  explicit Shared(std::size_t capacity) : table(capacity) {}

  std::optional<Bytes> take(CommandId id) {
    std::lock_guard lock(mutex);
    if (auto it = kept.find(id); it != kept.end()) {
      std::optional<Bytes> answer(std::move(it->second));
      kept.erase(it);
      return answer;
    }
    return table.remove(id);
  }

  // Lock held.
  void store(CommandId key, Bytes answer) {
    if (watches.contains(key))
      kept.insert_or_assign(key, std::move(answer));
    else
      table.insert(key, std::move(answer));
  }

  std::mutex mutex;  // held for one step on the answers or the list of watches, never across a wait
  BoundedHashMap<CommandId, Bytes> table;
  // The answers under keys that registered waits want, one per key, as in the
  // table; never evicted. At most one entry per key in `watches`.
  std::unordered_map<CommandId, Bytes> kept;
  // The registered waits by the keys they want: an insertion looks only at
  // those of its key. A key is here while a wait wants it.
  std::unordered_map<CommandId, Watches> watches;
  std::size_t registered = 0;
  std::size_t examined = 0;  // waits looked at by insertions
};

// One wait's place among the registered watches, under each of its keys, for
// as long as it lives (also when its coroutine is destroyed mid-wait).
struct Answers::Registration {
  Registration(std::shared_ptr<Answers::Shared> shared, const std::unordered_set<CommandId>& ids)
      : shared_(std::move(shared)) {
    auto [tx, rx] = runtime::Channel<CommandId>::make();
    wake_ = std::move(rx);
    watch_ = std::make_shared<const Watch>(Watch{std::move(tx)});
    positions_.reserve(ids.size());
    std::lock_guard lock(shared_->mutex);
    for (const CommandId id : ids) {
      Watches& for_key = shared_->watches[id];
      positions_.emplace_back(id, for_key.insert(for_key.end(), watch_));
    }
    ++shared_->registered;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  ~Registration() {
    {
      std::lock_guard lock(shared_->mutex);
      for (const auto& [id, position] : positions_) release(id, position);
      --shared_->registered;
    }
    watch_.reset();  // its channel end is let go outside the lock
  }

  const runtime::Receiver<CommandId>& wake() const { return wake_; }

 private:
  // An answer kept for waits that all ended is one that nobody waits for: it
  // goes to the table like any other. Lock held.
  void release(CommandId id, Watches::iterator position) {
    auto for_key = shared_->watches.find(id);
    for_key->second.erase(position);
    if (!for_key->second.empty()) return;
    shared_->watches.erase(for_key);
    auto kept = shared_->kept.find(id);
    if (kept == shared_->kept.end()) return;
    shared_->table.insert(id, std::move(kept->second));
    shared_->kept.erase(kept);
  }

  std::shared_ptr<Answers::Shared> shared_;
  runtime::Receiver<CommandId> wake_;
  std::shared_ptr<const Watch> watch_;
  std::vector<std::pair<CommandId, Watches::iterator>> positions_;
};

namespace {

using Registration = Answers::Registration;

// The bookkeeping of one wait for several answers: which are still open, in
// which order they expire, and which open waits want each key.
class Pending {
 public:
  explicit Pending(std::vector<Answers::Wanted> wanted)
      : wanted_(std::move(wanted)), found_(wanted_.size()), open_(wanted_.size(), true), left_(wanted_.size()) {
    for (std::size_t i = 0; i < wanted_.size(); ++i) by_key_[wanted_[i].id].push_back(i);
    by_deadline_.resize(wanted_.size());
    std::iota(by_deadline_.begin(), by_deadline_.end(), std::size_t{0});
    std::stable_sort(by_deadline_.begin(), by_deadline_.end(),
                     [&](std::size_t a, std::size_t b) { return wanted_[a].deadline < wanted_[b].deadline; });
  }

  bool done() const { return left_ == 0; }

  std::unordered_set<CommandId> keys() const {
    std::unordered_set<CommandId> keys;
    for (const auto& [key, waits] : by_key_) keys.insert(key);
    return keys;
  }

  // Hands the answer stored under `key` to the earliest open wait for it. The
  // table holds one answer per key, so one look per key is enough.
  void take(Answers::Shared& shared, CommandId key) {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return;  // a note for a key this wait no longer needs
    auto& waits = it->second;
    while (!waits.empty() && !open_[waits.front()]) waits.pop_front();
    if (waits.empty()) return;
    auto answer = shared.take(key);
    if (!answer) return;  // gone between the note and now: not found yet
    close(waits.front(), std::move(answer));
    waits.pop_front();
  }

  void take_every_key(Answers::Shared& shared) {
    for (const auto& entry : by_key_) take(shared, entry.first);
  }

  // Closes the open waits whose deadline is not after `now`, each after a last
  // look at the table; returns the nearest deadline still open, if any.
  std::optional<Clock::time_point> expire(Answers::Shared& shared, Clock::time_point now) {
    for (; next_to_expire_ < by_deadline_.size(); ++next_to_expire_) {
      const std::size_t i = by_deadline_[next_to_expire_];
      if (!open_[i]) continue;
      if (wanted_[i].deadline > now) return wanted_[i].deadline;
      take(shared, wanted_[i].id);
      if (open_[i]) close(i, std::nullopt);
    }
    return std::nullopt;
  }

  std::vector<std::optional<Bytes>> results() && { return std::move(found_); }

 private:
  void close(std::size_t i, std::optional<Bytes> answer) {
    found_[i] = std::move(answer);
    open_[i] = false;
    --left_;
  }

  std::vector<Answers::Wanted> wanted_;
  std::vector<std::optional<Bytes>> found_;
  std::vector<bool> open_;
  std::size_t left_;
  std::unordered_map<CommandId, std::deque<std::size_t>> by_key_;  // in the order of `wanted`
  std::vector<std::size_t> by_deadline_;
  std::size_t next_to_expire_ = 0;
};

// `registration` is made here when none is given.
asio::awaitable<std::vector<std::optional<Bytes>>> wait_for(std::shared_ptr<Answers::Shared> shared,
                                                            std::unique_ptr<Registration> registration,
                                                            std::vector<Answers::Wanted> wanted) {
  Pending pending(std::move(wanted));
  if (pending.done()) co_return std::move(pending).results();
  // Registered before the first look: an answer stored after that look wakes
  // the wait, one stored before it is found by the look.
  if (!registration) registration = std::make_unique<Registration>(shared, pending.keys());
  pending.take_every_key(*shared);
  for (;;) {
    const auto now = Clock::now();
    const auto deadline = pending.expire(*shared, now);
    if (!deadline) break;
    auto note = co_await registration->wake().async_receive_for(*deadline - now, asio::use_awaitable);
    if (note) {
      pending.take(*shared, *note);
      continue;
    }
    if (note.error() != runtime::RecvError::Timeout) break;  // cancelled: what is open stays empty
  }
  co_return std::move(pending).results();
}

asio::awaitable<std::optional<Bytes>> wait_one(std::shared_ptr<Answers::Shared> shared, CommandId id,
                                               Clock::duration timeout) {
  // Far enough for "for ever", near enough not to overflow the clock.
  timeout = std::min<Clock::duration>(timeout, std::chrono::hours(24 * 365));
  std::vector<Answers::Wanted> wanted{Answers::Wanted{id, Clock::now() + timeout}};
  auto found = co_await wait_for(std::move(shared), nullptr, std::move(wanted));
  co_return std::move(found.front());
}

}  // namespace

Answers::Expectation::Expectation(std::unique_ptr<Registration> registration)
    : registration_(std::move(registration)) {}
Answers::Expectation::Expectation(Expectation&&) noexcept = default;
Answers::Expectation& Answers::Expectation::operator=(Expectation&&) noexcept = default;
Answers::Expectation::~Expectation() = default;

Answers::Answers(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

void Answers::insert(Bytes answer) const {
  const CommandId key = parse_answer_id(answer).value_or(0);
  std::vector<std::shared_ptr<const Watch>> woken;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->store(key, std::move(answer));
    if (auto for_key = shared_->watches.find(key); for_key != shared_->watches.end()) {
      woken.assign(for_key->second.begin(), for_key->second.end());
      shared_->examined += woken.size();
    }
  }
  for (const auto& watch : woken) watch->wake.send(key);
}

std::optional<Bytes> Answers::remove(CommandId id) const { return shared_->take(id); }

void Answers::clear() const {
  std::lock_guard lock(shared_->mutex);
  shared_->table.clear();
  shared_->kept.clear();
}

asio::awaitable<std::optional<Bytes>> Answers::wait_answer(CommandId id, Clock::duration timeout) const {
  return wait_one(shared_, id, timeout);
}

asio::awaitable<std::vector<std::optional<Bytes>>> Answers::wait_answers(std::vector<Wanted> wanted) const {
  return wait_for(shared_, nullptr, std::move(wanted));
}

Answers::Expectation Answers::expect(std::span<const CommandId> ids) const {
  return Expectation(std::make_unique<Registration>(shared_, std::unordered_set<CommandId>(ids.begin(), ids.end())));
}

asio::awaitable<std::vector<std::optional<Bytes>>> Answers::wait_answers(Expectation expectation,
                                                                         std::vector<Wanted> wanted) const {
  return wait_for(shared_, std::move(expectation.registration_), std::move(wanted));
}

std::size_t Answers::len() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->table.len() + shared_->kept.size();
}

bool Answers::contains_key(CommandId id) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->table.contains_key(id) || shared_->kept.contains(id);
}

std::size_t Answers::waits() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->registered;
}

std::size_t Answers::waits_examined() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->examined;
}

std::string Answers::debug() const {
  std::lock_guard lock(shared_->mutex);
  return "Answers { answers: " +
         shared_->table.debug([](CommandId key) { return std::to_string(key); },
                              [](const Bytes& answer) { return common::debug_bytes(answer); }) +
         " }";
}

}  // namespace kestrova_srv::workers::answers
