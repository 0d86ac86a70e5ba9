// Runs the built VBoxManage stand-in as a child process against a private user home.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.hpp"
#include "testing/vm_fixture.hpp"

namespace {

using vmsteward::testing::CHILD;
using vmsteward::testing::CHILD_OPTIONS;
using vmsteward::testing::lines_of;
using vmsteward::testing::path_exists;
using vmsteward::testing::read_file;
using vmsteward::testing::TEMPORARY_DIRECTORY;
using vmsteward::testing::write_file;

struct Result {
    int status = -1;
    std::string out, err;
    std::string all() const { return out + err; }
};

bool exists(const std::string& path) {
    return path_exists(path);
}

// What the session-lock error says for a machine, as LockMachine gives it.
std::string lock_error(const std::string& machine) {
    // These are the lines without the "Context:" line that a command may print after them. Tests
    // therefore look for this text as a prefix or a fragment of the errors, or append the context
    // line themselves, as TwoLockTakersOnOneMachineCollide does.
    return "VBoxManage: error: The machine '" + machine +
           "' is already locked for a session (or being unlocked)\n"
           "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
           "MachineWrap, interface IMachine, callee nsISupports\n";
}

// A TCP port nobody listens on now (the kernel's pick for port 0).
int free_port() {
    // The number is a pick, not a reservation: the socket is closed again before the return,
    // because the VM process has to bind the port itself later.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The braces zero the whole structure, so sin_port is 0 and the kernel chooses the port in
    // bind.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        close(fd);
        return 0;  // what an unbound socket's name gives
    }
    socklen_t size = sizeof where;
    // Overwrites `where` with the address the kernel really gave, the one place the chosen port
    // can be read. It arrives in network byte order, hence the ntohs at the return, and it has to
    // be read before the socket is closed.
    getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
    close(fd);
    return ntohs(where.sin_port);
}

// True when something accepts TCP connections on 127.0.0.1:port.
bool accepts_connections(int port) {
    // Tries one real connection and drops it at once. The kernel completes the handshake for a
    // listening socket by itself, so this is true as soon as a program listens, even if it has not
    // called accept yet.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    close(fd);
    return connected;
}

// Calls of the stand-in against private homes under a temporary root, whose slot directory
// holds the machines.
struct STAND_IN_CALLS {
    // The slot is `slot`, or one under the root when empty.
    explicit STAND_IN_CALLS(const std::string& slot = "")
        : slot_(slot.empty() ? root_ / "slot" : slot) {
        // use_home comes first because it sets home_, registers the home for the clean-up and
        // writes its seed. The mkdir results are not looked at: a slot passed in by the caller may
        // exist already, and then it is used as it is.
        use_home("home");
        mkdir(slot_.c_str(), 0755);
        mkdir((slot_ + "/shared").c_str(), 0755);
    }

    // Leaves no VM process of any home behind.
    void stop_vm_processes() {
        // Goes through the homes in homes_, not just the current one, since a test may have
        // switched with use_home. home_ has to be set for each round because run() and
        // vm_process_ids() take their home from it; afterwards it stays on the last one.
        for (const std::string& home : homes_) {
            home_ = home;
            // Leave no VM process behind.
            Result running = run({"list", "runningvms"});
            // A listed machine is a line such as "fento_a" {uuid}. The search for the brace runs
            // from the end, so a brace inside a machine name does no harm, and the 36 characters
            // after it are the UUID without its braces.
            std::istringstream lines(running.out);
            for (std::string line; std::getline(lines, line);) {
                size_t open = line.rfind('{');
                if (open != std::string::npos)
                    run({"controlvm", line.substr(open + 1, 36), "poweroff"});
            }
            // Guests that ignore power-off or are stuck: kill the VM processes this home started.
            for (int pid : vm_process_ids()) {
                // A report may outlive its process, and the kernel may have given the id to
                // another program since. The command line is checked so that SIGKILL goes to a
                // VBoxHeadless process and not to whatever holds the id now.
                if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("VBoxHeadless") !=
                    std::string::npos) {
                    kill(pid, SIGKILL);
                }
            }
        }
    }

    // A fresh VirtualBox home under the root for the calls from now on, with sessions that
    // close quickly (0.2 s), so tests need not wait a second after each power-off.
    void use_home(const std::string& name) {
        // The order matters: the directory must exist before seed() writes into it, and the home
        // must be in homes_ so that stop_vm_processes() visits it later. Call this before the
        // first command meant for the new home, because the seed is read when a call finds no
        // registry.
        home_ = root_ / name;
        homes_.push_back(home_);
        mkdir(home_.c_str(), 0755);
        seed("");
    }

    // The seed file of the current home: the quick sessions, then `entries`.
    void seed(const std::string& entries) {
        write_file(home_ + "/seed", "sessions close=0.2 hold=0.02\n" + entries);
    }

    // Waits out the closing of a session that just ended.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

    std::vector<int> vm_process_ids() const {
        std::vector<int> ids;
        DIR* dir = opendir((home_ + "/run").c_str());
        if (!dir) return ids;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The length test comes first because the directory also lists "." and "..": for
            // those, size() - 7 would wrap around to a huge position and substr would throw.
            if (name.size() < 7 || name.substr(name.size() - 7) != ".report") continue;
            std::string report = read_file(home_ + "/run/" + name);
            // The id follows the word "pid" between blanks. The offset 5 skips " pid ", and strtol
            // stops at the first character that is not a digit. A report without the word adds
            // nothing to the list.
            size_t at = report.find(" pid ");
            if (at != std::string::npos)
                ids.push_back(static_cast<int>(std::strtol(report.c_str() + at + 5, nullptr, 10)));
        }
        closedir(dir);
        return ids;
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> env = {"HOME=" + root_.path,
                                        "PATH=" VBOXMANAGE_BIN_DIR ":/usr/bin:/bin"};
        if (with_user_home_) env.push_back("VBOX_USER_HOME=" + home_);
        for (const std::string& extra : extra_env_) env.push_back(extra);
        for (const std::string& entry : vmsteward::testing::current_environment()) {
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("UBSAN_OPTIONS=", 0) == 0 ||
                entry.rfind("TSAN_OPTIONS=", 0) == 0) {
                env.push_back(entry);
            }
        }
        return env;
    }

    // Starts VBoxManage with `args`; standard error goes to a file of its own.
    std::unique_ptr<CHILD> spawn(const std::vector<std::string>& args, int index) const {
        // The program is given by its full path, which is also what ends up as the first item of
        // each line in calls.log.
        std::vector<std::string> argv = {std::string(VBOXMANAGE_BIN_DIR) + "/VBoxManage"};
        argv.insert(argv.end(), args.begin(), args.end());
        CHILD_OPTIONS options;
        options.environment = environment();
        // The index gives each call that runs at the same time its own error file; two calls with
        // one index would write over each other's text. finish() needs the same index to read the
        // right file.
        options.stderr_path = error_file(index);
        return std::make_unique<CHILD>(argv, options);
    }

    // Waits for the child before it reads the error file, so the text is complete. The child's
    // standard output comes through CHILD itself, while the errors take the way through the file.
    Result finish(CHILD& child, int index) const {
        vmsteward::testing::CHILD_RESULT finished = child.finish();
        Result result;
        result.status = finished.exit_status;
        result.out = finished.output;
        result.err = read_file(error_file(index));
        return result;
    }

    // One call from start to end. Index 0 is reused by each run(), which is fine for calls made
    // one after the other; a call that is still running beside it has to be spawned with another
    // index. The temporary CHILD lives until finish() has returned.
    Result run(const std::vector<std::string>& args) const { return finish(*spawn(args, 0), 0); }

    std::string error_file(int index) const {
        return root_.path + "/call" + std::to_string(index) + ".err";
    }

    // A machine with the guest script on its disk, a shared folder and optionally a floppy.
    void make_machine(const std::string& name, const std::string& script, bool floppy = false) {
        // The "disk image" is the guest script itself. It lies beside the machine's folder and not
        // in it, which is why it survives "unregistervm --delete". The machine is left powered
        // off. A failed ASSERT in here leaves this helper alone, so the test goes on and later
        // checks may fail as a consequence.
        write_file(slot_ + "/" + name + ".vdi", script);
        ASSERT_EQ(run({"createvm", "--name", name, "--basefolder", slot_, "--ostype", "Linux26_64",
                       "--register"})
                      .status,
                  0);
        // Tests name this controller again by its exact text, for example to detach the disk by
        // removing it or in the expected "Hard Disk Controller-0-0" key. Changing the name here
        // means changing it there too.
        ASSERT_EQ(run({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide",
                       "--controller", "PIIX4"})
                      .status,
                  0);
        ASSERT_EQ(run({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
                       "--device", "0", "--type", "hdd", "--setuuid", "", "--medium",
                       slot_ + "/" + name + ".vdi"})
                      .status,
                  0);
        // The machines of a test share this one host folder, so scripts of different machines have
        // to write different file names to be told apart.
        ASSERT_EQ(
            run({"sharedfolder", "add", name, "--name", "shared", "--hostpath", slot_ + "/shared"})
                .status,
            0);
        if (floppy) {
            ASSERT_EQ(
                run({"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"}).status,
                0);
            // The blank image is 28 * 1024 = 28672 zero bytes. The slot has one floppy.img, so a
            // second machine made with a floppy would reset the image of the first.
            write_file(slot_ + "/floppy.img", std::string(28672, '\0'));
            ASSERT_EQ(run({"storageattach", name, "--storagectl", "Floppy Controller", "--port",
                           "0", "--device", "0", "--medium", slot_ + "/floppy.img"})
                          .status,
                      0);
        }
    }

    std::string vm_state(const std::string& name) const {
        std::string out = run({"showvminfo", name, "--machinereadable"}).out;
        size_t at = out.find("VMState=\"");
        if (at == std::string::npos) return "";
        // Skips the 9 characters of the key, the equals sign and the opening quote; the value ends
        // before the next quote.
        at += 9;
        return out.substr(at, out.find('"', at) - at);
    }

    // Returns the raw text after the equals sign up to the line's end. Text values keep their
    // quotes and numbers have none: cableconnected1 gives "off" with the quotes, cpuexecutioncap
    // gives plain 40. An absent key gives the empty text.
    std::string info_value(const std::string& name, const std::string& key) const {
        std::string out = run({"showvminfo", name, "--machinereadable"}).out;
        // The line feed in front anchors the key at the start of a line, so a key that ends like
        // another one is not mistaken for it. It also means that the very first line of the
        // output, the name, cannot be asked for. The offset below counts this line feed and the
        // equals sign.
        size_t at = out.find("\n" + key + "=");
        if (at == std::string::npos) return "";
        at += key.size() + 2;
        return out.substr(at, out.find('\n', at) - at);
    }

    // Reads the log of the latest start. A new start moves the previous log to VBox.log.1, so
    // lines of an earlier run are not found here.
    std::string vm_log(const std::string& name) const {
        return read_file(slot_ + "/" + name + "/Logs/VBox.log");
    }

    // Takes the id from the log instead of the report files, because the log is found by machine
    // name. The 12 skipped characters are the searched text. The result is 0 while no such line
    // has been written, so callers can poll for a positive id.
    int vm_pid(const std::string& name) const {
        std::string log = vm_log(name);
        size_t at = log.find("Process ID: ");
        return at == std::string::npos
                   ? 0
                   : static_cast<int>(std::strtol(log.c_str() + at + 12, nullptr, 10));
    }

    // Polls (real time) until `done` holds or `seconds` pass.
    template <class Condition>
    bool eventually(Condition done, double seconds = 20) const {
        // The deadline uses the steady clock of the test process, which libfaketime does not
        // touch: it is preloaded into the children alone. A condition often runs a whole command,
        // so a round can take longer than the 20 ms pause.
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One last try after the deadline, so a condition that came true during the final pause,
        // or on a machine too busy to poll in time, still counts.
        return done();
    }

    // Declared before slot_ on purpose: members are initialised in this order, and the default
    // slot is a path below this directory. Being first, it is also destroyed last, after the other
    // members.
    TEMPORARY_DIRECTORY root_{"vboxmanage-test"};
    std::string home_;
    // Every home given to use_home, in order. stop_vm_processes() needs the list because VM
    // processes outlive the calls that started them.
    std::vector<std::string> homes_;
    const std::string slot_;
    // Extra NAME=value entries for the calls from now on. They are added after the fixed ones and
    // apply to the clean-up calls as well, since those go through the same environment().
    std::vector<std::string> extra_env_;
    bool with_user_home_ = true;
};

// The fixture of most tests here. GoogleTest makes a new object for each test, so each starts with
// its own root, home and slot. The clean-up sits in TearDown, which also runs after a failed
// ASSERT has left the test body early.
class StandIn : public ::testing::Test, protected STAND_IN_CALLS {
  protected:
    void TearDown() override { stop_vm_processes(); }
};

// CPU time the process has used so far, user and system together, over its threads, in clock ticks
// (usually 100 a second). Callers compare two readings; a single value says little. The result is
// -1 when the stat file has no usable content, as for a process that is gone.
long process_cpu_ticks(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program name in parentheses and may itself hold blanks or
    // parentheses, so fields are counted from the last closing one. Skipping it and the blank
    // lands on field 3, which is why the loop starts at 3; fields 14 and 15 are user and system
    // time.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
        if (i == 15) {
            stime = std::strtol(field.c_str(), nullptr, 10);
            break;
        }
    }
    return utime + stime;
}

