// The stand-in's VirtualBox state: the media and machine registry under the user home and one
// settings file per machine in its machine folder.
//
// Every VBoxManage process loads the state under one exclusive flock on the home's lock file,
// changes it and saves it before it lets go, so concurrent jobs on one host lose no update.
// Files are replaced atomically (temporary file + rename), so a reader that takes no lock (the
// VM process reading its own settings) never sees half a file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vmsteward::standin {

struct Medium {
    std::string uuid;
    std::string type;      // "disk", "dvd" or "floppy"
    std::string location;  // absolute path
    // Set by a seed: the image's own UUID differs from the one registered (VirtualBox then
    // refuses to open it).
    std::string file_uuid;
};

struct Controller {
    std::string name;
    std::string bus;    // ide, sata, scsi, sas, floppy, usb, pcie, virtio
    std::string model;  // PIIX4, IntelAhci, I82078, ...
    bool host_io_cache = true;
    int port_count = 2;
    bool bootable = true;
};

struct Attachment {
    std::string controller;
    int port = 0;
    int device = 0;
    std::string type;         // "hdd", "dvddrive" or "fdd"
    std::string medium_uuid;  // empty for an empty drive
};

struct BandwidthGroup {
    std::string name;
    std::string type;     // "Disk" or "Network"
    long long limit = 0;  // bytes per second
};

struct SharedFolder {
    std::string name;
    std::string host_path;
    bool writable = true;
    bool automount = false;
    bool transient = false;
};

struct Snapshot {
    std::string uuid;
    std::string parent;  // empty for a root snapshot
    std::string name;
    std::string description;
    double time = 0;
    bool online = false;   // taken from a running or paused machine
    std::string position;  // guest position saved with an online snapshot
    // The machine's settings when it was taken, which a restore brings back.
    int cpu_cap = 100;
    std::map<std::string, std::string> options;
    std::vector<std::string> forwards;
};

struct Machine {
    std::string uuid;
    std::string name;
    std::string os_type;
    std::string settings_file;
    std::string state = "poweroff";
    double state_change = 0;
    int vm_pid = 0;
    // The process holding the machine's write lock for a command (0: none), and the time
    // (shared_seconds) until which the last session is still being unlocked after its VM
    // process ended.
    int session_pid = 0;
    double unlocked_at = 0;
    std::string saved_position;  // guest position while the state is "saved"
    int cpu_cap = 100;
    std::map<std::string, std::string> options;  // modifyvm settings by option name
    std::vector<std::string> forwards;           // "name,tcp,host ip,host port,guest ip,guest port"
    std::vector<Controller> controllers;
    std::vector<Attachment> attachments;
    std::vector<BandwidthGroup> bandwidth_groups;
    std::vector<SharedFolder> shared_folders;
    std::vector<Snapshot> snapshots;
    std::string current_snapshot;
    // The media the machine's attachments name, kept in its settings file as VirtualBox keeps
    // a media registry per machine: registering the file again brings them back.
    std::vector<Medium> own_media;
    bool changed = false;

    std::string folder() const;
    std::string log_folder() const { return folder() + "/Logs"; }
    std::string snapshot_folder() const { return folder() + "/Snapshots"; }
    std::string option(const std::string& name, const std::string& fallback) const;
    bool is_live() const { return state == "running" || state == "paused"; }
    // A VM process holds the session: running, paused or stuck in a guru meditation.
    bool holds_session() const { return is_live() || state == "gurumeditation"; }
    // The session is still being unlocked (after a power-off or a crash).
    bool unlocking() const;
    // The bandwidth group adapter 1 is in (modifyvm --nicbandwidthgroup1), or nullptr.
    const BandwidthGroup* adapter_group() const;
    Controller* find_controller(const std::string& name);
    const Controller* find_controller(const std::string& name) const;
    Snapshot* find_snapshot(const std::string& name_or_uuid);
    const Snapshot* find_snapshot_by_uuid(const std::string& uuid) const;
    void set_state(const std::string& word, double when);
};

// Serialised form of a machine (the content of its settings file) and back.
std::string machine_text(const Machine& machine);
bool parse_machine_text(const std::string& text, Machine& machine);
bool load_machine_file(const std::string& path, Machine& machine);
bool save_machine_file(const Machine& machine);

struct Registry {
    std::string home;
    std::vector<std::unique_ptr<Machine>> machines;  // registered machines whose file loaded
    // Registered machines whose settings file is gone or holds another machine: VirtualBox
    // keeps them, by their UUID, as inaccessible.
    struct Inaccessible {
        std::string settings_file;
        std::string uuid;
    };
    std::vector<Inaccessible> inaccessible;
    std::vector<Medium> media;
    // Host facts a seed may change.
    bool extension_pack = false;
    std::string additions_iso = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
    std::string version;  // empty: the built-in version text
    // The host: whether its processor has hardware virtualisation, and whose it is (VT-x on
    // Intel, AMD-V on AMD).
    bool hardware_virtualisation = true;
    std::string cpu_vendor = "GenuineIntel";
    // Seconds a session takes to close after its VM process ended, and seconds a command holds
    // a stopped machine's write lock.
    double session_close_seconds = 1.0;
    double lock_hold_seconds = 0.02;
    bool changed = false;

    Machine* find_machine(const std::string& name_or_uuid);
    Machine* find_machine_by_file(const std::string& settings_file);
    const Inaccessible* find_inaccessible(const std::string& uuid) const;
    Medium* find_medium(const std::string& location_or_uuid);
    Medium& open_medium(const std::string& location, const std::string& type);
    void remove_medium(const std::string& uuid);
    // Machines whose current state refers to the medium.
    std::vector<Machine*> users_of(const std::string& medium_uuid);
    void unregister(const Machine* machine);
    void unregister_inaccessible(const std::string& uuid);
    // Ends the machine's session: the state word, no VM process, and the session still being
    // unlocked for session_close_seconds of the (possibly sped-up) clock.
    void end_session(Machine& machine, const std::string& state_word, double now);
    // Copies the registry's entries of the machine's attached media into the machine.
    void record_own_media(Machine& machine);
    // Registers the machine's own media that the registry does not know.
    void adopt_own_media(const Machine& machine);
};

std::string registry_path(const std::string& home);
bool load_registry(const std::string& home, Registry& registry);
// Saves the registry file when it changed and every machine that changed.
bool save_registry(Registry& registry);

// The exclusive lock on the user home, held for a whole command. The descriptor is
// close-on-exec, so VM processes never inherit it.
class HomeLock {
  public:
    explicit HomeLock(const std::string& home);
    ~HomeLock();
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;
    bool locked() const { return fd_ >= 0; }
    // Lets go of the lock for a while and takes it again (the descriptor stays open).
    void unlock();
    void relock();

  private:
    std::string home_;
    int fd_ = -1;
};

// Non-blocking variant for the VM process, which must keep answering control requests while a
// command holds the lock: returns -1 when the lock is busy, else the descriptor to close.
int try_lock_home(const std::string& home);
void unlock_home(int fd);

}  // namespace vmsteward::standin
