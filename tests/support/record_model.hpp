// What read statements of the unit layer make of a record file, written
// plainly from the record rules and sharing nothing with the layer's code:
// the bytes each item receives, where the file stands after a statement, and
// the failure that ends one otherwise. A record's items are gathered across
// its subrecords; an item that the record cannot hold fails with 219 once the
// rest of the record has been passed over; the file ending inside a length
// word or inside bytes that are read fails with 217. Positioning forward is
// never checked against the end of the file. A require of a size, before the
// items, fails with 219 as an item of that size would, only where the first
// subrecord cannot hold it and none follows; it reads no payload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class RecordFileModel {
public:
    static constexpr std::uint32_t kContinuation = 0x80000000u;

    struct Statement {
        int code = 0;                    // 0: it ran through; else 217 or 219
        bool by_require = false;         // the failure came in the require: its length word, or its 219
        std::int64_t record = 0;         // the record in transfer, as a failure report names it
        std::vector<std::string> items;  // what each item received, in the order of the file
        std::string rest;                // what a read of the record's rest received after the items
    };

    explicit RecordFileModel(std::string_view file) : file_(file) {}

    /// Back to the start of the file, its first record next.
    void rewind() {
        pos_ = 0;
        counter_ = 1;
    }

    /// One read statement: a require of `required` bytes where that is more
    /// than 0, then items of `item_bytes[k]` bytes in order, then, when
    /// `rest_capacity` is not negative, a read of up to that many bytes of
    /// the record that the items left.
    Statement read(const std::vector<std::int64_t>& item_bytes, std::int64_t rest_capacity = -1,
                   std::int64_t required = 0) {
        Statement s;
        counter_ += 1;
        s.record = counter_ - 1;
        try {
            s.by_require = required > 0;  // which reads the leading length word
            leading();
            if (required > length_ - count_ && !continued_) {
                pass_over_rest();
                throw Failed{219};
            }
            s.by_require = false;
            for (std::int64_t b : item_bytes) s.items.push_back(item(b));
            if (rest_capacity >= 0) s.rest = rest(rest_capacity);
            pass_over_rest();
        } catch (const Failed& f) {
            s.code = f.code;
            s.items.clear();
            s.rest.clear();
        }
        return s;
    }

private:
    struct Failed {
        int code;
    };

    std::uint32_t word() {
        if (pos_ + 4 > file_.size()) throw Failed{217};
        std::uint32_t w = 0;
        for (int k = 3; k >= 0; --k) w = (w << 8) | static_cast<unsigned char>(file_[pos_ + static_cast<unsigned>(k)]);
        pos_ += 4;
        return w;
    }
    void leading() {
        const std::uint32_t w = word();
        length_ = w & ~kContinuation;
        continued_ = (w & kContinuation) != 0;
        count_ = 0;
    }
    void take(std::int64_t n, std::string& into) {
        if (n == 0) return;
        if (pos_ + static_cast<std::uint64_t>(n) > file_.size()) throw Failed{217};
        into.append(file_.substr(pos_, static_cast<std::size_t>(n)));
        pos_ += static_cast<std::uint64_t>(n);
        count_ += n;
    }
    // On into the next subrecord of the record.
    void next_subrecord() {
        word();
        leading();
    }
    void pass_over_rest() {
        if (count_ == length_)
            word();  // read, never examined
        else
            pos_ += static_cast<std::uint64_t>(length_ - count_ + 4);
        while (continued_) {
            leading();
            pos_ += static_cast<std::uint64_t>(length_ + 4);
        }
    }
    std::string item(std::int64_t wanted) {
        std::string got;
        for (;;) {
            const std::int64_t available = length_ - count_;
            if (wanted <= available) {
                take(wanted, got);
                return got;
            }
            if (!continued_) {
                pass_over_rest();
                throw Failed{219};
            }
            take(available, got);
            wanted -= available;
            next_subrecord();
        }
    }
    std::string rest(std::int64_t capacity) {
        std::string got;
        while (static_cast<std::int64_t>(got.size()) < capacity) {
            const std::int64_t available = length_ - count_;
            if (available == 0) {
                if (!continued_) break;
                next_subrecord();
                continue;
            }
            take(std::min(available, capacity - static_cast<std::int64_t>(got.size())), got);
        }
        return got;
    }

    std::string_view file_;
    std::uint64_t pos_ = 0;  // may lie past the end of the file
    std::int64_t counter_ = 1;
    std::int64_t length_ = 0, count_ = 0;
    bool continued_ = false;
};

}  // namespace testsupport
