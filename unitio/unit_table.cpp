// The unit list: the standard units, adding and taking out units, the files
// assigned to units, and their release at the end of a context.
#include "unit_table.hpp"

#include "record_stream.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace unitio::detail {

// A unit's statements from one place keep the text they have.
void LastStatement::remember(Call& call, const Operation& operation) {
    // The copied text is replaced only when it differs, so repeated statements from one source
    // cost a comparison and no allocation.
    if (const std::string_view text = operation.place.source; text != recalled().place.source) {
        // A text of exactly `sizeof own_` bytes still fits inside, since its length is kept in
        // `size_` and no terminator is stored. The new block is obtained before `forget` gives
        // back the old one.
        char* bytes = text.size() <= sizeof own_ ? nullptr : static_cast<char*>(call.obtain(text.size(), 1));
        forget();
        if (!text.empty()) std::memcpy(bytes != nullptr ? bytes : own_, text.data(), text.size());
        long_ = bytes;
        size_ = text.size();
    }
    // These change even when the text does not: two statements of one source differ by line.
    name_ = operation.name;
    unit_ = operation.unit;
    line_ = operation.place.line;
}

void LastStatement::forget() {
    // `long_` is null while the text sits in `own_`, and freeing null does nothing, so forgetting
    // twice is harmless.
    std::free(long_);
    long_ = nullptr;
    size_ = 0;
}

void UnitTable::make(std::FILE* in, std::FILE* out, std::FILE* err) {
    if (made_) return;
    constexpr std::int32_t kNumbers[5] = {-5, -6, 5, 6, 0};  // made in this order, newest first in the list
    // Each unit goes in front of the one before, so a walk from `head_` meets 0, 6, 5, -6, -5.
    for (int k = 0; k < 5; ++k) {
        Unit& u = standard_[k];
        const bool reads = kNumbers[k] == -5 || kNumbers[k] == 5;
        u.number = kNumbers[k];
        u.stream = reads ? in : kNumbers[k] == 0 ? err : out;
        u.name = reads ? "stdin " : kNumbers[k] == 0 ? "stderr " : "stdout ";
        u.form = Form::formatted;
        u.action = reads ? Action::read : Action::write;
        u.standard = true;
        u.next = head_;
        head_ = &u;
    }
    made_ = true;
}

Unit& UnitTable::add(Call& call, std::int32_t number, int fd, const char* name, Form form, bool for_writing,
                     const Operation& current) {
    // One block holds the unit and then its buffer, so a single `free` in `release` returns both.
    void* block = call.obtain(1, sizeof(Unit) + Position::kBuffer);
    Unit* u = ::new (block) Unit{};
    u->number = number;
    u->name = name;
    u->form = form;
    u->file.fd = fd;
    u->file.opened_for_writing = for_writing;
    u->file.opened_for_reading = !for_writing;
    u->position.buffer = reinterpret_cast<unsigned char*>(u + 1);
    u->truncation_pending = true;
    u->next = std::exchange(head_, u);
    u->last.remember(call, current);
    return *u;
}

void UnitTable::take_out(Unit* unit) {
    // `link` is the pointer that leads to the unit, so the head needs no case of its own; a unit
    // not in the list changes nothing.
    for (Unit** link = &head_; *link != nullptr; link = &(*link)->next)
        if (*link == unit) return void(*link = unit->next);
}

void UnitTable::release(Unit* unit) {
    // A long text is a block of its own and no destructor runs here, so it must go before the unit
    // does. Only units made by `add` may come here, as the standard ones are members of the table.
    unit->last.forget();
    std::free(const_cast<char*>(unit->name));
    std::free(unit);
}

void UnitTable::assign(Call& call, std::int32_t unit, std::string_view name) {
    // Copied before the earlier record is freed, so `name` may view that record's own text.
    auto* a = static_cast<Assignment*>(call.copy(name, sizeof(Assignment)));
    // A unit has one file assigned: the new name takes the earlier one's place.
    for (Assignment** link = &assignments_; *link != nullptr; link = &(*link)->next) {
        if ((*link)->unit != unit) continue;
        Assignment* earlier = *link;
        *link = earlier->next;
        std::free(earlier);
        break;
    }
    *a = Assignment{unit, reinterpret_cast<char*>(a + 1), assignments_};
    assignments_ = a;
}

const char* UnitTable::assigned(std::int32_t unit) const {
    for (const Assignment* a = assignments_; a != nullptr; a = a->next)
        if (a->unit == unit) return a->name;
    // A name found above stays valid until the unit is assigned again or the table is closed.
    return nullptr;
}

void UnitTable::close_everything() {
    for (Unit* u = head_; u != nullptr;) {
        // Read first, because `release` frees the block that holds it.
        Unit* next = u->next;
        if (u->standard) {
            u->last.forget();
        } else {
            close_file(*u);
            release(u);
        }
        u = next;
    }
    free_all(assignments_);
}

}  // namespace unitio::detail
