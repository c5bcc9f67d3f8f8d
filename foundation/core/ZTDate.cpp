/*
 * Converts between an unsigned count of seconds since 1970 and calendar fields, and wraps such a
 * count in a date object. setTimeStamp goes from seconds to fields and getTimeStamp goes back;
 * both step through whole years and then use the month table. The object stores only the count, so
 * its accessors work out the fields on every call, and its factory functions fill in fields and
 * convert them. The counts 0 and kNoTime mark times before and after the usable range.
 */
#include "ZTDate.h"
#include "ZTDateParts.h"

#include "ZBData.h"
#include "ZBText.h"
#include "ZBTextOut.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <cstring>

ZTStringConst const ZTDate::ID{"ZTDate"};
ZTStringConst const ZTSunday{"Sun"}, ZTMonday{"Mon"}, ZTTuesday{"Tue"}, ZTWednesday{"Wed"}, ZTThursday{"Thu"},
    ZTFriday{"Fri"}, ZTSaturday{"Sat"};
// Indexed with Sunday as 0, the same numbering that getDayOfWeek returns.
ZTStringConst const* const ZTWeekDayNames[7] = {&ZTSunday,   &ZTMonday, &ZTTuesday, &ZTWednesday,
                                                &ZTThursday, &ZTFriday, &ZTSaturday};
static ZTString const* const loadTimeDateNames[] = {ZTDate::ID.get(), ZTSunday.get(),    ZTMonday.get(),
                                                    ZTTuesday.get(),  ZTWednesday.get(), ZTThursday.get(),
                                                    ZTFriday.get(),   ZTSaturday.get()};

char const* const ZTMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
char const* const ZTZoneNames[12] = {"GMT", "MET", "MSK", "MDK", "EST", "CST",
                                     "MST", "PST", "EDT", "CDT", "MDT", "PDT"};
// Hours east of GMT, each at the same index as its name in ZTZoneNames; change both tables
// together.
int const ZTZoneShifts[12] = {0, 1, 3, 4, -5, -6, -7, -8, -4, -5, -6, -7};
char const* const ZTGMTName = "GMT";

// The thirteenth entry is the length of the year, so that December's length can be found by
// subtraction too: 365 - 334 = 31.
unsigned short const ZBDateTime::monthToDays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

std::atomic<unsigned> ZTDate::nowOverride{0};

using ztdate::fieldsOf;
using ztdate::kNoTime;

unsigned ztdate::now() {
    unsigned forced = ZTDate::nowOverride.load(std::memory_order_relaxed);
    return forced ? forced : ZTGMTTime();
}

namespace {

// 29 years of 365 days plus 7 leap days, 1972 to 1996: 10585 + 7. It lets the year loops start at
// 1999.
constexpr unsigned kDays1999 = 10592;  // days from 1970-01-01 to 1999-01-01

unsigned yearLength(unsigned year) {
    return ZBDateTime::isLeapYear(year) ? 366 : 365;
}

}  // namespace

// --- calendar ---

