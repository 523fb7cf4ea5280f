#pragma once

#include <cstdint>

// The DOS date and time of the zip format: local time, two-second steps, 1980 to 2107.

namespace zipformat {

struct CivilTime
{
    int year = 1980;
    int month = 1; // 1 to 12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Date in the high half, time in the low one. Times before 1980 become 1980-01-01 00:00,
// times after 2107 the last the format can say.
std::uint32_t PackDosDateTime(const CivilTime &time);

// The fields as stored, not checked: a month of 0 stays 0, and a date of zero ("no date")
// gives 1980-00-00, which a listing shows as it is.
CivilTime UnpackDosDateTime(std::uint16_t date, std::uint16_t time);

} // namespace zipformat
