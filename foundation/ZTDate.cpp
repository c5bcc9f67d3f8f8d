/*
 * Converts between unsigned counts of seconds since 1970, broken-down dates and the text forms
 * used in mail, IMAP, ACAP, XMPP, UUCP, calendars and ls listings. Writers split the stamp with
 * ZBDateTime::setTimeStamp, after any zone shift, and walk a layout string; readers fill a
 * ZBDateTime from text and go back through getTimeStamp, taking off a zone offset last. Months and
 * days count from 0 inside ZBDateTime and from 1 in text. Two stamps are reserved, 0 for times
 * before 1970 and 0xFFFFFFFF for times past the range, and zone shifts leave them alone. Readers
 * that return a stamp also give 0 for text they can't parse.
 */
#include "ZTDate.h"

#include "ZBData.h"
#include "ZBText.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <cstring>

ZTStringConst const ZTDate::ID{"ZTDate"};
ZTStringConst const ZTSunday{"Sun"}, ZTMonday{"Mon"}, ZTTuesday{"Tue"}, ZTWednesday{"Wed"}, ZTThursday{"Thu"},
    ZTFriday{"Fri"}, ZTSaturday{"Sat"};
// Indexed by weekDay, so Sunday has to stay at 0 to agree with the +4 in getDayOfWeek and
// setTimeStamp.
ZTStringConst const* const ZTWeekDayNames[7] = {&ZTSunday,   &ZTMonday, &ZTTuesday, &ZTWednesday,
                                                &ZTThursday, &ZTFriday, &ZTSaturday};
// Has to stay below the constants: statics in one source file are set up in order of definition,
// and get() is called on them here.
static ZTString const* const loadTimeDateNames[] = {ZTDate::ID.get(), ZTSunday.get(),    ZTMonday.get(),
                                                    ZTTuesday.get(),  ZTWednesday.get(), ZTThursday.get(),
                                                    ZTFriday.get(),   ZTSaturday.get()};

// Names must be exactly three letters, since readName compares three characters and then steps
// over three.
char const* const ZTMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Runs parallel to ZTZoneShifts: readRFC uses the index found here to look up the hours there, so
// add or move entries in both.
char const* const ZTZoneNames[12] = {"GMT", "MET", "MSK", "MDK", "EST", "CST",
                                     "MST", "PST", "EDT", "CDT", "MDT", "PDT"};
// Whole hours east of GMT; readRFC multiplies by 3600, so EST gives -18000 seconds.
int const ZTZoneShifts[12] = {0, 1, 3, 4, -5, -6, -7, -8, -4, -5, -6, -7};
char const* const ZTGMTName = "GMT";

// Days before the start of each month, with the row chosen by leap year. The thirteenth entry is
// the length of the year, so that daysInMonth can subtract neighbours for December too: 365 - 334
// = 31.
unsigned short const ZBDateTime::monthToDays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

// 0 means that the real clock is used, so the time 0 itself can't be forced.
std::atomic<unsigned> ZTDate::nowOverride{0};

namespace {

constexpr unsigned kNoTime = 0xFFFFFFFFu;
// 29 years of 365 days plus 7 leap days: 10585 + 7.
constexpr unsigned kDays1999 = 10592;  // days from 1970-01-01 to 1999-01-01

unsigned now() {
    // Loaded once into a local, so the value tested is the value returned. Relaxed order is enough
    // because no other data depends on it.
    unsigned forced = ZTDate::nowOverride.load(std::memory_order_relaxed);
    return forced ? forced : ZTGMTTime();
}

unsigned yearLength(unsigned year) {
    return ZBDateTime::isLeapYear(year) ? 366 : 365;
}

// Output cursor of the writers: a byte is written only while room is left.
struct Out {
    char* p;
    char* end;
    bool room(long n = 1) const { return end - p >= n; }
    void put(char c) {
        if (p < end) *p++ = c;
    }
    void puts(char const* s) {
        while (*s) put(*s++);
    }
    // Zero-padded to `width`; digits past the end of the room are cut.
    void fixed(unsigned value, int width) {
        char digits[16];
        // Filled from the right, so a value too wide for the field loses its leading digits: 123
        // in width 2 gives "23". The width must not exceed the 16 digits of the buffer.
        for (int i = width - 1; i >= 0; --i) {
            digits[i] = char('0' + value % 10);
            value /= 10;
        }
        for (int i = 0; i < width; ++i) put(digits[i]);
    }
    void number(unsigned value) {
        char digits[16];
        int n = 0;
        // The test comes last so that 0 still produces one digit. Digits come out lowest first and
        // are written back in reverse.
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value);
        while (n) put(digits[--n]);
    }
};

