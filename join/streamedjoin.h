#pragma once

#include "zipwriter/compress.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class ExtractionRecord;
class UserDialogs;

// A join without a scratch folder (what tolmarin-join does unless given one): every entry of
// every archive is decoded and checked in list order, as the window's run checks the entries
// a later copy replaces, and no file is written. What the folder would then hold is what the
// record of the run still shows as only checked: the last entry of each name that passed its
// checks. Those go into joined.zip in the order the packing of that folder gives them, with
// the time and permissions unpacking would have given the files; deflated ones as their
// compressed bytes, the others deflated from their data, read once more.
//
// Where the result would depend on the file system (a name it may refuse or a name the
// scratch folder already holds, names it folds together), the run takes the scratch folder
// instead: StreamedJoinFits tells.

// The directory of an archive of the run as its plan read it, by its place in the list.
struct PlannedDirectory
{
    quint64 digest = 0;
    std::uint64_t entries = 0;
};

// Whether a file name of the plan leaves the result free of the file system: false for a
// name the scratch folder may refuse, and for the name of the scratch folder's own mark.
bool StreamedJoinFits(const QString &scratchFolder, const char *fileName);

// Writes `outputFile` from the entries `extracted` holds as only checked, and empties
// `extracted` once it has taken them. `namedUnder` is the folder the checks named them in;
// `directories` the plan's, by list row from 1 (index 0 unused). Failures are reported as
// the packing's own, through `dialogs`. True when `outputFile` was written.
bool PackCheckedEntries(ExtractionRecord &extracted, const QString &namedUnder,
                        const std::vector<PlannedDirectory> &directories, const QString &outputFile,
                        UserDialogs &dialogs, PackReport *report,
                        const std::function<void(double)> &progress);
