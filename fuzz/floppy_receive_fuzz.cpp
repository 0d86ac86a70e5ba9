// The receiving end of the floppy channel over an image whose bytes the fuzzer chooses: any
// length (short of the layout, exact, longer), flags set, cleared or odd, areas without a
// zero byte; host side or guest side, waiting or not, errors returned or raised. The wait
// runs on a fake clock, on which the other side may raise the flag after a few looks.
//
// Input: a header of four bytes, then the image.
//   0: construction flags (F_NO_RESET, F_WAIT_SYNC, F_THROW, F_GUEST_SIDE as in floppy_io.hpp;
//      0x40 opens without F_NOCREATE, which empties the image first)
//   1: sync_timeout in seconds (0 waits without limit, so the other side then always comes)
//   2: the look after which the other side raises the flag (0: never)
//   3: 0x80 for a sparse image, else the rest of the input is the image byte for byte.
// A sparse image is a length (two bytes, little-endian), a fill byte and then patches of an
// offset (two bytes), a count and that many bytes, so the flags at the end of the layout are
// a few bytes of input away.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "floppy/floppy_io.hpp"
#include "scratch_directory.hpp"
#include "testing/fake_clock.hpp"

namespace {

using vmsteward::FloppyIO;
using vmsteward::FloppyIOException;

constexpr const char* IMAGE = "floppy.img";
constexpr size_t LAYOUT_SIZE = 28672;
constexpr size_t AREA_SIZE = 14335;

// At the chosen look the other side raises the flag this side waits for.
struct OTHER_SIDE_CLOCK : vmsteward::testing::FAKE_CLOCK {
    int arrives_at = 0;  // counted from `counted_from` sleeps
    int counted_from = 0;
    long flag_offset = 0;

    void sleep(double seconds) override {
        FAKE_CLOCK::sleep(seconds);
        if (sleeps() - counted_from == arrives_at) raise_flag();
    }
    void raise_flag() const {
        int fd = open(IMAGE, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const char waiting = 1;
        if (pwrite(fd, &waiting, 1, flag_offset) != 1) __builtin_trap();
        close(fd);
    }
};

std::string image_from(const uint8_t* data, size_t size, bool sparse) {
    if (!sparse) return std::string(reinterpret_cast<const char*>(data), size);
    if (size < 3) return std::string();
    size_t length = (data[0] | data[1] << 8) % (LAYOUT_SIZE + 4097);
    std::string image(length, static_cast<char>(data[2]));
    for (size_t at = 3; at + 3 <= size;) {
        size_t offset = data[at] | data[at + 1] << 8;
        size_t count = data[at + 2];
        at += 3;
        for (size_t i = 0; i < count && at < size; ++i, ++at) {
            if (offset + i < image.size()) image[offset + i] = static_cast<char>(data[at]);
        }
    }
    return image;
}

std::string file_bytes() {
    std::string bytes;
    if (FILE* file = fopen(IMAGE, "rb")) {
        char buffer[8192];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
        fclose(file);
    }
    return bytes;
}

// What a receive must have done to the image: the text is the area up to its first zero
// byte, and only the incoming flag changed (to 0; a short file grows to hold it).
void check_received(const FloppyIO& floppy, const std::string& before, const std::string& text,
                    int result) {
    if (result != static_cast<int>(text.size()) || text.size() > AREA_SIZE) __builtin_trap();
    if (text.find('\0') != std::string::npos) __builtin_trap();
    std::string area = before.substr(floppy.in_offset, AREA_SIZE);
    if (area.size() < AREA_SIZE) __builtin_trap();  // a receive past the end must fail
    if (area.compare(0, text.size(), text) != 0) __builtin_trap();
    if (text.size() < AREA_SIZE && area[text.size()] != '\0') __builtin_trap();
    std::string after = file_bytes();
    size_t flag = static_cast<size_t>(floppy.in_sync_offset);
    if (after.size() != std::max(before.size(), flag + 1) || after[flag] != '\0') __builtin_trap();
    for (size_t i = 0; i < after.size(); ++i) {
        char expected = i < before.size() ? before[i] : '\0';
        if (i != flag && after[i] != expected) __builtin_trap();
    }
}

// One receive; the image as it was just before it (the other side may have raised the flag).
void receive_once(FloppyIO& floppy, OTHER_SIDE_CLOCK& clock) {
    bool was_ready = floppy.is_ready();
    int sleeps_before = clock.sleeps();
    std::string before = file_bytes();
    std::string text = "untouched";
    int result = 0;
    bool raised = false;
    try {
        result = floppy.receive_text(text);
    } catch (const FloppyIOException& error) {
        // Only an object that asked for exceptions gets them, with the error recorded.
        if (!floppy.throw_on_error || error.exception_code != floppy.error_code) __builtin_trap();
        result = error.exception_code;
        raised = true;
    }
    // A bounded wait: one pause per quarter second of the timeout, and a spare.
    int timeout = floppy.sync_timeout != 0 ? floppy.sync_timeout : 1000;
    if (clock.sleeps() - sleeps_before > timeout * 4 + 2) __builtin_trap();
    if (result >= 0) {
        if (raised || !was_ready) __builtin_trap();
        // A wait that paused ended on the flag the other side raised.
        size_t flag = static_cast<size_t>(floppy.in_sync_offset);
        if (clock.sleeps() != sleeps_before) {
            if (before.size() <= flag) before.resize(flag + 1, '\0');
            before[flag] = 1;
        }
        check_received(floppy, before, text, result);
        return;
    }
    if (result < vmsteward::FLOPPY_ERR_NOT_READY || floppy.error_code != result) __builtin_trap();
    if (floppy.is_ready() || floppy.error_message.empty()) __builtin_trap();
    if (!raised && text != "untouched") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    fuzz_support::make_scratch_directory("floppy-fuzz", IMAGE);
    std::string image = image_from(data + 4, size - 4, (data[3] & 0x80) != 0);
    fuzz_support::SCRATCH_VISIT visit(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    if (!visit.written) return 0;

    int flags = data[0] & (vmsteward::F_NO_RESET | vmsteward::F_WAIT_SYNC | vmsteward::F_THROW |
                           vmsteward::F_GUEST_SIDE);
    if (!(data[0] & 0x40)) flags |= vmsteward::F_NOCREATE;
    OTHER_SIDE_CLOCK clock;
    try {
        FloppyIO floppy(IMAGE, flags);
        floppy.sync_timeout = data[1] % 8;
        clock.arrives_at = data[2] % 64;
        if (floppy.sync_timeout == 0 && clock.arrives_at == 0) clock.arrives_at = 1;
        clock.flag_offset = floppy.in_sync_offset;
        // The second receive finds the flag taken by the first.
        receive_once(floppy, clock);
        clock.counted_from = clock.sleeps();
        receive_once(floppy, clock);
    } catch (const FloppyIOException&) {
        // Construction over an existing file fails only with an exception asked for.
        if (!(flags & vmsteward::F_THROW)) __builtin_trap();
    }
    return 0;
}