ZBDateTime fieldsOf(unsigned t) {
    ZBDateTime d;
    d.setTimeStamp(t);
    return d;
}

// Local time of a zone given in seconds east of GMT (ZTZoneGMT: GMT itself).
unsigned shifted(unsigned t, int zone) {
    // Shifting a reserved stamp would turn "before 1970" or "past the range" into an ordinary
    // date.
    if (zone == ZTZoneGMT || t == 0 || t == kNoTime) return t;
    // Widened so that the sum can't wrap at either end: 3600 in a zone of -18000 gives -14400,
    // which is held at 0 instead of becoming a date in the next century.
    long long local = static_cast<long long>(t) + zone;
    if (local <= 0) return 0;
    if (local >= kNoTime) return kNoTime;
    return static_cast<unsigned>(local);
}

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

int readName(char const*& p, char const* const* names, int count) {
    // Three letters are enough for a match, so "Monday" matches "Mon" and leaves "day" unread.
    // When nothing matches, p stays where it was, which lets callers try another form at the same
    // place.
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

int readWeekDayName(char const*& p) {
    char const* names[7];
    for (int i = 0; i < 7; ++i) names[i] = ZTWeekDayNames[i]->get()->getText();
    return readName(p, names, 7);
}

// Decimal digits only (no sign, no spaces); -1 when there are none. Stops before overflow.
long readDigits(char const*& p, char const* end = nullptr) {
    // Starts at -1 to tell "no digits" from a real 0; the first digit then counts from 0.
    long v = -1;
    // The end is tested before the character is read, so text without a closing NUL can be
    // scanned.
    while ((end ? p < end : true) && isDigit(*p)) {
        v = (v < 0 ? 0 : v) * 10 + (*p++ - '0');
        // With v at most 100000000 before a step, the next value is at most 1000000009, which fits
        // even a 32-bit long.
        if (v > 100000000) return -1;
    }
    return v;
}

// A time field that is left out reads as 0; an overlong one is still an error (-1).
long readDigitsOrZero(char const*& p) {
    return isDigit(*p) ? readDigits(p) : 0;
}

bool readFixed(char const*& p, int count, unsigned& value) {
    // All the digits are checked before anything is converted. The loop stops at the first other
    // character, so it doesn't run past a NUL, and on failure p and value are left as they were.
    for (int i = 0; i < count; ++i)
        if (!isDigit(p[i])) return false;
    ZBText::readFixedNumber(value, p, count);
    p += count;
    return true;
}

// '+hhmm' or '-hhmm' at p: the offset in seconds east of GMT.
bool readNumericZone(char const*& p, int& offset) {
    if (*p != '+' && *p != '-') return false;
    // Reads ahead on a copy, so a sign without four digits after it leaves p on the sign.
    char const* q = p + 1;
    unsigned hhmm;
    if (!readFixed(q, 4, hhmm)) return false;
    // "+0530" reads as 530: 5 * 60 + 30 = 330 minutes, or 19800 seconds. A minute part of 60 or
    // more wraps within the hour.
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
    // Checked before the narrowing casts, or an hour of 65548 would turn into 12. The real limits,
    // such as 23 hours, are checked later in getTimeStamp.
    if (h > 0xFFFF || m > 0xFFFF || s > 0xFFFF) return false;
    d.hour = uint16_t(h);
    d.minute = uint16_t(m);
    d.second = uint16_t(s);
    return true;
}

unsigned stampOrZero(ZBDateTime const& d, long long offset = 0) {
    unsigned t;
    if (!d.getTimeStamp(t)) return 0;
    // Clamped results carry no exact time, so the offset isn't applied to them.
    if (t == 0 || t == kNoTime) return t;
    // The text gave local time, so the offset comes off: 10:00 at +0200 (7200 seconds) is 08:00
    // GMT.
    long long r = static_cast<long long>(t) - offset;
    if (r <= 0) return 0;
    return r >= kNoTime ? kNoTime : static_cast<unsigned>(r);
}

bool setYear(ZBDateTime& d, long year) {
    // Also catches the -1 that readDigits returns, so callers can pass its result straight in.
    if (year < 0 || year > 0xFFFF) return false;
    d.year = uint16_t(year);
    return true;
}

}  // namespace

