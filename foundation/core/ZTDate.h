// Time stamps (unsigned seconds since 1970 GMT): calendar arithmetic, the date object, text forms
// and the coarse clock refreshed by the "Timer" thread.
#pragma once

#include "ZTObject.h"

class ZTLock;

// Calendar fields of a time stamp; every count starts at 0.
struct ZBDateTime {
    uint16_t monthDay = 0;
    uint16_t month = 0;
    uint16_t year = 0;
    uint16_t second = 0;
    uint16_t minute = 0;
    uint16_t hour = 0;
    uint16_t weekDay = 0;
    uint16_t yearDay = 0;

    static bool isLeapYear(unsigned year);
    static unsigned daysInMonth(unsigned month, unsigned year);
    static unsigned getDayOfWeek(unsigned timeStamp);
    static unsigned calcYear(unsigned& days);
    void setTimeStamp(unsigned timeStamp);
    bool getTimeStamp(unsigned& timeStamp) const;
    void appendDayMonthTimeStamp(ZBMutableData& out) const;

    // Day of the year on which each month starts: [0] common years, [1] leap years.
    static unsigned short const monthToDays[2][13];
};

class ZTDate : public ZTObject {
  public:
    explicit ZTDate(unsigned seconds, autoreleaseMode mode = modeRetained)
        : ZTObject(mode), timeStamp(seconds) {}
    ZTString const* classID() const override;
    bool isEqualTo(ZTObject const* other) const override;
    bool isOfBasicOnly() const override { return true; }
    void dumpAsText(ZBMutableData& out) const override;

    unsigned year() const;
    unsigned month() const;
    unsigned yearDay() const;
    unsigned monthDay() const;
    unsigned weekDay() const;
    static ZTDate* dateByYearDay(int yearDay, int year);
    static ZTDate* dateByMonthDay(int monthDay, int month, int year);

    // Writers: never pass `end`, return the position after the text, write no NUL. `zone` is seconds
    // east of GMT, or 100000 for GMT itself.
    static char* putRFC(unsigned t, int zone, char* out, char* end);
    static char* putIMAP(unsigned t, int zone, char* out, char* end);
    static char* putRFCShort(unsigned t, char* out, char* end);
    static char* putISO(unsigned t, char* out, char* end, bool withTime, bool zulu);
    static char* putCalendar(unsigned t, char* out, char* end, bool withTime, bool zulu);
    static char* putACAP(unsigned t, char* out, char* end);
    static char* putXMPP(unsigned t, char* out, char* end);
    static char* putUUCP(unsigned t, char* out, char* end);
    static char* putUnix(unsigned t, char* out, char* end);
    static char* putShort(unsigned t, int zone, char* out, char* end);
    static char* putTime(unsigned t, char* out, char* end, bool space);
    static char* putShortInterval(int seconds, char* out, char* end);

    // Readers: the time stamp, 0 when the text is not a date of that form.
    static unsigned readRFC(char const* text, int* zone);
    static unsigned readIMAP(char const* text);
    static unsigned readUUCP(char const* text);
    static unsigned readUnix(char const* text);
    static unsigned readACAP(char const* text);
    static unsigned readCalendarFromText(char const*& cursor);
    static unsigned readCalendar0(char const*& cursor);

    // Test seam: when not 0, the "now" that putUnix, putShort and readUnix compare with.
    static std::atomic<unsigned> nowOverride;

    unsigned timeStamp;
    static ZTStringConst const ID;
    static ZTDate* readFromText(char const*& cursor, char const* end, bool multiLine, ZTString const*& error,
                                ZBMutableData* scratch);
    static ZTDate* readFromCString(char const*& cursor, ZTString const*& error, ZBMutableData* scratch);
};

extern char const* const ZTMonthNames[12];
extern ZTStringConst const ZTSunday, ZTMonday, ZTTuesday, ZTWednesday, ZTThursday, ZTFriday, ZTSaturday;
extern ZTStringConst const* const ZTWeekDayNames[7];
extern char const* const ZTZoneNames[12];
extern int const ZTZoneShifts[12];
extern char const* const ZTGMTName;
constexpr int ZTZoneGMT = 100000;

ZTString const* ZTDayOfWeekName(unsigned n);
char const* ZTMonthName(unsigned n);
char* ZTPutTimeZone(int seconds, char* out, char* end);
// 'DD-MM-YYYY HH:MM:SS' (or '_' for the space) into a buffer of at least 20 bytes, with a NUL.
char* ZTTimeToString(unsigned t, char* buffer, bool space);
bool ZTReadTimeFromString(char const*& cursor, unsigned& timeStamp);
bool ZTReadTimeFromText(char const*& cursor, char const* end, unsigned& timeStamp);
unsigned ZTStringToTime(char const* text);

// Coarse clock.
extern ZTLock* ZTMultiCPULock;
void ZTInitNonExactTime();
void ZTRetireNonExactTime();
unsigned ZTGMTTime();
unsigned ZTGMTSyncTime();
int ZTLocalTimeDelta();
// True while the "Timer" thread refreshes the coarse counter.
bool ZTNonExactTimeRunning();
