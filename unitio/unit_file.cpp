// The file of a unit that is not standard, through a descriptor of its own:
// reads go straight into the items' storage and look ahead into the unit's
// buffer in the same call; writes gather what waits in the buffer, the length
// words and the items into as few calls as their bytes allow; the cut of the
// truncation check.
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "context_state.hpp"

namespace unitio::detail {

namespace {

constexpr std::size_t kMostPieces = 16;  // per call of the system, well under IOV_MAX

// The bytes read ahead, copied into the pieces; returns how many.
std::size_t take_ahead(Unit& unit, Cursor& cursor) {
    std::size_t got = 0;
    while (!cursor.done() && unit.position.ahead_begin < unit.position.ahead_end) {
        const Piece& p = cursor.pieces[cursor.k];
        const std::size_t m = std::min(p.size - cursor.at, unit.position.ahead());
        std::memcpy(p.data + cursor.at, unit.position.buffer + unit.position.ahead_begin, m);
        unit.position.ahead_begin += m;
        got += m;
        cursor.advance(m);
    }
    if (unit.position.ahead() == 0) unit.position.drop_ahead();
    return got;
}

void seek_to(ContextState& state, Unit& unit, std::int64_t target) {
    const off_t at = ::lseek(unit.file.fd, static_cast<off_t>(target), SEEK_SET);
    if (at < 0) state.fail_os(errno);
    unit.position.offset = at;
    unit.position.drop_ahead();
}

// A FIFO opened without waiting reads an end at once while it has no
// writer, where a reader that opened it waits for one: poll waits for the
// first writer's bytes, or for its leaving.
void wait_for_a_writer(ContextState& state, Unit& unit) {
    pollfd p{unit.file.fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) state.fail_os(errno);
    }
    unit.file.writer_unseen = false;
}

}  // namespace

std::size_t receive(ContextState& state, Unit& unit, const Piece* pieces, std::size_t count) {
    Cursor cursor(pieces, count);
    std::size_t got = take_ahead(unit, cursor);
    while (!cursor.done()) {
        iovec iov[kMostPieces + 1];
        int n = cursor.vectors(iov, kMostPieces);
        std::size_t asked = 0;
        for (int j = 0; j < n; ++j) asked += iov[j].iov_len;
        iov[n++] = iovec{unit.position.buffer, Position::kBuffer};  // what follows, read ahead
        const ssize_t r = ::readv(unit.file.fd, iov, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            state.fail_os(errno);
        }
        if (r == 0) {
            if (!unit.file.writer_unseen) break;  // the end of the file
            wait_for_a_writer(state, unit);
            continue;
        }
        unit.file.writer_unseen = false;
        unit.position.offset += r;
        const std::size_t into_pieces = std::min(static_cast<std::size_t>(r), asked);
        cursor.advance(into_pieces);
        got += into_pieces;
        const std::size_t past = static_cast<std::size_t>(r) - into_pieces;
        // Bytes past the pieces of this call are in the buffer, and belong to
        // the pieces that did not fit into it, if any, or to what follows.
        unit.position.ahead_begin = 0;
        unit.position.ahead_end = past;
        got += take_ahead(unit, cursor);
    }
    return got;
}

void pass_over(ContextState& state, Unit& unit, std::int64_t n) {
    const auto ahead = static_cast<std::int64_t>(unit.position.ahead());
    if (n <= ahead && unit.file.kind.can_take_back()) {
        unit.position.ahead_begin += static_cast<std::size_t>(n);
        return;
    }
    // Any other file is asked to reposition, which a FIFO refuses.
    const off_t at = ::lseek(unit.file.fd, static_cast<off_t>(n - ahead), SEEK_CUR);
    if (at < 0) state.fail_os(errno);
    unit.position.offset = at;
    unit.position.drop_ahead();
}

void take_back(ContextState& state, Unit& unit, std::int64_t n) { seek_to(state, unit, unit.position.where() - n); }

void send(ContextState& state, Unit& unit, const Piece* pieces, std::size_t count) {
    std::size_t j = 0;
    do {
        Piece all[kMostPieces];
        std::size_t n = 0;
        if (unit.position.behind != 0) all[n++] = Piece{unit.position.buffer, unit.position.behind};
        while (j < count && n < kMostPieces) all[n++] = pieces[j++];
        Cursor cursor(all, n);
        while (!cursor.done()) {
            iovec iov[kMostPieces];
            const int v = cursor.vectors(iov, kMostPieces);
            const ssize_t w = ::writev(unit.file.fd, iov, v);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // What waited in the buffer is lost with the statement, as a
                // stream drops its buffer after a failed write.
                const int error = w < 0 ? errno : EIO;
                unit.position.behind = 0;
                state.fail_os(error);
            }
            unit.position.offset += w;
            cursor.advance(static_cast<std::size_t>(w));
        }
        unit.position.behind = 0;
    } while (j < count);
}

void put(ContextState& state, Unit& unit, const Piece* pieces, std::size_t count) {
    std::size_t total = 0;
    for (std::size_t j = 0; j < count; ++j) total += pieces[j].size;
    if (unit.position.behind + total > Position::kBuffer) {
        send(state, unit, pieces, count);
        return;
    }
    for (std::size_t j = 0; j < count; ++j) {
        if (pieces[j].size == 0) continue;
        std::memcpy(unit.position.buffer + unit.position.behind, pieces[j].data, pieces[j].size);
        unit.position.behind += pieces[j].size;
    }
}

void move_to(ContextState& state, Unit& unit, std::int64_t target) {
    if (unit.position.behind != 0) send(state, unit, nullptr, 0);
    seek_to(state, unit, target);
}

void move_by(ContextState& state, Unit& unit, std::int64_t offset) {
    move_to(state, unit, unit.position.where() + offset);
}

void change_direction(ContextState& state, Unit& unit) {
    if (unit.position.behind != 0) send(state, unit, nullptr, 0);
    if (unit.position.ahead() == 0) return;
    // A FIFO cannot give back what was read ahead: it is dropped.
    if (!unit.file.kind.can_reposition()) {
        unit.position.drop_ahead();
        return;
    }
    seek_to(state, unit, unit.position.where());
}

void ContextState::run_truncation_check(Unit& unit) {
    change_direction(*this, unit);
    const std::int64_t position = unit.position.where();
    if (unit.file.kind.is_regular()) {
        // Cut at the position whatever the size: taken before the lock, the
        // size could be that of a record another run was still writing.
        if (::ftruncate(unit.file.fd, static_cast<off_t>(position)) != 0) fail_os(errno);
    } else {
        // A device has no size of its own to compare: its end is asked.
        const off_t end = ::lseek(unit.file.fd, 0, SEEK_END);
        if (end < 0) fail_os(errno);
        if (end != position && ::ftruncate(unit.file.fd, static_cast<off_t>(position)) != 0) fail_os(errno);
        if (::lseek(unit.file.fd, static_cast<off_t>(position), SEEK_SET) < 0) fail_os(errno);
        unit.position.offset = position;
    }
    if (position == 0) unit.record_counter = 1;
    unit.truncation_pending = false;
}

int send_pending(Unit& unit) {
    std::size_t done = 0;
    while (done < unit.position.behind) {
        const ssize_t w = ::write(unit.file.fd, unit.position.buffer + done, unit.position.behind - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            const int error = w < 0 ? errno : EIO;
            unit.position.behind = 0;
            return error;
        }
        unit.position.offset += w;
        done += static_cast<std::size_t>(w);
    }
    unit.position.behind = 0;
    return 0;
}

}  // namespace unitio::detail