// --- calendar ---

bool ZBDateTime::isLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned ZBDateTime::daysInMonth(unsigned month, unsigned year) {
    // month counts from 0, and the check also keeps month + 1 inside the 13 entries.
    if (month > 11) return 0;
    auto const& table = monthToDays[isLeapYear(year)];
    return table[month + 1] - table[month];
}

unsigned ZBDateTime::getDayOfWeek(unsigned timeStamp) {
    // Day 0, 1 January 1970, was a Thursday, which is index 4.
    return (timeStamp / 86400 + 4) % 7;
}

// days goes in as days since 1970 and comes back as the day within the returned year, counted from
// 0: 10592 gives 1999 and day 0.
unsigned ZBDateTime::calcYear(unsigned& days) {
    unsigned year = 1970;
    // A head start that spares later dates the walk through 29 years.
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
        // Years outside the range of the stamps, so that getTimeStamp turns them back into the
        // same reserved values: 1900 into 0 and 2200 into 0xFFFFFFFF.
        year = t ? 2200 : 1900;
        return;
    }
    second = uint16_t(t % 60);
    minute = uint16_t(t / 60 % 60);
    hour = uint16_t(t / 3600 % 24);
    unsigned days = t / 86400;
    // Must come before calcYear, which cuts days down to the day within the year.
    weekDay = uint16_t((days + 4) % 7);
    year = uint16_t(calcYear(days));
    yearDay = uint16_t(days);
    auto const& table = monthToDays[isLeapYear(year)];
    // Walks back from December to the last month that starts on or before the day; table[0] is 0,
    // so the search ends by January. Day 59 of a common year stops at table[2] = 59: March,
    // monthDay 0.
    unsigned m = 11;
    while (table[m] > days) --m;
    month = uint16_t(m);
    monthDay = uint16_t(days - table[m]);
}

bool ZBDateTime::getTimeStamp(unsigned& t) const {
    unsigned y = year;
    // Two-digit years: 0 to 69 mean 2000 to 2069 and 70 to 99 mean 1970 to 1999.
    if (y < 70)
        y += 2000;
    else if (y < 100)
        y += 1900;
    // Years out of range are settled here on the year alone, with success reported and the other
    // fields not looked at.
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
    // Has to precede the table lookup below, which uses month as an index.
    if (month > 11) return false;
    days += monthToDays[isLeapYear(y)][month];
    // monthDay counts from 0, hence >=: 29 February 2005 is monthDay 28, which is refused because
    // that month has 28 days.
    if (monthDay >= daysInMonth(month, y)) return false;
    days += monthDay;
    if (hour > 23 || minute >= 60 || second >= 60) return false;
    // days is 64 bits wide, so the whole product is computed without wrapping.
    unsigned long long seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
    if (seconds >= kNoTime) {
        t = kNoTime;
        return true;
    }
    t = static_cast<unsigned>(seconds);
    return true;
}

void ZBDateTime::appendDayMonthTimeStamp(ZBMutableData& out) const {
    // "01-Jan 00:00:00" takes 15 characters; no NUL is added, as the length is passed on.
    char text[32];
    Out o{text, text + sizeof text};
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
    return other && other->classID() == ID.get() && static_cast<ZTDate const*>(other)->timeStamp == timeStamp;
}

void ZTDate::dumpAsText(ZBMutableData& out) const {
    char text[32];
    // Asks for the underscore form, so the output holds no blank and matches the separator that
    // ZTReadTimeFromText accepts.
    char* e = ZTTimeToString(timeStamp, text, false);
    out.appendCString("#T");
    out.appendBytes(text, static_cast<unsigned long>(e - text));
}

// This and the next four accessors split the stamp afresh on every call. The reserved stamps show
// up as the years 1900 and 2200.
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

