// The file lists of the update packages: their lines, dates and build stamps, and where a listed
// file lives in the program folder.
#pragma once

#include <string>
#include <string_view>

#include "common/UpdatePackageDesc.h"
#include "platform/DateTime.h"

namespace velm {

// Local path, relative to the program folder, of a file-list name. A LocalPrefix "-xxx" cuts its
// length minus one from the front of the name ("-info/client/": client files beside the
// executable); any other prefix goes in front of the name ("pub/"). Empty when the path would
// leave the program folder (absolute, or a ".." step), which callers must skip.
std::string LocalPathOf(const TUpdatePackageDesc& package, std::string_view name);

// Build stamp: a file date in January 2001 carries a build number in its minutes.
// BuildToDate("61") is 1 January 2001 01:01:10; text that is not a non-negative number is 0.
TDateTime BuildToDate(std::string_view build);
// The build number of a January 2001 date (seconds ignored); false for any other date.
bool DateToBuild(TDateTime date, std::string& build);

// One line of a file list after the first: "name<TAB>YYYY.MM.DD HH-MM-SS" (one-digit month, day
// and time fields allowed), blanks and control characters around it ignored. False for a line
// to skip: no tab, an empty name, a name that would leave the program folder, a bad date.
bool ParseFileListLine(std::string_view line, std::string& name, TDateTime& date);

}  // namespace velm
