// The disk images a job boots, checked in the slot before its machine is made: a work unit
// without them would fail only after a dozen VirtualBox commands. Only presence and size are
// judged here; whether a file is a disk image VirtualBox says itself when it opens it.
#pragma once

#include <string>
#include <vector>

namespace vmsteward {

// Each name, relative to the working directory, must name a file (links followed) that is not
// empty. 0; else, for the first that fails, -163 after "%s ERROR: the disk image <name> is
// not in the slot\n" or -200 after "%s ERROR: the disk image <name> is empty\n" (log prefix
// first).
int check_disk_images(const std::vector<std::string>& names);

}  // namespace vmsteward