ZTDate* ZTDate::dateByYearDay(int yearDay, int year) {
    // Two-digit years first, as getTimeStamp reads them: "38" is 2038, beyond the time stamps, and must not
    // wrap around to 1970.
    if (year >= 0 && year < 70)
        year += 2000;
    else if (year >= 70 && year < 100)
        year += 1900;
    // The sign tests come before the casts to unsigned. yearDay counts from 0, so 365 is accepted
    // in leap years alone.
    if (year > 2037 || year < 0 || yearDay < 0 || unsigned(yearDay) >= yearLength(unsigned(year)))
        return nullptr;
    ZBDateTime d;
    // Relies on a fresh ZBDateTime standing at midnight on 1 January; the day of the year is added
    // as seconds below.
    d.year = uint16_t(year);
    unsigned t;
    if (!d.getTimeStamp(t)) return nullptr;
    // 0 stands for every time before 1970 and stays so; 1970's own days count from 0 too.
    if (year >= 1970) t += unsigned(yearDay) * 86400u;
    return new ZTDate(t);
}

ZTDate* ZTDate::dateByMonthDay(int monthDay, int month, int year) {
    // Just makes sure that the casts below keep the values. Whether the day exists in that month
    // is decided by getTimeStamp, and a refusal becomes nullptr.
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

// --- writers ---

char* ZTPutTimeZone(int seconds, char* out, char* end) {
    Out o{out, end};
    if (seconds == ZTZoneGMT) {
        o.puts(ZTGMTName);
        return o.p;
    }
    o.put(seconds < 0 ? '-' : '+');
    // Negated as long long because the lowest int has no positive counterpart. -19800 becomes 330
    // minutes and is written as -0530.
    unsigned minutes = static_cast<unsigned>(seconds < 0 ? -(long long)seconds : seconds) / 60;
    o.fixed(minutes / 60 % 100, 2);
    o.fixed(minutes % 60, 2);
    return o.p;
}

namespace {

// The writers' layouts, one character a field: Y the year, y its last two digits, O the month's
// number, M its name, D the day of the month, W the weekday's name, h m s the clock; any other
// character stands for itself.
enum Layout {
    RFCLayout,
    IMAPLayout,
    RFCShortLayout,
    ISODateLayout,
    ISOTimeLayout,
    ISOZuluLayout,
    CalendarDateLayout,
    CalendarTimeLayout,
    CalendarZuluLayout,
    ACAPLayout,
    XMPPLayout,
    UUCPLayout,
    UnixThisYearLayout,
    UnixOtherYearLayout,
    ShortTodayLayout,
    ShortOtherDayLayout,
    TimeSpaceLayout,
    TimeUnderscoreLayout,
};
constexpr char const* kLayouts[] = {
    "W, D M Y h:m:s ",  // RFC, then the zone
    "D-M-Y h:m:s ",     // IMAP, then the zone
    "D M Y",           "Y-O-D",  "Y-O-DTh:m:s.000", "Y-O-DTh:m:s.000Z", "YOD",     "YODThms",
    "YODThmsZ",        "YODhms", "YODTh:m:s",       "W M D h:m:s Y",    "M D h:m", "M D  Y",
    "h:m:s",           "D-M-y",  "D-O-Y h:m:s",     "D-O-Y_h:m:s",
};
// Catches a layout added to one list and not the other, but not a different order, so keep the
// enumerators and the strings in step.
static_assert(sizeof kLayouts / sizeof kLayouts[0] == TimeUnderscoreLayout + 1);

// Writes `d` in a layout. Numbers past the end of the room are cut, unless `wholeFields` asks to
// stop before the first one that does not fit (ACAP's reader takes a prefix of whole fields).
char* putLayout(ZBDateTime const& d, Layout layout, char* out, char* end, bool wholeFields = false) {
    Out o{out, end};
    for (char const* c = kLayouts[layout]; *c; ++c) {
        unsigned value = 0;
        int width = 2;
        switch (*c) {
            case 'M':
                // Indexed without a range check, so d has to come from fieldsOf, as it does in the
                // put methods below.
                o.puts(ZTMonthNames[d.month]);
                // Names are already written, so this skips the number output after the switch.
                continue;
            case 'W':
                o.puts(ZTDayOfWeekName(d.weekDay)->getText());
                continue;
            case 'Y':
                value = d.year;
                width = 4;
                break;
            case 'y':
                value = d.year % 100u;
                break;
            case 'O':
                value = d.month + 1u;
                break;
            case 'D':
                value = d.monthDay + 1u;
                break;
            case 'h':
                value = d.hour;
                break;
            case 'm':
                value = d.minute;
                break;
            case 's':
                value = d.second;
                break;
            default:
                // Letters such as T and Z pass through here. Giving one of them a meaning as a
                // field would change the layouts that use it literally.
                o.put(*c);
                continue;
        }
        // Stands outside the switch, so this break ends the loop. With 9 bytes of room ACAP gets
        // the 8 of "20050102" and stops before the hour.
        if (wholeFields && !o.room(width)) break;
        o.fixed(value, width);
    }
    return o.p;
}

}  // namespace

char* ZTDate::putRFC(unsigned t, int zone, char* out, char* end) {
    // putLayout returns where it stopped, and the zone is written from there. The clock shown is
    // local to that zone, so the two belong together.
    return ZTPutTimeZone(zone, putLayout(fieldsOf(shifted(t, zone)), RFCLayout, out, end), end);
}

char* ZTDate::putIMAP(unsigned t, int zone, char* out, char* end) {
    return ZTPutTimeZone(zone, putLayout(fieldsOf(shifted(t, zone)), IMAPLayout, out, end), end);
}

char* ZTDate::putRFCShort(unsigned t, char* out, char* end) {
    return putLayout(fieldsOf(t), RFCShortLayout, out, end);
}

char* ZTDate::putISO(unsigned t, char* out, char* end, bool withTime, bool zulu) {
    // zulu has no effect without a time. The layouts write a literal .000 because stamps hold
    // whole seconds.
    return putLayout(fieldsOf(t), !withTime ? ISODateLayout : zulu ? ISOZuluLayout : ISOTimeLayout, out, end);
}

char* ZTDate::putCalendar(unsigned t, char* out, char* end, bool withTime, bool zulu) {
    return putLayout(fieldsOf(t),
                     !withTime ? CalendarDateLayout
                     : zulu    ? CalendarZuluLayout
                               : CalendarTimeLayout,
                     out, end);
}

char* ZTDate::putACAP(unsigned t, char* out, char* end) {
    return putLayout(fieldsOf(t), ACAPLayout, out, end, true);
}

char* ZTDate::putXMPP(unsigned t, char* out, char* end) {
    return putLayout(fieldsOf(t), XMPPLayout, out, end);
}

char* ZTDate::putUUCP(unsigned t, char* out, char* end) {
    return putLayout(fieldsOf(t), UUCPLayout, out, end);
}

// The year only for dates of another year than this one, as ls shows them.
char* ZTDate::putUnix(unsigned t, char* out, char* end) {
    ZBDateTime d = fieldsOf(t);
    // Both years are taken in GMT. The two layouts come out equally wide at 12 characters, the
    // second with two spaces before the year, so listings keep their columns.
    return putLayout(d, fieldsOf(now()).year == d.year ? UnixThisYearLayout : UnixOtherYearLayout, out, end);
}

// The clock for what lies within a day of now, the date otherwise.
char* ZTDate::putShort(unsigned t, int zone, char* out, char* end) {
    unsigned current = now();
    // Subtracts the smaller from the larger, since the unsigned difference would wrap for a time
    // slightly in the future. The distance uses unshifted stamps; the zone affects just what is
    // shown.
    unsigned distance = t > current ? t - current : current - t;
    return putLayout(fieldsOf(shifted(t, zone)), distance < 86400 ? ShortTodayLayout : ShortOtherDayLayout,
                     out, end);
}

char* ZTDate::putTime(unsigned t, char* out, char* end, bool space) {
    return putLayout(fieldsOf(t), space ? TimeSpaceLayout : TimeUnderscoreLayout, out, end);
}

char* ZTTimeToString(unsigned t, char* buffer, bool space) {
    // "DD-MM-YYYY hh:mm:ss" is 19 characters and the NUL follows, so the caller's buffer needs at
    // least 20 bytes.
    char* e = ZTDate::putTime(t, buffer, buffer + 19, space);
    *e = 0;
    return e;
}

char* ZTDate::putShortInterval(int seconds, char* out, char* end) {
    Out o{out, end};
    // Widened before negating, for the same reason as in ZTPutTimeZone.
    unsigned long long span = static_cast<unsigned long long>(seconds < 0 ? -(long long)seconds : seconds);
    if (seconds < 0) o.put('-');
    // A unit is used until two of the next one are full: 119 gives "119sec", 120 gives "2min" and
    // 7200 gives "2hours". The larger units thus start at 2 and their plural names fit.
    if (span < 120) {
        o.number(unsigned(span));
        // Zero is written as a bare "0".
        if (span) o.puts("sec");
    } else if (span < 7200) {
        o.number(unsigned(span / 60));
        o.puts("min");
    } else if (span < 172800) {
        o.number(unsigned(span / 3600));
        o.puts("hours");
    } else {
        o.number(unsigned(span / 86400));
        o.puts("days");
    }
    return o.p;
}

// --- readers ---

unsigned ZTDate::readRFC(char const* text, int* zone) {
    if (!text) return 0;
    char const* p = text;
    skipSpaces(p);
    char const* w = p;
    // The weekday is stepped over and not compared with the date.
    if (readWeekDayName(w) >= 0) {
        p = w;
        skipSpaces(p);
        if (*p == ',') ++p;
        skipSpaces(p);
    }
    ZBDateTime d;
    long day = readDigits(p);
    // Days up to 31 pass for any month here; getTimeStamp later refuses those the month doesn't
    // have.
    if (day < 1 || day > 31) return 0;
    d.monthDay = uint16_t(day - 1);
    while (*p == ' ' || *p == '-') ++p;
    int month = readMonthName(p);
    if (month < 0) return 0;
    d.month = uint16_t(month);
    while (*p == ' ' || *p == '-') ++p;
    long year = readDigits(p);
    if (year < 0) return 0;
    // The split lies at 50 here and is applied before getTimeStamp sees the year, whose own split
    // is at 70: "60" means 1960 in this reader and so gives 0.
    if (year < 50)
        year += 2000;
    else if (year < 100)
        year += 1900;
    if (!setYear(d, year)) return 0;
    // zone works both ways: on entry it supplies the offset for text that names no known zone, and
    // on return it holds the zone that was found.
    long long offset = zone ? *zone : 0;
    skipSpaces(p);
    if (*p) {
        // Mail dates without a time ("1 Feb 2005 GMT") are midnight of that day.
        long h = readDigitsOrZero(p);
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
        if (readNumericZone(p, found)) {
        } else if ((p[0] == 'U' || p[0] == 'u') && (p[1] == 'T' || p[1] == 't') && !isLetter(p[2])) {
            // Tested by hand because readName matches three letters and UT has two.
            found = 0;
        } else {
            int i = readName(p, ZTZoneNames, 12);
            // A word that isn't in the table leaves both the caller's offset and *zone as they
            // were.
            known = i >= 0;
            found = known ? ZTZoneShifts[i] * 3600 : 0;
        }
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
    if (day < 1 || day > 31 || *p++ != '-') return 0;
    d.monthDay = uint16_t(day - 1);
    int month = readMonthName(p);
    // The month may be a name or a number: "1-Feb-2005" and "1-2-2005" are the same day.
    if (month < 0) {
        long number = readDigits(p);
        if (number < 1 || number > 12) return 0;
        month = int(number - 1);
    }
    d.month = uint16_t(month);
    if (*p++ != '-') return 0;
    // Two-digit years are left to getTimeStamp, so they split at 70 here and not at 50 as in
    // readRFC.
    if (!setYear(d, readDigits(p))) return 0;
    int offset = 0;
    skipSpaces(p);
    if (isDigit(*p)) {
        // The time may be left out, but once it starts it needs its seconds.
        if (!readClock(p, d, true, false)) return 0;
        skipSpaces(p);
        // The result is ignored on purpose of the format: without a zone, offset stays 0 and the
        // time counts as GMT.
        readNumericZone(p, offset);
    }
    return stampOrZero(d, offset);
}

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
    // The year comes after the clock in this form, so it is read last. There is no zone, and the
    // time is taken as GMT.
    if (!setYear(d, readDigits(p))) return 0;
    return stampOrZero(d);
}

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
    // Two digits here mean that the string reaches at least to p[2], which then tells a clock
    // ("12:30") from a year ("2004").
    if (!isDigit(p[0]) || !isDigit(p[1])) return 0;
    if (p[2] == ':') {
        if (!readClock(p, d, false, false)) return 0;
        // putUnix leaves the year out for dates of the current year, so that year is filled in
        // again.
        d.year = fieldsOf(now()).year;
    } else if (!setYear(d, readDigits(p))) {
        return 0;
    }
    return stampOrZero(d);
}

