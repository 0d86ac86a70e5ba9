/*
 * Carries text between two sides that hold the same image file open, with one flag byte per
 * direction as the handshake. The constructor opens the file, chooses the incoming and outgoing
 * halves and zeroes the image if needed. send_text fills its half before raising the flag, and
 * receive_text copies its half before lowering it, so a raised flag means a complete message. In
 * synchronous mode both rely on wait_for_flag. Failures go through record_error, whose non-zero
 * error_code makes is_ready refuse later transfers.
 */
#include "floppy/floppy_io.hpp"

#include <algorithm>
#include <vector>

#include "lib/clock.hpp"

namespace vmsteward {

namespace {

constexpr int IMAGE_SIZE = 28672;
// Two areas of 14335 bytes take 28670 of the 28672 bytes, which leaves exactly the last two for
// the flags.
constexpr int AREA_SIZE = IMAGE_SIZE / 2 - 1;  // 14335
constexpr int HOST_TO_GUEST_FLAG = IMAGE_SIZE - 2;
constexpr int GUEST_TO_HOST_FLAG = IMAGE_SIZE - 1;

const char* const CREATE_FAILED = "Error while creating floppy I/O file!";
const char* const NOCREATE_FAILED =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
    "specified!";
const char* const NOT_READY = "Stream is not ready!";
const char* const BAD_WHILE_SENDING = "I/O Stream reported no-good state while sending!";
const char* const BAD_WHILE_RECEIVING = "I/O Stream reported no-good state while receiving!";
const char* const BAD_WHILE_WAITING = "I/O Stream reported no-good state while waiting for sync!";
const char* const TIMED_OUT = "Timed-out while waiting for sync!";

}  // namespace

FloppyIOException::FloppyIOException(int code, const std::string& text)
    : exception_code(code),
      exception_text(text),
      what_text(text + ". Error code = " + std::to_string(code)) {}

FloppyIOException::~FloppyIOException() = default;

// The text was composed in the constructor, so nothing is allocated here and noexcept holds.
const char* FloppyIOException::what() const noexcept {
    return what_text.c_str();
}

FloppyIO::FloppyIO(const char* filename, int flags) {
    std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out;
    // Opening for both reading and writing fails on a missing file unless trunc is given; that
    // failure is how a missing image is noticed under F_NOCREATE.
    if (!(flags & F_NOCREATE)) mode |= std::ios_base::trunc;

    stream = std::make_unique<std::fstream>();
    // The stream itself never raises: its std::ios_base::failure would escape past the error
    // record, where callers of an F_THROW object expect FloppyIOException only. Every failed
    // step is seen in the stream's state and raised by record_error.
    throw_on_error = (flags & F_THROW) != 0;

    bool opened = open_image(filename, mode);
    if (flags & F_NOCREATE) {
        if (opened) {
            // The other side's message in an existing image is what F_NOCREATE is for;
            // zeroing it would lose it.
            flags |= F_NO_RESET;
        } else {
            // The failed open left failbit set. Clearing it lets the good() test in open_image
            // judge the second attempt alone.
            stream->clear();
            opened = open_image(filename, mode | std::ios_base::trunc);
            if (!opened) {
                record_error(FLOPPY_ERR_CREATE, NOCREATE_FAILED);
                return;
            }
            // A file that had to be created has no contents worth keeping.
            flags &= ~F_NO_RESET;
        }
    } else if (!opened) {
        record_error(FLOPPY_ERR_CREATE, CREATE_FAILED);
        return;
    }

    set_layout((flags & F_GUEST_SIDE) != 0);
    synchronous = (flags & F_WAIT_SYNC) != 0;
    sync_timeout = 5;
    if (!(flags & F_NO_RESET)) zero_fill();
}

FloppyIO::~FloppyIO() {
    if (stream) stream->close();
}

// Binary mode rules out newline translation, which would shift the fixed offsets on platforms that
// do it.
bool FloppyIO::open_image(const char* filename, std::ios_base::openmode mode) {
    stream->open(filename, mode | std::ios_base::binary);
    return stream->is_open() && stream->good();
}

// One side's incoming half is the other's outgoing half, so a working pair needs exactly one
// object built with F_GUEST_SIDE.
void FloppyIO::set_layout(bool guest_side) {
    image_size = IMAGE_SIZE;
    in_size = AREA_SIZE;
    out_size = AREA_SIZE;
    if (guest_side) {
        in_offset = 0;
        out_offset = AREA_SIZE;
        in_sync_offset = HOST_TO_GUEST_FLAG;
        out_sync_offset = GUEST_TO_HOST_FLAG;
    } else {
        in_offset = AREA_SIZE;
        out_offset = 0;
        in_sync_offset = GUEST_TO_HOST_FLAG;
        out_sync_offset = HOST_TO_GUEST_FLAG;
    }
}

// No method sets error_code back to 0, so a stream that recovers does not make the object ready
// again.
bool FloppyIO::is_ready() const {
    return error_code == 0 && stream && stream->good();
}

// Besides wiping both messages this lowers both flags and gives a truncated file its full length,
// without which reading a flag near the end would fail.
void FloppyIO::zero_fill() {
    if (!is_ready()) {
        record_error(FLOPPY_ERR_NOT_READY, NOT_READY);
        return;
    }
    std::vector<char> zeros(static_cast<size_t>(image_size), 0);
    stream->seekp(0);
    stream->write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    stream->flush();
}

int FloppyIO::send_text(const std::string& text) {
    std::vector<char> buffer(static_cast<size_t>(out_size), 0);
    // This must come before the count below: after a failed open out_size is still 0, and out_size
    // - 1 would become a huge size_t.
    if (!is_ready()) return record_error(FLOPPY_ERR_NOT_READY, NOT_READY);

    size_t count = std::min(text.size(), static_cast<size_t>(out_size - 1));
    text.copy(buffer.data(), count);
    if (!stream->good()) return record_error(FLOPPY_ERR_STREAM, BAD_WHILE_SENDING);

    // The whole area is written, padding included, so no tail of a longer earlier message
    // survives.
    stream->seekp(out_offset);
    stream->write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (!stream->good()) return record_error(FLOPPY_ERR_STREAM, BAD_WHILE_SENDING);

    // The flag follows the data, since a reader that sees 1 takes the area at once. The flush is
    // needed because the other side sees only what has reached the file.
    const char waiting = 1;
    stream->seekp(out_sync_offset);
    stream->write(&waiting, 1);
    stream->flush();

    if (synchronous) {
        int result = wait_for_flag(out_sync_offset, 0, sync_timeout);
        if (result < 0) return result;
    }
    return static_cast<int>(count);
}

int FloppyIO::receive_text(std::string& text) {
    if (!is_ready()) return record_error(FLOPPY_ERR_NOT_READY, NOT_READY);
    // Without F_WAIT_SYNC the flag is not consulted: a freshly zeroed image yields length 0, and a
    // message already taken is returned again.
    if (synchronous) {
        int result = wait_for_flag(in_sync_offset, 1, sync_timeout);
        if (result < 0) return result;
    }
    if (!stream->good()) return record_error(FLOPPY_ERR_STREAM, BAD_WHILE_RECEIVING);

    std::vector<char> buffer(static_cast<size_t>(in_size), 0);
    stream->seekg(in_offset);
    stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // An image too short for the area ends the read early and sets failbit. Returning here leaves
    // the caller's text unchanged.
    if (!stream->good()) return record_error(FLOPPY_ERR_STREAM, BAD_WHILE_RECEIVING);

    // Taken: the flag goes back to 0 even without F_WAIT_SYNC, so a waiting sender sees it.
    const char taken = 0;
    stream->seekp(in_sync_offset);
    stream->write(&taken, 1);
    stream->flush();

    size_t length = 0;
    while (length < buffer.size() && buffer[length] != 0) ++length;
    text.assign(buffer.data(), length);
    return static_cast<int>(length);
}

int FloppyIO::wait_for_flag(int position, int expected, int timeout) {
    // The deadline keeps the fraction of the second it starts in, so the other side gets the
    // whole `timeout`.
    CLOCK& clock = current_clock();
    double deadline = clock.monotonic() + timeout;
    for (;;) {
        // The comparison is strict, so a look at exactly the deadline still counts. With a timeout
        // of 5 and pauses of exactly 0.25 s, the wait gives up at 5.25 s.
        if (timeout != 0 && clock.monotonic() > deadline) {
            return record_error(FLOPPY_ERR_TIMEOUT, TIMED_OUT);
        }
        if (!stream->good()) return record_error(FLOPPY_ERR_STREAM, BAD_WHILE_WAITING);
        char flag = 0;
        // Reading moved the position on by one byte, so every look has to seek back.
        stream->seekg(position);
        stream->read(&flag, 1);
        if (stream->good() && flag == expected) return 0;
        if (!stream->good()) return record_error(FLOPPY_ERR_STREAM, BAD_WHILE_WAITING);
        clock.sleep(0.25);
    }
}

int FloppyIO::record_error(int new_code, const std::string& new_text) {
    error_code = new_code;
    if (error_message.empty()) {
        error_message = new_text;
    } else {
        error_message = new_text + " (" + error_message + ")";
    }
    // The exception carries the newest message alone; the nested history stays in error_message.
    if (throw_on_error) throw FloppyIOException(new_code, new_text);
    return new_code;
}

}  // namespace vmsteward
