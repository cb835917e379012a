#include "base/cancel.hpp"

#include <stop_token>

namespace quillmere::base {

struct CancelToken::State {
  struct Forward {
    State* child;
    void operator()() const { child->source.request_stop(); }
  };

  std::stop_source source;
  std::optional<Deadline> deadline;
  std::shared_ptr<State> parent;
  // Cancels this token when the parent is cancelled; removed with this state.
  std::unique_ptr<std::stop_callback<Forward>> link;
};

namespace {

class CallbackRegistration final : public CancelToken::Registration {
 public:
  CallbackRegistration(std::stop_token token, std::function<void()> fn)
      : callback_(std::move(token), std::move(fn)) {}

 private:
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::Cancel() const { state_->source.request_stop(); }

CancelToken::Reason CancelToken::Why() const {
  if (state_->source.stop_requested()) return Reason::Cancelled;
  if (auto deadline = EarliestDeadline(); deadline && std::chrono::steady_clock::now() >= *deadline) {
    return Reason::DeadlineExceeded;
  }
  return Reason::None;
}

std::optional<CancelToken::Deadline> CancelToken::EarliestDeadline() const {
  std::optional<Deadline> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

CancelToken CancelToken::Child() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->link = std::make_unique<std::stop_callback<State::Forward>>(state_->source.get_token(),
                                                                      State::Forward{child.get()});
  return CancelToken(std::move(child));
}

CancelToken CancelToken::WithDeadline(Deadline deadline) const {
  CancelToken child = Child();
  child.state_->deadline = deadline;
  return child;
}

std::unique_ptr<CancelToken::Registration> CancelToken::OnCancel(std::function<void()> fn) const {
  return std::make_unique<CallbackRegistration>(state_->source.get_token(), std::move(fn));
}

}  // namespace quillmere::base