unsigned ZTDate::readACAP(char const* text) {
    if (!text) return 0;
    char const* p = text;
    skipSpaces(p);
    unsigned year, month, day, hour, minute, second;
    // Each call moves p on by its field, and the first failure ends the chain. Month and day must
    // be at least 1, or the subtractions below would wrap; the upper limits are left to
    // getTimeStamp. Text after the seconds is ignored.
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
    char const* p = cursor;
    skipSpaces(p);
    unsigned year, month, day;
    if (!readFixed(p, 4, year)) return 0;
    // The dashes are optional one by one, so the basic form is also read when separators is set.
    if (separators && *p == '-') ++p;
    if (!readFixed(p, 2, month)) return 0;
    if (separators && *p == '-') ++p;
    if (!readFixed(p, 2, day) || month < 1 || day < 1) return 0;
    ZBDateTime d;
    // 0 means failure here, so years before 1970 are moved to 1971 to get a usable stamp:
    // "19000101" gives 31536000, which is 1 January 1971.
    d.year = uint16_t(year < 1970 ? 1971 : year);
    d.month = uint16_t(month - 1);
    d.monthDay = uint16_t(day - 1);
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
        // The Z is consumed but changes nothing, since the time is read as GMT either way.
        if (*p == 'Z') ++p;
    }
    unsigned t = stampOrZero(d);
    // The cursor moves past the date just on success, so a caller can try another form from the
    // same place.
    if (t) cursor = p;
    return t;
}