bool ZBDateTime::isLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` counts from 0 and a value above 11 gives 0. February 2000 is 60 - 31 = 29.
unsigned ZBDateTime::daysInMonth(unsigned month, unsigned year) {
    if (month > 11) return 0;
    auto const& table = monthToDays[isLeapYear(year)];
    return table[month + 1] - table[month];
}

unsigned ZBDateTime::getDayOfWeek(unsigned timeStamp) {
    // Day 0 was a Thursday, which is 4 when Sunday is 0.
    return (timeStamp / 86400 + 4) % 7;
}

// Takes days since 1970 and leaves the day of the year in `days`. For 11016 it subtracts 10592,
// leaving 424, then 365 for 1999, and returns 2000 with 59, which is 29 February.
unsigned ZBDateTime::calcYear(unsigned& days) {
    unsigned year = 1970;
    if (days >= kDays1999) {
        year = 1999;
        days -= kDays1999;
    }
    while (days >= yearLength(year)) days -= yearLength(year++);
    return year;
}

void ZBDateTime::setTimeStamp(unsigned t) {
    *this = ZBDateTime();
    if (t == 0 || t == kNoTime) {
        // The two marks get years outside the range, 1900 and 2200, with all other fields 0.
        // getTimeStamp turns those years back into the same marks.
        year = t ? 2200 : 1900;
        return;
    }
    second = uint16_t(t % 60);
    minute = uint16_t(t / 60 % 60);
    hour = uint16_t(t / 3600 % 24);
    unsigned days = t / 86400;
    weekDay = uint16_t((days + 4) % 7);
    year = uint16_t(calcYear(days));
    yearDay = uint16_t(days);
    auto const& table = monthToDays[isLeapYear(year)];
    // Searches down from December; the table starts with 0, so the loop stops at January at the
    // latest.
    unsigned m = 11;
    while (table[m] > days) --m;
    month = uint16_t(m);
    monthDay = uint16_t(days - table[m]);
}

// Reads the date and clock fields but not weekDay or yearDay. False means a field is out of range,
// and `t` is then left unchanged. Years below 70 mean 20xx and 70 to 99 mean 19xx.
bool ZBDateTime::getTimeStamp(unsigned& t) const {
    unsigned y = year;
    if (y < 70)
        y += 2000;
    else if (y < 100)
        y += 1900;
    // Years outside 1970 to 2037 are settled before the other fields are looked at, so an
    // impossible month in such a year still gives true.
    if (y > 2037) {
        t = kNoTime;
        return true;
    }
    if (y < 1970) {
        t = 0;
        return true;
    }
    unsigned long long days = 0;
    unsigned from = 1970;
    if (y >= 1999) {
        days = kDays1999;
        from = 1999;
    }
    for (unsigned k = from; k < y; ++k) days += yearLength(k);
    // This has to come before the table lookup, which uses the month as its index.
    if (month > 11) return false;
    days += monthToDays[isLeapYear(y)][month];
    if (monthDay >= daysInMonth(month, y)) return false;
    days += monthDay;
    if (hour > 23 || minute >= 60 || second >= 60) return false;
    unsigned long long seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
    if (seconds >= kNoTime) {
        t = kNoTime;
        return true;
    }
    t = static_cast<unsigned>(seconds);
    return true;
}

void ZBDateTime::appendDayMonthTimeStamp(ZBMutableData& out) const {
    char text[32];
    ZBTextOut o{text, text + sizeof text};
    // Fields count days from 0, while the text shows them from 1.
    o.fixed(monthDay + 1u, 2);
    o.put('-');
    o.puts(ZTMonthNames[month % 12]);
    o.put(' ');
    o.fixed(hour, 2);
    o.put(':');
    o.fixed(minute, 2);
    o.put(':');
    o.fixed(second, 2);
    out.appendBytes(text, static_cast<unsigned long>(o.p - text));
}

ZTString const* ZTDayOfWeekName(unsigned n) {
    return ZTWeekDayNames[n % 7]->get();
}
char const* ZTMonthName(unsigned n) {
    return ZTMonthNames[n % 12];
}

// --- the date object ---

ZTString const* ZTDate::classID() const {
    return ID;
}

bool ZTDate::isEqualTo(ZTObject const* other) const {
    // The class is compared first, because the cast is valid only for a ZTDate.
    return other && other->classID() == ID.get() && static_cast<ZTDate const*>(other)->timeStamp == timeStamp;
}

void ZTDate::dumpAsText(ZBMutableData& out) const {
    char text[32];
    char* e = ZTTimeToString(timeStamp, text, false);
    out.appendCString("#T");
    out.appendBytes(text, static_cast<unsigned long>(e - text));
}

unsigned ZTDate::year() const {
    return fieldsOf(timeStamp).year;
}
unsigned ZTDate::month() const {
    return fieldsOf(timeStamp).month;
}
unsigned ZTDate::yearDay() const {
    return fieldsOf(timeStamp).yearDay;
}
unsigned ZTDate::monthDay() const {
    return fieldsOf(timeStamp).monthDay;
}
unsigned ZTDate::weekDay() const {
    return fieldsOf(timeStamp).weekDay;
}

// `yearDay` counts from 0, and a day beyond the end of that year gives null.
ZTDate* ZTDate::dateByYearDay(int yearDay, int year) {
    // Two-digit years first, as getTimeStamp reads them: "38" is 2038, beyond the time stamps, and must not
    // wrap around to 1970.
    if (year >= 0 && year < 70)
        year += 2000;
    else if (year >= 70 && year < 100)
        year += 1900;
    if (year > 2037 || year < 0 || yearDay < 0 || unsigned(yearDay) >= yearLength(unsigned(year)))
        return nullptr;
    ZBDateTime d;
    // Only the year is set, so getTimeStamp yields midnight of 1 January and the days are added
    // afterwards. Day 59 of 2000 gives 951782400.
    d.year = uint16_t(year);
    unsigned t;
    if (!d.getTimeStamp(t)) return nullptr;
    // 0 stands for every time before 1970 and stays so; 1970's own days count from 0 too.
    if (year >= 1970) t += unsigned(yearDay) * 86400u;
    return new ZTDate(t);
}

ZTDate* ZTDate::dateByMonthDay(int monthDay, int month, int year) {
    // Checks that the values fit the 16-bit fields, so a large number can't be cut down to a valid
    // one. getTimeStamp then tests the date itself.
    if (monthDay < 0 || month < 0 || year < 0 || year > 0xFFFF || month > 0xFFFF || monthDay > 0xFFFF)
        return nullptr;
    ZBDateTime d;
    d.monthDay = uint16_t(monthDay);
    d.month = uint16_t(month);
    d.year = uint16_t(year);
    unsigned t;
    if (!d.getTimeStamp(t)) return nullptr;
    return new ZTDate(t);
}
