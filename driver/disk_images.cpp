/*
 * Takes the names in order, gets each size from file_length and returns at the first failure, so
 * one run logs at most one bad image.
 */
#include "driver/disk_images.hpp"

#include <cstdio>

#include "driver/driver_log.hpp"
#include "lib/error_codes.hpp"
#include "lib/files.hpp"

namespace vmsteward {

int check_disk_images(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        double size = 0;
        if (file_length(name.c_str(), size) != 0) {
            fprintf(stderr, "%s ERROR: the disk image %s is not in the slot\n", driver_log_prefix(),
                    name.c_str());
            return ERR_FILE_MISSING;
        }
        // Tested only after file_length succeeded: size starts at 0, so a missing file could
        // otherwise pass for an empty one.
        if (size == 0) {
            fprintf(stderr, "%s ERROR: the disk image %s is empty\n", driver_log_prefix(),
                    name.c_str());
            return ERR_WRONG_SIZE;
        }
    }
    return 0;
}

}  // namespace vmsteward
