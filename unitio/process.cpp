// The process's context, on which the free functions act. Its layer is
// constant-initialized: it exists before anything runs, so threads that meet
// at its first use only take turns on its lock, and it has no destructor that
// could end it at exit while another thread still writes.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "unitio_internal.hpp"

namespace unitio::detail {

namespace {

static_assert(std::is_trivially_destructible_v<Layer>, "nothing of the layer may run at exit");
constinit Layer g_process_layer;

}  // namespace

Layer& process_layer() { return g_process_layer; }

}  // namespace unitio::detail

namespace unitio {

Context::Context(detail::Layer& shared) : layer_(&shared), owned_(false) {}

namespace {

alignas(Context) unsigned char g_process_context_storage[sizeof(Context)];
pthread_once_t g_process_context_once = PTHREAD_ONCE_INIT;

void make_process_context() { detail::LayerAccess::make_in(g_process_context_storage, detail::process_layer()); }

}  // namespace

Context& process_context() {
    // A handle on the process's layer, made once and never destroyed.
    ::pthread_once(&g_process_context_once, make_process_context);
    return *std::launder(reinterpret_cast<Context*>(g_process_context_storage));
}

void open_old(const std::int32_t& unit, std::string_view name, std::string_view form, const Place& place) {
    detail::open_old(detail::process_layer(), unit, name, form, place);
}

void rewind(const std::int32_t& unit, const Place& place) { detail::rewind(detail::process_layer(), unit, place); }

void begin_read(const std::int32_t& unit, const Place& place) {
    detail::begin_read(detail::process_layer(), unit, place);
}

void read_item(void* storage, const std::int32_t& count, const std::int32_t& size) {
    detail::read_item(detail::process_layer(), storage, count, size);
}

void read_items(const Array* items, std::size_t count) { detail::read_items(detail::process_layer(), items, count); }

void end_read() { detail::end_read(detail::process_layer()); }

void close(const std::int32_t& unit, const Place& place) { detail::close(detail::process_layer(), unit, place); }

void begin_write(const std::int32_t& unit, const Place& place) {
    detail::begin_write(detail::process_layer(), unit, place);
}

void write_item(const void* storage, const std::int32_t& count, const std::int32_t& size) {
    detail::write_item(detail::process_layer(), storage, count, size);
}

void end_write() { detail::end_write(detail::process_layer()); }

void write_console_line(lines::ItemList items, const Place& place) {
    detail::write_console_line(detail::process_layer(), items, place);
}

void close_all() { detail::close_all(detail::process_layer()); }

void normal_end() {
    close_all();
    std::fflush(nullptr);
    std::exit(0);
}

}  // namespace unitio
