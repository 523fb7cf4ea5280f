#pragma once

#include <QString>

// Permission bits stop nobody who runs as root. A case that needs a folder it may not read
// runs itself again in a child process under an unprivileged user.

// True when this process can be refused access by permission bits.
bool RunsUnprivileged();

// Runs the current test case in a copy of this test binary as user and group 65534, and
// returns true when it ran and passed there. `output` receives what the child printed.
bool RerunCurrentTestUnprivileged(QString *output);
