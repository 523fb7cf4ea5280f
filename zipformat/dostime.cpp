/*
 * Packs CivilTime into the zip format's 32-bit DOS date and time and unpacks it again; only
 * packing clamps years that are out of range.
 */
#include "zipformat/dostime.h"

namespace zipformat {

std::uint32_t PackDosDateTime(const CivilTime &time)
{
    CivilTime t = time;
    if (t.year < 1980)
        t = {1980, 1, 1, 0, 0, 0};
    else if (t.year > 2107)
        t = {2107, 12, 31, 23, 59, 58};
    // The year offset takes 7 bits, the month 4 and the day 5, so 2107 gives 127, the largest
    // offset. Seconds are halved, so 59 is stored as 29.
    const std::uint32_t date =
        std::uint32_t(t.year - 1980) << 9 | std::uint32_t(t.month) << 5 | std::uint32_t(t.day);
    const std::uint32_t clock =
        std::uint32_t(t.hour) << 11 | std::uint32_t(t.minute) << 5 | std::uint32_t(t.second / 2);
    return date << 16 | clock;
}

CivilTime UnpackDosDateTime(std::uint16_t date, std::uint16_t time)
{
    CivilTime t;
    t.year = 1980 + (date >> 9);
    t.month = (date >> 5) & 15;
    t.day = date & 31;
    t.hour = time >> 11;
    t.minute = (time >> 5) & 63;
    t.second = (time & 31) * 2;
    return t;
}

} // namespace zipformat
