// The block of memory shared with the FENTO client: eight fixed 1024-byte mailboxes.
//
// The client creates the block before it starts the application, as a System V segment
// whose key is init_data.xml's shm_key, or, when that key is -1, as the file
// "fento_mmap_file" in the slot directory. Both must be at least 8192 bytes. The application
// only attaches; it never creates, resizes, removes or detaches the block.
//
// There is no lock between the two processes. Each channel has one writer and one reader;
// the writer stores the text before it sets `full`, the reader copies the text out before
// it clears `full`. The flag is read with acquire and written with release ordering, so the
// same code is correct for two threads of one process (the tests) and for two processes.
//
// This file and client_shm.cpp depend on nothing else of the system, so the client
// stand-in can link them alone (target vmsteward_client_shm).
#pragma once

#include <cstddef>

namespace vmsteward {

constexpr size_t MESSAGE_CHANNEL_SIZE = 1024;
constexpr size_t MESSAGE_TEXT_SIZE = MESSAGE_CHANNEL_SIZE - 1;  // 1022 characters and a NUL
constexpr int MESSAGE_CHANNEL_COUNT = 8;
constexpr size_t SHARED_SEGMENT_SIZE = MESSAGE_CHANNEL_SIZE * MESSAGE_CHANNEL_COUNT;  // 8192

// shm_key value that means "use the mapped file instead of a System V segment".
constexpr int MAPPED_FILE_SHM_KEY = -1;
// The mapped file, relative to the slot directory (the working directory).
constexpr const char* MAPPED_FILE_NAME = "fento_mmap_file";

// One mailbox. `full` is 0 when empty; writers store 1, readers treat any nonzero value as
// full. `text` holds at most 1022 characters and a NUL.
struct MESSAGE_CHANNEL {
    char full;
    char text[MESSAGE_TEXT_SIZE];

    // Stores `message` if the channel is empty: at most 1022 characters are kept, a longer
    // message is cut silently. False (channel unchanged) when it is still full.
    bool send(const char* message);
    // Takes the message out of a full channel into `buffer` (at least 1023 bytes) and empties
    // the channel. False (buffer untouched) when the channel is empty.
    bool receive(char* buffer);
    // True while the channel holds a message the reader has not taken yet.
    bool has_message() const;
};
static_assert(sizeof(MESSAGE_CHANNEL) == MESSAGE_CHANNEL_SIZE);

// The eight channels in their fixed order; the direction of each never changes.
struct SHARED_SEGMENT {
    MESSAGE_CHANNEL control;        // client -> application: control requests
    MESSAGE_CHANNEL reserved_1;     // never touched by the application
    MESSAGE_CHANNEL reserved_2;     // never touched by the application
    MESSAGE_CHANNEL graphics_addr;  // application -> client: web-graphics URL, desktop address
    MESSAGE_CHANNEL heartbeat;      // client -> application: heartbeat, wss, network suspend
    MESSAGE_CHANNEL status;         // application -> client: CPU times, fraction done, bytes
    MESSAGE_CHANNEL trickle_up;     // application -> client: "trickle_up.xml" is waiting
    MESSAGE_CHANNEL trickle_down;   // client -> application: never read by the application
};
static_assert(sizeof(SHARED_SEGMENT) == SHARED_SEGMENT_SIZE);

// The application's view of the block: `segment` is null until attachment succeeds.
struct CLIENT_SHM {
    SHARED_SEGMENT* segment = nullptr;
};

// Attaches the existing System V segment of `key` (passed unchanged, 0 included), read and
// write, at an address the system chooses. 0; -144 after perror("shmget in attach_shmem")
// when no segment of that key can be looked up; -146 after perror("shmat") when it cannot
// be attached. `shm` is changed only on success.
int attach_shmem(int key, CLIENT_SHM& shm);

// Maps the whole existing file `path` shared and read/write; the descriptor is closed right
// after mapping. 0, or -144 (file missing, not openable, empty, or not mappable) with
// `segment` null. Prints nothing. A file shorter than 8192 bytes is refused too, since every
// channel must lie inside the mapping.
int map_shared_file(const char* path, CLIENT_SHM& shm);

// Control requests, client -> application; each is found by substring anywhere in the text,
// and one message may carry several.
constexpr const char* CONTROL_SUSPEND = "<suspend/>";
constexpr const char* CONTROL_RESUME = "<resume/>";
constexpr const char* CONTROL_QUIT = "<quit/>";
constexpr const char* CONTROL_ABORT = "<abort/>";
constexpr const char* CONTROL_REREAD_APP_INFO = "<reread_app_info/>";
constexpr const char* CONTROL_NETWORK_AVAILABLE = "<network_available/>";

// Heartbeat channel, client -> application: "<heartbeat/>" proves the client alive; "<wss>"
// and "<max_wss>" are each followed by a decimal number; suspend_network is a boolean element
// ("<suspend_network/>", "<suspend_network />" or "<suspend_network>N</suspend_network>").
constexpr const char* HEARTBEAT_TAG = "<heartbeat/>";
constexpr const char* HEARTBEAT_WSS_TAG = "<wss>";
constexpr const char* HEARTBEAT_MAX_WSS_TAG = "<max_wss>";
constexpr const char* HEARTBEAT_SUSPEND_NETWORK = "suspend_network";

// Status channel, application -> client: the three lines always, then each optional line
// only when its value is nonzero, in this order.
constexpr const char* STATUS_TIMES_FORMAT =
    "<current_cpu_time>%e</current_cpu_time>\n"
    "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
    "<fraction_done>%e</fraction_done>\n";
constexpr const char* STATUS_OTHER_PID_FORMAT = "<other_pid>%d</other_pid>\n";
constexpr const char* STATUS_BYTES_SENT_FORMAT = "<bytes_sent>%f</bytes_sent>\n";
constexpr const char* STATUS_BYTES_RECEIVED_FORMAT = "<bytes_received>%f</bytes_received>\n";

// Trickle-up channel: the client then reads "trickle_up.xml" from the slot.
constexpr const char* TRICKLE_UP_NOTICE = "<have_new_trickle_up/>\n";

// Graphics channel: one address per message, no newline.
constexpr const char* WEB_GRAPHICS_URL_FORMAT = "<web_graphics_url>%s</web_graphics_url>";
constexpr const char* REMOTE_DESKTOP_ADDR_FORMAT = "<remote_desktop_addr>%s</remote_desktop_addr>";

}  // namespace vmsteward
