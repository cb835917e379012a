#pragma once

// Cancellation for everything that can be abandoned: a token that anyone holding it may cancel,
// children that are cancelled with their parent, deadlines, and callbacks run on cancellation.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quillmere::base {

class CancelToken {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  enum class Reason { None, Cancelled, DeadlineExceeded };

  // A fresh token that nothing has cancelled yet.
  CancelToken();

  // Cancels this token and its children. Later calls do nothing. Callbacks registered on the
  // token run on the cancelling thread before this returns.
  void Cancel() const;

  // Why the token is done: cancelled (itself or an ancestor) or past its deadline.
  Reason Why() const;
  bool Done() const { return Why() != Reason::None; }

  // The earliest deadline of this token and its ancestors.
  std::optional<Deadline> EarliestDeadline() const;

  // A token cancelled when this one is, and cancellable on its own.
  CancelToken Child() const;
  // A child that is also done at the deadline. Passing the deadline runs no callbacks: waits
  // that honour tokens bound themselves by EarliestDeadline().
  CancelToken WithDeadline(Deadline deadline) const;
  CancelToken WithTimeout(std::chrono::steady_clock::duration timeout) const {
    return WithDeadline(std::chrono::steady_clock::now() + timeout);
  }

  // Runs fn once when the token is cancelled, or at once when it already is. Destroying the
  // registration removes fn, and waits for it to finish if it is running on another thread.
  class Registration {
   public:
    virtual ~Registration() = default;
  };
  [[nodiscard]] std::unique_ptr<Registration> OnCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::base
