// The statement lock of a context: whose turn it is, and what keeps it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace unitio::detail {

// The process's context is constant-initialized and never ended, and its
// lock with it.
static_assert(std::is_trivially_destructible_v<std::mutex>, "a lock of the process's context would run at exit");

/// The read or write statement that keeps a context's turn from its begin to
/// its end.
enum class StatementKind : std::uint8_t { none, read, write };

/// Whose turn it is on one context: a mutex and the thread that holds it.
/// Every call of the context enters (taking the turn unless its thread holds
/// it already: inside its own read or write statement, or in a hook that a
/// call of the same thread calls) and leaves (giving the turn back at the end
/// of the outermost call, unless a statement holds it); a failure gives it
/// back at once, before its report and its stop, which may call the context
/// as any caller may.
class StatementLock {
public:
    /// A call of the context begins on this thread.
    void enter() {
        if (!held_here()) {
            mutex_.lock();
            owner_.store(::pthread_self(), std::memory_order_relaxed);
        }
        ++depth_;
    }
    /// The call ends.
    void leave() {
        if (--depth_ == 0 && statement_ == StatementKind::none) release();
    }
    /// A read or write statement begins: the turn stays until it ends.
    void hold(StatementKind kind) { statement_ = kind; }
    /// It ends; the call that ends it gives the turn back as it leaves.
    void end_statement() { statement_ = StatementKind::none; }
    /// The statement abandoned and the turn given back, whatever the depth of
    /// the calls: for a failure, or a hook that threw. Nothing when this
    /// thread does not hold it.
    void give_back() {
        if (!held_here()) return;
        depth_ = 0;
        statement_ = StatementKind::none;
        release();
    }

    bool held_here() const { return owner_.load(std::memory_order_relaxed) == ::pthread_self(); }
    StatementKind statement() const { return statement_; }
    /// A call made from within another call of the same thread: a hook's.
    bool nested() const { return depth_ > 1; }

private:
    void release() {
        owner_.store(pthread_t{}, std::memory_order_relaxed);
        mutex_.unlock();
    }

    std::mutex mutex_;
    std::atomic<pthread_t> owner_{};
    int depth_ = 0;  // calls of the holding thread in progress
    StatementKind statement_ = StatementKind::none;
};

}  // namespace unitio::detail
