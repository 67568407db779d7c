// Directories the sz/rz face makes: those of a received path kept below the destination, and
// a private one for data that is to be thrown away (-D).
#pragma once

#include <string>

namespace qmx {

// Makes every missing directory of `relative` ("/"-separated, no "..", not absolute) below
// `root`, one component at a time from a descriptor of the one above, so that no symbolic
// link is followed on the way (a link where a directory should be is refused). True when
// they all exist as directories afterwards.
bool MakeDirectoriesBelow(const std::string& root, const std::string& relative);

// A new directory only this user can enter, under TMPDIR (or /tmp); "" when none can be made.
std::string MakePrivateDirectory();
// Removes that directory and what is left in it (regular files and directories only).
void RemovePrivateDirectory(const std::string& path);

}  // namespace qmx
