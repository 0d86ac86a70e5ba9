/*
 * Runs check_disk_images over a table of name lists in a temporary slot and compares both the
 * return code and the exact standard error text, with the varying log prefixes stripped.
 */
#include "driver/disk_images.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::without_log_prefixes;
using testing::write_file;

TEST(DiskImages, MissingOrEmptyImagesAreNamed) {
    testing::TEMPORARY_SLOT slot;
    write_file("vm_image.vdi", "an image");
    write_file("empty.vdi", "");
    ASSERT_EQ(symlink("vm_image.vdi", "linked.vdi"), 0);
    ASSERT_EQ(symlink("empty.vdi", "linked_empty.vdi"), 0);
    // No gone.vdi is ever created, so the link exists but its target does not: with links followed
    // this counts as missing, -163, not as empty.
    ASSERT_EQ(symlink("gone.vdi", "dangling.vdi"), 0);
    struct CASE {
        std::vector<std::string> names;
        int result;
        const char* log;
    } cases[] = {
        {{"vm_image.vdi", "linked.vdi"}, 0, ""},
        {{}, 0, ""},
        {{"vm_image_2.vdi"}, -163, " ERROR: the disk image vm_image_2.vdi is not in the slot\n"},
        {{"dangling.vdi"}, -163, " ERROR: the disk image dangling.vdi is not in the slot\n"},
        {{"empty.vdi"}, -200, " ERROR: the disk image empty.vdi is empty\n"},
        {{"linked_empty.vdi"}, -200, " ERROR: the disk image linked_empty.vdi is empty\n"},
        // The first that fails is named, once.
        {{"vm_image.vdi", "vm_cache.vdi", "empty.vdi"},
         -163,
         " ERROR: the disk image vm_cache.vdi is not in the slot\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.log);
        // Made anew for each case, so that the text compared holds this case's lines alone and the
        // passing cases can expect none.
        testing::STDERR_CAPTURE log;
        EXPECT_EQ(check_disk_images(c.names), c.result);
        EXPECT_EQ(without_log_prefixes(log.text()), c.log);
    }
}

}  // namespace
}  // namespace vmsteward
