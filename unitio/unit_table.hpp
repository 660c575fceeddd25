// A context's units: the five standard ones, the list of connected units
// newest first, and the files that `assign` named for units.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "unit.hpp"

namespace unitio::detail {

class UnitTable {
public:
    /// Makes the list with its standard units on these streams, unless it is
    /// made: -5 and 5 read `in`, -6 and 6 write `out`, 0 writes `err`.
    void make(std::FILE* in, std::FILE* out, std::FILE* err);
    /// The list, newest first.
    Unit* head() const { return head_; }
    Unit* find(std::int32_t number) const {
        for (Unit* u = head_; u != nullptr; u = u->next)
            if (u->number == number) return u;
        return nullptr;
    }
    /// A new unit block at the head of the list, for a freshly opened
    /// descriptor, with the unit's buffer in the same block; `name` becomes
    /// the unit's, and `current` its last statement.
    Unit& add(Call& call, std::int32_t number, int fd, const char* name, Form form, bool for_writing,
              const Operation& current);
    /// Takes a unit out of the list; its block stays.
    void take_out(Unit* unit);
    /// Gives back a unit's block, its name with it.
    static void release(Unit* unit);

    /// Names the file of `unit`'s connections from here on.
    void assign(Call& call, std::int32_t unit, std::string_view name);
    /// The file assigned to a unit, or null.
    const char* assigned(std::int32_t unit) const;

    /// Closes every unit's file and gives back what the table obtained,
    /// without a report: the end of a context of one's own.
    void close_everything();

private:
    struct Assignment {
        std::int32_t unit;
        const char* name;  // kept in the same block, just after the record
        Assignment* next;
    };

    Unit standard_[5];
    Unit* head_ = nullptr;
    bool made_ = false;
    Assignment* assignments_ = nullptr;
};

/// A unit's block given back as the frame that holds this goes: a unit taken
/// out of the list before a failure lives until the stop has been told.
struct LeavingUnit {
    Unit* unit;
    ~LeavingUnit() { UnitTable::release(unit); }
};

}  // namespace unitio::detail
