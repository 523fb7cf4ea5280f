#pragma once

#include <QString>

// A short English reason for a status of the unzip library (unzip32.h), or for -1, the
// binding's "the library could not be called".
QString UnzipStatusDescription(int status);
