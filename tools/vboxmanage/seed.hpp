// The seed file <home>/seed: the state a test wants the registry to start from.
//
// It is read once, when a call finds no registry yet. One entry per line, words separated by
// blanks, a word with blanks in double quotes, '#' starts a comment:
//   extpack                       the remote-desktop extension pack is installed
//   additions <path>              the Guest Additions ISO path ("" for none)
//   version <text>                the version text every call reports
//   machine <name> [uuid=U] [basefolder=D] [ostype=T] [state=S] [snapshots=N]
//           [registered=no] [disk=P] [shared=P] [floppy=P]
//   medium <path> [type=disk|dvd|floppy] [uuid=U] [machine=NAME] [file-uuid=U]
// The README describes each entry.
#pragma once

#include <string>

#include "tools/vboxmanage/model.hpp"
#include "tools/vboxmanage/output.hpp"

namespace vmsteward::standin {

// Fills the fresh registry from <home>/seed when it exists. False (with an error printed)
// when the seed has an error; the registry is then not written.
bool apply_seed(const std::string& home, Registry& registry, Output& out);

// The host model of the registry in <home>, or of the seed that will make it (empty: none).
std::string host_model(const std::string& home);

}  // namespace vmsteward::standin
