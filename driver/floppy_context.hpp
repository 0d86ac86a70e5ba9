// The guest context placed in the floppy data channel once the VM is online: who the job
// runs for, in one of two forms.
#pragma once

#include <string>

#include "records/app_init_data.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {

// The six NAME=value lines of the line form, each ended by "\n": FENTO_USERNAME,
// FENTO_AUTHENTICATOR, FENTO_USERID ("%d"), FENTO_HOSTID ("%d"), FENTO_USER_TOTAL_CREDIT
// and FENTO_HOST_TOTAL_CREDIT ("%.17g"); values unquoted, unescaped.
std::string floppy_context_lines(const APP_INIT_DATA& init_data);

// With vm.enable_floppyio: sends through vm.floppy_send the line form when
// `line_form` is set (the job's enable_orvo_dataformat), else the whole init_data.xml of the
// working directory byte for byte; an unreadable file logs "%s can't write init_data.xml to floppy
// abstration device\n" and sends the empty text. Without a floppy channel (a restarted job) nothing
// is sent. Never fails; the text carries the user's authenticator and is never logged.
void write_floppy_context(const APP_INIT_DATA& init_data, bool line_form, VM_CONTROLLER& vm);

}  // namespace vmsteward
