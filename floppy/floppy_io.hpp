// The floppy data channel: a 28672-byte image file that VirtualBox shows the guest as a
// floppy disk, split into one data area and one flag byte per direction.
//
// Layout (byte offsets): host-to-guest data 0..14334, guest-to-host data 14335..28669,
// host-to-guest flag 28670, guest-to-host flag 28671. A flag byte of 1 means "a message is
// waiting", 0 means "the reader has taken it". A message is its bytes followed by zero
// bytes up to the end of the area; longer messages are cut to 14334 bytes, so an area always
// holds a terminating zero.
//
// Errors are recorded in the object (error_code, error_message) and returned as negative
// codes -1 to -4; with F_THROW the same errors are raised as FloppyIOException instead, after
// they are recorded, and no other exception leaves the object (a file stream that fails, on a
// cut image say, is one of these errors too). Once an error is recorded the object stays not
// ready for good.
#pragma once

#include <exception>
#include <fstream>
#include <memory>
#include <string>

namespace vmsteward {

// Construction flags (bits).
constexpr int F_NO_RESET = 1;   // keep the file's contents instead of zeroing it
constexpr int F_NOCREATE = 2;   // keep an existing file as it is; create (and reset) a missing one
constexpr int F_WAIT_SYNC = 4;  // wait for the other side after sending / before receiving
constexpr int F_THROW = 8;      // raise errors as FloppyIOException
constexpr int F_GUEST_SIDE = 16;  // the guest's view: send guest-to-host, receive host-to-guest

// Error codes.
constexpr int FLOPPY_ERR_STREAM = -1;     // stream in a failed or bad state
constexpr int FLOPPY_ERR_TIMEOUT = -2;    // other side did not answer within sync_timeout
constexpr int FLOPPY_ERR_CREATE = -3;     // the image file could not be opened or created
constexpr int FLOPPY_ERR_NOT_READY = -4;  // operation on an object that is not ready

// An error of a FloppyIO built with F_THROW. what() is exception_text, ". Error code = " and
// exception_code in decimal; the text lives as long as the exception object.
class FloppyIOException : public std::exception {
  public:
    FloppyIOException(int code, const std::string& text);
    ~FloppyIOException() override;
    const char* what() const noexcept override;

    int exception_code = 0;
    std::string exception_text;

  private:
    std::string what_text;
};

class FloppyIO {
  public:
    // Opens or creates `filename` (used unchanged; relative to the working directory) with
    // the flags above. Without F_NOCREATE the file is created or truncated and, unless
    // F_NO_RESET, filled with zeros. With F_NOCREATE an existing file keeps its contents and
    // a missing one is created and zeroed. Check is_ready() afterwards.
    FloppyIO(const char* filename, int flags);
    virtual ~FloppyIO();

    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // No error recorded and the stream in a good state.
    bool is_ready() const;

    // Writes `text` (cut to out_size - 1 bytes) into this side's outgoing area, raises the
    // outgoing flag and flushes. With F_WAIT_SYNC waits until the other side cleared the
    // flag. Returns the number of message bytes written or a negative error code.
    int send_text(const std::string& text);

    // Reads this side's incoming area up to its first zero byte into `text` and clears the
    // incoming flag. With F_WAIT_SYNC first waits until the other side raised the flag.
    // Returns the length of the text or a negative error code.
    int receive_text(std::string& text);

    // Fills the whole image with zeros (records -4 when not ready).
    void zero_fill();

    // Polls the byte at `position` every 0.25 s of current_clock() until it equals
    // `expected`: 0, -2 once more than `timeout` seconds have passed since the call (0 waits
    // without limit), or -1.
    int wait_for_flag(int position, int expected, int timeout);

    // Records an error (the newest message first, the older ones nested in parentheses) and
    // returns new_code, or raises FloppyIOException with new_code and new_text when
    // throw_on_error.
    int record_error(int new_code, const std::string& new_text);

    std::unique_ptr<std::fstream> stream;
    int image_size = 28672;
    int in_offset = 0;
    int in_size = 0;
    int out_offset = 0;
    int out_size = 0;
    int in_sync_offset = 0;
    int out_sync_offset = 0;
    bool synchronous = false;
    int sync_timeout = 5;
    int error_code = 0;
    std::string error_message;
    bool throw_on_error = false;

  private:
    bool open_image(const char* filename, std::ios_base::openmode mode);
    void set_layout(bool guest_side);
};

}  // namespace vmsteward