// Walks one machine through its whole life and checks the texts and files a caller sees at each
// stage. The steps build on each other, so ASSERT stops the test where going on would make no
// sense. The one-second "run" steps between the writes give the test time to act between two
// files.
TEST_F(StandIn, MachineLifecycleFromCreationToRemoval) {
    make_machine(
        "fento_a",
        "write first.txt one\nrun 1\nwrite second.txt two\nrun 1\nwrite third.txt three\n");
    EXPECT_EQ(vm_state("fento_a"), "poweroff");
    EXPECT_TRUE(exists(slot_ + "/fento_a/fento_a.vbox"));

    Result start = run({"startvm", "fento_a", "--type", "headless"});
    ASSERT_EQ(start.status, 0) << start.all();
    EXPECT_EQ(start.out,
              "Waiting for VM \"fento_a\" to power on...\nVM \"fento_a\" has been successfully "
              "started.\n");
    EXPECT_EQ(vm_state("fento_a"), "running");
    // The snapshot has to fall between the second and the third write. Waiting for second.txt,
    // then pausing during the "run 1" that follows, puts it there.
    ASSERT_TRUE(eventually([&] { return exists(slot_ + "/shared/second.txt"); }));
    EXPECT_EQ(read_file(slot_ + "/shared/first.txt"), "one\n");

    ASSERT_EQ(run({"controlvm", "fento_a", "pause"}).status, 0);
    EXPECT_EQ(vm_state("fento_a"), "paused");
    Result take = run({"snapshot", "fento_a", "take", "fento_1"});
    ASSERT_EQ(take.status, 0) << take.all();
    EXPECT_EQ(take.out.rfind("Snapshot taken. UUID: ", 0), 0u);
    ASSERT_EQ(run({"controlvm", "fento_a", "resume"}).status, 0);
    EXPECT_EQ(vm_state("fento_a"), "running");
    Result off = run({"controlvm", "fento_a", "poweroff"});
    ASSERT_EQ(off.status, 0);
    // The progress text goes to standard error, also for a command that succeeds, so a caller
    // cannot take text on that stream as a sign of failure.
    EXPECT_EQ(off.err, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
    EXPECT_EQ(vm_state("fento_a"), "poweroff");
    // The restore below needs the machine's session to be free. It closes 0.2 s after the
    // power-off in this home, and settle() waits 0.3 s.
    settle();

    // The restored machine continues after the snapshot: the first two files are not written again.
    unlink((slot_ + "/shared/first.txt").c_str());
    // The three files are removed so that whatever reappears was written after the restore. The
    // third is included in case the guest got that far before the pause took hold or before the
    // power-off.
    unlink((slot_ + "/shared/second.txt").c_str());
    unlink((slot_ + "/shared/third.txt").c_str());
    Result restore = run({"snapshot", "fento_a", "restorecurrent"});
    ASSERT_EQ(restore.status, 0) << restore.all();
    EXPECT_EQ(restore.out.rfind("Restoring snapshot 'fento_1' (", 0), 0u);
    // The snapshot was taken from a live machine, so it carries the guest's state; restoring it
    // leaves the machine "saved" and not "poweroff", and the next start goes on from there.
    EXPECT_EQ(vm_state("fento_a"), "saved");
    ASSERT_EQ(run({"startvm", "fento_a", "--type", "headless"}).status, 0);
    ASSERT_TRUE(eventually([&] { return exists(slot_ + "/shared/third.txt"); }));
    EXPECT_FALSE(exists(slot_ + "/shared/first.txt"));
    EXPECT_FALSE(exists(slot_ + "/shared/second.txt"));
    ASSERT_EQ(run({"controlvm", "fento_a", "poweroff"}).status, 0);
    // This was the second start, so the log of the first run has been moved aside under this name.
    EXPECT_TRUE(exists(slot_ + "/fento_a/Logs/VBox.log.1"));
    settle();

    Result list = run({"snapshot", "fento_a", "list"});
    // The snapshot's UUID is made afresh in each run, so it is cut from the list: the searched
    // text is 7 characters long and a UUID has 36. The star in the next check marks the current
    // snapshot.
    size_t id = list.out.find("(UUID: ");
    ASSERT_NE(id, std::string::npos) << list.out;
    std::string uuid = list.out.substr(id + 7, 36);
    EXPECT_EQ(list.out, "   Name: fento_1 (UUID: " + uuid + ") *\n");
    EXPECT_EQ(run({"snapshot", "fento_a", "delete", uuid}).out,
              "Deleting snapshot 'fento_1' (" + uuid + ")\n");
    Result none = run({"snapshot", "fento_a", "list"});
    // A machine without snapshots gives status 1 although its message goes to standard output, so
    // a caller has to treat this failure as an empty list.
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "This machine does not have any snapshots\n");

    // The order of the clean-up counts. Removing the controller detaches the disk; unregistering
    // then deletes the machine's folder but leaves the disk file beside it; and the last command
    // can delete that file because no machine uses the medium any more.
    ASSERT_EQ(run({"storagectl", "fento_a", "--name", "Hard Disk Controller", "--remove"}).status,
              0);
    ASSERT_EQ(run({"unregistervm", "fento_a", "--delete"}).status, 0);
    EXPECT_FALSE(exists(slot_ + "/fento_a"));
    EXPECT_TRUE(exists(slot_ + "/fento_a.vdi"));
    ASSERT_EQ(run({"closemedium", "disk", slot_ + "/fento_a.vdi", "--delete"}).status, 0);
    EXPECT_FALSE(exists(slot_ + "/fento_a.vdi"));
    EXPECT_EQ(run({"list", "vms"}).out, "");
}

// Runs tables of refused commands first against the powered-off machine and then against the
// running one. The rows check the exit status as well as the text: 2 stands for a command line
// that could not be understood, 1 for a command that was understood but refused.
TEST_F(StandIn, RefusesWhatVirtualBoxRefuses) {
    // The guest would run for 600 seconds, far longer than the test, so the machine does not end
    // by itself while the second table is worked through.
    make_machine("fento_b", "run 600\n");
    struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): fields in reading order
        std::vector<std::string> args;
        int status;
        std::string expected;  // the whole standard error, or a fragment when `whole` is false
        bool whole;
    };
    // The rows run in order against one machine, so a row may depend on an earlier one. The row
    // that adds "SATA 2" succeeds, and the next one shows that "SATA" still does not match it:
    // controllers are found by their full name. An empty text with `whole` set demands that
    // nothing is printed as an error.
    const Case cases[] = {
        {{"showvminfo", "nobody", "--machinereadable"},
         1,
         "VBoxManage: error: Could not find a registered machine named 'nobody'\n"
         "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
         "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
         "VBoxManage: error: Context: \"FindMachine(Bstr(VMNameOrUuid).raw(), "
         "machine.asOutParam())\" at line 3138 of file VBoxManageInfo.cpp\n",
         true},
        {{"frobnicate"}, 2, "VBoxManage: error: Invalid command 'frobnicate'\n", true},
        {{"modifyvm", "fento_b", "--bogus", "on"},
         2,
         "VBoxManage: error: Unknown option: --bogus\n",
         true},
        {{"modifyvm", "fento_b", "--acpi", "maybe"}, 2, "Invalid --acpi argument 'maybe'", false},
        {{"modifyvm", "fento_b", "--cpus"}, 2, "requires an argument", false},
        {{"controlvm", "fento_b", "pause"},
         1,
         "VBoxManage: error: Machine 'fento_b' is not currently running\n",
         true},
        {{"controlvm", "fento_b", "explode"}, 2, "Invalid parameter 'explode'", false},
        {{"controlvm", "fento_b", "pause", "now"}, 2, "Too many arguments to 'pause'", false},
        {{"createvm", "--name", "fento_b", "--basefolder", slot_, "--ostype", "Linux26_64"},
         1,
         "already exists\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)",
         false},
        {{"createvm", "--name", "other", "--ostype", "NoSuchOS"}, 1, "(0x80070057)", false},
        {{"storagectl", "fento_b", "--name", "Hard Disk Controller", "--add", "ide"},
         1,
         "VBoxManage: error: Storage controller named 'Hard Disk Controller' already exists\n",
         false},
        // Values the command refuses after reading its options: the message alone, status 1.
        {{"storagectl", "fento_b", "--name", "SATA", "--add", "sata", "--controller", "AHCI"},
         1,
         "VBoxManage: error: Invalid --type argument 'AHCI'\n",
         true},
        {{"storagectl", "fento_b", "--name", "SATA", "--add", "floppy", "--hostiocache", "maybe"},
         1,
         "VBoxManage: error: Invalid --hostiocache argument 'maybe'\n",
         true},
        {{"storagectl", "fento_b", "--name", "SATA", "--add", "pci"},
         1,
         "VBoxManage: error: Invalid --add argument 'pci'\n",
         true},
        {{"storageattach", "fento_b", "--storagectl", "Hard Disk Controller", "--port", "1",
          "--device", "0", "--type", "cdrom", "--medium", "x.iso"},
         1,
         "VBoxManage: error: Invalid --type argument 'cdrom'\n",
         true},
        {{"storagectl", "fento_b", "--name", "SATA", "--portcount", "many"},
         2,
         "Invalid --portcount argument 'many'",
         false},
        {{"storagectl", "fento_b", "--name", "SATA 2", "--add", "sata", "--controller",
          "intelAHCI"},
         0,
         "",
         true},
        {{"storageattach", "fento_b", "--storagectl", "SATA", "--port", "0", "--device", "0",
          "--type", "hdd", "--medium", "x.vdi"},
         1,
         "VBoxManage: error: Could not find a controller named 'SATA'\n",
         true},
        {{"showhdinfo", slot_ + "/missing.vdi"},
         1,
         "VBoxManage: error: Could not find file for the medium '" + slot_ +
             "/missing.vdi' (VERR_FILE_NOT_FOUND)\n"
             "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)",
         false},
        {{"closemedium", "disk", slot_ + "/fento_b.vdi"},
         1,
         "cannot be closed because it is still attached to 1 virtual machines",
         false},
        {{"sharedfolder", "add", "fento_b", "--name", "shared", "--hostpath", "/tmp"},
         1,
         "Shared folder named 'shared' already exists",
         false},
        {{"sharedfolder", "add", "fento_b", "--name", "rel", "--hostpath", "relative/dir"},
         1,
         "is not absolute",
         false},
        {{"bandwidthctl", "fento_b", "add", "net", "--type", "radio", "--limit", "1G"},
         1,
         "VBoxManage: error: Invalid bandwidth group type\n",
         true},
        {{"snapshot", "fento_b", "restorecurrent"}, 1, "", true},
        {{"debugvm", "fento_b", "statistics", "--pattern", "/Devices/*/ReceiveBytes"},
         1,
         "is not currently running",
         false},
        {{"startvm", "fento_b", "--type", "invisible"},
         2,
         "Invalid session type 'invisible'",
         false},
    };
    // The checks in the loop are EXPECTs, so one wrong row does not hide the others, and the
    // command's first two words say which row it was.
    for (const Case& c : cases) {
        Result r = run(c.args);
        std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.all();
        // Only a syntax error prints the usage.
        EXPECT_EQ(r.out.find("Usage:") != std::string::npos, c.status == 2) << what << "\n"
                                                                            << r.out;
        // The whole text is compared where the row gives all of it; a fragment is used where the
        // rest is long or holds paths, such as an error with its details and context lines.
        if (c.whole)
            EXPECT_EQ(r.err, c.expected) << what;
        else
            EXPECT_NE(r.err.find(c.expected), std::string::npos) << what << "\n" << r.err;
    }

    ASSERT_EQ(run({"startvm", "fento_b", "--type", "headless"}).status, 0);
    // With the machine running, its VM process holds the session, so commands that need the write
    // lock get the lock error. The row with the unknown option shows the order: the same command
    // line that gave "Unknown option" and status 2 above now stops at the lock with status 1. The
    // plain startvm likewise fails on the lock, not on the missing display.
    const Case running_cases[] = {
        {{"startvm", "fento_b"},
         1,
         "is already locked by a session (or being locked or unlocked)\nVBoxManage: error: "
         "Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)",
         false},
        // The write lock comes before any option is looked at.
        {{"modifyvm", "fento_b", "--memory", "512"}, 1, lock_error("fento_b"), false},
        {{"modifyvm", "fento_b", "--cableconnected1", "off"}, 1, lock_error("fento_b"), false},
        {{"modifyvm", "fento_b", "--nicspeed1", "1000"}, 1, lock_error("fento_b"), false},
        {{"modifyvm", "fento_b", "--description", "x"}, 1, lock_error("fento_b"), false},
        {{"modifyvm", "fento_b", "--bogus", "on"}, 1, lock_error("fento_b"), false},
        {{"storagectl", "fento_b", "--name", "x", "--add", "sata"},
         1,
         lock_error("fento_b"),
         false},
        {{"unregistervm", "fento_b", "--delete"}, 1, "(0x80bb0007)", false},
        {{"controlvm", "fento_b", "resume"},
         1,
         "Invalid machine state: Running\nVBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE "
         "(0x80bb0002)",
         false},
        {{"controlvm", "fento_b", "cpuexecutioncap", "150"},
         1,
         "VBoxManage: error: Invalid ExecutionCap number '150'\n",
         true},
        {{"snapshot", "fento_b", "restorecurrent"}, 1, "", true},
        {{"bandwidthctl", "fento_b", "add", "late", "--type", "network", "--limit", "1G"},
         1,
         "Bandwidth groups cannot be created while the VM is running",
         false},
    };
    // Works like the loop above but without the usage check, because no row of this table expects
    // status 2.
    for (const Case& c : running_cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.all();
        if (c.whole)
            EXPECT_EQ(r.err, c.expected) << c.args[0];
        else
            EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.args[0] << "\n" << r.err;
    }
    // Settings a running VM follows at once, through its session.
    EXPECT_EQ(run({"controlvm", "fento_b", "setlinkstate1", "off"}).status, 0);
    // This passes through the running session, so it needs no write lock, unlike the modifyvm
    // rows. The new values have to show up in showvminfo at once.
    EXPECT_EQ(run({"controlvm", "fento_b", "cpuexecutioncap", "40"}).status, 0);
    EXPECT_EQ(info_value("fento_b", "cpuexecutioncap"), "40");
    EXPECT_EQ(info_value("fento_b", "cableconnected1"), "\"off\"");
}

