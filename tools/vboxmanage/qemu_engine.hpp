// The stand-in's second guest engine: a machine whose boot disk is a real disk image runs as a
// QEMU virtual machine (qemu-system-x86_64), built from the machine's registered settings and
// driven through QEMU's monitor protocol (QMP) on a socket pair. It runs under the same VM
// process shell as the scripted guest (vm_process.hpp), so VBoxManage cannot tell the engines
// apart.
//
// Its working files (the machine's disk overlay, saved states, QEMU's own output) live in
// <home>/run/qemu/<uuid>/, outside the machine folder, so the job's image is never changed and
// "unregistervm --delete" finds the folder as VirtualBox would.
#pragma once

#include <memory>
#include <string>

#include "tools/vboxmanage/vm_process.hpp"

namespace vmsteward::standin {

// True when the file is a real disk image rather than a guest script: a VDI (by its header
// signature) or a raw image whose first sector ends in the boot signature 0x55 0xAA.
bool is_real_disk_image(const std::string& path);

// The path of the machine's boot disk (the medium at "Hard Disk Controller" port 0 device 0)
// when it is a real disk image; empty otherwise or when the machine cannot be read.
std::string real_boot_disk(const std::string& home, const std::string& uuid);

// The engine that runs the machine under QEMU, booting `disk` (the job's image, which it never
// writes).
std::unique_ptr<GuestEngine> make_qemu_engine(const std::string& disk);

}  // namespace vmsteward::standin
