#include "runtime/diagnostics.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/error_codes.hpp"

namespace vmsteward {

namespace {

constexpr int MAX_TRACE_FRAMES = 64;
constexpr int FATAL_SIGNALS[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};

// Lock-free atomics, so the signal handler may read them at any moment.
std::atomic<bool> set_up{false};
std::atomic<int> exit_status_on_crash{CRASH_EXIT_STATUS};
static_assert(std::atomic<int>::is_always_lock_free);

// A static program has no loader's map of itself, so the system names none of its frames,
// and a bare address means nothing once the program is loaded at a random place. Such frames
// are written as a dynamically linked program's are, "program(+offset)[address]", the offset
// being what addr2line reads from the debug file. Found once at set-up; empty (`end` 0) when
// the system names the program's frames itself.
struct UNNAMED_PROGRAM {
    uintptr_t load_bias = 0;
    uintptr_t start = 0, end = 0;  // the program's code
};
UNNAMED_PROGRAM unnamed_program;

// Everything below runs inside the signal handler: write(2) only, no stdio, no allocation.
void write_text(const char* text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void write_number(int number) {
    char digits[16];
    int position = sizeof(digits) - 1;
    digits[position] = '\0';
    unsigned value = number < 0 ? 0u - static_cast<unsigned>(number) : number;
    do {
        digits[--position] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (number < 0) digits[--position] = '-';
    write_text(digits + position);
}

void write_hex(uintptr_t value) {
    char digits[2 * sizeof value + 3];
    int position = sizeof(digits) - 1;
    digits[position] = '\0';
    do {
        digits[--position] = "0123456789abcdef"[value % 16];
        value /= 16;
    } while (value != 0);
    digits[--position] = 'x';
    digits[--position] = '0';
    write_text(digits + position);
}

void write_frame(void* frame) {
    auto address = reinterpret_cast<uintptr_t>(frame);
    if (address < unnamed_program.start || address >= unnamed_program.end) {
        backtrace_symbols_fd(&frame, 1, STDERR_FILENO);
        return;
    }
    write_text(program_invocation_name);
    write_text("(+");
    write_hex(address - unnamed_program.load_bias);
    write_text(")[");
    write_hex(address);
    write_text("]\n");
}

// The texts the client's users know from stderr.txt; a null entry has no name of its own.
const char* signal_text(int signal) {
    switch (signal) {
        case SIGHUP:
            return "SIGHUP: terminal line hangup\n";
        case SIGINT:
            return "SIGINT: interrupt program\n";
        case SIGILL:
            return "SIGILL: illegal instruction\n";
        case SIGABRT:
            return "SIGABRT: abort called\n";
        case SIGBUS:
            return "SIGBUS: bus error\n";
        case SIGSEGV:
            return "SIGSEGV: segmentation violation\n";
        case SIGPIPE:
            return "SIGPIPE: write on a pipe with no reader\n";
        case SIGSYS:
            return "SIGSYS: system call given invalid argument\n";
        default:
            return nullptr;
    }
}

[[noreturn]] void write_trace_and_exit() {
    void* frames[MAX_TRACE_FRAMES];
    int count = backtrace(frames, MAX_TRACE_FRAMES);
    write_text("Stack trace (");
    if (count > 0) write_number(count);
    write_text(" frames):\n");
    for (int i = 0; i < count; ++i) write_frame(frames[i]);
    write_text("\nExiting...\n");
    _exit(exit_status_on_crash.load());
}

int install_handler(int signal) {
    struct sigaction action;
    if (sigaction(signal, nullptr, &action) != 0) return ERR_SIGNAL_OP;
    if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) return 0;
    // Only the handler changes; a three-argument handler's flag must go with it.
    action.sa_flags &= ~SA_SIGINFO;
    action.sa_handler = fento_catch_signal;
    return sigaction(signal, &action, nullptr) == 0 ? 0 : ERR_SIGNAL_OP;
}

// The first object dl_iterate_phdr reports is the program itself.
int note_program_code(dl_phdr_info* info, size_t, void*) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
        uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        uintptr_t end = start + segment.p_memsz;
        if (unnamed_program.end == 0 || start < unnamed_program.start) {
            unnamed_program.start = start;
        }
        if (end > unnamed_program.end) unnamed_program.end = end;
    }
    unnamed_program.load_bias = info->dlpi_addr;
    return 1;
}

void find_unnamed_program() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&write_frame), &info) != 0) return;
    dl_iterate_phdr(note_program_code, nullptr);
}

}  // namespace

int diagnostics_setup() {
    if (set_up.exchange(true)) return ERR_INVALID_PARAM;
    if (!freopen(STDERR_FILE_NAME, "a", stderr)) return ERR_FOPEN;
    setvbuf(stderr, nullptr, _IONBF, 0);
    // backtrace loads its unwinder on first use, which is not safe inside a signal handler;
    // one call now makes the handler's call a plain one.
    void* frame[1];
    backtrace(frame, 1);
    find_unnamed_program();
    for (int signal : FATAL_SIGNALS) install_handler(signal);
    return 0;
}

bool diagnostics_ready() {
    return set_up.load();
}

void diagnostics_finish(int status) {
    set_up.store(false);
    exit_status_on_crash.store(status);
}

int crash_exit_status() {
    return exit_status_on_crash.load();
}

extern "C" void fento_catch_signal(int signal) {
    // The interrupted call must still see its own error (EPIPE) when the handler returns.
    int saved_errno = errno;
    const char* text = signal_text(signal);
    if (text) {
        write_text(text);
    } else {
        write_text("unknown signal ");
        write_number(signal);
        write_text("\n");
    }
    if (signal == SIGHUP || signal == SIGPIPE) {
        errno = saved_errno;
        return;
    }
    write_trace_and_exit();
}

}  // namespace vmsteward
