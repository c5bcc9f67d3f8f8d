// The date writers: each layout is a row of the table the formatters share.
#include "ZBData.h"
#include "ZBTextOut.h"
#include "ZTDate.h"
#include "ZTDateParts.h"
#include "ZTString.h"

#include <cstring>

using ztdate::fieldsOf;
using ztdate::kNoTime;
using ztdate::now;

namespace {

// Local time of a zone given in seconds east of GMT (ZTZoneGMT: GMT itself).
unsigned shifted(unsigned t, int zone) {
    if (zone == ZTZoneGMT || t == 0 || t == kNoTime) return t;
    long long local = static_cast<long long>(t) + zone;
    if (local <= 0) return 0;
    if (local >= kNoTime) return kNoTime;
    return static_cast<unsigned>(local);
}

}  // namespace

// --- writers ---

char* ZTPutTimeZone(int seconds, char* out, char* end) {
    ZBTextOut o{out, end};
    if (seconds == ZTZoneGMT) {
        o.puts(ZTGMTName);
        return o.p;
    }
    o.put(seconds < 0 ? '-' : '+');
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
static_assert(sizeof kLayouts / sizeof kLayouts[0] == TimeUnderscoreLayout + 1);

// Writes `d` in a layout. Numbers past the end of the room are cut, unless `wholeFields` asks to
// stop before the first one that does not fit (ACAP's reader takes a prefix of whole fields).
char* putLayout(ZBDateTime const& d, Layout layout, char* out, char* end, bool wholeFields = false) {
    ZBTextOut o{out, end};
    for (char const* c = kLayouts[layout]; *c; ++c) {
        unsigned value = 0;
        int width = 2;
        switch (*c) {
            case 'M':
                o.puts(ZTMonthNames[d.month]);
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
                o.put(*c);
                continue;
        }
        if (wholeFields && !o.room(width)) break;
        o.fixed(value, width);
    }
    return o.p;
}

}  // namespace

char* ZTDate::putRFC(unsigned t, int zone, char* out, char* end) {
    return ZTPutTimeZone(zone, putLayout(fieldsOf(shifted(t, zone)), RFCLayout, out, end), end);
}

char* ZTDate::putIMAP(unsigned t, int zone, char* out, char* end) {
    return ZTPutTimeZone(zone, putLayout(fieldsOf(shifted(t, zone)), IMAPLayout, out, end), end);
}

char* ZTDate::putRFCShort(unsigned t, char* out, char* end) {
    return putLayout(fieldsOf(t), RFCShortLayout, out, end);
}

char* ZTDate::putISO(unsigned t, char* out, char* end, bool withTime, bool zulu) {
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
    return putLayout(d, fieldsOf(now()).year == d.year ? UnixThisYearLayout : UnixOtherYearLayout, out, end);
}

// The clock for what lies within a day of now, the date otherwise.
char* ZTDate::putShort(unsigned t, int zone, char* out, char* end) {
    unsigned current = now();
    unsigned distance = t > current ? t - current : current - t;
    return putLayout(fieldsOf(shifted(t, zone)), distance < 86400 ? ShortTodayLayout : ShortOtherDayLayout,
                     out, end);
}

char* ZTDate::putTime(unsigned t, char* out, char* end, bool space) {
    return putLayout(fieldsOf(t), space ? TimeSpaceLayout : TimeUnderscoreLayout, out, end);
}

char* ZTTimeToString(unsigned t, char* buffer, bool space) {
    char* e = ZTDate::putTime(t, buffer, buffer + 19, space);
    *e = 0;
    return e;
}

char* ZTDate::putShortInterval(int seconds, char* out, char* end) {
    ZBTextOut o{out, end};
    unsigned long long span = static_cast<unsigned long long>(seconds < 0 ? -(long long)seconds : seconds);
    if (seconds < 0) o.put('-');
    if (span < 120) {
        o.number(unsigned(span));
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
