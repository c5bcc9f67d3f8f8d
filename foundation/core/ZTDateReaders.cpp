// The date readers: mail, IMAP, UUCP, Unix, ACAP, ISO 8601 and the day-month-year forms.
#include "ZBText.h"
#include "ZTDate.h"
#include "ZTDateParts.h"
#include "ZTString.h"

#include <cstring>

using ztdate::fieldsOf;
using ztdate::kNoTime;
using ztdate::now;

namespace {

// Stops at the NUL, so the end of the string needs no separate test.
void skipSpaces(char const*& p) {
    while (*p == ' ' || *p == '\t') ++p;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A three-letter name from a table, case ignored; the index or -1.
char lowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

// Matches exactly three letters and moves p only on success. What follows is not looked at:
// "January" matches "Jan" and leaves "uary" for the caller.
int readName(char const*& p, char const* const* names, int count) {
    for (int i = 0; i < count; ++i) {
        char const* n = names[i];
        int k = 0;
        while (k < 3 && p[k] && lowerASCII(p[k]) == lowerASCII(n[k])) ++k;
        if (k == 3) {
            p += 3;
            return i;
        }
    }
    return -1;
}

int readMonthName(char const*& p) {
    return readName(p, ZTMonthNames, 12);
}

// Copies the text pointers into a plain array, the form readName takes; Sunday is 0.
int readWeekDayName(char const*& p) {
    char const* names[7];
    for (int i = 0; i < 7; ++i) names[i] = ZTWeekDayNames[i]->get()->getText();
    return readName(p, names, 7);
}

// Decimal digits only (no sign, no spaces); -1 when there are none. Stops before overflow.
long readDigits(char const*& p, char const* end = nullptr) {
    long v = -1;
    while ((end ? p < end : true) && isDigit(*p)) {
        v = (v < 0 ? 0 : v) * 10 + (*p++ - '0');
        // The check after each digit keeps v at 100000000 or less before the next multiplication,
        // so even a 32-bit long holds the result. p has already moved when this returns -1.
        if (v > 100000000) return -1;
    }
    return v;
}

// A time field that is left out reads as 0; an overlong one is still an error (-1).
long readDigitsOrZero(char const*& p) {
    return isDigit(*p) ? readDigits(p) : 0;
}

// Every digit is checked before the number is read, so p and `value` stay as they were on failure.
// A NUL fails the test and stops the scan.
bool readFixed(char const*& p, int count, unsigned& value) {
    for (int i = 0; i < count; ++i)
        if (!isDigit(p[i])) return false;
    ZBText::readFixedNumber(value, p, count);
    p += count;
    return true;
}

// '+hhmm' or '-hhmm' at p: the offset in seconds east of GMT.
bool readNumericZone(char const*& p, int& offset) {
    if (*p != '+' && *p != '-') return false;
    // Works on a copy, so that a sign without four digits after it leaves p in place.
    char const* q = p + 1;
    unsigned hhmm;
    if (!readFixed(q, 4, hhmm)) return false;
    // For "+0530", 530 / 100 * 60 is 300 and 530 % 100 is 30, which makes 330 minutes or 19800
    // seconds.
    int minutes = static_cast<int>(hhmm / 100 * 60 + hhmm % 100 % 60);
    offset = (*p == '-' ? -minutes : minutes) * 60;
    p = q;
    return true;
}

// "HH:MM" with ":SS" optional (`secondsRequired` false) or required; spaces allowed after colons
// when `spaces`.
bool readClock(char const*& p, ZBDateTime& d, bool secondsRequired, bool spaces) {
    long h = readDigits(p);
    if (h < 0 || *p != ':') return false;
    ++p;
    if (spaces) skipSpaces(p);
    long m = readDigits(p);
    if (m < 0) return false;
    long s = 0;
    if (*p == ':') {
        ++p;
        if (spaces) skipSpaces(p);
        s = readDigits(p);
        if (s < 0) return false;
    } else if (secondsRequired) {
        return false;
    }
    // Only makes sure the casts lose nothing. An hour such as 25 passes here and is refused later
    // by getTimeStamp.
    if (h > 0xFFFF || m > 0xFFFF || s > 0xFFFF) return false;
    d.hour = uint16_t(h);
    d.minute = uint16_t(m);
    d.second = uint16_t(s);
    return true;
}

// Turns fields in local time into a GMT stamp by subtracting the offset east of GMT: 12:00 at
// +0300 (10800 seconds) becomes 09:00. Impossible dates give 0, the readers' value for failure.
unsigned stampOrZero(ZBDateTime const& d, long long offset = 0) {
    unsigned t;
    if (!d.getTimeStamp(t)) return 0;
    // These two are marks and not moments, so no zone offset is applied to them.
    if (t == 0 || t == kNoTime) return t;
    long long r = static_cast<long long>(t) - offset;
    // A shift past either end of the range gives the mark for that end instead of wrapping around.
    if (r <= 0) return 0;
    return r >= kNoTime ? kNoTime : static_cast<unsigned>(r);
}

// Also catches the -1 of readDigits, so callers can pass its result on unchecked.
bool setYear(ZBDateTime& d, long year) {
    if (year < 0 || year > 0xFFFF) return false;
    d.year = uint16_t(year);
    return true;
}

}  // namespace

// `zone` works both ways: on entry it holds the offset to assume if the text names none, and a
// recognised zone is stored back in it. A null pointer means GMT by default.
unsigned ZTDate::readRFC(char const* text, int* zone) {
    if (!text) return 0;
    char const* p = text;
    skipSpaces(p);
    // The weekday is optional, so it is tried on a copy and p moves only if one was found.
    char const* w = p;
    if (readWeekDayName(w) >= 0) {
        p = w;
        skipSpaces(p);
        if (*p == ',') ++p;
        skipSpaces(p);
    }
    ZBDateTime d;
    long day = readDigits(p);
    if (day < 1 || day > 31) return 0;
    d.monthDay = uint16_t(day - 1);
    while (*p == ' ' || *p == '-') ++p;
    int month = readMonthName(p);
    if (month < 0) return 0;
    d.month = uint16_t(month);
    while (*p == ' ' || *p == '-') ++p;
    long year = readDigits(p);
    if (year < 0) return 0;
    // Two-digit years split at 50 here, while getTimeStamp splits at 70. Expanding them first
    // makes "60" mean 1960 and not 2060.
    if (year < 50)
        year += 2000;
    else if (year < 100)
        year += 1900;
    if (!setYear(d, year)) return 0;
    long long offset = zone ? *zone : 0;
    skipSpaces(p);
    if (*p) {
        // Mail dates without a time ("1 Feb 2005 GMT") are midnight of that day.
        long h = readDigitsOrZero(p);
        // With no digits the hour is 0 and p stays put, so in "1 Feb 2005 GMT" the zone is still
        // there to be read below.
        if (h < 0 || h > 23) return 0;
        d.hour = uint16_t(h);
        if (*p == ':') {
            ++p;
            skipSpaces(p);
            long m = readDigitsOrZero(p);
            if (m < 0 || m > 59) return 0;
            d.minute = uint16_t(m);
            if (*p == ':') {
                ++p;
                skipSpaces(p);
                long s = readDigitsOrZero(p);
                if (s < 0 || s > 59) return 0;
                d.second = uint16_t(s);
            }
        }
        skipSpaces(p);
        int found;
        bool known = true;
        // Nothing is left to do in this branch, as the call has already filled in `found`. The
        // numeric form is tried first, then "UT", then the name table.
        if (readNumericZone(p, found)) {
        } else if ((p[0] == 'U' || p[0] == 'u') && (p[1] == 'T' || p[1] == 't') && !isLetter(p[2])) {
            found = 0;
        } else {
            int i = readName(p, ZTZoneNames, 12);
            known = i >= 0;
            found = known ? ZTZoneShifts[i] * 3600 : 0;
        }
        // A missing or unknown zone name doesn't reject the date; the offset given by the caller
        // stays in force.
        if (known) {
            offset = found;
            if (zone) *zone = found;
        }
    }
    return stampOrZero(d, offset);
}

unsigned ZTDate::readIMAP(char const* text) {
    if (!text) return 0;
    char const* p = text;
    skipSpaces(p);
    ZBDateTime d;
    long day = readDigits(p);
    // The day is tested before the dash is read and passed over; `day` counts from 1 in the text
    // and from 0 in the fields.
    if (day < 1 || day > 31 || *p++ != '-') return 0;
    d.monthDay = uint16_t(day - 1);
    int month = readMonthName(p);
    // A month given as a number is accepted as well, so 1-Feb-2005 and 1-2-2005 are the same day.
    if (month < 0) {
        long number = readDigits(p);
        if (number < 1 || number > 12) return 0;
        month = int(number - 1);
    }
    d.month = uint16_t(month);
    if (*p++ != '-') return 0;
    if (!setYear(d, readDigits(p))) return 0;
    int offset = 0;
    skipSpaces(p);
    // The time may be absent, which means midnight GMT. If it is present, seconds are required.
    if (isDigit(*p)) {
        if (!readClock(p, d, true, false)) return 0;
        skipSpaces(p);
        // The result is ignored on purpose of the format's optional zone: without one, `offset`
        // remains 0 and the time counts as GMT.
        readNumericZone(p, offset);
    }
    return stampOrZero(d, offset);
}

// Reads month, day, time and then year, with an optional weekday in front, as in "Tue Feb 1
// 10:00:00 2005". No zone is read, so the time is taken as GMT.
unsigned ZTDate::readUUCP(char const* text) {
    if (!text) return 0;
    char const* p = text;
    skipSpaces(p);
    char const* w = p;
    if (readWeekDayName(w) >= 0) {
        p = w;
        skipSpaces(p);
    }
    ZBDateTime d;
    int month = readMonthName(p);
    if (month < 0) return 0;
    d.month = uint16_t(month);
    skipSpaces(p);
    long day = readDigits(p);
    if (day < 1 || day > 31) return 0;
    d.monthDay = uint16_t(day - 1);
    skipSpaces(p);
    if (!readClock(p, d, true, false)) return 0;
    skipSpaces(p);
    if (!setYear(d, readDigits(p))) return 0;
    return stampOrZero(d);
}

// Accepts "Feb 1 10:00", which carries no year, and "Feb 1 2005", which carries no time.
unsigned ZTDate::readUnix(char const* text) {
    if (!text) return 0;
    char const* p = text;
    skipSpaces(p);
    ZBDateTime d;
    int month = readMonthName(p);
    if (month < 0) return 0;
    d.month = uint16_t(month);
    skipSpaces(p);
    long day = readDigits(p);
    if (day < 1 || day > 31) return 0;
    d.monthDay = uint16_t(day - 1);
    if (*p != ' ') return 0;
    skipSpaces(p);
    // Two digits are needed before p[2] may be examined; this check also keeps that access within
    // the string.
    if (!isDigit(p[0]) || !isDigit(p[1])) return 0;
    // A colon in third place means a clock time, anything else a year: "10:00" against "2005".
    if (p[2] == ':') {
        if (!readClock(p, d, false, false)) return 0;
        // The year comes from now(), so a value in nowOverride decides it when one is set.
        d.year = fieldsOf(now()).year;
    } else if (!setYear(d, readDigits(p))) {
        return 0;
    }
    return stampOrZero(d);
}

// Takes 14 digits without separators: "20050201100000" is 1 February 2005, 10:00:00 GMT. Text
// after them is ignored.
unsigned ZTDate::readACAP(char const* text) {
    if (!text) return 0;
    char const* p = text;
    skipSpaces(p);
    unsigned year, month, day, hour, minute, second;
    // The reads must run in this order, each moving p on; the chain ends at the first failure, so
    // the values are used only when all were read. Upper limits are left to getTimeStamp.
    if (!readFixed(p, 4, year) || !readFixed(p, 2, month) || !readFixed(p, 2, day) ||
        !readFixed(p, 2, hour) || !readFixed(p, 2, minute) || !readFixed(p, 2, second) || month < 1 ||
        day < 1)
        return 0;
    ZBDateTime d;
    d.year = uint16_t(year);
    d.month = uint16_t(month - 1);
    d.monthDay = uint16_t(day - 1);
    d.hour = uint16_t(hour);
    d.minute = uint16_t(minute);
    d.second = uint16_t(second);
    return stampOrZero(d);
}

// ISO 8601 basic form, or with `separators` also the extended form.
static unsigned readCalendar(char const*& cursor, bool separators) {
    // Everything is read through a copy, and the caller's cursor moves only when a stamp is
    // returned.
    char const* p = cursor;
    skipSpaces(p);
    unsigned year, month, day;
    if (!readFixed(p, 4, year)) return 0;
    // Each separator is optional on its own, so "2005-0201" is accepted too when separators are
    // allowed.
    if (separators && *p == '-') ++p;
    if (!readFixed(p, 2, month)) return 0;
    if (separators && *p == '-') ++p;
    if (!readFixed(p, 2, day) || month < 1 || day < 1) return 0;
    ZBDateTime d;
    // A year before 1970 would give stamp 0, which means failure here. Using 1971 keeps such a
    // date readable, with its month and day: 1601-01-01 becomes 1 January 1971.
    d.year = uint16_t(year < 1970 ? 1971 : year);
    d.month = uint16_t(month - 1);
    d.monthDay = uint16_t(day - 1);
    // The time is optional, but after a 'T' all six digits must follow or the whole text is
    // refused.
    if (*p == 'T') {
        char const* q = p + 1;
        unsigned hour, minute, second;
        bool ok = readFixed(q, 2, hour);
        if (ok && separators && *q == ':') ++q;
        ok = ok && readFixed(q, 2, minute);
        if (ok && separators && *q == ':') ++q;
        ok = ok && readFixed(q, 2, second);
        if (!ok) return 0;
        d.hour = uint16_t(hour);
        d.minute = uint16_t(minute);
        d.second = uint16_t(second);
        p = q;
        // The 'Z' is only stepped over; a time without it gives the same stamp.
        if (*p == 'Z') ++p;
    }
    unsigned t = stampOrZero(d);
    if (t) cursor = p;
    return t;
}

// Refuses dashes and colons, which readCalendar0 accepts.
unsigned ZTDate::readCalendarFromText(char const*& cursor) {
    return readCalendar(cursor, false);
}
unsigned ZTDate::readCalendar0(char const*& cursor) {
    return readCalendar(cursor, true);
}

// 'DD-MM-YYYY' and an optional time after one of `timeSeparators`, all before `end` (NULL: the NUL).
static bool readTime(char const*& cursor, char const* end, char const* timeSeparators, unsigned& timeStamp) {
    char const* p = cursor;
    // With `end` given, the text need not have a NUL, so this must be asked before each direct
    // look at *p.
    auto more = [&](char const* q) { return end ? q < end : *q != 0; };
    long day = readDigits(p, end);
    if (day < 1 || day > 31 || !more(p) || *p++ != '-') return false;
    long month = readDigits(p, end);
    if (month < 1 || month > 12 || !more(p) || *p++ != '-') return false;
    long year = readDigits(p, end);
    if (year < 0) return false;
    // Splits at 70 like getTimeStamp, not at 50 like readRFC: "60" is 2060 here.
    if (year < 70)
        year += 2000;
    else if (year < 100)
        year += 1900;
    ZBDateTime d;
    if (!setYear(d, year)) return false;
    d.monthDay = uint16_t(day - 1);
    d.month = uint16_t(month - 1);
    // The more(p) test is also needed for strchr, which would find a zero byte as the terminator
    // of the separator list.
    if (more(p) && std::strchr(timeSeparators, *p)) {
        ++p;
        long h = readDigits(p, end);
        if (h < 0 || !more(p) || *p++ != ':') return false;
        long m = readDigits(p, end);
        if (m < 0) return false;
        long s = 0;
        if (more(p) && *p == ':') {
            ++p;
            s = readDigits(p, end);
            if (s < 0) return false;
        }
        // Checked here because getTimeStamp returns early for years outside 1970 to 2037 and would
        // not notice a bad time there.
        if (h > 23 || m > 59 || s > 59) return false;
        d.hour = uint16_t(h);
        d.minute = uint16_t(m);
        d.second = uint16_t(s);
    } else if (more(p)) {
        // After a bare date nothing may follow. After a time, further text is allowed and the
        // cursor is left in front of it.
        return false;
    }
    // Refuses days the month lacks, such as 31-02-2005. On every failure both the cursor and
    // `timeStamp` keep their values.
    if (!d.getTimeStamp(timeStamp)) return false;
    cursor = p;
    return true;
}

bool ZTReadTimeFromString(char const*& cursor, unsigned& timeStamp) {
    return readTime(cursor, nullptr, " _", timeStamp);
}

// Only '_' may come before the time here, so a date followed by a space within the text is
// refused.
bool ZTReadTimeFromText(char const*& cursor, char const* end, unsigned& timeStamp) {
    return readTime(cursor, end, "_", timeStamp);
}

// Null and unreadable text both give 0, which is also the stamp of dates before 1970; use
// ZTReadTimeFromString to tell them apart.
unsigned ZTStringToTime(char const* text) {
    unsigned t = 0;
    if (!text || !ZTReadTimeFromString(text, t)) return 0;
    return t;
}
