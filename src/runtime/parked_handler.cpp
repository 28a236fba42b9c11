#include "runtime/parked_handler.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace kestrova_srv::runtime {

namespace detail {

struct ContextLife {
  // Counts a post or a destruction of a handler made outside the lock, or a
  // running call; the context's shutdown waits for none to be left.
  void enter() { ++busy; }
  void leave() {
    {
      std::lock_guard lock(mutex);
      --busy;
    }
    idle.notify_all();
  }

  // From the context's shutdown on, nothing is posted to it; what is still
  // parked is destroyed here, while the context's services exist.
  void shut_down() {
    std::vector<std::unique_ptr<ParkedOp>> dropped;
    {
      std::unique_lock lock(mutex);
      alive = false;
      idle.wait(lock, [&] { return busy == 0; });
      for (ParkedHandler* parked : handlers) {
        if (parked->op_) dropped.push_back(std::move(parked->op_));
      }
    }
    // Destroyed outside the lock: a dropped task may release a lock whose next
    // waiter is parked here too.
  }

  std::mutex mutex;
  std::condition_variable idle;
  bool alive = true;
  int busy = 0;
  std::list<ParkedHandler*> handlers;
};

namespace {

class LifeService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit LifeService(boost::asio::execution_context& context)
      : service(context), life_(std::make_shared<ContextLife>()) {}

  std::shared_ptr<ContextLife> life() const { return life_; }

 private:
  void shutdown() override { life_->shut_down(); }

  std::shared_ptr<ContextLife> life_;
};

}  // namespace

std::shared_ptr<ContextLife> context_life(boost::asio::execution_context& context) {
  return boost::asio::use_service<LifeService>(context).life();
}

}  // namespace detail

namespace {

// Destroys a handler taken out under the lock, counted as busy so that its
// context's shutdown cannot complete meanwhile.
void destroy_counted(detail::ContextLife& life, std::unique_ptr<detail::ParkedOp> op) {
  op.reset();
  life.leave();
}

}  // namespace

std::shared_ptr<ParkedHandler> ParkedHandler::adopt(std::shared_ptr<detail::ContextLife> life,
                                                    std::unique_ptr<detail::ParkedOp> op) {
  std::shared_ptr<ParkedHandler> parked(new ParkedHandler());
  parked->life_ = std::move(life);
  detail::ContextLife& state = *parked->life_;
  {
    std::lock_guard lock(state.mutex);
    parked->position_ = state.handlers.insert(state.handlers.end(), parked.get());
    if (state.alive) {
      parked->op_ = std::move(op);
      return parked;
    }
    state.enter();
  }
  destroy_counted(state, std::move(op));  // parked on a context that is going
  return parked;
}

ParkedHandler::~ParkedHandler() {
  std::unique_ptr<detail::ParkedOp> op;
  {
    std::lock_guard lock(life_->mutex);
    life_->handlers.erase(position_);
    if (!op_) return;
    op = std::move(op_);
    life_->enter();
  }
  destroy_counted(*life_, std::move(op));
}

bool ParkedHandler::complete(boost::system::error_code ec) {
  std::unique_ptr<detail::ParkedOp> op;
  {
    std::lock_guard lock(life_->mutex);
    if (!life_->alive || !op_) return false;
    op = std::move(op_);
    life_->enter();
  }
  post_taken(std::move(op), ec);
  return true;
}

bool ParkedHandler::begin_call() {
  std::lock_guard lock(life_->mutex);
  if (!life_->alive || !op_) return false;
  life_->enter();
  return true;
}

void ParkedHandler::end_call() {
  std::unique_ptr<detail::ParkedOp> op;
  bool alive = false;
  {
    std::lock_guard lock(life_->mutex);
    op = std::move(op_);
    alive = life_->alive;
  }
  // Still counted by the call: the context cannot finish going meanwhile.
  if (op && alive) return post_taken(std::move(op), {});
  destroy_counted(*life_, std::move(op));
}

void ParkedHandler::post_taken(std::unique_ptr<detail::ParkedOp> op, boost::system::error_code ec) {
  struct Leave {
    detail::ContextLife& life;
    ~Leave() { life.leave(); }
  } leave{*life_};
  op->post(ec);
  op.reset();
}

}  // namespace kestrova_srv::runtime
