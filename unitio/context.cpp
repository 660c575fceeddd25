// Contexts of one's own: their making and ending, and their operations. The
// tool uses only the process's context (process.cpp) and never links these.
#include <cstdlib>
#include <new>

#include "unitio_internal.hpp"

namespace unitio {

namespace {

using detail::guarded;
using detail::Layer;

Context::Settings checked(Context::Settings settings) {
    if (settings.subrecord_limit < 1) settings.subrecord_limit = 1;
    if (settings.subrecord_limit > detail::kLargestSubrecord) settings.subrecord_limit = detail::kLargestSubrecord;
    return settings;
}

}  // namespace

Context::Context() : Context(Settings{}) {}

Context::Context(const Settings& settings) : layer_(nullptr), owned_(true) {
    const Settings kept = checked(settings);
    void* storage = std::malloc(sizeof(Layer));
    if (storage == nullptr) detail::fail_storage(kept, 1, sizeof(Layer));
    layer_ = new (storage) Layer(kept);
}

Context::~Context() {
    if (!owned_) return;
    layer_->close_everything();
    layer_->~Layer();
    std::free(layer_);
}

void Context::open_old(const std::int32_t& unit, std::string_view name, std::string_view form, const Place& place) {
    detail::open_old(*layer_, unit, name, form, place);
}

void Context::rewind(const std::int32_t& unit, const Place& place) { detail::rewind(*layer_, unit, place); }

void Context::begin_read(const std::int32_t& unit, const Place& place) { detail::begin_read(*layer_, unit, place); }

void Context::read_item(void* storage, const std::int32_t& count, const std::int32_t& size) {
    detail::read_item(*layer_, storage, count, size);
}

void Context::read_items(const Array* items, std::size_t count) { detail::read_items(*layer_, items, count); }

void Context::end_read() { detail::end_read(*layer_); }

std::size_t Context::read_rest(void* storage, std::size_t capacity) {
    return detail::read_rest(*layer_, storage, capacity);
}

void Context::require(std::int64_t bytes) { detail::require(*layer_, bytes); }

void Context::close(const std::int32_t& unit, const Place& place) { detail::close(*layer_, unit, place); }

void Context::begin_write(const std::int32_t& unit, const Place& place) { detail::begin_write(*layer_, unit, place); }

void Context::write_item(const void* storage, const std::int32_t& count, const std::int32_t& size) {
    detail::write_item(*layer_, storage, count, size);
}

void Context::end_write() { detail::end_write(*layer_); }

void Context::write_console_line(lines::ItemList items, const Place& place) {
    detail::write_console_line(*layer_, items, place);
}

void Context::close_all() { detail::close_all(*layer_); }

void* Context::obtain_storage(std::size_t count, std::size_t size) {
    Layer& layer = *layer_;
    return guarded(layer, [&] { return layer.obtain(count, size); });
}

}  // namespace unitio
