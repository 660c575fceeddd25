// Contexts: their making and ending, the process's own, the normal end and
// storage obtained through a context; the statements that a context's lock
// lets through, and the hooks it calls.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "context_state.hpp"

namespace unitio {

namespace detail {

namespace {

Context::Settings checked(Context::Settings settings) {
    if (settings.subrecord_limit < 1) settings.subrecord_limit = 1;
    if (settings.subrecord_limit > kLargestSubrecord) settings.subrecord_limit = kLargestSubrecord;
    return settings;
}

// The state of the process's context exists before anything runs: threads
// that meet at its first use only take turns on its lock, and nothing of it
// runs at exit while another thread may still write.
static_assert(std::is_trivially_destructible_v<ContextState>, "nothing of the process's context may run at exit");
constinit ContextState g_process_state;

}  // namespace

ContextState& state_of(Context& context) noexcept { return *context.state_; }

void ContextState::begin_statement(std::string_view operation, std::int32_t unit, const Place& place) {
    const Operation called{operation, unit, place};
    // A call from a hook, inside another call, or inside a statement.
    if (lock.nested() || lock.statement() != StatementKind::none) fail(kOutOfOrder, called);
    current = called;
    make_list();
    if (Unit* u = find_unit(unit)) u->last.remember(*this, current);
}

void ContextState::end_statement() {
    lock.end_statement();
    transfer.unit = nullptr;
}

void ContextState::expect_statement(StatementKind kind, std::string_view operation) {
    if (lock.nested() || lock.statement() != kind) fail(kOutOfOrder, Operation{operation, current.unit, current.place});
}

void KeptText::copy(ContextState& state, std::string_view text) {
    if (text.size() <= sizeof own_) {
        release();
        if (!text.empty()) std::memcpy(own_, text.data(), text.size());
        size_ = text.size();
        return;
    }
    char* bytes = static_cast<char*>(state.obtain(text.size(), 1));
    std::memcpy(bytes, text.data(), text.size());
    release();
    long_ = bytes;
    size_ = text.size();
}

void KeptText::release() {
    std::free(long_);
    long_ = nullptr;
    size_ = 0;
}

const char* ContextState::lookup(const char* name) {
    if (settings.environment == nullptr) return std::getenv(name);
    return call_out([&] { return settings.environment(settings.data, name); });
}

}  // namespace detail

// The handle on it, made at compile time; its destructor leaves a state it
// does not own as it is.
constinit Context Context::process_{detail::g_process_state};

Context& process_context() noexcept { return Context::process_; }

Context::Context() : Context(Settings{}) {}

Context::Context(const Settings& settings) : state_(nullptr), owned_(true) {
    const Settings kept = detail::checked(settings);
    void* storage = std::malloc(sizeof(detail::ContextState));
    if (storage == nullptr) detail::fail_storage(kept, 1, sizeof(detail::ContextState));
    state_ = new (storage) detail::ContextState(kept);
}

Context::~Context() {
    if (!owned_) return;
    state_->close_everything();
    state_->~ContextState();
    std::free(state_);
}

void* Context::obtain_storage(std::size_t count, std::size_t size) {
    detail::ContextState& state = *state_;
    return detail::guarded(state, [&] { return state.obtain(count, size); });
}

void normal_end() {
    process_context().close_all();
    std::fflush(nullptr);
    std::exit(0);
}

}  // namespace unitio