// Compares the output with the exact text shapes that a program parsing it depends on: line
// starts, quoting, escaping, padding and order. Most searched texts begin with a line feed, which
// pins them to the start of a line.
TEST_F(StandIn, AnswersInTheShapesTheJobReads) {
    EXPECT_EQ(run({"-q", "--version"}).out, "6.1.50r161033\n");
    std::string properties = run({"list", "systemproperties"}).out;
    EXPECT_NE(
        properties.find(
            "\nDefault Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso\n"),
        std::string::npos);
    // The value is empty, but the padding blanks after the key remain, so a parser must cope with
    // a line that has a key and no value.
    EXPECT_NE(properties.find("\nDefault frontend:                \n"), std::string::npos);
    std::string host = run({"list", "hostinfo"}).out;
    EXPECT_EQ(host.rfind("Host Information:\n\nHost time: ", 0), 0u);
    // Compared with the processors configured in the host, not those online or allowed for this
    // process, so the check also holds in a container that is limited to a few of them.
    EXPECT_NE(
        host.find("\nProcessor count: " + std::to_string(sysconf(_SC_NPROCESSORS_CONF)) + "\n"),
        std::string::npos);
    EXPECT_EQ(run({"list", "extpacks"}).out, "Extension Packs: 0\n");

    make_machine("fento_c", "run 600\n");
    // Free ports, since the started machine binds them.
    const std::string web = std::to_string(free_port()), ssh = std::to_string(free_port());
    const std::string desktop = std::to_string(free_port());
    // A rule has the parts name, protocol, host address, host port, guest address and guest port.
    // The name is empty here, so one is made from the rest: with host port 5000 and guest port 80
    // it would be tcp_5000_80, as the expected Forwarding(0) line shows.
    ASSERT_EQ(run({"modifyvm", "fento_c", "--natpf1", ",tcp,127.0.0.1," + web + ",,80"}).status, 0);
    ASSERT_EQ(run({"modifyvm", "fento_c", "--natpf1", ",tcp,," + ssh + ",,22"}).status, 0);
    // The guest port differs from the first rule, so the name made for it would differ too. The
    // refusal therefore has to come from the host address and port that are already taken.
    EXPECT_NE(run({"modifyvm", "fento_c", "--natpf1", ",tcp,127.0.0.1," + web + ",,81"})
                  .err.find("already exists"),
              std::string::npos);
    // The description holds quotes and a backslash to see them escaped in the machine-readable
    // output; the expected line below has a backslash before each of the three.
    ASSERT_EQ(run({"modifyvm", "fento_c", "--description", "say \"hi\" \\ bye", "--vrde", "on",
                   "--vrdeextpack", "default", "--vrdeauthlibrary", "default", "--vrdeauthtype",
                   "null", "--vrdeport", desktop, "--vrdeaddress", "127.0.0.1"})
                  .status,
              0);
    std::string info = run({"showvminfo", "fento_c", "--machinereadable"}).out;
    EXPECT_EQ(
        info.rfind(
            "name=\"fento_c\"\ngroups=\"/\"\nostype=\"Linux 2.6 / 3.x / 4.x (64-bit)\"\nUUID=\"",
            0),
        0u)
        << info;
    const std::vector<std::string> expected = {
        "\nVMState=\"poweroff\"\n",
        "\nForwarding(0)=\"tcp_" + web + "_80,tcp,127.0.0.1," + web + ",,80\"\n",
        "\nForwarding(1)=\"tcp_" + ssh + "_22,tcp,," + ssh + ",,22\"\n",
        "\ndescription=\"say \\\"hi\\\" \\\\ bye\"\n",
        "\nvrdeport=" + desktop + "\n",
        "\nvrdeaddress=\"127.0.0.1\"\n",
        "\n\"Hard Disk Controller-0-0\"=\"",
        "\nSharedFolderNameMachineMapping1=\"shared\"\n"};
    for (const std::string& line : expected) {
        EXPECT_NE(info.find(line), std::string::npos) << line;
    }
    std::string disk = run({"showhdinfo", slot_ + "/fento_c.vdi"}).out;
    EXPECT_NE(disk.find("\nIn use by VMs:  fento_c (UUID: "), std::string::npos) << disk;
    EXPECT_NE(disk.find("\nLocation:       " + slot_ + "/fento_c.vdi\n"), std::string::npos)
        << disk;

    ASSERT_EQ(run({"bandwidthctl", "fento_c", "add", "fento_c_net", "--type", "network", "--limit",
                   "1024G"})
                  .status,
              0);
    // The unit letters count in powers of 1024: 512K is 512 * 1024 = 524288, the number the
    // machine-readable list gives in bytes. The first limit of 1024G must be replaced, not kept
    // beside the new one.
    ASSERT_EQ(run({"bandwidthctl", "fento_c", "set", "fento_c_net", "--limit", "512K"}).status, 0);
    EXPECT_EQ(run({"bandwidthctl", "fento_c", "list", "--machinereadable"}).out,
              "BandwidthGroup0=\"fento_c_net\",Network,524288\n");
    ASSERT_EQ(run({"bandwidthctl", "fento_c", "remove", "fento_c_net"}).status, 0);
    EXPECT_EQ(run({"bandwidthctl", "fento_c", "list"}).out, "<none>\n");

    ASSERT_EQ(run({"startvm", "fento_c", "--type", "headless"}).status, 0);
    // The guest script has no network step, so the counter stands at exactly 0 and the whole
    // document can be compared.
    EXPECT_EQ(
        run({"debugvm", "fento_c", "statistics", "--pattern", "/Devices/*/TransmitBytes"}).out,
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
        "<Counter c=\"0\" unit=\"bytes\" "
        "name=\"/Devices/E1k0/TransmitBytes\"/>\n</Statistics>\n\n");
    std::string log = read_file(slot_ + "/fento_c/Logs/VBox.log");
    // The id itself was read from this same log, so what is tested is the shape of the line: a
    // blank before the words, the number, and nothing between it and the line's end.
    EXPECT_NE(log.find(" Process ID: " + std::to_string(vm_pid("fento_c")) + "\n"),
              std::string::npos);
    EXPECT_NE(log.find(" VMMDev: Guest Log: BIOS: Booting from Hard Disk...\n"), std::string::npos);
    EXPECT_EQ(log.substr(0, 1), "0");
    EXPECT_TRUE(exists(home_ + "/VBoxSVC.log"));

    // A name with a slash stays inside the base folder.
    Result odd = run({"createvm", "--name", "../escape", "--basefolder", slot_, "--register"});
    // The slash becomes an underscore in the folder and file name, so "../escape" turns into
    // ".._escape" below the slot. The machine's own name keeps the slash, which the showvminfo
    // check after this confirms.
    EXPECT_EQ(odd.status, 0);
    EXPECT_NE(odd.out.find("Settings file: '" + slot_ + "/.._escape/.._escape.vbox'"),
              std::string::npos)
        << odd.out;
    EXPECT_NE(
        run({"showvminfo", "../escape", "--machinereadable"}).out.find("name=\"../escape\"\n"),
        std::string::npos);
}