unsigned ZTDate::readCalendarFromText(char const*& cursor) {
    return readCalendar(cursor, false);
}
unsigned ZTDate::readCalendar0(char const*& cursor) {
    return readCalendar(cursor, true);
}

// 'DD-MM-YYYY' and an optional time after one of `timeSeparators`, all before `end` (NULL: the NUL).
static bool readTime(char const*& cursor, char const* end, char const* timeSeparators, unsigned& timeStamp) {
    char const* p = cursor;
    // With an end given, the text needs no closing NUL; without one, the NUL ends it. It is asked
    // before each direct look at *p.
    auto more = [&](char const* q) { return end ? q < end : *q != 0; };
    long day = readDigits(p, end);
    if (day < 1 || day > 31 || !more(p) || *p++ != '-') return false;
    long month = readDigits(p, end);
    if (month < 1 || month > 12 || !more(p) || *p++ != '-') return false;
    long year = readDigits(p, end);
    if (year < 0) return false;
    if (year < 70)
        year += 2000;
    else if (year < 100)
        year += 1900;
    ZBDateTime d;
    if (!setYear(d, year)) return false;
    d.monthDay = uint16_t(day - 1);
    d.month = uint16_t(month - 1);
    // more(p) has to come first: strchr also finds the NUL that closes its list, so the end of a
    // string would otherwise count as a separator.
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
        if (h > 23 || m > 59 || s > 59) return false;
        d.hour = uint16_t(h);
        d.minute = uint16_t(m);
        d.second = uint16_t(s);
    } else if (more(p)) {
        // After a date without a time nothing else may follow. After a full time, the rest is left
        // to the caller, with the cursor standing on it.
        return false;
    }
    // Success is reported apart from the stamp, so 0 is a proper result here for dates before
    // 1970.
    if (!d.getTimeStamp(timeStamp)) return false;
    cursor = p;
    return true;
}

bool ZTReadTimeFromString(char const*& cursor, unsigned& timeStamp) {
    return readTime(cursor, nullptr, " _", timeStamp);
}

bool ZTReadTimeFromText(char const*& cursor, char const* end, unsigned& timeStamp) {
    // A blank doesn't introduce a time in this form. The cursor must already be past the "#T" that
    // dumpAsText writes.
    return readTime(cursor, end, "_", timeStamp);
}

unsigned ZTStringToTime(char const* text) {
    unsigned t = 0;
    // Moves just the local copy of text, so whatever follows a complete time is ignored without
    // notice.
    if (!text || !ZTReadTimeFromString(text, t)) return 0;
    return t;
}
