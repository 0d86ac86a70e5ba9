// Test helper for the process runner: reports what a child of VM control gets.
//   runner_probe report ARGS...   argument vector, locale variables, open descriptors, and
//                                 whether stdout and stderr are one pipe and stdin is empty
//   runner_probe hang             starts a grandchild that keeps the output open, then sleeps
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void report(int argc, char** argv) {
    std::printf("argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) std::printf("arg=%zu:%s\n", std::strlen(argv[i]), argv[i]);
    for (const char* name : {"LC_ALL", "LANG", "PROBE_MARK"}) {
        const char* value = std::getenv(name);
        std::printf("env %s=%s\n", name, value ? value : "(unset)");
    }
    std::fflush(stdout);
    std::fputs("to stderr\n", stderr);
    std::fflush(stderr);

    DIR* fds = opendir("/proc/self/fd");
    std::string open_fds;
    while (dirent* entry = fds ? readdir(fds) : nullptr) {
        if (entry->d_name[0] == '.' || std::strtol(entry->d_name, nullptr, 10) == dirfd(fds))
            continue;
        open_fds += std::string(" ") + entry->d_name;
    }
    if (fds) closedir(fds);
    std::printf("fds%s\n", open_fds.c_str());

    struct stat out {
    }, err{};
    fstat(1, &out);
    fstat(2, &err);
    std::printf("one pipe=%d\n", S_ISFIFO(out.st_mode) && out.st_ino == err.st_ino);
    char c;
    std::printf("stdin empty=%d\n", read(0, &c, 1) == 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "report") == 0) {
        report(argc, argv);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "hang") == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            for (;;) pause();
        }
        std::printf("grandchild=%d\n", static_cast<int>(grandchild));
        std::fflush(stdout);
        for (;;) pause();
    }
    return 2;
}