TEST_F(StandIn, ShapesFollowTheReportedVersion) {
    seed("extpack\n");
    make_machine("fento_v", "run 600\n");
    struct Case {
        const char* version;
        const char* second_line;
        const char* not_running;
        const char* counter;
        const char* pack;
    };
    const Case cases[] = {
        {"6.1.50r161033", "groups=\"/\"", "is not currently running\n",
         "/Devices/E1k0/ReceiveBytes", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
        {"7.0.22r165102", "Encryption:     disabled", "is not currently running.\n",
         "/Devices/e1000#0/ReceiveBytes", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
        {"7.1.8r168469", "encryption=\"disabled\"", "is not currently running.\n",
         "/Devices/e1000#0/ReceiveBytes", "Pack no. 0:   Oracle VirtualBox Extension Pack\n"},
    };
    for (const Case& c : cases) {
        // The star makes the rule match each command, so the calls of this round agree on the
        // version. Writing the file again in the next round replaces the rule.
        write_file(home_ + "/faults", std::string("* version ") + c.version + "\n");
        EXPECT_EQ(run({"--version"}).out, std::string(c.version) + "\n");
        EXPECT_NE(run({"list", "extpacks"}).out.find(c.pack), std::string::npos) << c.version;
        std::string info = run({"showvminfo", "fento_v", "--machinereadable"}).out;
        // The first line, name="fento_v", is 14 characters long with its line feed at index 14.
        // Searching from 16 therefore finds the end of the second line, and the substring is
        // exactly the first two lines.
        EXPECT_EQ(info.substr(0, info.find('\n', 16)),
                  std::string("name=\"fento_v\"\n") + c.second_line)
            << c.version;
        EXPECT_NE(run({"controlvm", "fento_v", "pause"}).err.find(c.not_running), std::string::npos)
            << c.version;
        ASSERT_EQ(run({"startvm", "fento_v", "--type", "headless"}).status, 0);
        EXPECT_NE(
            run({"debugvm", "fento_v", "statistics", "--pattern", "*Receive*"}).out.find(c.counter),
            std::string::npos)
            << c.version;
        // Cuts the revision off: "6.1.50r161033" becomes "6.1.50", because the log writes the
        // revision apart from the number, after a blank.
        std::string number = std::string(c.version).substr(0, std::string(c.version).find('r'));
        EXPECT_NE(
            read_file(slot_ + "/fento_v/Logs/VBox.log").find("VirtualBox VM " + number + " r"),
            std::string::npos)
            << c.version;
        ASSERT_EQ(run({"controlvm", "fento_v", "poweroff"}).status, 0);
        // The next round starts the same machine again, which fails while the session of this one
        // is still closing.
        settle();
    }
}

// The log must keep arguments so that they can be read back exactly. The name holds quotes, shell
// syntax, a line feed, a tab and a backslash; a raw line feed would break the rule of one line per
// call.
TEST_F(StandIn, CallLogKeepsEveryArgumentExactly) {
    std::string odd = "fento_\"q\" $(date) `id`; x\n\ty\\z";
    run({"-q", "showvminfo", odd, "--machinereadable"});
    run({"list", "vms"});
    const std::string program = "[\"" VBOXMANAGE_BIN_DIR "/VBoxManage\",";
    EXPECT_EQ(read_file(home_ + "/calls.log"),
              program +
                  "\"-q\",\"showvminfo\",\"fento_\\\"q\\\" $(date) `id`; "
                  "x\\n\\ty\\\\z\",\"--machinereadable\"]\n" +
                  program + "\"list\",\"vms\"]\n");
}

// Exercises the rules of the fault file one by one. A rule names a command, with its verb after a
// dot where needed, then optional conditions such as calls=2, then what to do with its argument.
TEST_F(StandIn, FaultFileInjectsFailures) {
    make_machine("fento_f", "run 600\n");
    // Written after make_machine, because the storagectl rule would otherwise strike while the
    // machine is being set up. The line of a rule matters too: the counts kept at the end of this
    // test are looked up by line number.
    write_file(home_ + "/faults",
               "# the first two pauses hit a locked session\n"
               "controlvm.pause calls=2 code 0x80BB0007\n"
               "list.hostinfo drop-line \"Processor count:\"\n"
               "list.hostinfo vboxdrv\n"
               "list.systemproperties drop-line \"Default Guest Additions ISO:\"\n"
               "showhdinfo drop-text \"(UUID: \"\n"
               "--version version 4.3.12r93733\n"
               "registervm rpc\n"
               "closemedium code 0x80080005\n"
               "storagectl code 0x80bb1234 Something odd happened\n"
               "list.extpacks calls=1 hang 1.5\n");
    ASSERT_EQ(run({"startvm", "fento_f", "--type", "headless"}).status, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Result locked = run({"controlvm", "fento_f", "pause"});
        EXPECT_EQ(locked.status, 1);
        EXPECT_EQ(locked.err,
                  "VBoxManage: error: The machine 'fento_f' is already locked for a session (or "
                  "being unlocked)\n"
                  "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), "
                  "component MachineWrap, interface IMachine, callee nsISupports\n");
        // An injected failure takes the place of the command, so the guest must not have been
        // paused.
        EXPECT_EQ(vm_state("fento_f"), "running");
    }
    EXPECT_EQ(run({"controlvm", "fento_f", "pause"}).status, 0);
    EXPECT_EQ(vm_state("fento_f"), "paused");

    std::string host = run({"list", "hostinfo"}).out;
    EXPECT_EQ(host.find("Processor count:"), std::string::npos);
    // The warning is put in front of the command's own output, on standard output, so a parser
    // meets it before the first line it expects.
    EXPECT_EQ(
        host.rfind("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n",
                   0),
        0u);
    EXPECT_EQ(run({"list", "systemproperties"}).out.find("Guest Additions"), std::string::npos);
    EXPECT_EQ(run({"showhdinfo", slot_ + "/fento_f.vdi"}).out.find("(UUID: "), std::string::npos);
    EXPECT_EQ(run({"--version"}).out, "4.3.12r93733\n");
    Result rpc = run({"registervm", slot_ + "/x.vbox"});
    EXPECT_NE(rpc.err.find("RPC_S_SERVER_UNAVAILABLE"), std::string::npos);
    Result service = run({"closemedium", "disk", "whatever"});
    EXPECT_EQ(service.err,
              "VBoxManage: error: Failed to create the VirtualBox object!\n"
              "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution "
              "failed (extended info not available)\n"
              "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed "
              "to start.\n");
    EXPECT_NE(
        run({"storagectl", "fento_f", "--name", "x", "--add", "ide"})
            .err.find(
                "Something odd happened\nVBoxManage: error: Details: code 0x80bb1234 (0x80bb1234)"),
        std::string::npos);

    // The rule makes the call sleep 1.5 s and then do its normal work, so the status is still 0.
    // The bound is 0.1 s lower to leave room for timer and clock differences.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"list", "extpacks"}).status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    EXPECT_NE(read_file(home_ + "/faults.count").find("11 1\n"), std::string::npos)
        << read_file(home_ + "/faults.count");
}

// The hosts that users published: errors without a code, the Linux forms of the unreachable
// service, Debian's driver warning, a shell's locale warning, a 7.0 host mute in the C
// locale, and a VM process that dies at start with the remote call's code.
TEST_F(StandIn, FaultFileShowsPublishedHosts) {
    // The machine is made before the fault file exists, since the storagectl rule below would
    // strike its set-up.
    make_machine("fento_h", "run 600\n");
    write_file(home_ + "/faults",
               "storagectl fail 2 \"Invalid --type argument 'fast'\"\n"
               "closemedium code 0x80040154\n"
               "unregistervm code 0xc1f30200\n"
               "list.hostinfo vboxdrv debian\n"
               "list.vms warning \"bash: warning: setlocale: LC_ALL: cannot change locale "
               "(C.UTF-8)\"\n"
               "list.systemproperties mute-without-utf8\n"
               "startvm powerup-failure VERR_NO_MEMORY 0x800706be\n");
    // The "fail" action takes the exit status and then a message. The message is printed alone,
    // without a details line, so a caller has no error code to go by and must use the status.
    Result no_code = run({"storagectl", "fento_h", "--name", "x", "--add", "ide"});
    EXPECT_EQ(no_code.status, 2);
    EXPECT_EQ(no_code.err, "VBoxManage: error: Invalid --type argument 'fast'\n");
    EXPECT_EQ(no_code.out, "");
    // The same three lines as for the Windows code, but with the name and text of this one. Like
    // that case, it needs a rule without a message.
    EXPECT_EQ(run({"closemedium", "disk", "x"}).err,
              "VBoxManage: error: Failed to create the VirtualBox object!\n"
              "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
              "registered (extended info not available)\n"
              "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed "
              "to start.\n");
    EXPECT_NE(run({"unregistervm", "fento_h"})
                  .err.find("Code NS_ERROR_SOCKET_FAIL (0xc1f30200) - IPC daemon socket error"),
              std::string::npos);
    Result host = run({"list", "hostinfo"});
    EXPECT_EQ(host.out.rfind("WARNING: The character device /dev/vboxdrv does not exist. Try\n", 0),
              0u);
    EXPECT_NE(host.out.find("Processor count:"), std::string::npos);
    // The shell's warning goes to standard error and the list still arrives on standard output, so
    // a caller must not take the warning for a failure.
    Result vms = run({"list", "vms"});
    EXPECT_EQ(vms.err, "bash: warning: setlocale: LC_ALL: cannot change locale (C.UTF-8)\n");
    EXPECT_NE(vms.out.find("\"fento_h\""), std::string::npos);

    // The command really runs and its output is dropped afterwards, hence status 0 with both
    // streams empty. The locale is judged by LC_ALL first and by LANG when LC_ALL is unset or
    // empty; both are set here so that nothing is left open.
    extra_env_ = {"LC_ALL=C", "LANG=C"};
    Result mute = run({"list", "systemproperties"});
    EXPECT_EQ(mute.status, 0);
    EXPECT_EQ(mute.out + mute.err, "");
    extra_env_ = {"LC_ALL=C.UTF-8", "LANG=C.UTF-8"};
    EXPECT_NE(run({"list", "systemproperties"}).out.find("Default Guest Additions ISO:"),
              std::string::npos);

    // The rule gives the failure written to the log and also the code of the error that startvm
    // prints. The two are checked separately, because a caller may look at either of them.
    Result crashed = run({"startvm", "fento_h", "--type", "headless"});
    EXPECT_EQ(crashed.status, 1);
    EXPECT_NE(crashed.err.find("Details: code NS_ERROR_CALL_FAILED (0x800706be), component "
                               "ConsoleWrap, interface IConsole\n"),
              std::string::npos)
        << crashed.err;
    EXPECT_NE(
        read_file(slot_ + "/fento_h/Logs/VBox.log").find("Power up failed (vrc=VERR_NO_MEMORY"),
        std::string::npos);
}

// The kill rule strikes the program that made the call, chosen by process id: the caller
// here is a shell that calls VBoxManage twice and then says it survived.
TEST_F(StandIn, KillRuleStrikesTheCallerChosenByProcessId) {
    // This process is the parent of the shells started below and thus the grandparent of the
    // VBoxManage calls. The rules can pick the caller by its own id or by its parent's id, and the
    // rows use this number for both.
    const std::string self = std::to_string(getpid());
    struct Case {
        std::string rule;
        bool killed;
    } cases[] = {
        {"list.vms kill", true},
        {"list.vms kill 2", true},
        {"list.vms kill 3", false},
        {"list.vms kill parent=" + self, true},  // the shell's parent is this test
        {"list.vms kill 2 parent=" + self, true},
        {"list.vms kill parent=" + std::to_string(getppid()), false},
        {"list.vms kill pid=" + self, false},  // the caller is the shell, not the test
        {"list.vms kill soon", false},         // not a word of the rule: ignored
        {"list.hostinfo kill", false},
    };
    // Each row gets a clean start: the count and the log of kills are files in the home and would
    // otherwise carry over, so that "kill 2" would strike at the wrong call. For that rule the
    // first call passes and the second one kills the shell.
    for (const Case& c : cases) {
        write_file(home_ + "/faults", c.rule + "\n");
        unlink((home_ + "/kill.count").c_str());
        unlink((home_ + "/kills.log").c_str());
        CHILD_OPTIONS options;
        options.environment = environment();
        // The final echo keeps the shell itself as the parent of both calls and proves that it got
        // through them. A shell killed at the first or the second call cannot print the word.
        CHILD shell({"/bin/sh", "-c", "VBoxManage list vms; VBoxManage list vms; echo survived"},
                    options);
        pid_t caller = shell.pid();
        vmsteward::testing::CHILD_RESULT result = shell.finish();
        EXPECT_EQ(result.signal, c.killed ? SIGKILL : 0) << c.rule << "\n" << result.output;
        EXPECT_EQ(result.output.find("survived") != std::string::npos, !c.killed) << c.rule;
        std::string log = read_file(home_ + "/kills.log");
        // A kill is logged as the caller's process id followed by the JSON form of the command
        // line. The line must name the shell, and with no kill the log has to be empty.
        EXPECT_EQ(log.rfind(std::to_string(caller) + " [\"", 0) == 0, c.killed) << c.rule << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.killed ? 1 : 0) << c.rule << log;
    }
    // A rule that names the caller's own id, written once the caller runs.
    unlink((home_ + "/kill.count").c_str());
    unlink((home_ + "/kills.log").c_str());
    // The shell's id is not known before it runs, so it starts with an empty fault file and waits
    // for the file "go".
    write_file(home_ + "/faults", "");
    CHILD_OPTIONS options;
    options.environment = environment();
    // With "sh -c", the argument after the script becomes $0, so the loop waits for the path of
    // "go" without any quoting of that path inside the script.
    CHILD named({"/bin/sh", "-c",
                 "while [ ! -e \"$0\" ]; do sleep 0.01; done; VBoxManage list vms; echo survived",
                 root_.path + "/go"},
                options);
    // The rule must be in place before "go" appears, since the shell makes its call as soon as it
    // sees that file.
    write_file(home_ + "/faults", "list.vms kill pid=" + std::to_string(named.pid()) + "\n");
    write_file(root_.path + "/go", "");
    EXPECT_EQ(named.finish().signal, SIGKILL);
    // A direct call by this test with a rule that names another caller leaves the test alone.
    write_file(home_ + "/faults", "list.vms kill parent=1\n");
    unlink((home_ + "/kill.count").c_str());
    EXPECT_EQ(run({"list", "vms"}).status, 0);
    write_file(home_ + "/faults", "");
}

// Checks two faults that leave lines in VBox.log: a start that fails while powering up, and a text
// added by a command that merely names the machine.
TEST_F(StandIn, FaultFileWritesIntoTheVmLog) {
    make_machine("fento_g", "run 600\n");
    // The first rule is limited to one call, so the second start at the end of the test succeeds.
    write_file(
        home_ + "/faults",
        "startvm calls=1 powerup-failure VERR_VMX_NO_VMX\nshowvminfo vboxlog VERR_EM_NO_MEMORY "
        "seen\n");
    Result failed = run({"startvm", "fento_g", "--type", "headless"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "Waiting for VM \"fento_g\" to power on...\n");
    EXPECT_EQ(failed.err,
              "VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"
              "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
              "ConsoleWrap, interface IConsole\n");
    // This call does more than ask for the state: it is the showvminfo that triggers the second
    // rule and adds the text to the log. The log must therefore be read after it.
    EXPECT_EQ(vm_state("fento_g"), "poweroff");
    std::string log = read_file(slot_ + "/fento_g/Logs/VBox.log");
    EXPECT_NE(log.find("Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))"),
              std::string::npos);
    EXPECT_NE(log.find("VERR_EM_NO_MEMORY seen"), std::string::npos);
    EXPECT_EQ(run({"startvm", "fento_g", "--type", "headless"}).status, 0);
}

// One seed describes machines in several states, with media, snapshots and an unregistered
// machine. The first call below turns it into a registry, and the checks then treat the machines
// as if commands had made them.
TEST_F(StandIn, SeedPutsTheRegistryIntoAnyState) {
    // The seed entries refer to these disk files by path, so they are written before the first
    // call reads the seed.
    write_file(slot_ + "/busy.vdi", "run 600\n");
    write_file(slot_ + "/stale.vdi", "run 600\n");
    write_file(slot_ + "/lost.vdi", "write lost.txt found again\n");
    seed(
        "extpack\n"
        "version 5.2.44r139111\n"
        "machine fento_run basefolder=" +
        slot_ + " state=running disk=" + slot_ +
        "/busy.vdi\n"
        "machine fento_pause basefolder=" +
        slot_ +
        " state=paused\n"
        "machine fento_dead basefolder=" +
        slot_ +
        " state=aborted snapshots=2\n"
        "machine fento_saved basefolder=" +
        slot_ +
        " state=saved snapshots=1\n"
        "machine holder basefolder=" +
        slot_ +
        "\n"
        "medium " +
        slot_ +
        "/stale.vdi machine=holder\n"
        "machine fento_lost basefolder=" +
        slot_ + " registered=no disk=" + slot_ + "/lost.vdi shared=" + slot_ + "/shared\n");
    EXPECT_EQ(vm_state("fento_run"), "running");
    // A seeded running machine gets a real VM process, and its id shows up in the log. It is
    // polled for because the state can be reported before that line is written.
    EXPECT_TRUE(eventually([&] { return vm_pid("fento_run") > 0; }));
    EXPECT_EQ(vm_state("fento_pause"), "paused");
    EXPECT_EQ(vm_state("fento_dead"), "aborted");
    EXPECT_EQ(vm_state("fento_saved"), "saved");
    // The number of processors belongs to the hardware that a saved state depends on. The refusal
    // is about the machine's state (0x80bb0002), not about a lock, as no session is open.
    EXPECT_NE(run({"modifyvm", "fento_saved", "--cpus", "2"})
                  .err.find("not mutable (state is Saved)\nVBoxManage: error: Details: code "
                            "VBOX_E_INVALID_VM_STATE (0x80bb0002)"),
              std::string::npos);
    EXPECT_EQ(run({"--version"}).out, "5.2.44r139111\n");
    EXPECT_NE(run({"list", "extpacks"}).out.find("Oracle VM VirtualBox Extension Pack\n"),
              std::string::npos);
    Result snapshots = run({"snapshot", "fento_dead", "list"});
    EXPECT_NE(snapshots.out.find("   Name: Snapshot 1 (UUID: "), std::string::npos)
        << snapshots.out;
    // The second snapshot is indented three blanks deeper because it is a child of the first:
    // seeded snapshots form a chain and not a flat list.
    EXPECT_NE(snapshots.out.find("      Name: Snapshot 2 (UUID: "), std::string::npos);
    EXPECT_NE(snapshots.out.find(") *\n"), std::string::npos);
    EXPECT_NE(run({"showhdinfo", slot_ + "/stale.vdi"}).out.find("In use by VMs:  holder (UUID: "),
              std::string::npos);
    // registered=no writes the settings file but leaves the machine out of the registry, so it is
    // unknown until registervm reads that file.
    EXPECT_NE(run({"showvminfo", "fento_lost"}).err.find("VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos);
    EXPECT_TRUE(exists(slot_ + "/fento_lost/fento_lost.vbox"));
    EXPECT_EQ(run({"registervm", slot_ + "/fento_lost/fento_lost.vbox"}).status, 0);
    EXPECT_EQ(vm_state("fento_lost"), "poweroff");
    // The settings file brings its media back: the guest finds its disk.
    EXPECT_NE(
        run({"showhdinfo", slot_ + "/lost.vdi"}).out.find("In use by VMs:  fento_lost (UUID: "),
        std::string::npos);
    // The start proves that the disk and the shared folder came back from the settings file: the
    // guest script is read from the disk, and its file can only appear through the folder.
    ASSERT_EQ(run({"startvm", "fento_lost", "--type", "headless"}).status, 0);
    EXPECT_TRUE(eventually([&] { return exists(slot_ + "/shared/lost.txt"); }));
    // Registering the same settings file twice must be refused instead of giving a second entry.
    EXPECT_NE(run({"registervm", slot_ + "/fento_lost/fento_lost.vbox"}).err.find("(0x80bb000c)"),
              std::string::npos);
}

TEST_F(StandIn, UnreadableSeedOrRegistryIsReportedAndNothingIsOverwritten) {
    seed("machine x state=flying\n");
    Result r = run({"list", "vms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 2: unknown state 'flying'"), std::string::npos);
    // Nothing may be written from a seed with an error. A registry made from half a seed would be
    // found by the next call, and the corrected seed would then not be read any more.
    EXPECT_FALSE(exists(home_ + "/VirtualBox.registry"));

    write_file(home_ + "/VirtualBox.registry", "garbage\n");
    Result broken = run({"list", "vms"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("Failed to load the global settings file"), std::string::npos);
    // The damaged file has to keep its content: treating it as empty and saving over it would lose
    // the user's machines.
    EXPECT_EQ(read_file(home_ + "/VirtualBox.registry"), "garbage\n");
}

// Calls on different machines at once: every update lands.
TEST_F(StandIn, SixteenConcurrentCallsLoseNoUpdate) {
    // The machines with odd numbers are made beforehand, one after the other, so that the mixed
    // batch below can change them while the even ones are being created.
    for (int i = 1; i < 16; i += 2) {
        std::string n = std::to_string(i);
        ASSERT_EQ(
            run({"createvm", "--name", "own" + n, "--basefolder", slot_, "--register"}).status, 0);
    }
    // The port forward each odd machine is given.
    auto rule = [](const std::string& n) { return "r" + n + ",tcp,,1" + n + "00,,80"; };
    // Holds the running calls. They are started before the first one is waited for, so they really
    // overlap; the index of each also selects its own error file.
    std::vector<std::unique_ptr<CHILD>> calls;
    for (int i = 0; i < 16; ++i) {
        std::string n = std::to_string(i);
        calls.push_back(
            i % 2 == 0
                ? spawn({"createvm", "--name", "vm" + n, "--basefolder", slot_, "--register"}, i)
                : spawn({"modifyvm", "own" + n, "--natpf1", rule(n)}, i));
    }
    for (int i = 0; i < 16; ++i) {
        Result r = finish(*calls[static_cast<size_t>(i)], i);
        EXPECT_EQ(r.status, 0) << i << r.all();
    }
    // The even calls write to the common registry and the odd ones to the settings of their own
    // machine, so an update lost in either place shows up: a missing name in the list, or a
    // missing forward.
    std::string vms = run({"list", "vms"}).out;
    for (int i = 0; i < 16; ++i) {
        std::string n = std::to_string(i);
        if (i % 2 == 0)
            EXPECT_NE(vms.find("\"vm" + n + "\" {"), std::string::npos) << n;
        else
            EXPECT_EQ(info_value("own" + n, "Forwarding(0)"), "\"" + rule(n) + "\"") << n;
    }
}

TEST_F(StandIn, GuestStepsAndVmControl) {
    make_machine("fento_h",
                 "floppy-file context.txt 30\n"
                 "floppy-log 0\n"
                 "complete done\n"
                 "net 1000 2000\n"
                 "burn 600 100\n",
                 true);
    // Written after make_machine, which would otherwise replace it with the blank image. The text
    // lies at the start and the rest stays zero; the byte at 28670, the last but one, marks a
    // message for the guest.
    std::string floppy(28672, '\0');
    std::string context = "slot=3\nuser=x\n";
    floppy.replace(0, context.size(), context);
    floppy[28670] = 1;
    write_file(slot_ + "/floppy.img", floppy);
    ASSERT_EQ(run({"startvm", "fento_h", "--type", "headless"}).status, 0);
    ASSERT_TRUE(eventually([&] { return exists(slot_ + "/shared/context.txt"); }));
    EXPECT_EQ(read_file(slot_ + "/shared/context.txt"), context);
    EXPECT_EQ(read_file(slot_ + "/floppy.img")[28670], 0);  // the guest took the message
    // Polls for a line in the VM log. The guest works on its own while the test runs, so its lines
    // cannot be expected at a given moment.
    auto logged = [&](const std::string& line) {
        return eventually([&] {
            return read_file(slot_ + "/fento_h/Logs/VBox.log").find(line) != std::string::npos;
        });
    };
    EXPECT_TRUE(logged(" VMMDev: Guest Log: slot=3\n"));
    EXPECT_TRUE(logged(" VMMDev: Guest Log: user=x\n"));
    EXPECT_TRUE(eventually([&] { return exists(slot_ + "/shared/done"); }));
    EXPECT_NE(run({"debugvm", "fento_h", "statistics", "--pattern", "/Devices/*/ReceiveBytes"})
                  .out.find("c=\"1000\""),
              std::string::npos);

    // The VM process is detached: its own session, only the standard streams open.
    int pid = vm_pid("fento_h");
    ASSERT_GT(pid, 0);
    // A session of its own keeps the VM process running when the program or terminal that started
    // it goes away.
    EXPECT_NE(getsid(pid), getsid(0));
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    int open_count = 0;
    // Counts the descriptors 0 to 255 by looking for their entries in /proc. A descriptor
    // inherited from VBoxManage, such as the pipe to this test, would make the count larger than 3
    // and could keep a caller waiting for the end of the output.
    for (int fd = 0; fd < 256; ++fd) open_count += exists(fds + "/" + std::to_string(fd));
    EXPECT_EQ(open_count, 3);

    // Burning guest: CPU used while running, none while paused.
    long before = process_cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // At the usual 100 ticks a second, a guest that burns fully uses about 50 in half a second.
    // The bound of 10 leaves room for a loaded host, while the paused reading below may grow by 1
    // at most.
    EXPECT_GT(process_cpu_ticks(pid) - before, 10);
    ASSERT_EQ(run({"controlvm", "fento_h", "pause"}).status, 0);
    before = process_cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(process_cpu_ticks(pid) - before, 1);
    ASSERT_EQ(run({"controlvm", "fento_h", "resume"}).status, 0);
    // A cap of 10 percent allows about 10 ticks in the second that follows, an uncapped guest
    // would use about 100. The limit of 40 tells the two apart without depending on exact timing.
    ASSERT_EQ(run({"controlvm", "fento_h", "cpuexecutioncap", "10"}).status, 0);
    before = process_cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(process_cpu_ticks(pid) - before, 40);
}

// How a guest's end, or the loss of its process, shows in the machine's state. The table covers
// the endings that a script brings about; the sections after it kill the process from outside or
// have the guest ignore the power-off.
TEST_F(StandIn, GuestEndingsGiveTheirStates) {
    struct Case {
        const char* script;
        const char* state;
        const char* log_word;
    };
    // An unknown step and the out-of-memory message are no endings: the machine stays "running"
    // and the trouble is told in the log alone.
    const Case cases[] = {
        {"run 0.2\npoweroff\n", "poweroff", "Console: Machine state changed to 'PoweredOff'"},
        {"crash aborted\n", "aborted", "Console: Machine state changed to 'Running'"},
        {"crash gurumeditation\n", "gurumeditation", "Guru Meditation"},
        {"oom\nrun 600\n", "running", "VMMDev: Guest Log: EXIT_OUT_OF_MEMORY"},
        {"frobnicate\n", "running",
         "VMMDev: Guest Log: guest script line 1: unknown step 'frobnicate'"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "end" + std::to_string(n++);
        make_machine(name, c.script);
        ASSERT_EQ(run({"startvm", name, "--type", "headless"}).status, 0);
        EXPECT_TRUE(eventually([&] { return vm_state(name) == c.state; }))
            << c.script << vm_state(name);
        // The log is polled separately from the state, since the two may be written at different
        // moments.
        EXPECT_TRUE(eventually([&] {
            return read_file(slot_ + "/" + name + "/Logs/VBox.log").find(c.log_word) !=
                   std::string::npos;
        })) << c.script;
    }
    // A VM process killed from outside is noticed as aborted.
    make_machine("killed", "run 600\n");
    ASSERT_EQ(run({"startvm", "killed", "--type", "headless"}).status, 0);
    kill(vm_pid("killed"), SIGKILL);
    EXPECT_TRUE(eventually([&] { return vm_state("killed") == "aborted"; }));
    // The recorded id now belongs to another program: it gets no signal, the machine is aborted.
    make_machine("reused", "run 600\n");
    ASSERT_EQ(run({"startvm", "reused", "--type", "headless"}).status, 0);
    int old_pid = vm_pid("reused");
    kill(old_pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !exists("/proc/" + std::to_string(old_pid)); }));
    // Starts an unrelated program whose id is put in the place of the old one, which imitates an
    // id that the kernel has handed out again. execl returns only on failure, and _exit then ends
    // the child without running the test program's exit handlers.
    pid_t other = fork();
    if (other == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string settings = read_file(slot_ + "/reused/reused.vbox");
    // The line feeds on both sides make sure that the whole number is matched: without them, 123
    // would also be found inside 1234.
    std::string old_line = "\npid " + std::to_string(old_pid) + "\n";
    ASSERT_NE(settings.find(old_line), std::string::npos);
    settings.replace(settings.find(old_line), old_line.size(),
                     "\npid " + std::to_string(other) + "\n");
    write_file(slot_ + "/reused/reused.vbox", settings);
    EXPECT_EQ(vm_state("reused"), "aborted");
    settle();
    EXPECT_NE(run({"controlvm", "reused", "pause"}).err.find("is not currently running"),
              std::string::npos);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs. The default action of SIGUSR1 ends
    // a process, so a stray signal from the pause would have been seen here.
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0);  // still sleeping, no SIGUSR1 arrived
    EXPECT_EQ(vm_state("reused"), "aborted");
    kill(other, SIGKILL);
    waitpid(other, &status, 0);
    // A guest that ignores power-off keeps running.
    make_machine("stubborn", "ignore-poweroff\nrun 600\n");
    ASSERT_EQ(run({"startvm", "stubborn", "--type", "headless"}).status, 0);
    // The command reports success because the request was delivered; whether the guest obeys is
    // another matter, so a caller has to check the state afterwards.
    EXPECT_EQ(run({"controlvm", "stubborn", "poweroff"}).status, 0);
    EXPECT_EQ(vm_state("stubborn"), "running");
    kill(vm_pid("stubborn"), SIGKILL);
}

// A guest that lacks its shared folder must pick it up when the folder is added while it runs. The
// script runs for a second before the write, and the machine is built by hand because make_machine
// would add a permanent folder from the start.
TEST_F(StandIn, TransientSharedFolderReachesARunningGuest) {
    write_file(slot_ + "/late.vdi", "floppy-file never.txt 1\nrun 1\nwrite late.txt arrived\n");
    ASSERT_EQ(run({"createvm", "--name", "late", "--basefolder", slot_, "--register"}).status, 0);
    ASSERT_EQ(run({"storagectl", "late", "--name", "Hard Disk Controller", "--add", "ide"}).status,
              0);
    ASSERT_EQ(run({"storageattach", "late", "--storagectl", "Hard Disk Controller", "--port", "0",
                   "--device", "0", "--type", "hdd", "--medium", slot_ + "/late.vdi"})
                  .status,
              0);
    ASSERT_EQ(run({"startvm", "late", "--type", "headless"}).status, 0);
    // Without --transient the folder would go into the machine's permanent settings, which needs
    // the write lock that the running session holds.
    EXPECT_NE(
        run({"sharedfolder", "add", "late", "--name", "shared", "--hostpath", slot_ + "/shared"})
            .err.find("(0x80bb0007)"),
        std::string::npos);
    ASSERT_EQ(run({"sharedfolder", "add", "late", "--name", "shared", "--hostpath",
                   slot_ + "/shared", "--transient"})
                  .status,
              0);
    EXPECT_TRUE(eventually([&] { return exists(slot_ + "/shared/late.txt"); }));
    EXPECT_NE(info_value("late", "SharedFolderNameTransientMapping1"), "");
    ASSERT_EQ(run({"controlvm", "late", "poweroff"}).status, 0);
    // A transient folder belongs to the session and not to the machine, so it has to be gone once
    // the machine is powered off.
    EXPECT_EQ(info_value("late", "SharedFolderNameTransientMapping1"), "");
}

TEST_F(StandIn, UnpluggedCableStopsTheByteCounters) {
    make_machine("fento_n", "net 100000 100000 100000\n");
    ASSERT_EQ(run({"startvm", "fento_n", "--type", "headless"}).status, 0);
    // Reads the count from the statistics answer, which writes it as c="1000": skipping the 3
    // characters before the number leaves strtol at the first digit. The -1 for "no counter in the
    // output" cannot be mistaken for a real count.
    auto received = [&] {
        std::string out =
            run({"debugvm", "fento_n", "statistics", "--pattern", "/Devices/*/ReceiveBytes"}).out;
        size_t at = out.find("c=\"");
        return at == std::string::npos ? -1L : std::strtol(out.c_str() + at + 3, nullptr, 10);
    };
    EXPECT_TRUE(eventually([&] { return received() > 0; }));
    ASSERT_EQ(run({"controlvm", "fento_n", "setlinkstate1", "off"}).status, 0);
    // Read after the cable is off, so traffic that arrived before the command does not count
    // against the test. The pause of 1.2 s is long enough for a running counter to move.
    long frozen = received();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(received(), frozen);
    ASSERT_EQ(run({"controlvm", "fento_n", "setlinkstate1", "on"}).status, 0);
    EXPECT_TRUE(eventually([&] { return received() > frozen; }));
}

// Two machines get the same limited group, but only one has its adapter put into it. That
// separates the existence of a group from its use: the second machine must not be slowed down.
TEST_F(StandIn, BandwidthGroupLimitsOnlyTheAdaptersInIt) {
    auto received = [&](const std::string& name) {
        std::string out =
            run({"debugvm", name, "statistics", "--pattern", "/Devices/*/ReceiveBytes"}).out;
        size_t at = out.find("c=\"");
        return at == std::string::npos ? -1L : std::atol(out.c_str() + at + 3);
    };
    auto adapter_line = [&](const std::string& name) {
        std::string out = run({"showvminfo", name}).out;
        size_t at = out.find("NIC 1:");
        return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    };
    for (const char* name : {"fento_in", "fento_out"}) {
        make_machine(name, "net 4096 0\nrun 600\n");
        ASSERT_EQ(
            run({"bandwidthctl", name, "add", "slow", "--type", "network", "--limit", "1K"}).status,
            0);
    }
    // Naming a group that does not exist is refused when the setting is made, so a misspelt name
    // cannot leave an adapter silently unlimited.
    Result unknown = run({"modifyvm", "fento_in", "--nicbandwidthgroup1", "fast"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("VBoxManage: error: The bandwidth group 'fast' does not exist\n"
                               "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos)
        << unknown.err;
    ASSERT_EQ(run({"modifyvm", "fento_in", "--nicbandwidthgroup1", "slow"}).status, 0);
    EXPECT_NE(adapter_line("fento_in").find(", Bandwidth group: slow"), std::string::npos)
        << adapter_line("fento_in");
    EXPECT_NE(adapter_line("fento_out").find(", Bandwidth group: none"), std::string::npos);
    // A group cannot be removed while an adapter refers to it. The end of the test takes the
    // adapter out first, and then the same command succeeds.
    Result in_use = run({"bandwidthctl", "fento_in", "remove", "slow"});
    EXPECT_EQ(in_use.status, 1);
    EXPECT_NE(in_use.err.find("VBoxManage: error: The bandwidth group 'slow' is still in use\n"
                              "VBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE"),
              std::string::npos)
        << in_use.err;

    // 4096 bytes through 1 KB/s take four seconds, whenever they are read; the adapter outside
    // the group carries them at once.
    auto start = std::chrono::steady_clock::now();
    // The clock was read before this start, so the measured time is a little longer than the time
    // the guest has been receiving. The limit checked below thus errs on the generous side.
    ASSERT_EQ(run({"startvm", "fento_in", "--type", "headless"}).status, 0);
    ASSERT_EQ(run({"startvm", "fento_out", "--type", "headless"}).status, 0);
    EXPECT_TRUE(eventually([&] { return received("fento_out") == 4096; }));
    EXPECT_TRUE(eventually([&] {
        long now = received("fento_in");
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // At most 1024 bytes for each second that has passed, plus 128 for the steps in which the
        // count grows: after 2 seconds no more than 2176. The count is read before the time, so a
        // slow call cannot make a correct count look too high.
        EXPECT_LE(now, 1024 * seconds + 128) << seconds;
        return now == 4096;
    }));

    ASSERT_EQ(run({"controlvm", "fento_in", "poweroff"}).status, 0);
    settle();
    ASSERT_EQ(run({"modifyvm", "fento_in", "--nicbandwidthgroup1", "none"}).status, 0);
    EXPECT_NE(adapter_line("fento_in").find(", Bandwidth group: none"), std::string::npos);
    EXPECT_EQ(run({"bandwidthctl", "fento_in", "remove", "slow"}).status, 0);
}

// Field `index` (1-based, as in proc(5)) of a /proc stat line.
long stat_field(const std::string& stat, int index) {
    // Counts fields as process_cpu_ticks() does, from the last closing parenthesis with field 3
    // first. It takes the text and not an id, so it works for a thread's stat file under task/ as
    // well. The result is -1 when the line has no such field.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    for (int i = 3; fields >> field; ++i) {
        if (i == index) return std::atol(field.c_str());
    }
    return -1;
}

TEST_F(StandIn, VmProcessRunsTheGuestOnAThreadOfItsOwn) {
    make_machine("fento_t", "burn 600 100\n");
    ASSERT_EQ(run({"startvm", "fento_t", "--type", "headless"}).status, 0);
    int pid = vm_pid("fento_t");
    ASSERT_GT(pid, 0);
    std::string uuid = info_value("fento_t", "UUID");
    // info_value() keeps the quotes around a text value; one is cut from each end to get the bare
    // UUID.
    uuid = uuid.substr(1, uuid.size() - 2);
    std::string command_line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in /proc are separated by zero bytes, so the lengths 41 and 15 are given
    // explicitly: a plain literal would end at its first zero. 41 is 13 + 10 + 8 + 10 for the four
    // words with their zeros. VBoxHeadless reads its options in pairs, which "--comment" and
    // "--vrde" with their values keep intact.
    EXPECT_EQ(command_line.substr(command_line.find("VBoxHeadless")),
              std::string("VBoxHeadless\0--comment\0fento_t\0--startvm\0", 41) + uuid +
                  std::string("\0--vrde\0config\0", 15));

    std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    std::string guest_thread;
    // Looks for the guest's thread by its name "EMT". The main thread has the process id as its
    // thread id, so the check after the loop makes sure that the two are not the same thread.
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
        if (read_file(entry.path().string() + "/comm") == "EMT\n")
            guest_thread = entry.path().string();
    }
    ASSERT_FALSE(guest_thread.empty());
    ASSERT_NE(guest_thread, tasks + std::to_string(pid));
    // The guest's CPU is the guest thread's: the main thread only waits.
    EXPECT_TRUE(eventually([&] { return stat_field(read_file(guest_thread + "/stat"), 14) > 20; }));
    // Of the CPU time burnt, nearly none may fall on the main thread. A monitor that looks at the
    // main thread alone would see an idle machine.
    EXPECT_LT(stat_field(read_file(tasks + std::to_string(pid) + "/stat"), 14), 5);

    // A renice of the process id reaches its main thread alone.
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10), 0);
    // On Linux a nice value belongs to a thread, and setpriority with a process id changes the
    // main thread. Field 19 is the nice value: 10 for the main thread, still 0 for the thread that
    // does the guest's work.
    EXPECT_EQ(stat_field(read_file(tasks + std::to_string(pid) + "/stat"), 19), 10);
    EXPECT_EQ(stat_field(read_file(guest_thread + "/stat"), 19), 0);
    // VBoxManage still knows it as the machine's VM process.
    EXPECT_EQ(run({"controlvm", "fento_t", "pause"}).status, 0);
    EXPECT_EQ(vm_state("fento_t"), "paused");
}

TEST_F(StandIn, FullHostDiskPausesTheMachineUntilResumed) {
    // The script meets the full disk twice before its write step gets through, so the machine has
    // to be resumed twice.
    make_machine("fento_d", "diskfull 2\nwrite written yes\nrun 600\n");
    ASSERT_EQ(run({"startvm", "fento_d", "--type", "headless"}).status, 0);
    const std::string runtime_error =
        "Console: VM runtime error: fatal=false, errorID=DrvVD_DISKFULL message=\"Host system "
        "reported disk full. VM execution is suspended. You can resume after freeing some "
        "space\"\n";
    // Counts the complete error line in the log. The search goes on one character after each hit,
    // and the count stops when nothing more is found.
    auto hits = [&] {
        std::string log = vm_log("fento_d");
        size_t count = 0;
        for (size_t at = log.find(runtime_error); at != std::string::npos;
             at = log.find(runtime_error, at + 1))
            ++count;
        return count;
    };
    // Both conditions are checked together: the state alone could still be the pause of the round
    // before, and only the right number of error lines shows that this round's pause has come. The
    // file must stay absent until the second resume.
    for (size_t time = 1; time <= 2; ++time) {
        EXPECT_TRUE(eventually([&] { return vm_state("fento_d") == "paused" && hits() == time; }))
            << vm_log("fento_d");
        EXPECT_NE(vm_log("fento_d").find("Changing the VM state from 'SUSPENDING' to 'SUSPENDED'"),
                  std::string::npos);
        EXPECT_FALSE(exists(slot_ + "/shared/written"));
        ASSERT_EQ(run({"controlvm", "fento_d", "resume"}).status, 0);
    }
    EXPECT_TRUE(eventually([&] { return exists(slot_ + "/shared/written"); }));
    EXPECT_EQ(vm_state("fento_d"), "running");
    EXPECT_EQ(hits(), 2u);
}

// The first half changes settings after a snapshot and expects the restore to undo them. The
// second half brings a machine into the stuck state and expects refused snapshot commands to leave
// it there.
TEST_F(StandIn, RestoreBringsBackTheSnapshotsSettingsAndAStuckMachineKeepsItsState) {
    make_machine("fento_s", "run 600\n");
    ASSERT_EQ(run({"modifyvm", "fento_s", "--cableconnected1", "on"}).status, 0);
    ASSERT_EQ(run({"startvm", "fento_s", "--type", "headless"}).status, 0);
    ASSERT_EQ(run({"controlvm", "fento_s", "cpuexecutioncap", "40"}).status, 0);
    // At this point the cable is on, the cap is 40 and there is no description. The lines after it
    // change the three of them, so each can show whether the restore brought back the old value.
    ASSERT_EQ(run({"snapshot", "fento_s", "take", "fento_60"}).status, 0);
    ASSERT_EQ(run({"controlvm", "fento_s", "setlinkstate1", "off"}).status, 0);
    ASSERT_EQ(run({"controlvm", "fento_s", "cpuexecutioncap", "80"}).status, 0);
    ASSERT_EQ(run({"controlvm", "fento_s", "savestate"}).status, 0);
    settle();
    ASSERT_EQ(vm_state("fento_s"), "saved");
    // The cable and the description may change on a saved machine; the hardware may not.
    EXPECT_EQ(run({"modifyvm", "fento_s", "--description", "later"}).status, 0);
    EXPECT_EQ(run({"modifyvm", "fento_s", "--cable-connected1", "off"}).status, 0);
    // One option that is not allowed on a saved machine makes the whole command fail, although the
    // cable option beside it would have been accepted alone.
    EXPECT_EQ(run({"modifyvm", "fento_s", "--cableconnected1", "off", "--cpus", "2"}).status, 1);
    EXPECT_EQ(info_value("fento_s", "description"), "\"later\"");

    ASSERT_EQ(run({"snapshot", "fento_s", "restorecurrent"}).status, 0);
    EXPECT_EQ(info_value("fento_s", "cableconnected1"), "\"on\"");
    EXPECT_EQ(info_value("fento_s", "cpuexecutioncap"), "40");
    EXPECT_EQ(info_value("fento_s", "description"), "\"\"");  // none when it was taken

    make_machine("fento_g", "run 1\ncrash gurumeditation\n");
    // Taken while the machine is still off, so that the later restore has a snapshot to go back to
    // and fails because of the machine's state, not for want of a snapshot.
    ASSERT_EQ(run({"snapshot", "fento_g", "take", "fento_0"}).status, 0);
    ASSERT_EQ(run({"startvm", "fento_g", "--type", "headless"}).status, 0);
    ASSERT_TRUE(eventually([&] { return vm_state("fento_g") == "gurumeditation"; }));
    Result take = run({"snapshot", "fento_g", "take", "fento_1"});
    EXPECT_EQ(take.status, 1);
    EXPECT_NE(take.err.find("VBoxManage: error: Invalid machine state: Stuck\n"), std::string::npos)
        << take.err;
    Result restore = run({"snapshot", "fento_g", "restorecurrent"});
    EXPECT_EQ(restore.status, 1);
    EXPECT_NE(restore.err.find("(machine state: Stuck)"), std::string::npos) << restore.err;
    // The VM process of a stuck machine is still there, so reading its statistics has to work even
    // though its guest stands still.
    Result statistics =
        run({"debugvm", "fento_g", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
    EXPECT_EQ(statistics.status, 0) << statistics.err;
    EXPECT_NE(statistics.out.find("ReceiveBytes"), std::string::npos) << statistics.out;
    EXPECT_EQ(vm_state("fento_g"), "gurumeditation");
    EXPECT_EQ(run({"snapshot", "fento_g", "list"}).out.find("fento_1"), std::string::npos);
}

TEST_F(StandIn, LongGuestRunsAtTheFakeTimeSpeedUp) {
#ifdef VMSTEWARD_SANITIZED
    // libfaketime's clock_gettime recurses into the sanitizer runtime's start-up and hangs.
    GTEST_SKIP() << "libfaketime cannot be preloaded into a sanitized build";
#endif
    // The library is an optional part of the host, so its absence skips the test instead of
    // failing it.
    if (!exists(VMSTEWARD_FAKETIME_LIB)) GTEST_SKIP() << "libfaketime not installed";
    extra_env_.push_back("LD_PRELOAD=" VMSTEWARD_FAKETIME_LIB);
    extra_env_.push_back("FAKETIME=+0 x50");
    extra_env_.push_back("FAKETIME_NO_CACHE=1");
    // Ten minutes of guest time, then a file: about twelve real seconds at fifty times.
    make_machine("fento_t", "run 300\nwrite half.txt half\nrun 300\nwrite end.txt end\n");
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"startvm", "fento_t", "--type", "headless"}).status, 0);
    ASSERT_TRUE(eventually([&] { return exists(slot_ + "/shared/half.txt"); }, 60));
    // The second "run 300" lasts about 6 real seconds at fifty times the speed; the pause and the
    // snapshot have to fall into them, after half.txt and before end.txt.
    ASSERT_EQ(run({"controlvm", "fento_t", "pause"}).status, 0);
    ASSERT_EQ(run({"snapshot", "fento_t", "take", "fento_300"}).status, 0);
    ASSERT_EQ(run({"controlvm", "fento_t", "poweroff"}).status, 0);
    settle();
    Result restored = run({"snapshot", "fento_t", "restorecurrent"});
    ASSERT_EQ(restored.status, 0) << restored.all();
    // If the restored guest began its script again, this file would come back; the check after
    // end.txt shows that it went on from the snapshot.
    unlink((slot_ + "/shared/half.txt").c_str());
    ASSERT_EQ(run({"startvm", "fento_t", "--type", "headless"}).status, 0);
    ASSERT_TRUE(eventually([&] { return exists(slot_ + "/shared/end.txt"); }, 60));
    EXPECT_FALSE(exists(slot_ + "/shared/half.txt"));
    // The two halves take about 12 s of real time. The bound leaves room for the calls and for a
    // slow host, yet lies far below the ten minutes without the speed-up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
}

// A saved state that cannot be written fails the take, as in VirtualBox: no snapshot is
// added and the machine goes on as it was.
TEST_F(StandIn, SnapshotWhoseStateCannotBeWrittenFails) {
    make_machine("fento_s", "run 100000\n");
    ASSERT_EQ(run({"startvm", "fento_s", "--type", "headless"}).status, 0);
    // A file where the snapshot folder must go: neither the folder nor the state can be made.
    write_file(slot_ + "/fento_s/Snapshots", "");
    ASSERT_EQ(run({"controlvm", "fento_s", "pause"}).status, 0);
    Result take = run({"snapshot", "fento_s", "take", "fento_1"});
    EXPECT_EQ(take.status, 1) << take.all();
    // The UUID of the failed snapshot is random, so it is copied from the message itself: 36
    // characters after the first brace. The rest is compared exactly, including the progress that
    // stops at 90% and never reaches 100%.
    EXPECT_EQ(take.err,
              "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...\nProgress state: "
              "VBOX_E_FILE_ERROR\nVBoxManage: error: Failed to save the machine state to '" +
                  slot_ + "/fento_s/Snapshots/{" + take.err.substr(take.err.find('{') + 1, 36) +
                  "}.sav' (VERR_WRITE_ERROR)\nVBoxManage: error: Details: code "
                  "VBOX_E_FILE_ERROR (0x80bb0004), component SessionMachine, interface "
                  "IMachine\n");
    EXPECT_EQ(run({"snapshot", "fento_s", "list"}).out,
              "This machine does not have any snapshots\n");
    // The machine was paused before the attempt and must be paused after it: a failed take may
    // neither resume nor end the guest.
    EXPECT_EQ(vm_state("fento_s"), "paused");
    ASSERT_EQ(run({"controlvm", "fento_s", "poweroff"}).status, 0);
}

// Two commands that take one machine's write lock at the same moment collide, as in
// VirtualBox: one of them gets the lock error instead of waiting its turn.
TEST_F(StandIn, TwoLockTakersOnOneMachineCollide) {
    // Adds a second sessions line that takes the place of the quick hold time: the lock is now
    // held for a second, long enough for another command to run into it. It must be set before the
    // createvm, the first call in this home.
    seed("sessions close=0.2 hold=1\n");
    ASSERT_EQ(run({"createvm", "--name", "busy", "--basefolder", slot_, "--register"}).status, 0);
    // Spawned with index 1, because the run() calls made while it is still working use the error
    // file of index 0.
    std::unique_ptr<CHILD> first = spawn({"modifyvm", "busy", "--cpus", "2"}, 1);
    // The session line in the settings file shows that the first command holds the lock. Starting
    // the second command without this wait could let it win, and then the wrong one would fail.
    ASSERT_TRUE(eventually([&] {
        return read_file(slot_ + "/busy/busy.vbox").find("\nsession ") != std::string::npos;
    }));
    Result second = run({"storagectl", "busy", "--name", "x", "--add", "sata"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, lock_error("busy") +
                              "VBoxManage: error: Context: \"LockMachine(a->session, "
                              "LockType_Write)\" at line 1048 of file "
                              "VBoxManageStorageController.cpp\n");
    // The command that held the lock is not disturbed by the collision, and its change is saved.
    EXPECT_EQ(finish(*first, 1).status, 0);
    EXPECT_EQ(info_value("busy", "cpus"), "2");
    // Once the lock is free again, the next command goes through.
    EXPECT_EQ(run({"storagectl", "busy", "--name", "x", "--add", "sata"}).status, 0);
}

// After a power-off, the guest's own power-off or a crash, the session is still being
// unlocked for a while (about a second by default): lock-taking commands and a new start fail.
TEST_F(StandIn, SessionsTakeAWhileToClose) {
    seed("");
    // Replaces the file that seed("") has just written, since that one would again contain the
    // quick sessions line. It has to happen before the home's first call.
    write_file(home_ + "/seed", "");  // the default closing time
    struct Case {
        const char* script;
        const char* how;  // "poweroff": this test powers it off; else the state it reaches
    } cases[] = {{"run 600\n", "poweroff"},
                 {"run 0.1\npoweroff\n", "poweroff"},
                 {"run 0.1\ncrash aborted\n", "aborted"}};
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "closing" + std::to_string(n++);
        make_machine(name, c.script);
        ASSERT_EQ(run({"startvm", name, "--type", "headless"}).status, 0);
        if (std::string(c.script) == "run 600\n") {
            ASSERT_EQ(run({"controlvm", name, "poweroff"}).status, 0);
        }
        // The new state is visible while the session is still closing, and the two commands below
        // have to fall into that gap. The polling step is short compared with the closing time of
        // about a second.
        ASSERT_TRUE(eventually([&] { return vm_state(name) == c.how; })) << c.script;
        Result modify = run({"modifyvm", name, "--cpus", "2"});
        EXPECT_EQ(modify.status, 1) << c.script;
        EXPECT_EQ(modify.err.rfind(lock_error(name), 0), 0u) << c.script << modify.err;
        // A new start is refused as well, but with a text of its own that says "by a session" and
        // not "for a session", so a caller has to know both forms.
        Result start = run({"startvm", name, "--type", "headless"});
        EXPECT_NE(start.err.find("is already locked by a session (or being locked or unlocked)"),
                  std::string::npos)
            << c.script << start.err;
        // Retrying is how a caller gets past the closing session. Five seconds are several times
        // the default closing time.
        EXPECT_TRUE(eventually(
            [&] {
                return run({"modifyvm", name, "--cpus", "2"}).status == 0;
            },
            5))
            << c.script;
    }
}

// A guest in a guru meditation leaves its VM process alive and stuck: it holds the session
// until it is powered off.
TEST_F(StandIn, GuruMeditationHoldsTheSessionUntilPoweredOff) {
    make_machine("stuck", "run 0.1\ncrash gurumeditation\n");
    ASSERT_EQ(run({"startvm", "stuck", "--type", "headless"}).status, 0);
    ASSERT_TRUE(eventually([&] { return vm_state("stuck") == "gurumeditation"; }));
    int pid = vm_pid("stuck");
    ASSERT_GT(pid, 0);
    // Unlike a crash that aborts the machine, this one leaves the process in place, which is the
    // reason why the lock errors below do not go away by waiting.
    EXPECT_TRUE(exists("/proc/" + std::to_string(pid)));
    EXPECT_NE(vm_log("stuck").find("Console: Machine state changed to 'Stuck'"), std::string::npos);
    EXPECT_EQ(run({"modifyvm", "stuck", "--cpus", "2"}).err.rfind(lock_error("stuck"), 0), 0u);
    EXPECT_NE(run({"startvm", "stuck", "--type", "headless"})
                  .err.find("is already locked by a session (or being locked or unlocked)"),
              std::string::npos);
    EXPECT_NE(run({"unregistervm", "stuck"}).err.find("(0x80bb0007)"), std::string::npos);
    EXPECT_NE(run({"controlvm", "stuck", "pause"}).err.find("Invalid machine state: Stuck"),
              std::string::npos);
    // Powering off is the way out of the stuck state: a pause is refused, but this has to succeed,
    // end the process and free the session.
    Result off = run({"controlvm", "stuck", "poweroff"});
    EXPECT_EQ(off.status, 0) << off.all();
    EXPECT_EQ(vm_state("stuck"), "poweroff");
    EXPECT_TRUE(eventually([&] { return !exists("/proc/" + std::to_string(pid)); }));

    // A machine left stuck by an earlier run has its stuck VM process too.
    use_home("stuck_home");
    // The seed belongs to a new home because the first one already has its registry. Both homes
    // use the same slot, and both are cleaned up in TearDown.
    seed("machine left basefolder=" + slot_ + " state=gurumeditation\n");
    EXPECT_EQ(vm_state("left"), "gurumeditation");
    EXPECT_NE(run({"modifyvm", "left", "--cpus", "2"}).err.find("(0x80bb0007)"), std::string::npos);
    EXPECT_EQ(run({"controlvm", "left", "poweroff"}).status, 0);
    EXPECT_EQ(vm_state("left"), "poweroff");
}

// The host model decides hardware virtualisation; from 6.1 on, VirtualBox has no raw mode to
// fall back to.
TEST_F(StandIn, HostModelDecidesHardwareVirtualisation) {
    // Each row gives a seed, what the host information must say and how a start must fail. The
    // last row has no hardware support either, but reports a 6.0 version, and its machine must
    // start all the same.
    struct Case {
        const char* seed;
        const char* host_says;
        const char* failure;  // empty: the machine starts
    } cases[] = {
        {"", "yes", ""},
        {"host hwvirt=no\n", "no", "VT-x is not available (VERR_VMX_NO_VMX)"},
        {"host hwvirt=no vendor=AuthenticAMD\nversion 7.0.22r165102\n", "no",
         "AMD-V is not available (VERR_SVM_NO_SVM)"},
        {"host hwvirt=no\nversion 6.0.24r139119\n", "no", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A seed works once per home, so each row gets a home of its own. n is raised a few lines
        // below, so home and machine of a row carry the same number.
        use_home("host" + std::to_string(n));
        seed(c.seed);
        std::string name = "accel" + std::to_string(n++);
        make_machine(name, "run 600\n");
        EXPECT_NE(run({"list", "hostinfo"})
                      .out.find(std::string("\nProcessor supports HW virtualization: ") +
                                c.host_says + "\n"),
                  std::string::npos)
            << c.seed;
        Result start = run({"startvm", name, "--type", "headless"});
        // An empty failure text means that the start must work. The machine is powered off again
        // so that it does not run beside those of the later rows.
        if (*c.failure == '\0') {
            EXPECT_EQ(start.status, 0) << c.seed << start.all();
            run({"controlvm", name, "poweroff"});
            continue;
        }
        EXPECT_EQ(start.status, 1) << c.seed;
        EXPECT_EQ(start.err, std::string("VBoxManage: error: ") + c.failure +
                                 "\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
                                 "(0x80004005), component ConsoleWrap, interface IConsole\n");
        // Takes the status name out of the message: from "VT-x is not available (VERR_VMX_NO_VMX)"
        // the part after the parenthesis is cut, and pop_back removes the closing one. The log
        // must give the same name as the reason.
        std::string verr = std::string(c.failure).substr(std::string(c.failure).find("(VERR") + 1);
        verr.pop_back();
        EXPECT_NE(vm_log(name).find("Power up failed (vrc=" + verr), std::string::npos)
            << vm_log(name);
        EXPECT_EQ(vm_state(name), "poweroff");
    }
}

// While the machine runs, its NAT rules and its remote-desktop port are bound on their
// addresses; a port that is taken is logged as VirtualBox's NAT logs it, and the machine runs
// on. Ports are the kernel's free picks, so parallel tests do not collide.
TEST_F(StandIn, ForwardedPortsAreBoundWhileTheMachineRuns) {
    int forwarded = free_port(), desktop = free_port();
    // This socket occupies a port for the whole test, so that one of the two forwarding rules
    // cannot be bound. It is closed at the very end for that reason.
    int taken_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken_fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(listen(taken_fd, 1), 0);
    socklen_t size = sizeof where;
    getsockname(taken_fd, reinterpret_cast<sockaddr*>(&where), &size);
    std::string taken = std::to_string(ntohs(where.sin_port));

    make_machine("ports", "run 600\n");
    ASSERT_EQ(run({"modifyvm", "ports", "--natpf1",
                   ",tcp,127.0.0.1," + std::to_string(forwarded) + ",,80"})
                  .status,
              0);
    ASSERT_EQ(run({"modifyvm", "ports", "--natpf1", ",tcp,127.0.0.1," + taken + ",,22"}).status, 0);
    ASSERT_EQ(run({"modifyvm", "ports", "--vrde", "on", "--vrdeport", std::to_string(desktop),
                   "--vrdeaddress", "127.0.0.1"})
                  .status,
              0);
    // Shows that nothing listens on the port before the start, so the connection that works
    // afterwards is due to the machine.
    EXPECT_FALSE(accepts_connections(forwarded));
    ASSERT_EQ(run({"startvm", "ports", "--type", "headless"}).status, 0);
    // Checked without polling: the ports have to be open by the time startvm returns, since a
    // caller may connect at once.
    EXPECT_TRUE(accepts_connections(forwarded));
    EXPECT_TRUE(accepts_connections(desktop));
    std::string log = vm_log("ports");
    // The rule names no guest address, and the log line fills in 10.0.2.15. The failed rule costs
    // just this line: the start succeeded and the machine is still running.
    EXPECT_NE(log.find(" NAT: failed to redirect TCP 127.0.0.1:" + taken +
                       " -> 10.0.2.15:22 (Address already in use)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" VRDP: TCP server listening on port " + std::to_string(desktop) + ".\n"),
              std::string::npos);
    EXPECT_EQ(vm_state("ports"), "running");
    ASSERT_EQ(run({"controlvm", "ports", "poweroff"}).status, 0);
    // Polled for, because the VM process gives its ports back when it ends, which may be shortly
    // after the command has returned.
    EXPECT_TRUE(eventually([&] { return !accepts_connections(forwarded); }));
    close(taken_fd);
}

// On request the guest writes its files non-atomically and VBox.log lines arrive in two
// halves, so readers of partial files and partial lines meet them.
TEST_F(StandIn, TornWritesAndSplitLogLinesOnRequest) {
    make_machine("torn",
                 "torn-writes 4 0.3\nwrite out.txt 0123456789abcdef\n"
                 "split-log 0.5\nlog the-split-line\nrun 600\n");
    ASSERT_EQ(run({"startvm", "torn", "--type", "headless"}).status, 0);
    std::string path = slot_ + "/shared/out.txt";
    bool partial_file = false;
    bool partial_line = false;
    // Here eventually() serves as an observer: the condition notes what it sees in each round, and
    // its result is not used. It ends early once both partial forms were seen and the line is
    // complete; the checks after it tell which part was missing.
    eventually([&] {
        std::string text = read_file(path);
        // The finished file has 17 bytes, the 16 characters and a line feed. Less than that, while
        // the file exists, is a half-written state.
        if (exists(path) && text.size() < 17) partial_file = true;
        std::string log = vm_log("torn");
        size_t at = log.find("VMMDev: Guest Log: the-sp");
        if (at == std::string::npos) at = log.rfind("VMMDev: Gue");
        // A log cut in the middle of the line is recognised by three signs together: it does not
        // end in a line feed, the message is not there in full, and the beginning of a guest log
        // entry is. The shorter pattern above covers a cut that falls before the message itself.
        if (log.find("the-split-line\n") == std::string::npos && !log.empty() &&
            log.back() != '\n' && log.find("Guest Log: the-split-line") == std::string::npos &&
            at != std::string::npos) {
            partial_line = true;
        }
        return partial_file && partial_line && log.find("the-split-line\n") != std::string::npos;
    });
    EXPECT_TRUE(partial_file);
    EXPECT_TRUE(partial_line);
    // In the end the file and the line must be whole, with nothing lost or doubled by being
    // written in pieces.
    EXPECT_EQ(read_file(path), "0123456789abcdef\n");
    EXPECT_NE(vm_log("torn").find(" VMMDev: Guest Log: the-split-line\n"), std::string::npos);
}

// A hostile guest's steps: floods of log lines each with a later time stamp than the one
// before (so a reader that skips repeated stamps skips none), links anywhere, many files,
// large files, and rewrites in place that a reader may meet empty.
TEST_F(StandIn, HostileGuestSteps) {
    make_machine("hostile",
                 "link out/escape ../../elsewhere\nfiles many 300 2\nfill big 0.5 0.25\n"
                 "log-flood 2000 0.5 flood\nrewrite progress 2000 2\nlog done\nrun 600\n");
    ASSERT_EQ(run({"startvm", "hostile", "--type", "headless"}).status, 0);
    // Rewritten in place: the file stays the same file throughout.
    std::set<ino_t> inodes;
    ASSERT_TRUE(eventually([&] {
        struct stat status;
        // Collects the inode numbers seen under this name. Writing a new file and renaming it over
        // the old one would bring a second number, so a single one proves rewriting in place. It
        // also proves that the file was seen at all.
        if (stat((slot_ + "/shared/progress").c_str(), &status) == 0) inodes.insert(status.st_ino);
        return vm_log("hostile").find("Guest Log: done\n") != std::string::npos;
    }));
    EXPECT_EQ(inodes.size(), 1u);
    char target[256] = {};
    // readlink does not end its result with a zero byte, so the buffer is zeroed and one byte is
    // kept back. The link itself is read and not followed, because its target lies outside the
    // shared folder.
    ASSERT_GT(readlink((slot_ + "/shared/out/escape").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../../elsewhere");
    // The 300 files are numbered from 0, so 299 is the last one and 300 must not exist; each holds
    // 2 bytes.
    EXPECT_EQ(read_file(slot_ + "/shared/many/299"), "xx");
    EXPECT_FALSE(exists(slot_ + "/shared/many/300"));
    std::string big = read_file(slot_ + "/shared/big");
    // The file is filled with the line "0.25", 5 bytes with its line feed, until half a MiB is
    // reached. 524288 / 5 is 104857 whole lines, and one more completes it: 104858 * 5 = 524290
    // bytes.
    EXPECT_EQ(big.size(), ((512u << 10) / 5 + 1) * 5);
    EXPECT_EQ(big.substr(big.size() - 10), "0.25\n0.25\n");
    // Rewritten with the step's fraction done, ending near 1.
    EXPECT_GT(std::strtod(read_file(slot_ + "/shared/progress").c_str(), nullptr), 0.9);

    std::string last_stamp;
    int lines = 0;
    for (const std::string& line : lines_of(vm_log("hostile"))) {
        if (line.find("Guest Log: flood ") == std::string::npos) continue;
        std::string stamp = line.substr(0, line.find(' '));
        // Time stamps have a fixed width with leading zeros, so comparing them as text gives their
        // order in time. The comparison is strict: two lines with the same stamp would fail.
        EXPECT_GT(stamp, last_stamp) << line;
        last_stamp = stamp;
        ++lines;
    }
    // 2000 lines a second for half a second make 1000. One batch of a tenth of a second is 200
    // lines, which is the surplus allowed above that.
    EXPECT_GE(lines, 1000);
    EXPECT_LE(lines, 1000 + 200);  // a batch every tenth of a second, none past the step's end
}

// The windowed front ends need a display.
TEST_F(StandIn, WindowedStartNeedsADisplay) {
    make_machine("window", "run 600\n");
    // The two forms must behave alike, because a start without a type opens a window just as "gui"
    // does. The environment built for the calls has no DISPLAY, so both fail.
    for (const std::vector<std::string>& start :
         {std::vector<std::string>{"startvm", "window"},
          std::vector<std::string>{"startvm", "window", "--type", "gui"}}) {
        Result r = run(start);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "VBoxManage: error: The virtual machine 'window' has terminated unexpectedly "
                  "during startup with exit code 1 (0x1)\n"
                  "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                  "MachineWrap, interface IMachine\n");
        EXPECT_EQ(vm_state("window"), "poweroff");
    }
    extra_env_.push_back("DISPLAY=:0");
    EXPECT_EQ(run({"startvm", "window"}).status, 0);
    EXPECT_EQ(vm_state("window"), "running");
}

// Without VBOX_USER_HOME the home is ~/.VirtualBox when it exists, else ~/.config/VirtualBox.
TEST_F(StandIn, HomeWithoutVboxUserHomeFollowsVirtualBox) {
    // From here on the calls get HOME but not VBOX_USER_HOME. HOME is the test's root, so both
    // candidate places lie inside the temporary directory.
    with_user_home_ = false;
    EXPECT_EQ(run({"list", "vms"}).status, 0);
    EXPECT_TRUE(exists(root_ / ".config/VirtualBox/VirtualBox.registry"));
    EXPECT_FALSE(exists(root_ / ".VirtualBox"));
    // The mere existence of the old directory switches the home, even though the newer place
    // already has a registry. The next call therefore starts a second registry here.
    mkdir((root_ / ".VirtualBox").c_str(), 0755);
    EXPECT_EQ(run({"list", "vms"}).status, 0);
    EXPECT_TRUE(exists(root_ / ".VirtualBox/VirtualBox.registry"));
}

// A machine whose settings file is gone stays registered as inaccessible, under its own UUID;
// a new machine at the same path is another machine.
TEST_F(StandIn, InaccessibleMachineKeepsItsUuid) {
    Result created = run({"createvm", "--name", "gone", "--basefolder", slot_, "--register"});
    ASSERT_EQ(created.status, 0);
    // The UUID is taken from the output of createvm, because the machine cannot be asked for it
    // any more once its settings file is gone.
    std::string old_uuid = created.out.substr(created.out.find("UUID: ") + 6, 36);
    std::remove((slot_ + "/gone/gone.vbox").c_str());
    EXPECT_EQ(run({"list", "vms"}).out, "\"<inaccessible>\" {" + old_uuid + "}\n");
    EXPECT_EQ(run({"showvminfo", old_uuid, "--machinereadable"}).out,
              "name=\"<inaccessible>\"\nUUID=\"" + old_uuid + "\"\n");
    // The name was kept in the lost file, so the machine can be found by UUID but no longer by
    // name. That frees the name for the new machine below.
    EXPECT_NE(run({"showvminfo", "gone"}).err.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);

    created = run({"createvm", "--name", "gone", "--basefolder", slot_, "--register"});
    ASSERT_EQ(created.status, 0) << created.all();
    std::string new_uuid = created.out.substr(created.out.find("UUID: ") + 6, 36);
    EXPECT_NE(new_uuid, old_uuid);
    EXPECT_EQ(run({"list", "vms"}).out,
              "\"gone\" {" + new_uuid + "}\n\"<inaccessible>\" {" + old_uuid + "}\n");
    // Unregistering by name must hit the new machine alone; the old entry remains until it is
    // addressed by its UUID.
    ASSERT_EQ(run({"unregistervm", "gone"}).status, 0);
    EXPECT_EQ(run({"list", "vms"}).out, "\"<inaccessible>\" {" + old_uuid + "}\n");
    ASSERT_EQ(run({"unregistervm", old_uuid}).status, 0);
    EXPECT_EQ(run({"list", "vms"}).out, "");
}

// The stand-in answers the command lines VM control really issues: a whole job's vectors,
// recorded by the scripted runner from define_vm (through bring_up), a power-off and
// deregister, replayed one by one against the stand-in.
class RecordedJob : public vmsteward::testing::VmControllerTest, protected STAND_IN_CALLS {
  protected:
    // VmControllerTest is listed first among the base classes and is therefore constructed first,
    // so its slot directory exists when its path is passed on here. Both halves work in the same
    // slot: the recorded command lines contain its paths and are replayed against it.
    RecordedJob() : STAND_IN_CALLS(slot_directory.path()) {}
    void TearDown() override {
        // The VM processes are stopped while the slot directory is still in place, before the
        // other fixture cleans up after itself.
        stop_vm_processes();
        VmControllerTest::TearDown();
    }

    // The vectors a job issues, with answers that lead through creation: no such machine yet,
    // an unknown disk, the remote-desktop pack installed, a running machine; then what the
    // loop does to a running machine (throttles, network, counters, pause, checkpoint).
    std::vector<std::vector<std::string>> record_job() {
        // Switches on each optional part of a job, so that the recording also holds the commands
        // for network, shared folder, floppy and remote desktop.
        vm.enable_network = true;
        vm.enable_shared_directory = true;
        vm.enable_floppyio = true;
        vm.enable_remotedesktop = true;
        vm.floppy_image_file = "vm_floppy_3.img";
        vm.pf_guest_port = 80;  // pf_host_port 0: a free port
        const std::string machine = "name=\"fento_0123456789abcdef\"\nVMState=";
        // The answers to showvminfo depend on their order: the first says that there is no such
        // machine, the second that it is off, and the third, without a count, stays in force and
        // says that it runs.
        runner->reply("showvminfo", "VBOX_E_OBJECT_NOT_FOUND\n", 1);
        runner->reply("showvminfo", machine + "\"poweroff\"\n", 1);  // created, not started
        runner->reply("showvminfo", machine + "\"running\"\n");      // started
        runner->reply("showhdinfo", "VBOX_E_FILE_ERROR\n");
        runner->reply("list extpacks",
                      "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
                      "VRDE Module:  VBoxVRDP\n");
        start_begins_vm_log("00:00:00.000100 Process ID: 4242\n");
        EXPECT_EQ(vm.bring_up(false), 0) << logged();
        vm.refresh_state(false);
        double bytes = 0;
        EXPECT_EQ(vm.set_cpu_cap(50), 0);
        EXPECT_EQ(vm.set_network_throttle(512), 0);
        EXPECT_EQ(vm.set_network_enabled(false), 0);
        EXPECT_EQ(vm.set_network_enabled(true), 0);
        EXPECT_EQ(vm.get_bytes_received(bytes), 0);
        EXPECT_EQ(vm.get_bytes_sent(bytes), 0);
        EXPECT_EQ(vm.take_snapshot(3600), 0);  // pauses and resumes the machine itself
        EXPECT_EQ(vm.pause(), 0);
        EXPECT_EQ(vm.resume(), 0);
        // Position 2 is the "running" answer, the third one given above. It has to go, or it would
        // still be used before the new "poweroff" answer. Adding a reply ahead of it means
        // changing this number.
        runner->replies.erase(runner->replies.begin() + 2);  // from now on powered off
        runner->reply("showvminfo", machine + "\"poweroff\"\n");
        EXPECT_EQ(vm.poweroff(), 0) << logged();
        std::filesystem::remove_all(in_slot("fento_0123456789abcdef"));
        EXPECT_EQ(vm.deregister(true), 0);
        // Gives back the recorded vectors in the order in which they were issued, starting with
        // the program name.
        return runner->calls;
    }
};

TEST_F(RecordedJob, EveryCommandLineOfAJobIsUnderstood) {
    std::vector<std::vector<std::string>> calls = record_job();
    // Guards against a recording that broke off early: with few or no calls, the loop below would
    // pass without testing much.
    ASSERT_GT(calls.size(), 30u);
    seed("extpack\n");
    // The recorded commands attach this disk by path, so it must exist for the replay; its content
    // is a guest script, which lets the machine really run.
    write_file(in_slot("vm_image.vdi"), "run 600\n");
    std::filesystem::create_directories(in_slot("shared"));
    // Commands that must work on the way; queries about what does not exist yet, and the
    // best-effort clean-up of what is gone already, may fail, but never for their syntax.
    const std::vector<std::string> must_succeed = {"createvm",      "modifyvm",     "storagectl",
                                                   "storageattach", "sharedfolder", "startvm",
                                                   "controlvm",     "bandwidthctl", "unregistervm"};
    std::set<std::string> seen;
    bool deregistering = false;
    for (const std::vector<std::string>& call : calls) {
        // The loop takes the command from the third word, after the program name and "-q", so a
        // shorter vector must stop the test here.
        ASSERT_GE(call.size(), 3u);
        EXPECT_EQ(call[0], "VBoxManage");
        EXPECT_EQ(call[1], "-q");
        // Drops the program name but keeps "-q", so the command is args[1], the machine name
        // usually args[2] and the verb args[3].
        std::vector<std::string> args(call.begin() + 1, call.end());
        const std::string& command = args[1];
        seen.insert(command);
        Result r = run(args);
        std::string shown = vmsteward::testing::SCRIPTED_RUNNER::join(call) + "\n" + r.all();
        EXPECT_NE(r.status, 2) << shown;
        for (const char* syntax : {"Unknown option", "Invalid parameter", "Invalid command"}) {
            EXPECT_EQ(r.err.find(syntax), std::string::npos) << shown;
        }
        bool cleaning = command == "snapshot" || command == "closemedium" ||
                        (command == "bandwidthctl" && args[3] == "remove") ||
                        (command == "storagectl" && args.back() == "--remove");
        // From the power-off on, clean-up commands may fail, because a job also removes things
        // that are already gone. The power-off itself is not one of them and still has to succeed.
        if (command == "controlvm" && args[3] == "poweroff") deregistering = true;
        if (!(deregistering && cleaning) &&
            std::find(must_succeed.begin(), must_succeed.end(), command) != must_succeed.end()) {
            EXPECT_EQ(r.status, 0) << shown;
        }
        // VM control waits for a closing session by retrying; the replay simply waits it out.
        if (command == "controlvm" && args[3] == "poweroff") settle();
    }
    // Makes sure that the main commands were part of the recording; a command that a job no longer
    // issues would otherwise drop out of the test unnoticed.
    for (const char* command : {"createvm", "modifyvm", "storagectl", "storageattach",
                                "sharedfolder", "startvm", "controlvm", "unregistervm"}) {
        EXPECT_EQ(seen.count(command), 1u) << command;
    }
    // After the whole job has been replayed, its machine must be gone from the registry, as the
    // job's last steps took it out.
    EXPECT_EQ(run({"list", "vms"}).out, "");
}

}  // namespace
