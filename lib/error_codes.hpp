// The system's result codes and their texts.
//
// A result code is a signed 32-bit int: 0 is success, negative values are the system's own
// failures (-100 to -237), 404 to 504 carry HTTP statuses, and VirtualBox's 32-bit result
// codes (top bit set) travel in the same int.
#pragma once

namespace vmsteward {

enum : int {
    ERR_SELECT = -100,
    ERR_MALLOC = -101,
    ERR_READ = -102,
    ERR_WRITE = -103,
    ERR_FREAD = -104,
    ERR_FWRITE = -105,
    ERR_IO = -106,
    ERR_CONNECT = -107,
    ERR_FOPEN = -108,
    ERR_RENAME = -109,
    ERR_UNLINK = -110,
    ERR_OPENDIR = -111,
    ERR_XML_PARSE = -112,
    ERR_NULL = -116,
    ERR_NEG = -117,
    ERR_BUFFER_OVERFLOW = -118,
    ERR_OPEN = -121,
    ERR_DUP = -122,
    ERR_THREAD = -124,
    ERR_SIGNAL_CAUGHT = -125,
    ERR_BAD_FORMAT = -126,
    ERR_SHMGET = -144,
    ERR_SHMCTL = -145,
    ERR_SHMAT = -146,
    ERR_FORK = -147,
    ERR_EXEC = -148,
    ERR_NOT_EXITED = -149,
    ERR_SOCKET = -153,
    ERR_FCNTL = -154,
    ERR_NOT_FOUND = -161,
    ERR_FILE_MISSING = -163,
    ERR_KILL = -164,
    ERR_TIMER_INIT = -176,
    ERR_INVALID_PARAM = -178,
    ERR_SIGNAL_OP = -179,
    ERR_BIND = -180,
    ERR_LISTEN = -181,
    ERR_TIMEOUT = -182,
    ERR_MKDIR = -192,
    ERR_ALREADY_RUNNING = -194,
    ERR_ABORTED_VIA_GUI = -197,
    ERR_INSUFFICIENT_RESOURCE = -198,
    ERR_RETRY = -199,
    ERR_WRONG_SIZE = -200,
    ERR_USER_PERMISSION = -201,
    ERR_SHMEM_NAME = -202,
    ERR_IN_PROGRESS = -204,
    ERR_FFLUSH = -216,
    ERR_FSYNC = -217,
    ERR_TRUNCATE = -218,
    ERR_CHOWN = -223,
    ERR_BAD_FILENAME = -225,
    ERR_RMDIR = -227,
    ERR_SYMLINK = -229,
    ERR_ABORTED_ON_EXIT = -232,
    ERR_PROC_PARSE = -235,
    ERR_PIPE = -237,
};

// The fixed text of a code listed above; any other code is formatted "Error %d" into one
// process-wide buffer that the next such call overwrites (main thread only).
const char* error_text(int code);

}  // namespace vmsteward
