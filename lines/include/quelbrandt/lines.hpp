// Console lines: where a line comes from, its items, and how they make a line.
// Header-only and free of both libraries, so that the E-grid routines and the
// unit I/O layer speak of console lines in the same words.
#pragma once

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "quelbrandt/lines.hpp needs C++17 or later: compile with -std=c++17 (or a later standard)"
#else

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace lines {

/// Where a statement or a console line stands in the caller's source: printed
/// by a failure report as " In source file <source>, at line number <line>".
/// Fixed values that each caller hands over, not positions in this code.
struct Place {
    std::string_view source;
    std::int32_t line;
};

/// One item of a console line: a text, written at its full length, trailing
/// blanks included; or a 32-bit integer, written right-justified in 12
/// characters. Make one with text() or integer().
struct Item {
    std::string_view text;
    std::int32_t value = 0;
    bool is_text = false;
};

constexpr Item text(std::string_view s) { return Item{s, 0, true}; }
constexpr Item integer(std::int32_t v) { return Item{{}, v, false}; }

/// Values given together, in order, without owning them: an array, or a
/// braced list that lives as long as the call it is given to, as in
///     console.write_items({lines::integer(201), lines::integer(159)}, place);
template <class T>
class List {
public:
    constexpr List(const T* values, std::size_t count) : values_(values), count_(count) {}
    constexpr List(std::initializer_list<T> values) : List(values.begin(), values.size()) {}
    template <std::size_t N>
    constexpr List(const T (&values)[N]) : values_(values), count_(N) {}

    constexpr const T* begin() const { return values_; }
    constexpr const T* end() const { return values_ + count_; }
    constexpr std::size_t size() const { return count_; }

private:
    const T* values_;
    std::size_t count_;
};

/// The items of one console line, in order.
using ItemList = List<Item>;

/// A line never reaches this length, unless one piece alone brings it there.
inline constexpr std::size_t kLineLimit = 80;
/// The width of an integer item.
inline constexpr std::size_t kIntegerWidth = 12;

/// An integer item as a line shows it: blanks, "-" when it is negative, then
/// its decimal digits, 12 characters in all.
class IntegerField {
public:
    explicit IntegerField(std::int32_t value) {
        char digits[kIntegerWidth];
        const std::size_t n =
            static_cast<std::size_t>(std::to_chars(digits, digits + kIntegerWidth, value).ptr - digits);
        std::memset(chars_, ' ', kIntegerWidth - n);
        std::memcpy(chars_ + (kIntegerWidth - n), digits, n);
    }
    std::string_view view() const { return std::string_view(chars_, kIntegerWidth); }

private:
    char chars_[kIntegerWidth];
};

/// Composes the lines that one list of items makes, handing each piece to
/// `out.piece(std::string_view)` and the end of each line to `out.end_line()`:
/// a line begins with a blank; one blank goes before each item but the first,
/// except between two texts, which are joined; before each piece (a blank or
/// an item), a line that would then come to 80 characters or more is ended
/// and another begun, so that a continuation line may begin with two blanks
/// and a piece of 79 characters or more stands whole on a line of its own.
/// No items make a line of one blank.
template <class Out>
void compose(ItemList items, Out& out) {
    std::size_t length = 1;
    out.piece(std::string_view(" ", 1));
    const auto next = [&](std::string_view piece) {
        if (length + piece.size() >= kLineLimit) {
            out.end_line();
            out.piece(std::string_view(" ", 1));
            length = 1;
        }
        out.piece(piece);
        length += piece.size();
    };
    bool first = true;
    bool after_text = false;
    for (const Item& item : items) {
        if (!first && !(item.is_text && after_text)) next(std::string_view(" ", 1));
        if (item.is_text) {
            next(item.text);
        } else {
            const IntegerField field(item.value);
            next(field.view());
        }
        first = false;
        after_text = item.is_text;
    }
    out.end_line();
}

/// Hands `whole(std::string_view line)` each line that `items` make, composed
/// whole: its leading blank included, its line feed not; the bytes are valid
/// only during the call. Lines of ordinary length are composed without
/// obtaining memory.
template <class Whole>
void compose_lines(ItemList items, Whole&& whole) {
    class Gather {
    public:
        explicit Gather(Whole& whole) : whole_(whole) {}
        void piece(std::string_view p) {
            if (long_.empty() && size_ + p.size() <= sizeof short_) {
                std::memcpy(short_ + size_, p.data(), p.size());
                size_ += p.size();
                return;
            }
            if (long_.empty()) long_.assign(short_, size_);
            long_.append(p);
        }
        void end_line() {
            whole_(long_.empty() ? std::string_view(short_, size_) : std::string_view(long_));
            size_ = 0;
            long_.clear();
        }

    private:
        Whole& whole_;
        char short_[kLineLimit];
        std::size_t size_ = 0;
        std::string long_;
    };
    Gather gather(whole);
    compose(items, gather);
}

}  // namespace lines

#endif  // C++17
