// The job description vbox_job.xml: the project's settings of one job, read once at start-up
// into the driver's JOB_SETTINGS and the machine's settings of VM_CONTROLLER.
//
// Log lines go to standard error: "%s can't open job file %s\n" (log prefix, physical
// name), "%s parse_job_file(): unexpected text %s\n" and "%s parse_job_file(): unexpected
// tag %s\n" from parse_job_file; "parse_port_forward: unspecified host port\n",
// "parse_port_forward: unspecified guest port\n" and "parse_port_forward: unparsed %s\n"
// (no prefix) from parse_port_forward.
#pragma once

#include <cstdio>

#include "driver/job_settings.hpp"
#include "lib/xml_scanner.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {

// Reads "vbox_job.xml" of the working directory (through its soft link, when it is one) into
// `settings` (every field; copy_to_shared and trickle_trigger_files appended in file order) and
// the machine's settings of `vm`: os_name, memory_size_mb, vm_disk_controller_type and _model,
// the enable_* switches, pf_guest_port, pf_host_port and port_forwards (appended). A setting the
// file does not name keeps its value; a repeated single-valued tag: the later wins. Unknown tags,
// stray text and refused values are logged and passed over. Returns 0 when the document ended with
// </vbox_job>; -108 when the file cannot be opened (logged); -112 (logged) when it is not one
// <vbox_job> element whose elements all close in order, no setting read, or when memory_size_mb
// is no whole number (the settings read stay set). See parse_job_description.
int parse_job_file(JOB_SETTINGS& settings, VM_CONTROLLER& vm);

// The same over an open file, which the caller keeps and closes; `name` names it in messages.
// Before any setting is read the file's shape is checked (job_file_outline.hpp: every element
// closed, in order; else -112 with the place named). Once read, memory_size_mb must be a whole
// number of megabytes when given (else -112, the tag and its line named), and pf_guest_port
// and pf_host_port outside 1 to 65535 become 0, each with a warning naming its line.
int parse_job_description(JOB_SETTINGS& settings, VM_CONTROLLER& vm, FILE* file,
                          const char* name = "vbox_job.xml");

// The settings alone, as parse_job_description reads them once the shape was checked.
int read_job_settings(JOB_SETTINGS& settings, VM_CONTROLLER& vm, FILE* file);

// Reads the body of one <port_forward> element (the scanner is just past its start tag) up
// to its end tag. On </port_forward> with both ports non-zero, appends `nports` rules (both
// ports one higher each time; none for nports <= 0), stopping before the first rule with a
// port outside 1 to 65535 ("parse_port_forward: <n> of <nports> rules dropped from host port
// <h> to guest port <g> on: a port lies outside 1 to 65535"), and returns 0. Returns -112, adding
// no rule, when a port is zero or missing (logged) or the input ends first.
int parse_port_forward(VM_CONTROLLER& vm, XML_SCANNER& xp);

}  // namespace vmsteward
